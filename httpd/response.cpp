#include "httpd/response.h"

#include <signal.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <time.h>

#include <array>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <cstring>

#include "base/trim.h"
#include "httpd/ready_io.h"

namespace cribwell::httpd {

namespace http = boost::beast::http;
using namespace std::string_view_literals;

namespace {

bool BodyAllowed(unsigned status) {
  return !(status / 100 == 1 || status == 204 || status == 304);
}

bool HasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view item = TrimSpace(list.substr(0, comma));
    if (item.size() == token.size() && strncasecmp(item.data(), token.data(), token.size()) == 0) {
      return true;
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// IMF-fixdate, e.g. "Tue, 15 Dec 2026 04:53:36 GMT".
// The Date field changes once a second; each I/O thread formats it once
// per second rather than once per answer.
const std::string& HttpDate() {
  thread_local time_t formattedAt = -1;
  thread_local std::string formatted;
  time_t now = time(nullptr);
  if (now != formattedAt) {
    tm utc;
    gmtime_r(&now, &utc);
    char buf[40];
    std::size_t n = strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    formatted.assign(buf, n);
    formattedAt = now;
  }
  return formatted;
}

void AppendStatusLine(std::string& out, unsigned status) {
  char digits[16];
  auto end = std::to_chars(digits, digits + sizeof digits, status).ptr;
  out.append("HTTP/1.1 "sv).append(digits, end).push_back(' ');
  std::string_view reason = http::obsolete_reason(http::int_to_status(status));
  if (reason == "<unknown-status>") {
    out.append("status code ").append(std::to_string(status));
  } else {
    out.append(reason);
  }
  out.append("\r\n"sv);
}

std::string ChunkHeader(std::uint64_t size) {
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof buf, size, 16).ptr;
  return std::string(buf, end) + "\r\n";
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

Response::Response(tcp::socket& socket, const Request& request, bool keepAlive,
                   const BodyReader& body, const ConnectionSet& conns, bool& headerSent)
    : socket_(socket),
      request_(request),
      keepAlive_(keepAlive),
      body_(body),
      conns_(conns),
      head_(request.method == "HEAD"),
      headerSent_(headerSent) {}

void Response::WriteHeader(unsigned status) {
  if (status_ == 0) Commit(status);
}

void Response::Commit(unsigned status) {
  status_ = status;
  if (auto length = header_.Get("Content-Length")) {
    std::string_view text = *length;
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec == std::errc() && end == text.data() + text.size() && n >= 0) {
      declaredLength_ = n;
    } else {
      header_.Erase("Content-Length");
    }
  }
}

std::string Response::HeaderBlock(bool final) {
  bool bodyAllowed = BodyAllowed(status_);
  bool haveLength = declaredLength_.has_value();
  // Fields the server adds itself go straight into the block, after the
  // handler's: most answers then build no field list at all.
  bool addLength = false;
  if (!bodyAllowed) {
    if (status_ != 304) header_.Erase("Content-Length");
  } else if (!haveLength && final && !(head_ && buffer_.empty())) {
    header_.Erase("Content-Length");  // one set after the status counts for nothing
    addLength = true;
    haveLength = true;
  } else if (!haveLength && !head_) {
    if (request_.version >= 11) {
      chunked_ = true;
      header_.Set("Transfer-Encoding", "chunked");
    } else {
      close_ = true;  // the body ends with the connection
    }
  }
  if (!keepAlive_ || !body_.Finished() || conns_.ShuttingDown() ||
      HasToken(header_.Get("Connection").value_or(""), "close")) {
    close_ = true;
  }
  if (request_.version < 11 && !haveLength && bodyAllowed) close_ = true;
  if (close_) {
    if (request_.version >= 11) header_.Set("Connection", "close");
    else header_.Erase("Connection");
  } else if (request_.version < 11) {
    header_.Set("Connection", "keep-alive");
  }

  std::string block;
  block.reserve(256);  // a typical header fits: one allocation
  AppendStatusLine(block, status_);
  // Literals as string views: their lengths are known when compiled, so
  // the appends of every answer's header do not measure them.
  for (const auto& field : header_) {
    block.append(field.name).append(": "sv).append(field.value).append("\r\n"sv);
  }
  if (addLength) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, buffer_.size()).ptr;
    block.append("Content-Length: "sv).append(digits, end).append("\r\n"sv);
  }
  if (!header_.Get("Date")) block.append("Date: "sv).append(HttpDate()).append("\r\n"sv);
  block.append("\r\n"sv);
  headerSent_ = true;
  return block;
}

Result<void> Response::Broken(const boost::system::error_code& ec) {
  if (ec.category() == asio::error::get_system_category()) {
    error_ = Error{"write: " + SystemReason(ec.value())};
  } else {
    error_ = Error{"write: " + ec.message()};
  }
  return std::unexpected(*error_);
}

