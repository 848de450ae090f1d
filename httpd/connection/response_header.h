// The status line and header block of an answer, as its framing says.
#pragma once

#include <string>

#include "httpd/fields.h"
#include "httpd/connection/response_framing.h"

namespace cribwell::httpd {

// The status line, the header fields and the empty line that ends them.
// The handler's fields come first, in their order, less those the framing
// leaves out or replaces; then the server's own, as the framing says:
// Transfer-Encoding, Connection, Content-Length, and a Date field unless
// the handler set one.
std::string HeaderBlock(unsigned status, const Fields& fields, const Framing& framing);

}  // namespace cribwell::httpd
