// Answers the server writes by itself, status line to body, when a request
// cannot be read or served at all; the connection closes after each.
#pragma once

#include <string_view>

namespace cribwell::httpd {

inline constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
    "close\r\n\r\n400 Bad Request";
inline constexpr std::string_view kExpectationFailed =
    "HTTP/1.1 417 Expectation Failed\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
    "close\r\n\r\nunsupported expectation";
inline constexpr std::string_view kHeaderTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
    "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large";
inline constexpr std::string_view kNotImplemented =
    "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
    "close\r\n\r\nunsupported transfer encoding";
inline constexpr std::string_view kBadVersion =
    "HTTP/1.1 505 HTTP Version Not Supported\r\nContent-Type: text/plain; "
    "charset=utf-8\r\nConnection: close\r\n\r\nunsupported protocol version";

}  // namespace cribwell::httpd
