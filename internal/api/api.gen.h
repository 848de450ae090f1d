// The adapter between the HTTP routes and the API operations, mirroring the
// API document operation by operation: it binds the "id" query parameter
// and calls the operation, or reports the binding error.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "httpd/handler.h"
#include "router/router.h"

namespace cribwell::api {

struct GetArtifactParams {
  std::string Id;  // form key "id"
};

struct UploadArtifactParams {
  std::string Id;  // form key "id"
};

// The API operations. Each answers the client through the response itself.
class ServerInterface {
 public:
  virtual ~ServerInterface() = default;
  virtual boost::asio::awaitable<void> GetArtifact(httpd::ResponseWriter& w, const httpd::Request& r,
                                                   GetArtifactParams params) = 0;
  virtual boost::asio::awaitable<void> UploadArtifact(httpd::ResponseWriter& w,
                                                      const httpd::Request& r,
                                                      UploadArtifactParams params) = 0;
};

using ServeMux = router::ServeMux;
using MiddlewareFunc = std::function<httpd::Handler(httpd::Handler)>;
// Called instead of the operation when binding fails; err is the error text
// (a RequiredParamError or InvalidParamFormatError).
using ErrorHandler = std::function<boost::asio::awaitable<void>(
    httpd::ResponseWriter&, const httpd::Request&, const Error&)>;

// (Declarations of RequiredParamError, InvalidParamFormatError,
// ServerInterfaceWrapper, RouterOptions and HandlerWithOptions follow here.)

}  // namespace cribwell::api
