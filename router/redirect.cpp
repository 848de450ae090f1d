#include "router/redirect.h"

#include <string>

#include "base/html.h"
#include "base/percent.h"

namespace cribwell::router {

namespace {

// target with every byte >= 0x80 written as "%XX".
std::string EscapeNonASCII(std::string_view target) {
  std::string out;
  out.reserve(target.size());
  for (char c : target) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out.push_back(c);
    } else {
      AppendPercentEscape(out, b);
    }
  }
  return out;
}

}  // namespace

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
