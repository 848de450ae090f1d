// The router's temporary redirect answer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "httpd/response_writer.h"

namespace cribwell::router {

// Answers 307 with "Location" target (bytes outside ASCII percent-encoded);
// for GET and HEAD with "Content-Type: text/html; charset=utf-8", and for
// GET with the body <a href="TARGET">Temporary Redirect</a>.\n\n where
// TARGET is target HTML-escaped. Other methods get no body.
boost::asio::awaitable<void> WriteRedirect(httpd::ResponseWriter& w, std::string_view method,
                                           std::string_view target);

}  // namespace cribwell::router
