// Reads and sends that take only what the socket can do at once, without
// waiting and without a turn of the event loop.
//
// An asynchronous operation that could complete at once still queues its
// completion and lets the loop poll for events before the coroutine goes
// on. For the one read that usually finds a small body already there, and
// the one send of a small answer, trying the socket first spares that
// round trip. Each is used once per request, so a connection still gives
// the others of its loop a turn at least once per request.
#pragma once

#include <span>

#include "httpd/connection/io.h"

namespace cribwell::httpd {

// Receives into buf (not empty) what has arrived. The count, or an error:
// asio::error::would_block when nothing has arrived yet, asio::error::eof
// when the peer has closed.
std::size_t ReadReady(tcp::socket& socket, asio::mutable_buffer buf, boost::system::error_code& ec);

// Sends of parts what the socket takes now; gives the count sent, or
// would_block when it takes nothing. Never raises SIGPIPE. flags go to
// sendmsg(2) as well (MSG_MORE).
std::size_t SendReady(tcp::socket& socket, std::span<const asio::const_buffer> parts,
                      boost::system::error_code& ec, int flags = 0);

}  // namespace cribwell::httpd
