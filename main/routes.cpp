#include "main/routes.h"

#include "httpd/plain_error.h"

namespace cribwell {

// Until the router is wired in, every request is answered as unknown.
httpd::Handler BuildRoutes(Store&) {
  return [](httpd::ResponseWriter& w, const httpd::Request&) -> boost::asio::awaitable<void> {
    co_await httpd::WriteError(w, "404 page not found", 404);
  };
}

}  // namespace cribwell
