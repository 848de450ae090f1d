// The service's self-description: the API document at "/openapi.yaml" and
// the Swagger UI page below "/swagger/", all from content built into the
// executable.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "httpd/handler.h"
#include "httpd/request.h"
#include "httpd/response_writer.h"

namespace cribwell::swaggerui {

// Answers with the API document: Content-Type "application/yaml" and the
// whole document, whatever the request asks (no ranges, no conditions).
boost::asio::awaitable<void> handleOpenAPISpec(httpd::ResponseWriter& w, const httpd::Request& r);

// The documentation UI handler, to be mounted behind
// StripPrefix("/swagger/", ...): the path "swagger-initializer.js" answers
// with the service's own initializer ("application/javascript", pointing
// the page at "/openapi.yaml"); every other path is served from the
// embedded Swagger UI distribution by FileServer.
httpd::Handler swaggerUIHandler();

}  // namespace cribwell::swaggerui
