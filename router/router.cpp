#include "router/router.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "httpd/plain_error.h"
#include "router/path.h"
#include "router/redirect.h"

namespace cribwell::router {

namespace {

[[noreturn]] void BadPattern(std::string_view pattern, const char* why) {
  std::fprintf(stderr, "router: pattern \"%.*s\": %s\n", static_cast<int>(pattern.size()),
               pattern.data(), why);
  std::abort();
}

// Whether the clean path (plus a trailing "/" when addSlash) matches a
// pattern of the given decoded segments. Walks the raw path in place: no
// copy and no decoding buffer.
bool Matches(const std::vector<std::string>& segments, bool subtree, std::string_view path,
             bool addSlash) {
  std::string_view rest = path.substr(1);
  bool slashBefore = true;  // whether a "/" precedes rest
  for (const std::string& want : segments) {
    if (!slashBefore) return false;
    std::size_t slash = rest.find('/');
    if (!SegmentEquals(rest.substr(0, slash), want)) return false;
    if (slash == std::string_view::npos) {
      rest = {};
      slashBefore = addSlash;
    } else {
      rest.remove_prefix(slash + 1);
    }
  }
  if (subtree) return slashBefore;
  return rest.empty() && !slashBefore;
}

std::string WithQuery(std::string target, std::string_view rawQuery) {
  if (!rawQuery.empty()) {
    target.push_back('?');
    target.append(rawQuery);
  }
  return target;
}

}  // namespace

void Router::HandleFunc(std::string_view pattern, httpd::Handler handler) {
  std::size_t space = pattern.find(' ');
  if (space == 0 || space == std::string_view::npos) BadPattern(pattern, "want \"METHOD /path\"");
  std::string_view method = pattern.substr(0, space);
  std::string_view path = pattern.substr(space + 1);
  if (!IsCleanPath(path)) BadPattern(pattern, "path is not clean");
  if (!handler) BadPattern(pattern, "no handler");

  Route route;
  route.method = method;
  route.subtree = path.back() == '/';
  if (path.find('%') == std::string_view::npos) route.literal = path;
  for (std::size_t i = 1; i < path.size();) {
    std::size_t end = std::min(path.find('/', i), path.size());
    route.segments.push_back(DecodeSegment(path.substr(i, end - i)));
    i = end + 1;
  }
  for (const Route& other : routes_) {
    if (other.method == route.method && other.subtree == route.subtree &&
        other.segments == route.segments) {
      BadPattern(pattern, "registered twice");
    }
  }
  route.handler = std::move(handler);
  routes_.push_back(std::move(route));
}

const Router::Route* Router::Find(std::string_view method, std::string_view path,
                                  bool addSlash) const {
  const Route* best = nullptr;
  std::size_t bestRank = 0;
  // Most requests name an exact route by its plain text: compared whole,
  // without walking segments. An exact match beats every other route.
  const bool plain = !addSlash && path.find('%') == std::string_view::npos;
  for (const Route& route : routes_) {
    if (route.method != method) continue;
    if (plain && !route.subtree && !route.literal.empty()) {
      if (path == route.literal) return &route;
      continue;
    }
    if (!Matches(route.segments, route.subtree, path, addSlash)) continue;
    std::size_t rank = route.subtree ? route.segments.size() + 1 : SIZE_MAX;
    if (!best || rank > bestRank) {
      best = &route;
      bestRank = rank;
    }
  }
  if (!best && method == "HEAD") return Find("GET", path, addSlash);
  return best;
}

std::string Router::AllowedMethods(std::string_view path) const {
  std::vector<std::string_view> methods;
  bool canAddSlash = path.back() != '/';
  for (const Route& route : routes_) {
    if (Matches(route.segments, route.subtree, path, false) ||
        (canAddSlash && Matches(route.segments, route.subtree, path, true))) {
      methods.push_back(route.method);
      if (route.method == "GET") methods.push_back("HEAD");
    }
  }
  std::sort(methods.begin(), methods.end());
  methods.erase(std::unique(methods.begin(), methods.end()), methods.end());
  std::string allow;
  for (std::string_view m : methods) {
    if (!allow.empty()) allow += ", ";
    allow += m;
  }
  return allow;
}

// Not a coroutine: a request for a route gets the route's own awaitable,
// which spares it a coroutine frame and a resumption of its own.
boost::asio::awaitable<void> Router::ServeHTTP(httpd::ResponseWriter& w, const httpd::Request& r) {
  if (IsCleanPath(r.rawPath)) {
    if (const Route* route = Find(r.method, r.rawPath, false)) return route->handler(w, r);
  }
  return ServeUnrouted(w, r);
}

boost::asio::awaitable<void> Router::ServeUnrouted(httpd::ResponseWriter& w,
                                                   const httpd::Request& r) {
  std::string cleaned;
  std::string_view path = r.rawPath;
  bool unclean = !IsCleanPath(path);
  if (unclean) {
    cleaned = CleanPathKeepingTrailingSlash(path);
    path = cleaned;
  }

  const Route* route = Find(r.method, path, false);
  if (!route && path.back() != '/' && Find(r.method, path, true)) {
    co_await WriteRedirect(w, r.method, WithQuery(std::string(path) + '/', r.rawQuery));
    co_return;
  }
  if (unclean) {
    co_await WriteRedirect(w, r.method, WithQuery(std::move(cleaned), r.rawQuery));
    co_return;
  }
  if (route) {
    co_await route->handler(w, r);
    co_return;
  }
  std::string allow = AllowedMethods(path);
  if (allow.empty()) {
    co_await httpd::WriteError(w, "404 page not found", 404);
    co_return;
  }
  w.Header().Set("Allow", allow);
  co_await httpd::WriteError(w, "Method Not Allowed", 405);
}

httpd::Handler AsHandler(ServeMux& mux) {
  // Not a coroutine itself: the frame of ServeHTTP refers only to the mux,
  // never to this lambda, which may be a temporary copy.
  return [&mux](httpd::ResponseWriter& w, const httpd::Request& r) { return mux.ServeHTTP(w, r); };
}

}  // namespace cribwell::router
