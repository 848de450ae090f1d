#include "main/routes.h"

#include "internal/api/api.gen.h"
#include "router/router.h"
#include "server/binding_error.h"
#include "server/server.h"
#include "swaggerui/strip_prefix.h"
#include "swaggerui/swaggerui.h"

namespace cribwell {

httpd::Handler BuildRoutes(Store& store) {
  // Made once and kept until the process ends, like the store itself:
  // requests in flight at exit may still refer to them.
  static router::Router mux;
  static artifactServer operations(store);

  api::HandlerWithOptions(operations, api::RouterOptions{
                                          .PathPrefix = "",
                                          .Router = &mux,
                                          .Middlewares = {},
                                          .ErrorHandler = bindingErrorHandler,
                                      });
  mux.HandleFunc("GET /openapi.yaml", swaggerui::handleOpenAPISpec);
  mux.HandleFunc("GET /swagger/", swaggerui::StripPrefix("/swagger/", swaggerui::swaggerUIHandler()));
  return router::AsHandler(mux);
}

}  // namespace cribwell
