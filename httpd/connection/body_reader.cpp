#include "httpd/connection/body_reader.h"

#include <sys/socket.h>

#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/http/error.hpp>

#include "httpd/connection/framing.h"
#include "httpd/connection/ready_io.h"

namespace cribwell::httpd {

namespace http = boost::beast::http;

namespace {

// While a Content-Length body of this size or more arrives, the reader is
// woken only once a large piece of it is there (see lowWater_).
constexpr std::uint64_t kBulkBodyBytes = 1 << 20;

}  // namespace

BodyReader::BodyReader(tcp::socket& socket, boost::beast::flat_buffer& buffer,
                       RequestParser& parser)
    : socket_(socket), buffer_(buffer), parser_(parser) {
  if (parser_.is_done()) {
    finished_ = true;
    return;
  }
  chunked_ = parser_.chunked();
  if (!chunked_) remaining_ = parser_.content_length().value_or(0);
  continuePending_ = ExpectsContinue(parser_.Header(), parser_.Version());
}

Result<std::size_t> BodyReader::Broken(const boost::system::error_code& ec) {
  if (ec == asio::error::eof || ec == http::error::partial_message ||
      ec == http::error::end_of_stream) {
    error_ = Error{"unexpected EOF"};
  } else if (ec.category() == asio::error::get_system_category()) {
    error_ = Error{"read: " + SystemReason(ec.value())};
  } else {
    error_ = Error{ec.message()};
  }
  return std::unexpected(*error_);
}

std::optional<Result<std::size_t>> BodyReader::ReadNow(std::span<char> buf) {
  if (error_) return std::unexpected(*error_);
  if (finished_ || buf.empty()) return 0;
  // "100 Continue" still to be sent, or chunked framing: left to Read.
  if (continuePending_ || chunked_) return std::nullopt;
  return ReadLengthNow(buf);
}

asio::awaitable<Result<std::size_t>> BodyReader::Read(std::span<char> buf) {
  if (std::optional<Result<std::size_t>> now = ReadNow(buf)) co_return std::move(*now);
  if (continuePending_) {
    continuePending_ = false;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(kContinue), kNoThrow);
    if (ec) co_return Broken(ec);
  }
  // Each result is held in a named local before co_return: g++ 12
  // mishandles the temporary of a co_await inside a co_return or a
  // conditional expression.
  if (chunked_) {
    Result<std::size_t> got = co_await ReadChunked(buf);
    co_return got;
  }
  Result<std::size_t> got = co_await ReadLength(buf);
  co_return got;
}

std::optional<Result<std::size_t>> BodyReader::ReadLengthNow(std::span<char> buf) {
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), remaining_));
  std::size_t got;
  if (buffer_.size() > 0) {
    got = asio::buffer_copy(asio::buffer(buf.data(), want), buffer_.data());
    buffer_.consume(got);
  } else {
    // Straight into the caller's buffer: large uploads cost no extra copy.
    // The first read takes what has arrived at once (a small body usually
    // comes with its header); later ones wait their turn in the loop.
    if (triedReady_) return std::nullopt;
    triedReady_ = true;
    boost::system::error_code ec;
    got = ReadReady(socket_, asio::buffer(buf.data(), want), ec);
    if (ec == asio::error::would_block) return std::nullopt;
    if (ec) return Broken(ec);
  }
  Consumed(got);
  return got;
}

asio::awaitable<Result<std::size_t>> BodyReader::ReadLength(std::span<char> buf) {
  if (std::optional<Result<std::size_t>> now = ReadLengthNow(buf)) co_return std::move(*now);
  if (remaining_ >= kBulkBodyBytes || lowWater_ > 1) {
    // Never more than the body still owes: the client may send nothing
    // after it and wait for the answer.
    SetLowWater(static_cast<int>(std::min<std::uint64_t>(remaining_, kMaxReadBytes)));
  }
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), remaining_));
  auto [ec, got] = co_await socket_.async_read_some(asio::buffer(buf.data(), want), kNoThrow);
  if (ec) co_return Broken(ec);
  Consumed(got);
  co_return got;
}

void BodyReader::Consumed(std::size_t got) {
  remaining_ -= got;
  if (remaining_ == 0) {
    finished_ = true;
    StopBulkReads();  // the next request's header may be small
  }
}

void BodyReader::StopBulkReads() { SetLowWater(1); }

void BodyReader::SetLowWater(int bytes) {
  if (bytes == lowWater_) return;
  // Fails only for a descriptor that is no socket, which nothing waits on.
  ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes);
  lowWater_ = bytes;
}

asio::awaitable<Result<std::size_t>> BodyReader::ReadChunked(std::span<char> buf) {
  // The parser reads as much as the connection's buffer has room for, at
  // least 512 bytes; with room for 256 KiB a chunked body arrives in large
  // reads instead of a system call per 512 bytes. The room is given back
  // once the body has ended.
  buffer_.reserve(kMaxReadBytes);
  while (!parser_.is_done()) {
    parser_.Body() = {buf.data(), buf.size()};
    boost::system::error_code ec = co_await ParseSome(socket_, buffer_, parser_);
    std::size_t got = buf.size() - parser_.Body().size;
    // The room is the caller's, for this read only: the parser never keeps
    // it beyond.
    parser_.Body() = {};
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return Broken(ec);
    if (parser_.is_done()) {
      finished_ = true;
      buffer_.shrink_to_fit();
    }
    if (got > 0) co_return got;
  }
  finished_ = true;
  buffer_.shrink_to_fit();
  co_return 0;
}

}  // namespace cribwell::httpd
