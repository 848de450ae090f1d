#include "server/binding_error.h"

#include "httpd/plain_error.h"
#include "logging/log.h"

namespace cribwell {

boost::asio::awaitable<void> bindingErrorHandler(httpd::ResponseWriter& w, const httpd::Request& r,
                                                 const Error& err) {
  logging::Warn("request rejected",
                {{"method", r.method}, {"path", r.path}, {"query", r.rawQuery}, {"error", err}});
  co_await httpd::WriteError(w, err.text, 400);
}

}  // namespace cribwell
