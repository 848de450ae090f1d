// The header block of an answer: the handler's fields, changed as the
// framing says, then the server's own.
#include "httpd/connection/response_header.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace cribwell::httpd {
namespace {

Fields Make(const std::vector<std::pair<std::string, std::string>>& fields) {
  Fields made;
  for (const auto& [name, value] : fields) made.Set(name, value);
  return made;
}

TEST(ResponseHeader, HandlerFieldsThenTheServers) {
  using enum BodyEnd;
  using enum ConnectionField;
  struct Case {
    unsigned status;
    std::vector<std::pair<std::string, std::string>> fields;
    Framing framing;
    std::string want;
  };
  const std::string date = "Date: Tue, 15 Dec 2026 04:53:36 GMT\r\n";
  const std::vector<Case> cases = {
      {200,
       {{"Content-Type", "a/b"}, {"Content-Length", "5"}, {"Date", "Tue, 15 Dec 2026 04:53:36 GMT"}},
       {.end = kLength},
       "HTTP/1.1 200 OK\r\nContent-Type: a/b\r\nContent-Length: 5\r\n" + date + "\r\n"},
      {200,
       {{"transfer-encoding", "gzip"}, {"Date", "Tue, 15 Dec 2026 04:53:36 GMT"}, {"connection", "x"}},
       {.end = kChunked, .close = true, .connection = kClose},
       "HTTP/1.1 200 OK\r\n" + date + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n"},
      {404,
       {{"Connection", "close"}, {"Content-Length", "9"}, {"Date", "Tue, 15 Dec 2026 04:53:36 GMT"}},
       {.end = kLength, .addedLength = 3, .dropLength = true, .connection = kKeepAlive},
       "HTTP/1.1 404 Not Found\r\n" + date + "Connection: keep-alive\r\nContent-Length: 3\r\n\r\n"},
      {304,
       {{"Connection", "close"}, {"Content-Length", "9"}, {"Date", "Tue, 15 Dec 2026 04:53:36 GMT"}},
       {.end = kNoBody, .sendBody = false, .close = true, .connection = kOmitted},
       "HTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\n" + date + "\r\n"},
      {299,
       {{"Date", "Tue, 15 Dec 2026 04:53:36 GMT"}},
       {.end = kUnstated, .sendBody = false},
       "HTTP/1.1 299 status code 299\r\n" + date + "\r\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HeaderBlock(c.status, Make(c.fields), c.framing), c.want) << c.want;
  }
}

TEST(ResponseHeader, AddsTheDateUnlessSet) {
  std::string block = HeaderBlock(200, Make({{"X", "y"}}), {.end = BodyEnd::kLength});
  static const std::regex kWant(
      "HTTP/1\\.1 200 OK\r\nX: y\r\nDate: [A-Z][a-z]{2}, \\d\\d [A-Z][a-z]{2} \\d{4} "
      "\\d\\d:\\d\\d:\\d\\d GMT\r\n\r\n");
  EXPECT_TRUE(std::regex_match(block, kWant)) << block;
}

}  // namespace
}  // namespace cribwell::httpd
