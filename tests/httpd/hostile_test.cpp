// Hostile and malformed requests against the real executable: whatever a
// client sends, the process goes on serving, every answer is well-formed or
// the connection closes, no request smuggles a second one past the framing,
// and a stored artifact stays exactly as it was.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/support/http_client.h"
#include "tests/support/process.h"

namespace cribwell::testing {
namespace {

using namespace std::string_literals;

// Sixteen bytes that no hostile upload sends as its body ("hello", "abcd" and "abc" do occur), so
// a request that replaced the artifact would show as a changed body.
constexpr std::string_view kVictim = "original content";

std::string Big(std::size_t n) { return std::string(n, 'a'); }

struct HostileCase {
  std::string name;
  std::string bytes;
  // The status of the server's answer: the one RFC 9112 asks for or,
  // where it allows several, the one this server gives.
  int status;
};

std::vector<HostileCase> HostileCases() {
  const std::string upload = "POST /artifact?id=victim HTTP/1.1\r\nHost: x\r\n";
  const std::string pipelined = "GET /artifact?id=victim HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<HostileCase> cases = {
      {"field value of 64 KiB - 2", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + Big(65534) + "\r\n\r\n", 431},
      {"field value of 64 KiB", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + Big(65536) + "\r\n\r\n", 431},
      {"field value of 1 MiB - 4 KiB", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + Big((1 << 20) - 4096) + "\r\n\r\n", 431},
      {"field value over the header limit", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + Big(2 << 20) + "\r\n\r\n", 431},
      {"field name of 64 KiB", "GET / HTTP/1.1\r\nHost: x\r\n" + Big(65536) + ": v\r\n\r\n", 431},
      // RFC 9112 7.1.2 sets no status for a trailer section larger than the
      // server holds; the body reader's error reaches the upload handler,
      // which answers 500.
      {"trailer field of 64 KiB",
       upload + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-Trailer: " + Big(70000) + "\r\n\r\n",
       500},
      {"gzip coding", upload + "Transfer-Encoding: gzip\r\n\r\n" + pipelined, 400},
      {"identity coding", upload + "Transfer-Encoding: identity\r\n\r\n" + pipelined, 400},
      {"deflate coding", upload + "Transfer-Encoding: deflate\r\n\r\n" + pipelined, 400},
      {"chunked then gzip", upload + "Transfer-Encoding: chunked, gzip\r\n\r\n" + pipelined, 400},
      {"chunked twice", upload + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"gzip then chunked", upload + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n" + pipelined, 501},
      {"gzip then chunked in two fields",
       upload + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + pipelined, 501},
      {"empty coding", upload + "Transfer-Encoding: \r\n\r\n" + pipelined, 400},
      {"length and coding", upload + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"conflicting lengths", upload + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
      // RFC 9112 6.3 and RFC 9110 8.6: equal values may be rejected or taken
      // as one length; this server takes them.
      {"duplicate equal lengths",
       "POST /artifact?id=other HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc",
       201},
      {"negative length", upload + "Content-Length: -1\r\n\r\n", 400},
      {"length overflow", upload + "Content-Length: 99999999999999999999999\r\n\r\n", 400},
      // RFC 9112 7.1: a chunk size is hex digits; RFC 9112 2.2: a request
      // that does not parse should get 400 and a close. The body reader's
      // error reaches the upload handler first, which answers 500.
      {"bad chunk size", upload + "Transfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n", 500},
      // RFC 9112 7.1: a size too large for the recipient must not overflow;
      // no status is set. Taken as a bad chunk, as above.
      {"chunk size overflow",
       upload + "Transfer-Encoding: chunked\r\n\r\nffffffffffffffffffff\r\nhello\r\n0\r\n\r\n", 500},
      {"NUL in a field value", "GET / HTTP/1.1\r\nHost: x\r\nX: a\0b\r\n\r\n"s, 400},
      {"NUL in the target", "GET /a\0b HTTP/1.1\r\nHost: x\r\n\r\n"s, 400},
      // RFC 9112 3: without a version it is no request-line, which should
      // get 400 (or a redirect).
      {"HTTP/0.9 request", "GET /\r\n", 400},
      // RFC 9110 2.5 and 15.6.6: a server can refuse a major version it does
      // not implement with 505, but need not; this server's parser takes
      // only 1.0 and 1.1 and answers 400 to the rest.
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 400},
      {"HTTP/3.0 version", "GET / HTTP/3.0\r\nHost: x\r\n\r\n", 400},
      {"no Host on HTTP/1.1", "GET /artifact?id=victim HTTP/1.1\r\n\r\n", 400},
      {"two Host fields", "GET /artifact?id=victim HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"unknown expectation", upload + "Expect: 200-ok\r\nContent-Length: 3\r\n\r\nabc", 417},
      // RFC 9112 2.2: a bare LF may be taken as a line's end; this server
      // does not, and answers 400 to a request that then does not parse.
      {"bare line feeds", "GET / HTTP/1.1\nHost: x\n\n", 400},
      {"space before colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", 400},
      // RFC 9112 5.2: a fold is answered 400 or replaced by spaces; this
      // server replaces it (ObsoleteLineFoldingBecomesASpace), and the
      // request goes on to the router, which has nothing at "/": 404.
      {"obsolete line folding", "GET / HTTP/1.1\r\nHost: x\r\nX: a\r\n b\r\n\r\n", 404},
      // RFC 9112 2.2 and 3: no request-line (a TLS handshake's start): 400.
      {"binary garbage", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03"s, 400},
  };
  return cases;
}

class Hostile : public ::testing::Test {
 protected:
  // Runs before each test. A fatal assertion here keeps the test body from running, so no test
  // starts without its stored artifact.
  void SetUp() override {
    auto stored = Exchange(service.port, RequestBytes("POST", "/artifact?id=victim", {}, kVictim));
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->status, 201);
  }

  // The stored artifact is unchanged and the service serves normally.
  void ExpectVictimIntact() {
    auto r = Exchange(service.port, RequestBytes("GET", "/artifact?id=victim"));
    // Being fatal, this leaves only the helper, before r is dereferenced; the caller's loop still
    // goes on to its next case.
    ASSERT_TRUE(r) << "no answer to a normal request; log:\n" << service.process->Stderr();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, kVictim);
  }

  // Each test gets a new fixture and with it its own service, but the rows of HostileCases share
  // one, so harm done by one row can also surface in a later one.
  Service service;
};

TEST_F(Hostile, EachRequestLeavesTheServiceServingAndTheArtifactIntact) {
  for (const HostileCase& c : HostileCases()) {
    SCOPED_TRACE(c.name);
    {
      Connection conn(service.port);
      conn.Send(c.bytes);  // the server may close before all is sent
      std::optional<HttpResponse> answer = conn.Read();
      ASSERT_TRUE(answer) << "no answer";
      EXPECT_EQ(answer->status, c.status) << answer->raw.substr(0, 200);
      // Nothing that followed the request was read as one: the next answer,
      // if the connection still carries one, is to a request sent only now.
      if (conn.Send(RequestBytes("GET", "/artifact?id=sentinel"))) {
        if (std::optional<HttpResponse> next = conn.Read()) {
          EXPECT_EQ(next->body, "artifact not found\n") << "a second answer: " << next->raw.substr(0, 200);
        }
      }
    }
    ExpectVictimIntact();
  }
  EXPECT_FALSE(service.process->Wait(0ms)) << "the process ended";
  std::string log = service.process->Stderr();
  EXPECT_EQ(log.find("terminate called"), std::string::npos) << log;
  EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
}

// A field value folded over several lines is taken with each fold
// replaced by one space (RFC 9112 5.2 allows that or a 400): the content
// type stored is the unfolded value.
TEST_F(Hostile, ObsoleteLineFoldingBecomesASpace) {
  auto stored = Exchange(service.port,
                         "POST /artifact?id=folded HTTP/1.1\r\nHost: x\r\nContent-Type: text/\r\n plain;"
                         "\r\n\tcharset=utf-8\r\nContent-Length: 3\r\n\r\nabc");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, 201);
  auto got = Exchange(service.port, RequestBytes("GET", "/artifact?id=folded"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Header("Content-Type"), "text/ plain; charset=utf-8");
  EXPECT_EQ(got->body, "abc");
}

// Requests on one connection, one after another without waiting, are
// answered in order.
TEST_F(Hostile, PipelinedRequestsAreAnsweredInOrder) {
  Connection conn(service.port);
  // All four go out in a single send before anything is read. The HEAD asks for what the POST just
  // before it stores, so it succeeds only if the POST has taken effect by then.
  ASSERT_TRUE(conn.Send(RequestBytes("GET", "/artifact?id=victim") +
                        RequestBytes("POST", "/artifact?id=second", {}, "two") +
                        RequestBytes("HEAD", "/artifact?id=second") +
                        RequestBytes("GET", "/artifact?id=nothing")));
  auto first = conn.Read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, kVictim);
  auto second = conn.Read();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 201);
  // The argument marks an answer to HEAD: it announces 3 bytes, the size of "two", but carries
  // none. Read as an ordinary answer, it would take its body from the start of the fourth.
  auto third = conn.Read(true);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->Header("Content-Length"), "3");
  auto fourth = conn.Read();
  ASSERT_TRUE(fourth);
  // Nothing in this test stores that id. A clean 404 here also shows that the HEAD answer left no
  // stray body bytes in between.
  EXPECT_EQ(fourth->status, 404);
}

