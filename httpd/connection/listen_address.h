// Turns a listen address into a listening TCP socket.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace cribwell::httpd {

struct HostPort {
  std::string host;  // without brackets; empty means every local address
  std::string port;  // a number or a service name
};

// Splits "host:port", ":port" and "[v6]:port". A text without a port is an
// error such as "address 8080: missing port in address".
Result<HostPort> SplitHostPort(std::string_view address);

// Resolves address (names through the system resolver) and binds and
// listens on it. An empty host listens on every IPv4 and IPv6 address.
// Errors read like "listen tcp 127.0.0.1:80: bind: address already in use".
Result<boost::asio::ip::tcp::acceptor> Listen(boost::asio::io_context& ioc,
                                              std::string_view address);

}  // namespace cribwell::httpd
