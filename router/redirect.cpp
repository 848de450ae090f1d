#include "router/redirect.h"

#include "base/html.h"

namespace cribwell::router {

std::string EscapeNonASCII(std::string_view target) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(target.size());
  for (char c : target) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    }
  }
  return out;
}

boost::asio::awaitable<void> WriteRedirect(httpd::ResponseWriter& w, std::string_view method,
                                           std::string_view target) {
  httpd::Fields& header = w.Header();
  header.Set("Location", EscapeNonASCII(target));
  bool get = method == "GET";
  if (get || method == "HEAD") header.Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(307);
  if (get) {
    std::string body = "<a href=\"";
    body += EscapeHTML(target);
    body += "\">Temporary Redirect</a>.\n\n";
    co_await w.Write(body);
  }
}

}  // namespace cribwell::router
