// The request body as a ByteSource, read straight off the connection while
// the handler asks for it.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>

#include "base/byte_source.h"
#include "httpd/connection/io.h"
#include "httpd/connection/request_reader.h"

namespace cribwell::httpd {

class BodyReader final : public ByteSource {
 public:
  // parser has read the request header; buffer holds what was received
  // beyond it.
  BodyReader(tcp::socket& socket, boost::beast::flat_buffer& buffer, RequestParser& parser);

  asio::awaitable<Result<std::size_t>> Read(std::span<char> buf) override;
  std::optional<Result<std::size_t>> ReadNow(std::span<char> buf) override;

  // Known for a Content-Length body; zero once the body has ended.
  std::optional<std::uint64_t> Remaining() const override {
    if (finished_) return 0;
    if (chunked_) return std::nullopt;
    return remaining_;
  }

  // The body has been read to its end (or there was none), so the
  // connection is positioned at the next request.
  bool Finished() const { return finished_; }

  // The client waits for "100 Continue" before it sends the body. The
  // reader sends it when first asked for body bytes, unless the answer
  // withdrew it before.
  bool AwaitsContinue() const { return continuePending_; }

  // The answer's header is going out: a "100 Continue" not sent by now is
  // never sent, since the client that waits for it reads the answer
  // instead.
  void WithdrawContinue() { continuePending_ = false; }

  // For a caller that stops reading before the body's end: the connection
  // is woken again by every byte that arrives, as it is outside a large
  // body.
  void StopBulkReads();

 private:
  asio::awaitable<Result<std::size_t>> ReadLength(std::span<char> buf);
  // The part of a Content-Length read that needs no waiting.
  std::optional<Result<std::size_t>> ReadLengthNow(std::span<char> buf);
  asio::awaitable<Result<std::size_t>> ReadChunked(std::span<char> buf);
  // Counts got bytes of a Content-Length body as read.
  void Consumed(std::size_t got);
  // Sets the socket's low-water mark for reading (see lowWater_).
  void SetLowWater(int bytes);
  Result<std::size_t> Broken(const boost::system::error_code& ec);

  tcp::socket& socket_;
  boost::beast::flat_buffer& buffer_;
  RequestParser& parser_;
  bool chunked_ = false;
  std::uint64_t remaining_ = 0;  // of a Content-Length body
  bool continuePending_ = false;
  bool finished_ = false;
  bool triedReady_ = false;  // the one read that does not wait has been made
  // The socket's low-water mark for reading: how much must have arrived
  // before the loop wakes this reader. While a large Content-Length body
  // arrives, the loop wakes once per large piece instead of once per
  // segment, which spares the reader and, on loopback, the sender much of
  // the work of each wake-up.
  int lowWater_ = 1;
  std::optional<Error> error_;
};

}  // namespace cribwell::httpd
