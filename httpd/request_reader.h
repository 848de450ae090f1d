// Reading a request off the connection: bytes from the socket are fed to
// the request parser until it has what the caller waits for.
//
// This does the same steps as Beast's own read operations, but inside the
// connection's coroutine: an exception that the parser throws (a single
// header or trailer field too long for its field store) becomes an error
// value for this one connection instead of escaping from the event loop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "httpd/fields.h"
#include "httpd/io.h"

namespace cribwell::httpd {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

// The most one read asks the socket for. A read asks for the room the
// connection's buffer has, which is small while a header is read and
// large only while a chunked body is read into room reserved for it (up to
// this much).
inline constexpr std::size_t kMaxReadBytes = 256 * 1024;

// The fields of a parsed request header as handlers read them, without a
// copy; they must outlive every Request that points here.
class ParsedFields final : public ReceivedFields {
 public:
  explicit ParsedFields(const boost::beast::http::fields& fields) : fields_(fields) {}

  std::optional<std::string_view> Get(std::string_view name) const override;

 private:
  const boost::beast::http::fields& fields_;
};

// Parses what buffer holds and reads more whenever the parser needs it,
// until the parser makes progress or fails. Errors: the socket's, Beast's
// parse errors, http::error::header_limit for a field that cannot be held,
// http::error::end_of_stream when the client closed before sending anything
// of a message.
asio::awaitable<boost::system::error_code> ParseSome(tcp::socket& socket,
                                                     boost::beast::flat_buffer& buffer,
                                                     RequestParser& parser);

// ParseSome until the request line and header fields are complete.
asio::awaitable<boost::system::error_code> ReadHeader(tcp::socket& socket,
                                                      boost::beast::flat_buffer& buffer,
                                                      RequestParser& parser);

}  // namespace cribwell::httpd
