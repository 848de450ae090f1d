#include "base/loop_inbox.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace cribwell {

namespace asio = boost::asio;

asio::execution_context::id LoopInbox::id;

LoopInbox& LoopInbox::Of(const asio::any_io_executor& executor) {
  const auto* loop = executor.target<asio::io_context::executor_type>();
  if (loop == nullptr) {
    std::fputs("LoopInbox: the executor is not an io_context's\n", stderr);
    std::abort();
  }
  return asio::use_service<LoopInbox>(loop->context());
}

LoopInbox::LoopInbox(asio::io_context& loop)
    : asio::execution_context::service(loop), loop_(loop), signal_(loop) {
  int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return;
  boost::system::error_code ec;
  signal_.assign(fd, ec);
  if (ec) ::close(fd);
}

void LoopInbox::shutdown() {
  std::vector<Delivery> dropped;
  MutexLock lock(mu_);
  dropped.swap(delivered_);
}

void LoopInbox::Expect() {
  ++expected_;
  if (!watching_ && signal_.is_open()) Watch();
}

void LoopInbox::Deliver(Delivery delivery) {
  if (!signal_.is_open()) {
    asio::post(loop_, [this, delivery = std::move(delivery)]() mutable {
      --expected_;
      delivery();
    });
    return;
  }
  bool signal;
  {
    MutexLock lock(mu_);
    delivered_.push_back(std::move(delivery));
    signal = !std::exchange(signalled_, true);
  }
  const std::uint64_t one = 1;
  while (signal && ::write(signal_.native_handle(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

// A read of the eventfd, not a wait for it to be readable: Asio starts a
// wait with an epoll_ctl call, and a read with none. The read empties the
// count, so the next one waits for the next write.
void LoopInbox::Watch() {
  watching_ = true;
  signal_.async_read_some(asio::buffer(counts_),
                          [this](boost::system::error_code ec, std::size_t) { OnSignal(ec); });
}

void LoopInbox::OnSignal(boost::system::error_code ec) {
  if (ec == asio::error::operation_aborted) return;  // the loop is going away
  watching_ = false;
  std::vector<Delivery> taken;
  {
    MutexLock lock(mu_);
    taken.swap(delivered_);
    signalled_ = false;
  }
  for (Delivery& delivery : taken) {
    --expected_;
    delivery();  // may announce another delivery, and so watch again
  }
  // A delivery made after the take wrote to the eventfd; a read started
  // now finds that count at once. Asio tries the read before it waits
  // when an edge has come since its last read, so none is lost.
  if (expected_ > 0 && !watching_) Watch();
}

}  // namespace cribwell
