// A request as handlers see it: the parsed request line and header, and
// the body as a stream that the handler may read or leave alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/byte_source.h"
#include "httpd/fields.h"

namespace cribwell::httpd {

// A request is a small value: wrappers (such as a prefix stripper) copy it
// and change the paths of the copy; the header and body are shared.
struct Request {
  std::string method;     // as received, e.g. "GET"
  std::string target;     // the request target as received
  std::string rawPath;    // the path of the target, percent-encoded as received
  std::string path;       // rawPath percent-decoded
  std::string rawQuery;   // what follows the first "?", without it; "" if none
  unsigned version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
  const ReceivedFields* header = nullptr;  // none: a request without fields
  ByteSource* body = nullptr;              // empty stream when the request has no body

  // The value of the first header field called name (any case); nothing if
  // the request has no such field.
  std::optional<std::string_view> HeaderValue(std::string_view name) const {
    return header == nullptr ? std::nullopt : header->Get(name);
  }
};

}  // namespace cribwell::httpd
