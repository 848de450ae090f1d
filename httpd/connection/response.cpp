#include "httpd/connection/response.h"

#include <strings.h>
#include <unistd.h>

#include <array>
#include <charconv>

#include "base/trim.h"
#include "httpd/connection/response_header.h"

namespace cribwell::httpd {

using namespace std::string_view_literals;

namespace {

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

// The buffers of one send: bytes as they are (the header block), and body
// pieces framed as the answer's framing says: left out when no body is
// sent, each a chunk of its own when the body is chunked. Holds at most
// eight buffers, which the sends of an answer never exceed; refers to the
// bytes it is given, which must outlive it.
class Segment {
 public:
  explicit Segment(const Framing& framing) : framing_(framing) {}
  Segment(const Segment&) = delete;
  Segment& operator=(const Segment&) = delete;

  void Add(std::string_view bytes) {
    if (!bytes.empty()) parts_[count_++] = asio::buffer(bytes);
  }

  void AddBody(std::string_view piece) {
    if (!framing_.sendBody || piece.empty()) return;
    if (framing_.end != BodyEnd::kChunked) return Add(piece);
    AddChunkSize(piece.size());
    Add(piece);
    Add("\r\n"sv);
  }

  // The size line of a chunk whose bytes are sent otherwise (a file's).
  void AddChunkSize(std::uint64_t size) {
    auto& line = sizeLines_[lines_++];
    char* end = std::to_chars(line.data(), line.data() + line.size(), size, 16).ptr;
    *end++ = '\r';
    *end++ = '\n';
    Add(std::string_view(line.data(), end));
  }

  Sender::Parts Parts() const { return {parts_.data(), count_}; }

  std::string Joined() const {
    std::string joined;
    joined.reserve(asio::buffer_size(Parts()));
    for (const auto& part : Parts()) {
      joined.append(static_cast<const char*>(part.data()), part.size());
    }
    return joined;
  }