// A chunked upload's trailer fields arrive after the handler has read the
// request's content type: however many and however long they are, the
// upload stores exactly the bytes and the content type of the header, and
// the connection goes on to the next request.
TEST_F(Hostile, ChunkedUploadTrailersLeaveTheStoredContentTypeAndBytesExact) {
  struct TrailerCase {
    std::string name;
    std::string fields;  // the trailer section, each field with its CRLF
  };
  auto field = [](std::size_t bytes) { return "X-Trailer: " + Big(bytes) + "\r\n"; };
  std::string small;
  for (int i = 0; i < 200; ++i) small += "X-T" + std::to_string(i) + ": v\r\n";
  const std::vector<TrailerCase> trailers = {
      {"100 B", field(100)},
      {"1 KiB", field(1024)},
      {"20 KiB", field(20 * 1024)},
      {"60 KiB", field(60 * 1024)},
      {"200 small fields", small},
      {"a content type of its own", "Content-Type: text/html\r\n"},
  };
  // Longer than a short string's room, so that a view into moved storage
  // would read freed memory.
  const std::string type = "application/vnd.example.build-output+gzip; v=3";
  const std::string body = "hello, " + Big(3000) + " and the rest";
  for (const TrailerCase& trailer : trailers) {
    for (bool expect : {false, true}) {
      SCOPED_TRACE(trailer.name + (expect ? ", with Expect: 100-continue" : ""));
      Connection conn(service.port);
      std::string upload = "POST /artifact?id=trailed HTTP/1.1\r\nHost: x\r\nContent-Type: " + type +
                           "\r\nTransfer-Encoding: chunked\r\n" +
                           (expect ? "Expect: 100-continue\r\n" : "") + "\r\n";
      for (std::size_t at = 0; at < body.size(); at += 1000) {
        std::string chunk = body.substr(at, 1000);
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
        upload += size + chunk + "\r\n";
      }
      upload += "0\r\n" + trailer.fields + "\r\n";
      ASSERT_TRUE(conn.Send(upload + RequestBytes("GET", "/artifact?id=trailed")));
      std::optional<HttpResponse> stored = conn.Read();
      if (stored && stored->status == 100) stored = conn.Read();
      ASSERT_TRUE(stored) << "no answer to the upload";
      EXPECT_TRUE(stored->status == 200 || stored->status == 201) << stored->statusLine;
      std::optional<HttpResponse> got = conn.Read();
      ASSERT_TRUE(got) << "no answer to the download on the same connection";
      EXPECT_EQ(got->status, 200);
      EXPECT_EQ(got->Header("Content-Type"), type);
      EXPECT_EQ(got->body, body);
    }
  }
  EXPECT_EQ(service.process->Stderr().find("Sanitizer"), std::string::npos);
  ExpectVictimIntact();
}

}  // namespace
}  // namespace cribwell::testing
