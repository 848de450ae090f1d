#include "httpd/connection/request_reader.h"

#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <exception>

#include "httpd/connection/ready_io.h"

namespace cribwell::httpd {

namespace http = boost::beast::http;

namespace {

// Runs the parser over the buffered bytes and drops what it used.
boost::system::error_code Feed(boost::beast::flat_buffer& buffer, RequestParser& parser) {
  boost::system::error_code ec;
  try {
    buffer.consume(parser.Put(buffer.data(), ec));
  } catch (const std::exception&) {
    // The parser's own room for a header that arrived in pieces could not
    // be had.
    ec = http::error::bad_value;
  }
  return ec;
}

}  // namespace

void TakeArrived(tcp::socket& socket, boost::beast::flat_buffer& buffer) {
  std::size_t room = boost::beast::read_size(buffer, kMaxReadBytes);
  if (room == 0) return;
  boost::system::error_code ec;
  std::size_t n = ReadReady(socket, buffer.prepare(room), ec);
  if (!ec) buffer.commit(n);
}

asio::awaitable<boost::system::error_code> ParseSome(tcp::socket& socket,
                                                     boost::beast::flat_buffer& buffer,
                                                     RequestParser& parser) {
  if (buffer.size() > 0) {
    auto ec = Feed(buffer, parser);
    if (ec != http::error::need_more) co_return ec;
  }
  for (;;) {
    std::size_t room = boost::beast::read_size(buffer, kMaxReadBytes);
    if (room == 0) co_return http::error::buffer_overflow;
    auto [readEc, n] = co_await socket.async_read_some(buffer.prepare(room), kNoThrow);
    if (readEc == asio::error::eof) {
      if (!parser.got_some()) co_return http::error::end_of_stream;
      boost::system::error_code ec;
      parser.put_eof(ec);
      co_return ec;
    }
    if (readEc) co_return readEc;
    buffer.commit(n);
    auto ec = Feed(buffer, parser);
    if (ec != http::error::need_more) co_return ec;
  }
}

}  // namespace cribwell::httpd
