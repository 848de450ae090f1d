// The service's answer to a request whose "id" query parameter could not
// be bound.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "httpd/request.h"
#include "httpd/response_writer.h"

namespace cribwell {

// Logs WARN "request rejected" with "method" (as received), "path" (the
// percent-decoded path), "query" (the raw query, without "?") and "error",
// then answers 400 with err's text as a plain-text error. It matches
// api::ErrorHandler, as RouterOptions::ErrorHandler.
boost::asio::awaitable<void> bindingErrorHandler(httpd::ResponseWriter& w, const httpd::Request& r,
                                                 const Error& err);

}  // namespace cribwell
