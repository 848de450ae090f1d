// The API document and the documentation UI as clients see them, through
// the real executable over real sockets.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/http_client.h"
#include "tests/support/process.h"

namespace cribwell::testing {
namespace {

// Compares what one running service returns over HTTP with files read as raw bytes from the source
// tree and its swagger-ui-dist package. The fixture starts the service before the first test and
// stops it after the last; in between, Ask sends a request and hands back the parsed response.
// Tests then check status, headers and body, often through tables of cases. Several expectations
// are fixed sizes and offsets, so they hold for one particular set of distribution files and must
// change together with it.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The macro must expand to a string literal, because it is joined to "/" at compile time before
// name is appended.
std::string SourceFile(const std::string& name) { return ReadFile(CRIBWELL_SOURCE_DIR "/" + name); }
std::string DistFile(const std::string& name) {
  return SourceFile("node_modules/swagger-ui-dist/" + name);
}

// The tests share a single service, so a request that changed its state would be seen by the tests
// after it.
class DocsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { service = new Service(); }
  static void TearDownTestSuite() {
    delete service;
    service = nullptr;
  }

  // A HEAD response may announce a length with no body following, so Exchange is told when the
  // method is HEAD. If the exchange yields nothing, the failure is recorded and a default response
  // returned, so the caller's own checks still run and may fail as well.
  static HttpResponse Ask(std::string_view method, std::string_view target,
                          std::vector<std::string> headers = {}) {
    auto r = Exchange(service->port, RequestBytes(method, target, std::move(headers)),
                      method == "HEAD");
    EXPECT_TRUE(r) << method << " " << target;
    return r.value_or(HttpResponse{});
  }

