#include "httpd/plain_error.h"

#include <string>

namespace cribwell::httpd {

boost::asio::awaitable<void> WriteError(ResponseWriter& w, std::string_view message,
                                        unsigned status) {
  Fields& header = w.Header();
  header.Erase("Content-Length");
  header.Set("Content-Type", "text/plain; charset=utf-8");
  header.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body;
  body.reserve(message.size() + 1);
  body.append(message).push_back('\n');
  co_await w.Write(body);
}

}  // namespace cribwell::httpd
