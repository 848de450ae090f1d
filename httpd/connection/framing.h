// Checks of a request header that decide whether the server can read the
// request at all, before any handler runs or any body byte is read.
#pragma once

#include <optional>
#include <string_view>

#include "httpd/connection/request_parser.h"

namespace cribwell::httpd {

// The server's own answer, status line to body, when the request cannot be
// served; nothing when it can. The connection is closed after the answer.
// - A Transfer-Encoding whose final coding is not "chunked" (or which applies
//   "chunked" twice) leaves the body's length unknown: 400.
// - Any coding besides "chunked" is one the server does not implement: 501.
// - An HTTP/1.1 request needs exactly one Host field: 400.
// - An expectation other than "100-continue": 417.
std::optional<std::string_view> RejectFraming(const ReceivedHeader& header, unsigned version);

// Whether the client waits for "100 Continue" before it sends the body: an
// HTTP/1.1 request with an expectation, which for a request RejectFraming
// let through is "100-continue" alone.
bool ExpectsContinue(const ReceivedHeader& header, unsigned version);

}  // namespace cribwell::httpd
