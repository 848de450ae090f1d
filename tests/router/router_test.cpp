/*
 * Runs requests through the router and checks which handler answers, or which 404, 405 or redirect
 * the router writes itself. Handlers echo a name and the raw path, so the response body tells
 * which route was chosen. The fixture holds a small fixed route table for the dispatch, error and
 * redirect tables; the other tests build their own router to probe precedence, the Allow list and
 * malformed patterns. Routes are registered first and requests served afterwards.
 */
#include "router/router.h"

#include <gtest/gtest.h>

#include <optional>

#include "tests/support/recorder.h"

namespace cribwell::router {
namespace {

using testing::MakeRequest;
using testing::Recorder;

// A handler that answers with its name and the raw path it was given, so a
// test sees which route ran and that the request reached it unchanged.
httpd::Handler Named(std::string name) {
  // The captured name lives in the closure, not in the coroutine's frame, so the handler has to
  // outlive the awaitable it returns; so do the writer and the request, which are taken by
  // reference.
  return [name](httpd::ResponseWriter& w, const httpd::Request& r) -> boost::asio::awaitable<void> {
    co_await w.Write(name + " " + r.rawPath);
  };
}

// The service's route table.
class ServiceRoutes : public ::testing::Test {
 protected:
  // The closing slash makes "/swagger/" match everything below it, while the other patterns match
  // just their own path. GoogleTest builds a new fixture for each test, so routes never carry
  // over.
  ServiceRoutes() {
    mux.HandleFunc("GET /artifact", Named("get"));
    mux.HandleFunc("POST /artifact", Named("upload"));
    mux.HandleFunc("GET /openapi.yaml", Named("openapi"));
    mux.HandleFunc("GET /swagger/", Named("swagger"));
  }
  Recorder Serve(std::string method, std::string_view target) {
    return testing::RunHandler(AsHandler(mux), MakeRequest(std::move(method), target));
  }
  Router mux;
};

TEST_F(ServiceRoutes, Dispatch) {
  // HEAD falls to the GET route where it has none of its own. Escapes are decoded for matching
  // only: "/%61rtifact" finds the route for "/artifact", yet the handler still reports
  // "/%61rtifact".
  struct Case {
    std::string method;
    std::string_view target;
    std::string_view body;
  } cases[] = {
      {"GET", "/artifact?id=a", "get /artifact"},
      {"HEAD", "/artifact?id=a", "get /artifact"},
      {"POST", "/artifact", "upload /artifact"},
      {"GET", "/art%69fact?id=a", "get /art%69fact"},
      {"POST", "/%61rtifact", "upload /%61rtifact"},
      {"GET", "/openapi.yaml", "openapi /openapi.yaml"},
      {"HEAD", "/openapi.yaml", "openapi /openapi.yaml"},
      {"GET", "/swagger/", "swagger /swagger/"},
      {"HEAD", "/swagger/index.html", "swagger /swagger/index.html"},
      {"GET", "/swagger/a/b/", "swagger /swagger/a/b/"},
      {"GET", "/%73wagger/x", "swagger /%73wagger/x"},
  };
  for (const Case& c : cases) {
    Recorder w = Serve(c.method, c.target);
    EXPECT_EQ(w.status(), 200u) << c.method << " " << c.target;
    EXPECT_EQ(w.body(), c.body) << c.method << " " << c.target;
  }
}

// 404 and 405 are plain-text errors; 405 names the allowed methods.
TEST_F(ServiceRoutes, NotFoundAndMethodNotAllowed) {
  // An empty allow means that the header must be absent, not that it is blank. "DELETE /swagger"
  // is refused instead of redirected because "/swagger/" has no DELETE route either.
  struct Case {
    std::string method;
    std::string_view target;
    unsigned status;
    std::optional<std::string> allow;
  } cases[] = {
      {"PUT", "/artifact?id=a", 405, "GET, HEAD, POST"},
      {"DELETE", "/artifact", 405, "GET, HEAD, POST"},
      {"get", "/artifact", 405, "GET, HEAD, POST"},  // methods are case-sensitive
      {"OPTIONS", "/art%69fact", 405, "GET, HEAD, POST"},
      {"POST", "/openapi.yaml", 405, "GET, HEAD"},
      {"DELETE", "/swagger/", 405, "GET, HEAD"},
      {"PUT", "/swagger/x/y", 405, "GET, HEAD"},
      {"DELETE", "/swagger", 405, "GET, HEAD"},
      {"POST", "/swagger?x=1", 405, "GET, HEAD"},
      {"GET", "/", 404, std::nullopt},
      {"POST", "/", 404, std::nullopt},
      {"GET", "/artifact/", 404, std::nullopt},
      {"POST", "/artifact/", 404, std::nullopt},
      {"GET", "/openapi.yaml/", 404, std::nullopt},
      {"GET", "/ARTIFACT", 404, std::nullopt},
      {"GET", "/artifact%2F", 404, std::nullopt},  // one segment "artifact/"
      {"GET", "/swagger%2Findex.html", 404, std::nullopt},
      {"GET", "/artifact/x", 404, std::nullopt},
      {"GET", "/nothing", 404, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + std::string(c.target));
    Recorder w = Serve(c.method, c.target);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.header("Allow"), c.allow);
    EXPECT_EQ(w.body(), c.status == 404 ? "404 page not found\n" : "Method Not Allowed\n");
    EXPECT_EQ(w.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.header("X-Content-Type-Options"), "nosniff");
    // A surplus slash is not repaired by a redirect: "/artifact/" is a clean path that matches no
    // pattern, so it ends as a 404 without a Location.
    EXPECT_EQ(w.header("Location"), std::nullopt);
  }
}

TEST_F(ServiceRoutes, Redirects) {
  // Two things lead to a redirect: a path that is not clean, or a missing final slash where adding
  // it reaches a route for that method. "//swagger" has both and is answered in one step with
  // "/swagger/", not by way of "/swagger". The query is carried over as it was sent.
  struct Case {
    std::string method;
    std::string_view target;
    std::string_view location;
  } cases[] = {
      {"GET", "/swagger?x=1", "/swagger/?x=1"},
      {"HEAD", "/swagger", "/swagger/"},
      {"GET", "/swagger?", "/swagger/"},  // an empty query is no query
      {"GET", "//swagger", "/swagger/"},
      {"POST", "//artifact?id=a", "/artifact?id=a"},
      {"GET", "/x/../artifact?id=a+b%2F", "/artifact?id=a+b%2F"},
      {"GET", "/./artifact", "/artifact"},
      {"PUT", "//artifact", "/artifact"},  // whether or not the method matches
      {"GET", "//nothing/", "/nothing/"},   // whether or not a route matches
      {"GET", "/swagger/./a//b", "/swagger/a/b"},
      {"GET", "/swagger/..", "/"},
      {"DELETE", "/a/..", "/"},
      {"GET", "", "/"},
      {"GET", "artifact?id=a", "/artifact?id=a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + std::string(c.target));
    Recorder w = Serve(c.method, c.target);
    EXPECT_EQ(w.status(), 307u);
    EXPECT_EQ(w.header("Location"), std::string(c.location));
    // HEAD gets the content type that GET would get but no body; the other methods get neither,
    // only the status and the Location.
    if (c.method == "GET" || c.method == "HEAD") {
      EXPECT_EQ(w.header("Content-Type"), "text/html; charset=utf-8");
    } else {
      EXPECT_EQ(w.header("Content-Type"), std::nullopt);
    }
    if (c.method == "GET") {
      EXPECT_EQ(w.body(), "<a href=\"" + std::string(c.location) + "\">Temporary Redirect</a>.\n\n");
    } else {
      EXPECT_EQ(w.body(), "");
    }
  }
}

TEST_F(ServiceRoutes, RedirectTargetIsEscaped) {
  Recorder w = Serve("GET", "//caf\xc3\xa9?q=<\"&'>");
  EXPECT_EQ(w.status(), 307u);
  // The header and the link are escaped by different rules. In the header the two bytes of the
  // accented letter become %C3%A9 and the query stays as sent; in the body the letter stays raw
  // and the five HTML characters become entities.
  EXPECT_EQ(w.header("Location"), "/caf%C3%A9?q=<\"&'>");
  EXPECT_EQ(w.body(),
            "<a href=\"/caf\xc3\xa9?q=&lt;&#34;&amp;&#39;&gt;\">Temporary Redirect</a>.\n\n");
}

// More specific patterns win, whatever the order of registration, and a
// route of its own beats the GET route for HEAD.
TEST(Router, MostSpecificRouteWins) {
  // "GET /" comes first and matches every path, so taking the first match would send everything to
  // root. For "/a/b/c" the patterns "/", "/a/" and "/a/b/" all match and the longest wins; for
  // "/a/b" the exact pattern beats "/a/".
  Router mux;
  mux.HandleFunc("GET /", Named("root"));
  mux.HandleFunc("GET /a/b", Named("exact"));
  mux.HandleFunc("GET /a/", Named("a"));
  mux.HandleFunc("GET /a/b/", Named("ab"));
  mux.HandleFunc("HEAD /h", Named("head"));
  mux.HandleFunc("GET /h", Named("get"));
  // Patterns are decoded like requests, so "/c%64" answers both "/cd" and "/%63d" although neither
  // is spelled the same way.
  mux.HandleFunc("GET /c%64", Named("escaped"));  // the segment "cd"
  struct Case {
    std::string method;
    std::string_view target, body;
  } cases[] = {
      {"GET", "/", "root /"},         {"GET", "/zzz/y", "root /zzz/y"},
      {"GET", "/a/", "a /a/"},        {"GET", "/a/x", "a /a/x"},
      {"GET", "/a/b", "exact /a/b"},  {"GET", "/a/b/", "ab /a/b/"},
      {"GET", "/a/b/c", "ab /a/b/c"}, {"HEAD", "/h", "head /h"},
      {"GET", "/h", "get /h"},        {"HEAD", "/a/b", "exact /a/b"},
      {"GET", "/cd", "escaped /cd"},  {"GET", "/%63d", "escaped /%63d"},
  };
  for (const Case& c : cases) {
    Recorder w = testing::RunHandler(AsHandler(mux), MakeRequest(c.method, c.target));
    EXPECT_EQ(w.body(), c.body) << c.method << " " << c.target;
  }
  // "/" matches every path, so every other method gets 405.
  Recorder w = testing::RunHandler(AsHandler(mux), MakeRequest("POST", "/zzz"));
  EXPECT_EQ(w.status(), 405u);
  EXPECT_EQ(w.header("Allow"), "GET, HEAD");
}

// The Allow list joins the methods of the path and of the path with "/"
// appended, adds HEAD beside GET and sorts by bytes.
TEST(Router, AllowList) {
  Router mux;
  mux.HandleFunc("PUT /x", Named("put"));
  mux.HandleFunc("GET /x/", Named("get"));
  mux.HandleFunc("DELETE /x", Named("delete"));
  mux.HandleFunc("OPTIONS /x", Named("options"));
  mux.HandleFunc("patch /x", Named("patch"));
  mux.HandleFunc("POST /y/", Named("post"));

  Recorder w = testing::RunHandler(AsHandler(mux), MakeRequest("POST", "/x"));
  EXPECT_EQ(w.status(), 405u);
  // PUT, DELETE, OPTIONS and patch come from "/x", GET with its HEAD from "/x/". Lower-case
  // letters have higher byte values than capitals, which puts patch last.
  EXPECT_EQ(w.header("Allow"), "DELETE, GET, HEAD, OPTIONS, PUT, patch");

  w = testing::RunHandler(AsHandler(mux), MakeRequest("POST", "/x/"));
  // The joining goes one way only: a request for "/x/" does not learn the methods of "/x".
  EXPECT_EQ(w.header("Allow"), "GET, HEAD");

  // POST /y/ exists, so POST /y is redirected rather than refused ...
  w = testing::RunHandler(AsHandler(mux), MakeRequest("POST", "/y?a=1"));
  // The slash redirect depends on the method, unlike the one for unclean paths: POST has a route
  // at "/y/" and is sent there, while GET below has none and gets 405.
  EXPECT_EQ(w.status(), 307u);
  EXPECT_EQ(w.header("Location"), "/y/?a=1");
  EXPECT_EQ(w.body(), "");
  // ... while other methods learn that only POST is served there.
  w = testing::RunHandler(AsHandler(mux), MakeRequest("GET", "/y"));
  EXPECT_EQ(w.status(), 405u);
  EXPECT_EQ(w.header("Allow"), "POST");
}

// EXPECT_DEATH runs its statement in a child process and matches the pattern against what the
// child writes to stderr. The router in this process therefore stays as it was, holding only "GET
// /a", which the "registered twice" case needs.
TEST(RouterDeathTest, MalformedPatternsEndTheProcess) {
  Router mux;
  mux.HandleFunc("GET /a", Named("a"));
  EXPECT_DEATH(mux.HandleFunc("/a", Named("x")), "METHOD /path");
  EXPECT_DEATH(mux.HandleFunc(" /a", Named("x")), "METHOD /path");
  EXPECT_DEATH(mux.HandleFunc("GET a", Named("x")), "not clean");
  EXPECT_DEATH(mux.HandleFunc("GET //a", Named("x")), "not clean");
  EXPECT_DEATH(mux.HandleFunc("GET /a", Named("x")), "registered twice");
  EXPECT_DEATH(mux.HandleFunc("GET /b", nullptr), "no handler");
}

}  // namespace
}  // namespace cribwell::router
