// Shorthands shared by the server's coroutines.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace cribwell::httpd {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Completion token that gives (error_code, result...) instead of throwing,
// so a client going away is an ordinary value.
inline constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

}  // namespace cribwell::httpd
