#include "swaggerui/strip_prefix.h"

#include <memory>

#include "httpd/plain_error.h"

namespace cribwell::swaggerui {

namespace {

struct Stripper {
  std::string prefix;
  httpd::Handler next;
};

// Takes its state by shared pointer so that the coroutine never refers to a
// handler object that a caller may have copied and dropped.
boost::asio::awaitable<void> Strip(std::shared_ptr<const Stripper> s, httpd::ResponseWriter& w,
                                   const httpd::Request& r) {
  bool hasRaw = !r.rawPath.empty();
  if (!r.path.starts_with(s->prefix) || (hasRaw && !r.rawPath.starts_with(s->prefix))) {
    co_return co_await httpd::WriteError(w, "404 page not found", 404);
  }
  httpd::Request inner = r;
  inner.path.erase(0, s->prefix.size());
  if (hasRaw) inner.rawPath.erase(0, s->prefix.size());
  co_await s->next(w, inner);
}

}  // namespace

httpd::Handler StripPrefix(std::string prefix, httpd::Handler next) {
  auto s = std::make_shared<const Stripper>(Stripper{std::move(prefix), std::move(next)});
  return [s](httpd::ResponseWriter& w, const httpd::Request& r) { return Strip(s, w, r); };
}

}  // namespace cribwell::swaggerui
