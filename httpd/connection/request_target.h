// Splits a request target into the path and query that handlers see.
#pragma once

#include <string_view>

#include "httpd/request.h"

namespace cribwell::httpd {

// Fills rawPath, path and rawQuery of request from target: origin form
// ("/p?q") or absolute form ("http://host/p?q", whose path part is taken).
// False for a target of another form or with a broken percent-escape in
// its path.
bool ParseTarget(std::string_view target, Request& request);

}  // namespace cribwell::httpd
