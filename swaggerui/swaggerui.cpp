#include "swaggerui/swaggerui.h"

#include <memory>

#include "swaggerui/embedded.h"
#include "swaggerui/file_server.h"

namespace cribwell::swaggerui {

namespace {

// The distribution's own initializer points the page at a public example
// document; this name is always answered with the service's script instead.
constexpr std::string_view kInitializerName = "swagger-initializer.js";

boost::asio::awaitable<void> ServeUI(std::shared_ptr<const httpd::Handler> files,
                                     httpd::ResponseWriter& w, const httpd::Request& r) {
  if (r.path == kInitializerName) {
    w.Header().Set("Content-Type", "application/javascript");
    co_await w.Write(InitializerScript());
    co_return;
  }
  co_await (*files)(w, r);
}

}  // namespace

boost::asio::awaitable<void> handleOpenAPISpec(httpd::ResponseWriter& w, const httpd::Request&) {
  w.Header().Set("Content-Type", "application/yaml");
  co_await w.Write(OpenAPIDocument());
}

httpd::Handler swaggerUIHandler() {
  auto files = std::make_shared<const httpd::Handler>(FileServer(UIFiles()));
  return [files](httpd::ResponseWriter& w, const httpd::Request& r) { return ServeUI(files, w, r); };
}

}  // namespace cribwell::swaggerui
