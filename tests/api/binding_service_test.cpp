// Binding of "id" as clients see it: the real executable over real sockets,
// with the WARN line of every rejected request.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "tests/support/http_client.h"
#include "tests/support/process.h"

namespace cribwell::testing {
namespace {

const std::string kRequired = "Query argument id is required, but not found";
const std::string kMultiple =
    "Invalid format for parameter id: multiple values for single value parameter 'id'";

TEST(BindingService, RejectionsAreLoggedAndStoreNothing) {
  // One process serves the whole table, so the count and the directory check at the end cover all
  // the rows together.
  Service service;
  struct Case {
    std::string method, target, query;  // query: as logged
    std::string error;
  } cases[] = {
      {"GET", "/artifact", "", kRequired},
      {"POST", "/artifact?ID=a&Id=b", "ID=a&Id=b", kRequired},
      {"POST", "/artifact?id=a;b", "id=a;b", kRequired},
      {"POST", "/artifact?id=%zz", "id=%zz", kRequired},
      {"HEAD", "/artifact?id=a&id=b", "id=a&id=b", kMultiple},
      {"POST", "/art%69fact?id=a&x=1&id=", "id=a&x=1&id=", kMultiple},
      {"POST", "/artifact?" + std::string(10000, '&') + "id=a", std::string(10000, '&') + "id=a",
       kRequired},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target.substr(0, 40));
    // The last argument marks HEAD, whose answer has a Content-Length but no body after it.
    auto r = Exchange(service.port,
                      RequestBytes(c.method, c.target, {}, c.method == "POST" ? "content" : ""),
                      c.method == "HEAD");
    // Must stop the test on failure, because r is dereferenced below.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, c.method == "HEAD" ? "" : c.error + "\n");
    // The extra byte is the newline after the error text. HEAD announces the same length though
    // its body is empty.
    EXPECT_EQ(r->Header("Content-Length"), std::to_string(c.error.size() + 1));
    EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r->Header("X-Content-Type-Options"), "nosniff");
    std::string line = "\"level\":\"WARN\",\"msg\":\"request rejected\",\"method\":\"" + c.method +
                       "\",\"path\":\"/artifact\",\"query\":\"" + c.query + "\",\"error\":\"" +
                       c.error + "\"}";
    // The line is written by another process and may arrive after the answer, hence the wait. The
    // output is cut because one row logs ten thousand "&".
    EXPECT_TRUE(service.process->WaitForLine(line, 5s)) << service.process->Stderr().substr(0, 2000);
  }
  // The loop shows that each line appears; the equal count shows that no request was logged twice.
  EXPECT_EQ(service.LinesWithMsg("request rejected").size(), std::size(cases));
  EXPECT_TRUE(std::filesystem::is_empty(service.ContentDir()));
}

// What binds reaches the operation unchanged; the operation judges it.
TEST(BindingService, BoundIdsReachTheOperation) {
  Service service;
  // ASSERT_TRUE returns without a value and cannot be used in a lambda that returns one. A failed
  // exchange therefore yields an empty HttpResponse, and the caller's checks fail instead of
  // reading a missing value.
  auto post = [&](std::string_view query, std::string_view body) {
    auto r = Exchange(service.port, RequestBytes("POST", "/artifact?" + std::string(query), {}, body));
    EXPECT_TRUE(r);
    return r.value_or(HttpResponse{});
  };
  // Each upload has a body of its own, so that a later read can tell which request stored a file.
  EXPECT_EQ(post("x=1;y=2&id=a", "1").status, 201);
  EXPECT_EQ(post("id=a+b", "2").status, 201);
  EXPECT_EQ(post("id=a%2Bb", "3").status, 201);
  EXPECT_EQ(post("id=%zz&id=c", "4").status, 201);
  // These bind, to "" twice and to "a/b", so the 400 comes from the operation with its own text
  // and without a "request rejected" line.
  for (std::string_view query : {"id", "id=", "id=a%2Fb"}) {
    HttpResponse r = post(query, "5");
    EXPECT_EQ(r.status, 400) << query;
    EXPECT_EQ(r.body, "missing or invalid id\n") << query;
  }
  std::vector<std::string> stored;
  for (auto& entry : std::filesystem::directory_iterator(service.ContentDir())) {
    stored.push_back(entry.path().filename().string());
  }
  // Directory order is unspecified. Sorted by byte, "a b" comes before "a+b", as a space is 0x20
  // and "+" is 0x2B.
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(stored, (std::vector<std::string>{"a", "a b", "a+b", "c"}));
  // "+" decodes to a space here too, so this reads "a b" with body "2", not "a+b" with body "3".
  auto r = Exchange(service.port, RequestBytes("GET", "/artifact?id=a+b"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "2");
  EXPECT_TRUE(service.LinesWithMsg("request rejected").empty());
}

}  // namespace
}  // namespace cribwell::testing
