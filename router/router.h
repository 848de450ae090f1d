// The router: method-and-path patterns mapped to handlers, with the answers
// clients expect around them (HEAD served by GET routes, 307 redirects for
// unclean paths and a missing trailing slash, 405 with Allow, 404).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <vector>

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

// The service's router. For a request it:
//  1. cleans the percent-encoded path (see CleanPathKeepingTrailingSlash);
//  2. looks for a route of the request's method (HEAD falls back to GET)
//     whose path matches the cleaned path, comparing percent-decoded
//     segments; an exact pattern beats a "/"-ended one, and a longer
//     "/"-ended pattern beats a shorter one;
//  3. without a match, if path + "/" matches for the same method, answers
//     307 to path + "/" (raw query kept);
//  4. if cleaning changed the path, answers 307 to the cleaned path;
//  5. calls the matched route's handler with the request unchanged;
//  6. otherwise answers 405 with "Allow" (the methods whose routes match
//     the path or path + "/", HEAD added beside GET, in byte order) when
//     there are any, and 404 "404 page not found" when there are none.
// Its own answers are not logged. After registration it is only read, so
// any number of requests may pass through it at once.
class Router : public ServeMux {
 public:
  Router() = default;
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // A pattern that is not "METHOD /path", or one registered twice, is a
  // programming error: the process ends with a message on standard error.
  void HandleFunc(std::string_view pattern, httpd::Handler handler) override;
  boost::asio::awaitable<void> ServeHTTP(httpd::ResponseWriter& w,
                                         const httpd::Request& r) override;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;  // percent-decoded, without empty ones
    bool subtree = false;               // the pattern ends in "/"
    // The pattern's path when it has no escapes, else empty. An exact
    // pattern then matches a raw path without escapes only when the two
    // are the same text.
    std::string literal;
    httpd::Handler handler;
  };

  // The most specific route of method matching the clean path (treated as
  // path + "/" when addSlash), or null.
  const Route* Find(std::string_view method, std::string_view path, bool addSlash) const;
  std::string AllowedMethods(std::string_view path) const;
  // Every request but one for a route by its clean path: redirects and
  // errors.
  boost::asio::awaitable<void> ServeUnrouted(httpd::ResponseWriter& w, const httpd::Request& r);

  std::vector<Route> routes_;
};

// The mux as an HTTP handler; the mux must outlive every call.
httpd::Handler AsHandler(ServeMux& mux);

}  // namespace cribwell::router
