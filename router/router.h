// The router: method-and-path patterns mapped to handlers, with the answers
// clients expect around them (HEAD served by GET routes, 307 redirects for
// unclean paths and a missing trailing slash, 405 with Allow, 404).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "httpd/handler.h"

namespace cribwell::router {

// Registers routes and dispatches requests to them.
class ServeMux {
 public:
  virtual ~ServeMux() = default;
  // pattern is "METHOD /path"; a path ending in "/" also matches every path
  // below it. Routes are registered before the server starts and never
  // change afterwards.
  virtual void HandleFunc(std::string_view pattern, httpd::Handler handler) = 0;
  virtual boost::asio::awaitable<void> ServeHTTP(httpd::ResponseWriter& w,
                                                 const httpd::Request& r) = 0;
};

class Router;  // defined below by the router module's implementation

}  // namespace cribwell::router
