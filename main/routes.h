// The service's route table: every request the HTTP server receives goes
// through the handler built here.
#pragma once

#include "httpd/handler.h"
#include "store/store.h"

namespace cribwell {

// Builds the router over store. Called once at start-up, before the server
// listens; the routes never change afterwards.
httpd::Handler BuildRoutes(Store& store);

}  // namespace cribwell
