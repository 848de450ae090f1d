// The adapter between the HTTP routes and the API operations, mirroring the
// API document operation by operation: it binds the "id" query parameter
// and calls the operation, or reports the binding error.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "httpd/handler.h"
#include "router/router.h"

namespace cribwell::api {

struct GetArtifactParams {
  std::string Id;  // form key "id", JSON key "id"
};

struct UploadArtifactParams {
  std::string Id;  // form key "id", JSON key "id"
};

// The API operations. Each answers the client through the response itself.
class ServerInterface {
 public:
  virtual ~ServerInterface() = default;
  virtual boost::asio::awaitable<void> GetArtifact(httpd::ResponseWriter& w,
                                                   const httpd::Request& r,
                                                   GetArtifactParams params) = 0;
  virtual boost::asio::awaitable<void> UploadArtifact(httpd::ResponseWriter& w,
                                                      const httpd::Request& r,
                                                      UploadArtifactParams params) = 0;
};

using ServeMux = router::ServeMux;
using MiddlewareFunc = std::function<httpd::Handler(httpd::Handler)>;
// Called instead of the operation when binding fails, with the error's text
// (that of a RequiredParamError or an InvalidParamFormatError).
using ErrorHandler = std::function<boost::asio::awaitable<void>(
    httpd::ResponseWriter&, const httpd::Request&, const cribwell::Error&)>;

// The query parameter is absent.
struct RequiredParamError {
  std::string ParamName;

  // "Query argument <ParamName> is required, but not found"
  std::string Error() const;
  cribwell::Error AsError() const { return {Error()}; }
};

// The query parameter is present but failed to bind.
struct InvalidParamFormatError {
  std::string ParamName;
  cribwell::Error Err;

  // "Invalid format for parameter <ParamName>: <Err's text>"
  std::string Error() const;
  const cribwell::Error& Unwrap() const { return Err; }
  cribwell::Error AsError() const { return {Error()}; }
};

// The route handlers of the two artifact routes. For a request each makes
// a fresh parameter record and binds "id" from the raw query string (the
// body is not read): no value is a RequiredParamError, two or more an
// InvalidParamFormatError whose Err is "multiple values for single value
// parameter 'id'"; either goes to ErrorHandlerFunc and the operation is not
// called. Exactly one value, even an empty one, becomes Id, and the
// operation runs inside HandlerMiddlewares (the last one outermost). No
// response header is set here.
struct ServerInterfaceWrapper {
  ServerInterface* Handler = nullptr;  // outlives the wrapper
  std::vector<MiddlewareFunc> HandlerMiddlewares;
  // When empty, the default: 400 with the error's text, nothing logged.
  api::ErrorHandler ErrorHandlerFunc;

  boost::asio::awaitable<void> GetArtifact(httpd::ResponseWriter& w, const httpd::Request& r);
  boost::asio::awaitable<void> UploadArtifact(httpd::ResponseWriter& w,
                                              const httpd::Request& r);
};

struct RouterOptions {
  std::string PathPrefix{};                  // put in front of "/artifact"
  ServeMux* Router = nullptr;                // when null a new router::Router is made
  std::vector<MiddlewareFunc> Middlewares{};
  api::ErrorHandler ErrorHandler{};          // when empty, DefaultErrorHandler
};

// The plain-text error response with status 400 and the error's text.
boost::asio::awaitable<void> DefaultErrorHandler(httpd::ResponseWriter& w,
                                                 const httpd::Request& r,
                                                 const cribwell::Error& err);

// Makes one ServerInterfaceWrapper over operations (which must outlive every
// request), registers "GET " + PathPrefix + "/artifact" to its GetArtifact,
// then "POST " + PathPrefix + "/artifact" to its UploadArtifact, and gives
// the router as a handler. The wrapper lives as long as the router's routes;
// a router made here lives as long as the returned handler and its copies.
httpd::Handler HandlerWithOptions(ServerInterface& operations, RouterOptions options);

}  // namespace cribwell::api
