// The plain-text error answer that every error of the service uses.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "httpd/response_writer.h"

namespace cribwell::httpd {

// Removes any Content-Length already set, sets "Content-Type: text/plain;
// charset=utf-8" and "X-Content-Type-Options: nosniff", sends status and
// writes message followed by exactly one line feed. Other header fields the
// handler has set stay. A failed write is not reported.
boost::asio::awaitable<void> WriteError(ResponseWriter& w, std::string_view message,
                                        unsigned status);

}  // namespace cribwell::httpd
