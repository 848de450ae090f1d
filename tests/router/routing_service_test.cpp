// The router's answers as clients see them: the real executable over real
// sockets.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "tests/support/http_client.h"
#include "tests/support/process.h"

namespace cribwell::testing {
namespace {

// One server process is shared by all tests of the suite, so files and log lines left by one test
// are there for the next. ErrorsAndRedirects expects an empty content directory and nothing but
// startup lines in the log, so it has to run before the test that uploads an artifact;
// GoogleTest's default order, that of definition, provides this.
class Routing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { service = new Service; }
  static void TearDownTestSuite() {
    delete service;
    service = nullptr;
  }

  static HttpResponse Send(std::string_view method, std::string_view target,
                           std::string_view body = "") {
    // The last argument says that the answer is to a HEAD request, whose Content-Length announces
    // a body that is never sent. A failed exchange is recorded as a test failure and gives back a
    // default response, so the caller's checks go on without touching an empty optional.
    auto response = Exchange(service->port, RequestBytes(method, target, {}, body), method == "HEAD");
    EXPECT_TRUE(response) << method << " " << target;
    return response.value_or(HttpResponse{});
  }

  static inline Service* service = nullptr;
};

TEST_F(Routing, ErrorsAndRedirects) {
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::optional<std::string> allow, location;
  } cases[] = {
      {"PUT", "/artifact?id=a", 405, "GET, HEAD, POST", std::nullopt},
      {"DELETE", "/art%69fact", 405, "GET, HEAD, POST", std::nullopt},
      {"POST", "/openapi.yaml", 405, "GET, HEAD", std::nullopt},
      {"DELETE", "/swagger", 405, "GET, HEAD", std::nullopt},
      {"PUT", "/swagger/index.html", 405, "GET, HEAD", std::nullopt},
      {"GET", "/", 404, std::nullopt, std::nullopt},
      {"GET", "/artifact/", 404, std::nullopt, std::nullopt},
      {"GET", "/openapi.yaml/", 404, std::nullopt, std::nullopt},
      {"POST", "/nothing", 404, std::nullopt, std::nullopt},
      {"GET", "/swagger?x=1", 307, std::nullopt, "/swagger/?x=1"},
      {"HEAD", "/swagger", 307, std::nullopt, "/swagger/"},
      {"POST", "//artifact?id=a", 307, std::nullopt, "/artifact?id=a"},
      {"GET", "/x/../artifact?id=a", 307, std::nullopt, "/artifact?id=a"},
      {"PUT", "/./openapi.yaml", 307, std::nullopt, "/openapi.yaml"},
      {"GET", "/a/\xc3\xa9/../b", 307, std::nullopt, "/a/b"},
      {"GET", "//\xc3\xa9", 307, std::nullopt, "/%C3%A9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // POST rows carry content, so "//artifact?id=a" would be a real upload if the router let it
    // through; the directory check after the loop relies on that.
    HttpResponse r = Send(c.method, c.target, c.method == "POST" ? "content" : "");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("Allow"), c.allow);
    EXPECT_EQ(r.Header("Location"), c.location);
    if (c.status == 307) {
      bool html = c.method == "GET" || c.method == "HEAD";
      EXPECT_EQ(r.Header("Content-Type"),
                html ? std::optional<std::string>("text/html; charset=utf-8") : std::nullopt);
      if (c.method == "GET") {
        EXPECT_TRUE(r.body.starts_with("<a href=\"/"));
        EXPECT_TRUE(r.body.ends_with("\">Temporary Redirect</a>.\n\n")) << r.body;
      } else {
        EXPECT_EQ(r.body, "");
      }
      // The checks below describe the plain-text 404 and 405 answers and would fail for a
      // redirect.
      continue;
    }
    EXPECT_EQ(r.body, c.status == 404 ? "404 page not found\n" : "Method Not Allowed\n");
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
  }
  // The redirected upload stored nothing, and the router logs none of its
  // answers.
  EXPECT_TRUE(std::filesystem::is_empty(service->ContentDir()));
  // Any line other than the startup message fails the test, so a router that logged a 404 or a
  // redirect would be noticed here.
  for (const std::string& line : service->Lines()) {
    EXPECT_NE(line.find("\"msg\":\"cribwell listening\""), std::string::npos) << line;
  }
}

// Routed requests reach the operations with the path as the client sent it.
TEST_F(Routing, OperationsThroughDecodedAndHeadRoutes) {
  // The upload goes in under one escaped spelling of the path and is read back under another,
  // "/art%69fact", so both must reach the same operations.
  HttpResponse r = Send("POST", "/%61rtifact?id=routed", "hello");
  EXPECT_EQ(r.status, 201);
  r = Send("GET", "/art%69fact?id=routed");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hello");
  r = Send("HEAD", "/artifact?id=routed");
  EXPECT_EQ(r.status, 200);
  // The length is that of the stored "hello", though HEAD sends none of it.
  EXPECT_EQ(r.Header("Content-Length"), "5");
  EXPECT_EQ(r.body, "");
  r = Send("GET", "/openapi.yaml");
  EXPECT_EQ(r.status, 200);
  r = Send("GET", "/swagger/");
  EXPECT_EQ(r.status, 200);
}

}  // namespace
}  // namespace cribwell::testing