  static Service* service;
};
Service* DocsTest::service = nullptr;

// Turns absence into a comparable string, so that a table can expect a missing header in the same
// column as a present one.
std::string HeaderOr(const HttpResponse& r, std::string_view name) {
  return r.Header(name).value_or("(none)");
}

TEST_F(DocsTest, DocumentIsTheRepositoryFileWhateverTheRequestSays) {
  const std::string document = SourceFile("openapi.yaml");
  // Each header would alter the answer if it were honoured: the range to a 206, the If-None-Match
  // to a 304. The format=json query and the Accept header likewise must not change the type or the
  // bytes.
  for (auto headers : std::vector<std::vector<std::string>>{
           {}, {"Range: bytes=0-9"}, {"If-None-Match: *"}, {"Accept: application/json"}}) {
    HttpResponse r = Ask("GET", "/openapi.yaml?format=json", headers);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(HeaderOr(r, "Content-Type"), "application/yaml");
    EXPECT_EQ(r.body, document);
    EXPECT_FALSE(r.Header("Accept-Ranges") || r.Header("ETag") || r.Header("Last-Modified") ||
                 r.Header("Cache-Control"));
  }
  HttpResponse head = Ask("HEAD", "/openapi.yaml");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(HeaderOr(head, "Content-Type"), "application/yaml");
  EXPECT_EQ(head.body, "");
}

TEST_F(DocsTest, IndexPage) {
  HttpResponse r = Ask("GET", "/swagger/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, DistFile("index.html"));
  // Pins the size of the packaged page; the two Content-Length checks in this test repeat the
  // number and must change with it.
  EXPECT_EQ(r.body.size(), 734u);
  EXPECT_EQ(HeaderOr(r, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(HeaderOr(r, "Content-Length"), "734");
  EXPECT_EQ(HeaderOr(r, "Accept-Ranges"), "bytes");
  EXPECT_FALSE(r.Header("Last-Modified"));
  EXPECT_FALSE(r.Header("ETag"));

  HttpResponse head = Ask("HEAD", "/swagger/");
  EXPECT_EQ(head.status, 200);
  // HEAD reports the length that GET would send, though its body is empty.
  EXPECT_EQ(HeaderOr(head, "Content-Length"), "734");
  EXPECT_EQ(head.body, "");
}

TEST_F(DocsTest, InitializerIsTheServicesOwnWithOrWithoutRange) {
  const std::string script = SourceFile("swagger-initializer.js");
  // If the two scripts were equal, the body checks below could not tell which one had been served,
  // so the test stops here.
  ASSERT_NE(script, DistFile("swagger-initializer.js"));
  for (auto headers : std::vector<std::vector<std::string>>{{}, {"Range: bytes=0-9"}}) {
    HttpResponse r = Ask("GET", "/swagger/swagger-initializer.js", headers);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(HeaderOr(r, "Content-Type"), "application/javascript");
    EXPECT_EQ(HeaderOr(r, "Content-Length"), std::to_string(script.size()));
    EXPECT_EQ(r.body, script);
    // Ties the script to the route that serves the API document; without it the page would load
    // some other description.
    EXPECT_NE(r.body.find("url: \"/openapi.yaml\""), std::string::npos);
  }
  // The decoded name counts, so an encoded form gets the same answer.
  EXPECT_EQ(Ask("GET", "/swagger/swagger%2Dinitializer.js").body, script);
}

TEST_F(DocsTest, Redirects) {
  // Locations are relative to the requested path. For "/swagger/index.css/?a=b" the base directory
  // is "/swagger/index.css/", so "../index.css?a=b" leads to "/swagger/index.css?a=b", with the
  // query kept.
  struct Case {
    std::string target, location;
  } cases[] = {
      {"/swagger/index.html", "./"},
      {"/swagger/index.html?x=1", "./?x=1"},
      {"/swagger/swagger-initializer.js/", "../swagger-initializer.js"},
      {"/swagger/index.css/?a=b", "../index.css?a=b"},
  };
  for (const Case& c : cases) {
    HttpResponse r = Ask("GET", c.target);
    EXPECT_EQ(r.status, 301) << c.target;
    EXPECT_EQ(HeaderOr(r, "Location"), c.location) << c.target;
    EXPECT_EQ(r.body, "") << c.target;
  }
}

TEST_F(DocsTest, MissingNamesAre404) {
  // Covers a name in the wrong case, paths below a real file, and package.json, which every npm
  // package has: being in the package is not enough to be served.
  for (const char* target :
       {"/swagger/Swagger-Initializer.js", "/swagger/nope.js", "/swagger/index.html/x",
        "/swagger/index.css/x/", "/swagger/package.json", "/swagger/LICENSE", "/swagger/index.js"}) {
    HttpResponse r = Ask("GET", target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body, "404 page not found\n") << target;
    EXPECT_EQ(HeaderOr(r, "Content-Type"), "text/plain; charset=utf-8") << target;
    EXPECT_EQ(HeaderOr(r, "X-Content-Type-Options"), "nosniff") << target;
  }
}

TEST_F(DocsTest, EveryDistributionFileByteForByteWithItsType) {
  // The page and the initializer are left out because they have tests of their own; the
  // initializer's expected type also differs from that of the scripts here.
  const std::map<std::string, std::string> files = {
      {"favicon-16x16.png", "image/png"},
      {"favicon-32x32.png", "image/png"},
      {"index.css", "text/css; charset=utf-8"},
      {"oauth2-redirect.html", "text/html; charset=utf-8"},
      {"swagger-ui-bundle.js", "text/javascript; charset=utf-8"},
      {"swagger-ui-bundle.js.map", "text/plain; charset=utf-8"},
      {"swagger-ui-es-bundle-core.js", "text/javascript; charset=utf-8"},
      {"swagger-ui-es-bundle-core.js.map", "text/plain; charset=utf-8"},
      {"swagger-ui-es-bundle.js", "text/javascript; charset=utf-8"},
      {"swagger-ui-es-bundle.js.map", "text/plain; charset=utf-8"},
      {"swagger-ui-standalone-preset.js", "text/javascript; charset=utf-8"},
      {"swagger-ui-standalone-preset.js.map", "text/plain; charset=utf-8"},
      {"swagger-ui.css", "text/css; charset=utf-8"},
      {"swagger-ui.css.map", "text/plain; charset=utf-8"},
      {"swagger-ui.js", "text/javascript; charset=utf-8"},
      {"swagger-ui.js.map", "text/plain; charset=utf-8"},
  };
  for (const auto& [name, type] : files) {
    HttpResponse r = Ask("GET", "/swagger/" + name);
    const std::string want = DistFile(name);
    EXPECT_EQ(r.status, 200) << name;
    EXPECT_EQ(HeaderOr(r, "Content-Type"), type) << name;
    EXPECT_EQ(HeaderOr(r, "Content-Length"), std::to_string(want.size())) << name;
    EXPECT_EQ(HeaderOr(r, "Accept-Ranges"), "bytes") << name;
    EXPECT_FALSE(r.Header("Transfer-Encoding")) << name;
    // Compares inside EXPECT_TRUE so that a mismatch prints a size and not a whole bundle.
    EXPECT_TRUE(r.body == want) << name << ": " << r.body.size() << " bytes";
  }
}

// Ranges and conditions on swagger-ui.css (152072 bytes).
TEST_F(DocsTest, RangesAndPreconditions) {
  const std::string css = DistFile("swagger-ui.css");
  // The offsets in the table derive from this size, so a different file stops the test before
  // substr can be given a position past its end.
  ASSERT_EQ(css.size(), 152072u);
  const std::string none = "(none)";
  struct Case {
    // No validators are sent, so neither If-Range form can match and the whole file is expected;
    // the date conditions have no effect either. The star matches any existing file: 304 for
    // If-None-Match, normal service for If-Match.
    std::vector<std::string> headers;
    int status;
    std::string contentRange;
    std::string contentType;
    std::string body;  // "=" for the whole file
  } cases[] = {
      {{}, 200, none, "text/css; charset=utf-8", "="},
      {{"Range: bytes=0-99"}, 206, "bytes 0-99/152072", "text/css; charset=utf-8", css.substr(0, 100)},
      {{"Range: bytes=-10"}, 206, "bytes 152062-152071/152072", "text/css; charset=utf-8",
       css.substr(152062)},
      {{"Range: bytes=152000-999999"}, 206, "bytes 152000-152071/152072", "text/css; charset=utf-8",
       css.substr(152000)},
      {{"Range: bytes=152072-"}, 416, "bytes */152072", "text/plain; charset=utf-8",
       "invalid range: failed to overlap\n"},
      {{"Range: bytes=99-0"}, 416, none, "text/plain; charset=utf-8", "invalid range\n"},
      {{"Range: pages=1"}, 416, none, "text/plain; charset=utf-8", "invalid range\n"},
      {{"Range: bytes=0-100000,50000-"}, 200, none, "text/css; charset=utf-8", "="},
      {{"Range: bytes=0-99", "If-Range: \"x\""}, 200, none, "text/css; charset=utf-8", "="},
      {{"Range: bytes=0-99", "If-Range: Tue, 15 Dec 2026 00:00:00 GMT"}, 200, none,
       "text/css; charset=utf-8", "="},
      {{"If-None-Match: *"}, 304, none, none, ""},
      {{"If-None-Match: \"a\", *"}, 304, none, none, ""},
      {{"If-None-Match: \"a\""}, 200, none, "text/css; charset=utf-8", "="},
      {{"If-Match: \"a\""}, 412, none, none, ""},
      {{"If-Match: *"}, 200, none, "text/css; charset=utf-8", "="},
      {{"If-Match: \"a\", *", "Range: bytes=0-0"}, 206, "bytes 0-0/152072", "text/css; charset=utf-8",
       css.substr(0, 1)},
      {{"If-Modified-Since: Tue, 15 Dec 2099 00:00:00 GMT"}, 200, none, "text/css; charset=utf-8", "="},
      {{"If-Unmodified-Since: Tue, 15 Dec 1999 00:00:00 GMT"}, 200, none, "text/css; charset=utf-8",
       "="},
  };
  for (const Case& c : cases) {
    // Only the first header is shown, so the three cases starting with "Range: bytes=0-99" share a
    // label.
    std::string label = c.headers.empty() ? "(plain)" : c.headers.front();
    HttpResponse r = Ask("GET", "/swagger/swagger-ui.css", c.headers);
    EXPECT_EQ(r.status, c.status) << label;
    EXPECT_EQ(HeaderOr(r, "Content-Range"), c.contentRange) << label;
    EXPECT_EQ(HeaderOr(r, "Content-Type"), c.contentType) << label;
    const std::string& want = c.body == "=" ? css : c.body;
    EXPECT_TRUE(r.body == want) << label << ": " << r.body.size() << " bytes";
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(HeaderOr(r, "Content-Length"), std::to_string(want.size())) << label;
      EXPECT_EQ(HeaderOr(r, "Accept-Ranges"), "bytes") << label;
    }
    if (c.status == 304) {
      EXPECT_FALSE(r.Header("Content-Length")) << label;
    }
    EXPECT_FALSE(r.Header("ETag") || r.Header("Last-Modified")) << label;
  }
}

TEST_F(DocsTest, SeveralRangesAreMultipart) {
  const std::string css = DistFile("swagger-ui.css");
  for (const char* method : {"GET", "HEAD"}) {
    HttpResponse r = Ask(method, "/swagger/swagger-ui.css", {"Range: bytes=0-99,200-299"});
    EXPECT_EQ(r.status, 206);
    const std::string type = HeaderOr(r, "Content-Type");
    const std::string prefix = "multipart/byteranges; boundary=";
    // Must stop the test on a mismatch, since the boundary is cut from the type at the prefix's
    // length.
    ASSERT_TRUE(type.starts_with(prefix)) << type;
    const std::string boundary = type.substr(prefix.size());
    EXPECT_FALSE(boundary.empty());
    EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef"), std::string::npos) << boundary;
    // The boundary is taken from the response, so the expected body is rebuilt for each one. The
    // first delimiter has no line break before it, later ones do, and the last ends in "--" and a
    // line break; Content-Length counts all of this framing.
    const std::string body = "--" + boundary +
                             "\r\nContent-Range: bytes 0-99/152072\r\n"
                             "Content-Type: text/css; charset=utf-8\r\n\r\n" +
                             css.substr(0, 100) + "\r\n--" + boundary +
                             "\r\nContent-Range: bytes 200-299/152072\r\n"
                             "Content-Type: text/css; charset=utf-8\r\n\r\n" +
                             css.substr(200, 100) + "\r\n--" + boundary + "--\r\n";
    EXPECT_EQ(HeaderOr(r, "Content-Length"), std::to_string(body.size()));
    // The conversion to std::string makes this compare text; two plain char pointers would compare
    // addresses.
    EXPECT_EQ(r.body, std::string(method) == "GET" ? body : "");
  }
}

}  // namespace
}  // namespace cribwell::testing
