// A handler wrapper that serves a subtree: the prefix is taken off the
// request's path before the wrapped handler sees it.
#pragma once

#include <string>

#include "httpd/handler.h"

namespace cribwell::swaggerui {

// Hands next a copy of the request whose path and rawPath lack prefix (an
// empty rawPath stays empty). A request whose path, or non-empty rawPath,
// does not begin with prefix gets 404 "404 page not found". The incoming
// request is not changed.
httpd::Handler StripPrefix(std::string prefix, httpd::Handler next);

}  // namespace cribwell::swaggerui
