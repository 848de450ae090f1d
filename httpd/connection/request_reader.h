// Reading a request off the connection: bytes from the socket are fed to
// the request parser until it has what the caller waits for.
//
// This does the same steps as Beast's own read operations, but inside the
// connection's coroutine: an exception that the parser throws (it cannot
// get room for a header that arrived in pieces) becomes an error value for
// this one connection instead of escaping from the event loop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "httpd/connection/io.h"
#include "httpd/connection/request_parser.h"

namespace cribwell::httpd {

// The most one read asks the socket for. A read asks for the room the
// connection's buffer has, which is small while a header is read and
// large only while a chunked body is read into room reserved for it (up to
// this much).
inline constexpr std::size_t kMaxReadBytes = 256 * 1024;

// Moves into buffer what has already arrived on the socket, with one
// receive that does not wait. For a connection's first request, which has
// usually arrived by the time the connection is accepted: a connection
// that never has to wait (a small download on a connection of its own)
// then goes without Asio's switch of the socket to non-blocking mode, a
// system call. Nothing there, the end or an error: buffer is left as it
// was, and the next read waits, or finds the end (a socket that has
// reported an error reads as ended).
void TakeArrived(tcp::socket& socket, boost::beast::flat_buffer& buffer);

// Parses what buffer holds and reads more whenever the parser needs it,
// until the parser makes progress or fails. Errors: the socket's, Beast's
// parse errors, http::error::header_limit for a field that cannot be held,
// http::error::end_of_stream when the client closed before sending anything
// of a message.
asio::awaitable<boost::system::error_code> ParseSome(tcp::socket& socket,
                                                     boost::beast::flat_buffer& buffer,
                                                     RequestParser& parser);

}  // namespace cribwell::httpd
