#include "httpd/connection/sender.h"

#include <signal.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>

#include "httpd/connection/ready_io.h"

namespace cribwell::httpd {

namespace {

Error WriteError(const boost::system::error_code& ec) {
  if (ec.category() == asio::error::get_system_category()) {
    return Error{"write: " + SystemReason(ec.value())};
  }
  return Error{"write: " + ec.message()};
}

// sendfile(2) on a socket whose peer has gone raises SIGPIPE. The signal
// keeps its default action for the process (a closed standard error must
// still end it), so it is blocked in this thread while a run of sendfile
// calls lasts, and a SIGPIPE they raised is taken off the thread's pending
// set before it is unblocked. The mask is set once per run, not per call:
// a run ends only when the socket is full or the file is sent, so a large
// download pays for the mask a few times per socket buffer, not per call.
class QuietPipe {
 public:
  QuietPipe() {
    sigemptyset(&pipeSet_);
    sigaddset(&pipeSet_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet_, &old_);
    // A signal that is not blocked cannot be pending for this thread; only
    // a caller that had it blocked already may have one from before.
    if (sigismember(&old_, SIGPIPE)) {
      sigset_t pending;
      sigpending(&pending);
      pendingBefore_ = sigismember(&pending, SIGPIPE);
    }
  }
  ~QuietPipe() {
    int err = errno;
    // The signal can come with a partial count too, when the peer went
    // away in the middle of a call.
    sigset_t pending;
    sigpending(&pending);
    if (!pendingBefore_ && sigismember(&pending, SIGPIPE)) {
      timespec zero{};
      while (sigtimedwait(&pipeSet_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    errno = err;
  }
  QuietPipe(const QuietPipe&) = delete;
  QuietPipe& operator=(const QuietPipe&) = delete;

 private:
  sigset_t pipeSet_;
  sigset_t old_;
  bool pendingBefore_ = false;
};

// Holds back partial segments while a file is sent. The socket has
// TCP_NODELAY, so sendfile would send each piece of the file as soon as it
// is queued, in segments of about half the largest size; with the cork a
// GiB on loopback takes about 40 % fewer segments (acknowledgements
// included), and the sender and the client each do less work per byte.
// Letting go sends what is left at once.
class Cork {
 public:
  Cork(int fd, bool on) : fd_(on ? fd : -1) { Set(1); }
  ~Cork() { Set(0); }
  Cork(const Cork&) = delete;
  Cork& operator=(const Cork&) = delete;

 private:
  void Set(int value) {
    if (fd_ >= 0) ::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &value, sizeof value);
  }
  int fd_;
};

// The most one run of sendfile calls sends before the download gives the
// other connections of its loop a turn: a client that reads as fast as the
// file comes would otherwise hold the loop for the whole file. Measured on
// loopback, one download also goes faster in turns of 2 MiB than of 16 MiB
// (about 4 %), and no faster in turns of 4 MiB.
constexpr std::int64_t kSendFileRunBytes = 2 << 20;

// Sends from fd at *position until the socket is full (EAGAIN), count
// bytes have gone, or a call fails. Gives the bytes sent, or -1 with errno
// when nothing could be sent; a short count that is not an error means the
// socket is full (or the file ended, which the next call shows as 0).
// A short count alone does not end the run: the client drains the socket
// while the call runs, and asking again until EAGAIN keeps the loop
// sending instead of sleeping until the kernel reports room, which on a
// busy machine costs a wait for the scheduler as well.
std::int64_t SendFileRun(int out, int in, off_t* position, std::int64_t count) {
  QuietPipe quiet;
  std::int64_t sent = 0;
  while (sent < count) {
    ssize_t n = ::sendfile(out, in, position, static_cast<std::size_t>(count - sent));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sent > 0 ? sent : -1;
    if (n == 0) return sent;
    sent += n;
  }
  return sent;
}

}  // namespace

asio::awaitable<Result<void>> Sender::Send(Parts parts) {
  std::size_t total = asio::buffer_size(parts);
  if (total == 0) co_return Result<void>{};
  boost::beast::buffers_suffix<Parts> rest(parts);
  if (!tried_) {
    // A small answer usually fits the socket at once, whole.
    tried_ = true;
    boost::system::error_code ec;
    std::size_t sent = SendReady(socket_, parts, ec);
    if (ec && ec != asio::error::would_block) co_return std::unexpected(WriteError(ec));
    if (sent == total) co_return Result<void>{};
    rest.consume(sent);
  }
  auto [ec, n] = co_await asio::async_write(socket_, rest, kNoThrow);
  if (ec) co_return std::unexpected(WriteError(ec));
  co_return Result<void>{};
}

std::optional<Result<void>> Sender::SendNow(Parts parts, int flags) {
  std::size_t total = asio::buffer_size(parts);
  if (total == 0) return Result<void>{};
  tried_ = true;
  boost::system::error_code ec;
  std::size_t sent = SendReady(socket_, parts, ec, flags);
  if (ec && ec != asio::error::would_block) return std::unexpected(WriteError(ec));
  if (sent == total) return Result<void>{};
  // Copied: the caller's buffers need not outlive this call.
  boost::beast::buffers_suffix<Parts> rest(parts);
  rest.consume(sent);
  pending_.resize(total - sent);
  asio::buffer_copy(asio::buffer(pending_), rest);
  return std::nullopt;
}

asio::awaitable<Result<void>> Sender::Flush() {
  std::array<asio::const_buffer, 1> part{asio::buffer(pending_)};
  boost::beast::buffers_suffix<Parts> rest(part);
  auto [ec, n] = co_await asio::async_write(socket_, rest, kNoThrow);
  pending_.clear();
  if (ec) co_return std::unexpected(WriteError(ec));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> Sender::SendFile(Parts lead, int fd, std::int64_t offset,
                                               std::int64_t count, Parts trailer) {
  Cork cork(socket_.native_handle(), count > 0);
  if (asio::buffer_size(lead) > 0) {
    // Marked as more to come besides, as the cork holds it anyway.
    std::optional<Result<void>> sent = SendNow(lead, count > 0 ? MSG_MORE : 0);
    if (!sent) sent = co_await Flush();
    if (!*sent) co_return std::move(*sent);
  }
  if (count == 0) co_return Result<void>{};

  boost::system::error_code ec;
  socket_.native_non_blocking(true, ec);
  off_t position = offset;
  std::int64_t left = count;
  bool wait = false;
  while (left > 0) {
    if (wait) {
      auto [waitEc] = co_await socket_.async_wait(tcp::socket::wait_write, kNoThrow);
      if (waitEc) co_return std::unexpected(WriteError(waitEc));
    }
    std::int64_t n = SendFileRun(socket_.native_handle(), fd, &position,
                                 std::min(left, kSendFileRunBytes));
    if (n > 0) {
      // Whether the run ended on a full socket or on its bound, the wait
      // goes through the loop: Asio registers it with the kernel afresh,
      // which reports a socket with room at once.
      left -= n;
      wait = true;
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      wait = true;
      continue;
    }
    if (n == 0) co_return Fail("sendfile: unexpected EOF");
    co_return Fail("sendfile: " + SystemReason(errno));
  }
  Result<void> sent = co_await Send(trailer);
  co_return sent;
}

}  // namespace cribwell::httpd
