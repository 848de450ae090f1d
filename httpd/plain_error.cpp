#include "httpd/plain_error.h"

#include <string>

namespace cribwell::httpd {

namespace http = boost::beast::http;

boost::asio::awaitable<void> WriteError(ResponseWriter& w, std::string_view message,
                                        unsigned status) {
  Fields& header = w.Header();
  header.erase(http::field::content_length);
  header.set(http::field::content_type, "text/plain; charset=utf-8");
  header.set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body;
  body.reserve(message.size() + 1);
  body.append(message).push_back('\n');
  co_await w.Write(body);
}

}  // namespace cribwell::httpd