asio::awaitable<Result<void>> Response::Send(std::string_view header, std::string_view body) {
  std::string chunkHead;
  std::array<asio::const_buffer, 4> parts;
  std::size_t count = 0;
  if (!header.empty()) parts[count++] = asio::buffer(header);
  bool sendBody = !body.empty() && !head_;
  if (sendBody && chunked_) {
    chunkHead = ChunkHeader(body.size());
    parts[count++] = asio::buffer(chunkHead);
  }
  if (sendBody) parts[count++] = asio::buffer(body);
  if (sendBody && chunked_) parts[count++] = asio::buffer("\r\n", 2);
  if (count == 0) co_return Result<void>{};
  boost::beast::buffers_suffix<std::span<const asio::const_buffer>> rest(
      std::span<const asio::const_buffer>(parts.data(), count));
  if (!triedReady_) {
    // A small answer usually fits the socket at once, whole.
    triedReady_ = true;
    boost::system::error_code ec;
    std::size_t sent = SendReady(socket_, std::span(parts.data(), count), ec);
    if (ec && ec != asio::error::would_block) co_return Broken(ec);
    if (sent == asio::buffer_size(rest)) co_return Result<void>{};
    rest.consume(sent);
  }
  auto [ec, n] = co_await asio::async_write(socket_, rest, kNoThrow);
  if (ec) co_return Broken(ec);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> Response::SendMore(std::string_view data, bool more) {
  auto flags = more ? MSG_MORE : 0;
  while (!data.empty()) {
    auto [ec, n] = co_await socket_.async_send(asio::buffer(data), flags, kNoThrow);
    if (ec) co_return Broken(ec);
    data.remove_prefix(n);
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> Response::Write(std::string_view data) {
  if (error_) co_return std::unexpected(*error_);
  if (status_ == 0) Commit(200);
  if (!BodyAllowed(status_)) {
    co_return Fail("http: request method or response status code does not allow body");
  }
  if (declaredLength_ && written_ + static_cast<std::int64_t>(data.size()) > *declaredLength_) {
    co_return Fail("http: wrote more than the declared Content-Length");
  }
  written_ += static_cast<std::int64_t>(data.size());
  if (!headerSent_) {
    if (buffer_.size() + data.size() <= kResponseBufferBytes) {
      buffer_.append(data);
      co_return Result<void>{};
    }
    std::string header = HeaderBlock(false);
    if (!buffer_.empty()) {
      auto sent = co_await Send(header, buffer_);
      buffer_.clear();
      if (!sent) co_return sent;
      header.clear();
    }
    Result<void> sent = co_await Send(header, data);
    co_return sent;
  }
  Result<void> sent = co_await Send("", data);
  co_return sent;
}

asio::awaitable<Result<std::int64_t>> Response::SendFile(int fd, std::int64_t offset,
                                                         std::int64_t count) {
  if (error_) co_return std::unexpected(*error_);
  if (status_ == 0) Commit(200);
  if (!BodyAllowed(status_)) {
    co_return Fail("http: request method or response status code does not allow body");
  }
  if (count < 0 || offset < 0) co_return Fail("sendfile: invalid offset or count");
  if (declaredLength_ && written_ + count > *declaredLength_) {
    co_return Fail("http: wrote more than the declared Content-Length");
  }
  written_ += count;
  if (head_) co_return count;  // the file is not even read
  if (!headerSent_ && count <= static_cast<std::int64_t>(kCopyFileBytes)) {
    if (auto done = SendSmallFileNow(fd, offset, count)) co_return std::move(*done);
    Result<std::int64_t> sent = co_await SendRest(count);
    co_return sent;
  }
  // What goes before the file (header, buffered body, chunk size) is
  // marked as more to come, so it leaves in the first segment of the file
  // rather than in a small segment of its own.
  std::string lead;
  if (!headerSent_) {
    lead = HeaderBlock(false);
    if (!chunked_) lead += buffer_;
    else if (!buffer_.empty()) lead += ChunkHeader(buffer_.size()) + buffer_ + "\r\n";
    buffer_.clear();
  }
  if (count > 0 && chunked_) lead += ChunkHeader(count);
  Cork cork(socket_.native_handle(), count > 0);
  if (!lead.empty()) {
    auto sent = co_await SendMore(lead, count > 0);
    if (!sent) co_return std::unexpected(sent.error());
  }
  if (count == 0) co_return 0;

  boost::system::error_code ec;
  socket_.native_non_blocking(true, ec);
  off_t position = offset;
  std::int64_t left = count;
  bool wait = false;
  while (left > 0) {
    if (wait) {
      auto [waitEc] = co_await socket_.async_wait(tcp::socket::wait_write, kNoThrow);
      if (waitEc) co_return std::unexpected(Broken(waitEc).error());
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
    if (n == 0) {
      // The file is shorter than promised; the framing cannot be kept.
      error_ = Error{"sendfile: unexpected EOF"};
    } else {
      error_ = Error{"sendfile: " + SystemReason(errno)};
    }
    co_return std::unexpected(*error_);
  }
  if (chunked_) {
    auto sent = co_await Send("\r\n", "");
    if (!sent) co_return std::unexpected(sent.error());
  }
  co_return count;
}

std::optional<Result<std::int64_t>> Response::SendSmallFileNow(int fd, std::int64_t offset,
                                                               std::int64_t count) {
  std::optional<Error> readError;
  // The body is sent, or copied to unsent_, before this returns, so a
  // buffer that the thread keeps can hold it: a small download costs no
  // allocation for its body.
  thread_local std::string body;
  ReadSmallFile(fd, offset, count, body, readError);
  std::string header = HeaderBlock(false);
  if (chunked_) {
    // Rare (no length was declared): the whole answer is left to SendRest.
    unsent_ = std::move(header);
    if (!body.empty()) unsent_.append(ChunkHeader(body.size())).append(body).append("\r\n");
  } else {
    bool whole = !readError && declaredLength_ && written_ == *declaredLength_;
    SendFirstNow(std::move(header), body, whole);
  }
  if (body.capacity() > kCopyFileBytes) body = std::string();  // grown by what buffer_ held
  // After a failed read, the header and what was read still go out, the
  // body cut short, as when sendfile fails midway; the connection then
  // closes so that it cannot pass for a whole one.
  if (readError) error_ = readError;
  if (!unsent_.empty()) return std::nullopt;
  if (error_) return std::unexpected(*error_);
  return count;
}

asio::awaitable<Result<std::int64_t>> Response::SendRest(std::int64_t count) {
  Result<void> sent = co_await Send(unsent_, "");
  unsent_.clear();
  if (error_) co_return std::unexpected(*error_);
  if (!sent) co_return std::unexpected(sent.error());
  co_return count;
}

void Response::ReadSmallFile(int fd, std::int64_t offset, std::int64_t count, std::string& body,
                             std::optional<Error>& readError) {
  body = buffer_;
  buffer_.clear();
  std::size_t start = body.size();
  std::size_t have = 0;
  bool cutShort = false;
  int readErrno = 0;  // when cut short: 0 for the file's early end
  // The room for the file is not zeroed first: it is cut to what was read.
  // Nothing in here may throw, so the error is only noted.
  body.resize_and_overwrite(start + static_cast<std::size_t>(count), [&](char* data, std::size_t) {
    while (have < static_cast<std::size_t>(count)) {
      ssize_t n = ::pread(fd, data + start + have, count - have, offset + have);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        cutShort = true;
        readErrno = n == 0 ? 0 : errno;
        break;
      }
      have += static_cast<std::size_t>(n);
    }
    return start + have;
  });
  if (cutShort) {
    readError = Error{readErrno == 0 ? "read: unexpected EOF" : "read: " + SystemReason(readErrno)};
  }
}

asio::awaitable<void> Response::Finish() {
  if (!unsent_.empty()) {
    co_await Send(unsent_, "");
    unsent_.clear();
  } else if (chunked_ && !error_) {
    co_await Send("0\r\n\r\n", "");
  }
  CloseIfIncomplete();
}

bool Response::FinishNow() {
  if (headerSent_) {
    if (chunked_ && !error_) return false;  // the last chunk is still to go
    CloseIfIncomplete();
    return true;
  }
  if (status_ == 0) Commit(200);
  std::string header = HeaderBlock(true);
  std::string_view body;
  if (BodyAllowed(status_) && !head_) body = buffer_;
  SendFirstNow(std::move(header), body, true);
  buffer_.clear();
  if (!unsent_.empty()) return false;
  CloseIfIncomplete();
  return true;
}

void Response::SendFirstNow(std::string header, std::string_view body, bool whole) {
  triedReady_ = true;
  std::array<asio::const_buffer, 2> parts{asio::buffer(header), asio::buffer(body)};
  // A whole answer on a connection that closes after it is followed by the
  // shutdown of the socket as soon as the handler returns (no handler
  // waits for anything once its answer is out). Marked as more to come, it
  // leaves in one segment with the FIN rather than in a segment of its own
  // and then the FIN: a connection per request takes fewer segments and
  // wake-ups on both sides.
  int flags = whole && close_ ? MSG_MORE : 0;
  boost::system::error_code ec;
  std::size_t sent = SendReady(socket_, parts, ec, flags);
  if (ec && ec != asio::error::would_block) {
    Broken(ec);
    return;
  }
  if (sent < header.size() + body.size()) {
    unsent_ = std::move(header);
    unsent_.append(body);
    unsent_.erase(0, sent);
  }
}

void Response::CloseIfIncomplete() {
  // A body shorter than its announced length leaves the client waiting
  // for bytes that never come; only closing tells it.
  if (declaredLength_ && written_ < *declaredLength_ && !head_ && BodyAllowed(status_)) {
    close_ = true;
  }
  if (!body_.Finished()) close_ = true;
}

}  // namespace cribwell::httpd
