// A handler answers one request. It runs as a coroutine on the thread of
// control of the request's connection and must not block it for longer than
// a short file-system call.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>

#include "httpd/request.h"
#include "httpd/response_writer.h"

namespace cribwell::httpd {

using Handler = std::function<boost::asio::awaitable<void>(ResponseWriter&, const Request&)>;

}  // namespace cribwell::httpd
