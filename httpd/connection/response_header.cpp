#include "httpd/connection/response_header.h"

#include <time.h>

#include <ostream>  // Beast's status names use it without including it
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <string_view>

namespace cribwell::httpd {

namespace http = boost::beast::http;
using namespace std::string_view_literals;

namespace {

// IMF-fixdate, e.g. "Tue, 15 Dec 2026 04:53:36 GMT".
// The Date field changes once a second; each I/O thread formats it once
// per second rather than once per answer.
const std::string& HttpDate() {
  thread_local time_t formattedAt = -1;
  thread_local std::string formatted;
  time_t now = time(nullptr);
  if (now != formattedAt) {
    tm utc;
    gmtime_r(&now, &utc);
    char buf[40];
    std::size_t n = strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    formatted.assign(buf, n);
    formattedAt = now;
  }
  return formatted;
}

void AppendStatusLine(std::string& out, unsigned status) {
  char digits[16];
  auto end = std::to_chars(digits, digits + sizeof digits, status).ptr;
  out.append("HTTP/1.1 "sv).append(digits, end).push_back(' ');
  std::string_view reason = http::obsolete_reason(http::int_to_status(status));
  if (reason == "<unknown-status>") {
    out.append("status code ").append(std::to_string(status));
  } else {
    out.append(reason);
  }
  out.append("\r\n"sv);
}

// Whether the framing puts a field of its own in place of the handler's
// field called name, or leaves that field out.
bool Replaced(std::string_view name, const Framing& framing) {
  return (framing.dropLength && SameFieldName(name, "Content-Length"sv)) ||
         (framing.end == BodyEnd::kChunked && SameFieldName(name, "Transfer-Encoding"sv)) ||
         (framing.connection != ConnectionField::kAsSet && SameFieldName(name, "Connection"sv));
}

}  // namespace

std::string HeaderBlock(unsigned status, const Fields& fields, const Framing& framing) {
  std::string block;
  block.reserve(256);  // a typical header fits: one allocation
  AppendStatusLine(block, status);
  // Literals as string views: their lengths are known when compiled, so
  // the appends of every answer's header do not measure them.
  bool haveDate = false;
  for (const auto& field : fields) {
    if (Replaced(field.name, framing)) continue;
    haveDate = haveDate || SameFieldName(field.name, "Date"sv);
    block.append(field.name).append(": "sv).append(field.value).append("\r\n"sv);
  }
  if (framing.end == BodyEnd::kChunked) block.append("Transfer-Encoding: chunked\r\n"sv);
  if (framing.connection == ConnectionField::kClose) block.append("Connection: close\r\n"sv);
  if (framing.connection == ConnectionField::kKeepAlive) {
    block.append("Connection: keep-alive\r\n"sv);
  }
  if (framing.addedLength) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, *framing.addedLength).ptr;
    block.append("Content-Length: "sv).append(digits, end).append("\r\n"sv);
  }
  if (!haveDate) block.append("Date: "sv).append(HttpDate()).append("\r\n"sv);
  block.append("\r\n"sv);
  return block;
}

}  // namespace cribwell::httpd
