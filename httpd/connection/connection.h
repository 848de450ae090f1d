// One client connection: reads requests one after another, hands each to
// the handler, and closes when the connection cannot be reused.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "httpd/connection/connection_set.h"
#include "httpd/handler.h"
#include "httpd/connection/io.h"

namespace cribwell::httpd {

// Runs on the socket's own event loop until the connection is closed. The
// connection registers itself in conns and is removed when it ends.
asio::awaitable<void> ServeConnection(tcp::socket socket, const Handler& handler,
                                      ConnectionSet& conns);

}  // namespace cribwell::httpd
