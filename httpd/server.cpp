#include "httpd/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "httpd/connection.h"
#include "httpd/connection_set.h"
#include "httpd/io.h"
#include "httpd/listen_address.h"
#include "logging/log.h"

namespace cribwell::httpd {

using namespace std::chrono_literals;

namespace {

// A connection that has not completed its first request header within this
// time counts as idle for a shutdown.
constexpr auto kNewConnectionGrace = 5s;

bool TemporaryAcceptError(const boost::system::error_code& ec) {
  if (ec.category() != asio::error::get_system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
      return true;
    default:
      return false;
  }
}

// "5ms", "640ms", "1s".
std::string FormatPause(std::chrono::milliseconds pause) {
  if (pause >= 1s && pause.count() % 1000 == 0) return std::to_string(pause.count() / 1000) + "s";
  return std::to_string(pause.count()) + "ms";
}

}  // namespace

// One event loop: an io_context run by one thread, and the connections that
// live on it from accept to close. Nothing a request does leaves its loop,
// so a request costs no wake-up of another thread.
struct Loop {
  // The hint tells Asio that one thread runs the context, which spares it
  // the wake-ups that keep several threads of one context busy.
  asio::io_context ioc{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
  ConnectionSet conns;
  std::thread thread;
};

class Server::Impl {
 public:
  Impl(std::string address, Handler handler)
      : address_(std::move(address)), handler_(std::move(handler)) {
    unsigned count = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < count; ++i) {
      loops_.push_back(std::make_unique<Loop>());
      // A context makes its epoll and wake-up descriptors with its first
      // socket. Made here, so that running out of descriptors later cannot
      // fail the hand-over of an accepted connection.
      tcp::socket make(loops_.back()->ioc);
    }
    for (auto& loop : loops_) loop->thread = std::thread([&ioc = loop->ioc] { RunLoop(ioc); });
  }

  ~Impl() {
    for (auto& loop : loops_) {
      loop->work.reset();
      loop->ioc.stop();
    }
    for (auto& loop : loops_) loop->thread.join();
  }

  Error ListenAndServe() {
    // The listener lives on the first loop; connections are handed out to
    // every loop in turn.
    asio::io_context& home = loops_.front()->ioc;
    auto acceptor = Listen(home, address_);
    if (!acceptor) return acceptor.error();
    std::promise<Error> ended;
    auto result = ended.get_future();
    {
      std::lock_guard lock(mu_);
      if (shuttingDown_) return Error{std::string(kServerClosed)};
      acceptor_.emplace(std::move(*acceptor));
      pauseTimer_.emplace(home);
    }
    asio::co_spawn(home, AcceptLoop(),
                   [&ended](std::exception_ptr, Error error) { ended.set_value(std::move(error)); });
    return result.get();
  }

  Result<void> Shutdown(std::chrono::steady_clock::time_point deadline) {
    bool listening;
    {
      std::lock_guard lock(mu_);
      shuttingDown_ = true;
      listening = acceptor_.has_value();
    }
    for (auto& loop : loops_) loop->conns.BeginShutdown();
    if (listening) {
      // The acceptor belongs to its loop; closing it there is race-free
      // with the accept loop.
      std::promise<void> closed;
      asio::post(loops_.front()->ioc, [&] {
        closing_ = true;
        boost::system::error_code ec;
        acceptor_->close(ec);
        pauseTimer_->cancel();
        closed.set_value();
      });
      closed.get_future().wait();
    }
    auto poll = 1ms;
    for (;;) {
      std::size_t left = 0;
      for (auto& loop : loops_) left += loop->conns.CloseIdle(kNewConnectionGrace);
      if (left == 0) return {};
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return Fail("context deadline exceeded");
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(poll, deadline - now));
      poll = std::min<std::chrono::milliseconds>(poll * 2, 500ms);
    }
  }

 private:
  // Connections catch what their own work throws; this is the last guard,
  // so that nothing a client causes can take the process down.
  static void RunLoop(asio::io_context& ioc) {
    for (;;) {
      try {
        ioc.run();
        return;
      } catch (const std::exception& e) {
        logging::PrintText(std::string("http: event loop: ") + e.what() + "\n");
      } catch (...) {
        logging::PrintText("http: event loop: unknown exception\n");
      }
    }
  }

  asio::awaitable<Error> AcceptLoop() {
    std::chrono::milliseconds pause{0};
    std::size_t next = 0;
    for (;;) {
      Loop& loop = *loops_[next];
      // The accepted socket belongs to its loop's context from the start.
      auto [ec, socket] = co_await acceptor_->async_accept(loop.ioc, kNoThrow);
      if (closing_) co_return Error{std::string(kServerClosed)};
      if (ec && TemporaryAcceptError(ec)) {
        pause = pause.count() == 0 ? 5ms : std::min<std::chrono::milliseconds>(pause * 2, 1s);
        logging::PrintText("http: accept error: " + SystemReason(ec.value()) + "; retrying in " +
                           FormatPause(pause) + "\n");
        pauseTimer_->expires_after(pause);
        co_await pauseTimer_->async_wait(kNoThrow);
        if (closing_) co_return Error{std::string(kServerClosed)};
        continue;
      }
      if (ec) {
        std::string reason = ec.category() == asio::error::get_system_category()
                                 ? SystemReason(ec.value())
                                 : ec.message();
        co_return Error{"accept tcp: " + reason};
      }
      pause = std::chrono::milliseconds{0};
      next = (next + 1) % loops_.size();
      // Answers are written whole (header and small bodies in one write), so
      // Nagle's algorithm would only hold their last segment back until the
      // client's delayed acknowledgement.
      boost::system::error_code ignored;
      socket.set_option(asio::ip::tcp::no_delay(true), ignored);
      asio::co_spawn(loop.ioc, ServeConnection(std::move(socket), handler_, loop.conns),
                     asio::detached);
    }
  }

  std::string address_;
  Handler handler_;
  std::vector<std::unique_ptr<Loop>> loops_;

  std::mutex mu_;  // guards the moment the acceptor appears, and shuttingDown_
  bool shuttingDown_ = false;
  std::optional<tcp::acceptor> acceptor_;
  std::optional<asio::steady_timer> pauseTimer_;
  bool closing_ = false;  // touched only on the first loop
};

Server::Server(std::string address, Handler handler)
    : impl_(std::make_unique<Impl>(std::move(address), std::move(handler))) {}

Server::~Server() = default;

Error Server::ListenAndServe() { return impl_->ListenAndServe(); }

Result<void> Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  return impl_->Shutdown(deadline);
}

}  // namespace cribwell::httpd