 private:
  const Framing& framing_;
  std::array<asio::const_buffer, 8> parts_;
  std::size_t count_ = 0;
  std::array<std::array<char, 18>, 3> sizeLines_;  // 16 hex digits and CRLF each
  std::size_t lines_ = 0;
};

constexpr std::string_view kLastChunk = "0\r\n\r\n";

}  // namespace

Response::Response(Sender& sender, const Request& request, bool keepAlive, BodyReader& body,
                   const ConnectionSet& conns)
    : sender_(sender), request_(request), keepAlive_(keepAlive), body_(body), conns_(conns) {}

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

Result<void> Response::MayWrite() {
  if (error_) return std::unexpected(*error_);
  if (status_ == 0) Commit(200);
  if (!StatusHasBody(status_)) {
    return Fail("http: request method or response status code does not allow body");
  }
  return {};
}

Result<void> Response::Count(std::int64_t count) {
  if (declaredLength_ && written_ + count > *declaredLength_) {
    return Fail("http: wrote more than the declared Content-Length");
  }
  written_ += count;
  return {};
}

std::string Response::StartAnswer(std::optional<std::size_t> wholeBody) {
  RequestBody requestBody = RequestBody::kRead;
  if (!body_.Finished()) {
    requestBody = body_.AwaitsContinue() ? RequestBody::kAwaitingContinue : RequestBody::kUnread;
  }
  framing_ = DecideFraming({
      .head = request_.method == "HEAD",
      .version = request_.version,
      .keepAlive = keepAlive_,
      .requestBody = requestBody,
      .shuttingDown = conns_.ShuttingDown(),
      .status = status_,
      .declaredLength = declaredLength_,
      .closeAsked = HasToken(header_.Get("Connection").value_or(""), "close"),
      .wholeBody = wholeBody,
  });
  if (framing_->withdrawContinue) body_.WithdrawContinue();
  return HeaderBlock(status_, header_, *framing_);
}

void Response::Note(const Result<void>& sent) {
  if (!sent) error_ = sent.error();
}

asio::awaitable<Result<void>> Response::Write(std::string_view data) {
  if (Result<void> may = MayWrite(); !may) co_return may;
  if (Result<void> counted = Count(static_cast<std::int64_t>(data.size())); !counted) {
    co_return counted;
  }
  std::string header;
  if (!framing_) {
    if (buffer_.size() + data.size() <= kResponseBufferBytes) {
      buffer_.append(data);
      co_return Result<void>{};
    }
    header = StartAnswer(std::nullopt);
  }
  // The header, if it goes now, leaves in one send with what was held and
  // with data.
  Segment out(*framing_);
  out.Add(header);
  out.AddBody(buffer_);
  out.AddBody(data);
  Result<void> sent = co_await sender_.Send(out.Parts());
  buffer_.clear();
  Note(sent);
  co_return sent;
}

asio::awaitable<Result<std::int64_t>> Response::SendFile(int fd, std::int64_t offset,
                                                         std::int64_t count) {
  if (Result<void> may = MayWrite(); !may) co_return std::unexpected(may.error());
  if (count < 0 || offset < 0) co_return Fail("sendfile: invalid offset or count");
  if (Result<void> counted = Count(count); !counted) co_return std::unexpected(counted.error());
  if (request_.method == "HEAD") co_return count;  // the file is not even read
  if (!framing_ && count <= static_cast<std::int64_t>(kCopyFileBytes)) {
    std::optional<Result<void>> sent = SendSmallFileNow(fd, offset, count);
    if (!sent) {
      Result<void> rest = co_await sender_.Flush();
      Note(rest);
    }
    if (error_) co_return std::unexpected(*error_);
    co_return count;
  }
  // The header and what was held go ahead of the file, and leave in its
  // first segment.
  std::string header;
  if (!framing_) header = StartAnswer(std::nullopt);
  bool chunked = framing_->end == BodyEnd::kChunked;
  Segment lead(*framing_);
  lead.Add(header);
  lead.AddBody(buffer_);
  if (count > 0 && chunked) lead.AddChunkSize(static_cast<std::uint64_t>(count));
  std::array<asio::const_buffer, 1> trailer{asio::buffer(chunked ? "\r\n"sv : ""sv)};
  Result<void> sent = co_await sender_.SendFile(lead.Parts(), fd, offset, count, trailer);
  buffer_.clear();
  Note(sent);
  if (!sent) co_return std::unexpected(sent.error());
  co_return count;
}

std::optional<Result<void>> Response::SendSmallFileNow(int fd, std::int64_t offset,
                                                       std::int64_t count) {
  // The body is sent, or copied, before this returns, so a buffer that the
  // thread keeps can hold it: a small download costs no allocation for its
  // body.
  thread_local std::string body;
  std::optional<Error> readError = ReadSmallFile(fd, offset, count, body);
  std::string header = StartAnswer(std::nullopt);
  Segment out(*framing_);
  out.Add(header);
  out.AddBody(body);
  std::optional<Result<void>> sent;
  bool whole = !readError && written_ == declaredLength_;
  if (whole && framing_->close) {
    tail_ = out.Joined();
    sent = Result<void>{};
  } else {
    sent = sender_.SendNow(out.Parts());
  }
  if (body.capacity() > kCopyFileBytes) body = std::string();  // grown by what buffer_ held
  if (sent) Note(*sent);
  // After a failed read, the header and what was read still go out, the
  // body cut short, as when sendfile fails midway; the connection then
  // closes so that it cannot pass for a whole one.
  if (readError) error_ = readError;
  return sent;
}

std::optional<Error> Response::ReadSmallFile(int fd, std::int64_t offset, std::int64_t count,
                                             std::string& body) {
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
  if (!cutShort) return std::nullopt;
  return Error{readErrno == 0 ? "read: unexpected EOF" : "read: " + SystemReason(readErrno)};
}

bool Response::FinishNow() {
  if (framing_) {
    // The header is out; what may be left is the last chunk.
    return framing_->end != BodyEnd::kChunked || error_.has_value();
  }
  if (status_ == 0) Commit(200);
  std::string header = StartAnswer(buffer_.size());
  Segment out(*framing_);
  out.Add(header);
  out.AddBody(buffer_);
  if (framing_->close) {
    tail_ = out.Joined();
    return true;
  }
  std::optional<Result<void>> sent = sender_.SendNow(out.Parts());
  if (!sent) return false;
  Note(*sent);
  return true;
}

asio::awaitable<void> Response::Finish() {
  Result<void> sent;
  if (framing_->end == BodyEnd::kChunked) {
    std::array<asio::const_buffer, 1> last{asio::buffer(kLastChunk)};
    sent = co_await sender_.Send(last);
  } else {
    sent = co_await sender_.Flush();
  }
  Note(sent);
}

bool Response::Reusable() const {
  if (!framing_) return false;  // the handler ended before the answer was made
  // A body shorter than its announced length leaves the client waiting
  // for bytes that never come; only closing tells it.
  bool shortBody = framing_->sendBody && declaredLength_ && written_ < *declaredLength_;
  return !framing_->close && !shortBody && !error_;
}

}  // namespace cribwell::httpd
