// The HTTP server over real sockets, with handlers written for the test:
// framing of answers, request bodies, persistent connections, the server's
// own answers and graceful shutdown.
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "httpd/plain_error.h"
#include "httpd/server.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/sleeping_threads.h"
#include "tests/support/tcp_table.h"
#include "tests/support/wait.h"

namespace cribwell::testing {
namespace {

using boost::asio::awaitable;
using httpd::Request;
using httpd::ResponseWriter;

// What handlers saw, for the tests to check afterwards. Handlers run on the
// server's threads, so everything here is read and written under mu.
class Seen {
 public:
  void BodyError(std::string text) { Set(&Seen::bodyError, std::move(text)); }
  void WriteError(std::string text) { Set(&Seen::writeError, std::move(text)); }
  void SlowReadStarted() {
    std::lock_guard lock(mu);
    ++slowReadsStarted;
    changed.notify_all();
  }

  // The latest error a handler met, once there is one; empty if none came
  // within a generous time.
  std::string WaitForBodyError() { return WaitFor(&Seen::bodyError); }
  std::string WaitForWriteError() { return WaitFor(&Seen::writeError); }
  void ForgetWriteError() { Set(&Seen::writeError, ""); }

  int SlowReadsStarted() {
    std::lock_guard lock(mu);
    return slowReadsStarted;
  }
  // Waits until more than count slow reads have started; false if none did
  // within a generous time.
  bool WaitForSlowReadAfter(int count) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, 10s, [&] { return slowReadsStarted > count; });
  }

 private:
  void Set(std::string Seen::*field, std::string text) {
    std::lock_guard lock(mu);
    this->*field = std::move(text);
    changed.notify_all();
  }
  std::string WaitFor(std::string Seen::*field) {
    std::unique_lock lock(mu);
    changed.wait_for(lock, 10s, [&] { return !(this->*field).empty(); });
    return this->*field;
  }

  std::mutex mu;
  std::condition_variable changed;
  std::string bodyError;
  std::string writeError;
  int slowReadsStarted = 0;
};

Seen seen;

// Keeps the loop that runs /hold busy until Release: the loop neither
// accepts nor serves meanwhile, as one does while it works through a
// crowd of requests.
class LoopHold {
 public:
  void Hold() {
    std::unique_lock lock(mu);
    held = true;
    changed.notify_all();
    changed.wait(lock, [&] { return !held; });
  }
  bool WaitUntilHeld() {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, 10s, [&] { return held; });
  }
  void Release() {
    std::lock_guard lock(mu);
    held = false;
    changed.notify_all();
  }

 private:
  std::mutex mu;
  std::condition_variable changed;
  bool held = false;
};
LoopHold loopHold;

// Names the thread that runs the caller: one name per event loop.
std::string ThreadName() {
  return std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id()));
}

TempDir* files;
std::string bigFile;    // 8 MiB of a repeating pattern
std::string smallFile;  // "0123456789"

// The start of bigFile (bytes 0 to 255 over and over) that /mediumfile
// sends: as large as a file that goes out with its header in one send.
constexpr std::size_t kMediumFileBytes = 64 * 1024;
std::string MediumFileBody() {
  std::string body;
  for (std::size_t i = 0; i < kMediumFileBytes; ++i) body.push_back(static_cast<char>(i % 256));
  return body;
}

// 4 MiB in one write, each 4-byte word its own offset, so that a piece
// lost, repeated or out of place shows.
const std::string& LargeAnswer() {
  static const std::string answer = [] {
    std::string text(4 << 20, '\0');
    for (std::uint32_t i = 0; i < text.size(); i += 4) std::memcpy(text.data() + i, &i, 4);
    return text;
  }();
  return answer;
}

// Reads the whole body; nothing on an error (which is recorded).
awaitable<std::optional<std::string>> ReadAll(const Request& r) {
  std::string body;
  char buf[16384];
  for (;;) {
    auto n = co_await r.body->Read(buf);
    if (!n) {
      seen.BodyError(n.error().text);
      co_return std::nullopt;
    }
    if (*n == 0) co_return body;
    body.append(buf, *n);
  }
}

// g++ 12 at -Os (MinSizeRel) reports that this coroutine's frame is freed
// by a mismatched operator delete: it pairs Asio's class-specific operator
// new for the frame, which it leaves as a call, with the global operator
// delete that it inlines from the matching class-specific operator delete.
// The two are a pair (Asio's aligned_new and aligned_delete). Whether it
// reports it depends on how large this function is, not on what it does,
// so the warning is off for this function alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
awaitable<void> Handle(ResponseWriter& w, const Request& r) {
  if (r.path == "/small") {
    co_await w.Write("hello");
  } else if (r.path == "/big") {
    co_await w.Write(std::string(1500, 'a'));
    co_await w.Write(std::string(1500, 'b'));
  } else if (r.path == "/exact") {
    co_await w.Write(std::string(2048, 'x'));
  } else if (r.path == "/declared") {
    w.Header().Set("Content-Length", "3000");
    co_await w.Write(std::string(3000, 'd'));
  } else if (r.path == "/short") {
    w.Header().Set("Content-Length", "10");
    co_await w.Write("abc");
  } else if (r.path == "/file" || r.path == "/bigfile" || r.path == "/writeonly") {
    std::string path = r.path == "/bigfile" ? bigFile : smallFile;
    int fd = open(path.c_str(), r.path == "/writeonly" ? O_WRONLY : O_RDONLY);
    off_t size = lseek(fd, 0, SEEK_END);
    w.Header().Set("Content-Type", "application/octet-stream");
    w.Header().Set("Content-Length", std::to_string(size - 2));
    auto sent = co_await w.SendFile(fd, 2, size - 2);
    if (!sent) seen.WriteError(sent.error().text);
    close(fd);
  } else if (r.path == "/mediumfile") {
    int fd = open(bigFile.c_str(), O_RDONLY);
    w.Header().Set("Content-Length", std::to_string(kMediumFileBytes));
    auto sent = co_await w.SendFile(fd, 0, kMediumFileBytes);
    if (!sent) seen.WriteError(sent.error().text);
    close(fd);
  } else if (r.path == "/prefixedfile") {
    // No length declared: the buffered start and the file go out as chunks.
    co_await w.Write("head:");
    int fd = open(bigFile.c_str(), O_RDONLY);
    off_t size = lseek(fd, 0, SEEK_END);
    auto sent = co_await w.SendFile(fd, 2, size - 2);
    if (!sent) seen.WriteError(sent.error().text);
    close(fd);
  } else if (r.path == "/large") {
    co_await w.Write(LargeAnswer());
  } else if (r.path == "/stream") {
    std::string piece(65536, 's');
    for (int i = 0; i < 1024; ++i) {
      auto written = co_await w.Write(piece);
      if (!written) {
        seen.WriteError(written.error().text);
        break;
      }
    }
  } else if (r.path == "/echo") {
    auto body = co_await ReadAll(r);
    if (body) {
      w.Header().Set("X-Body-Size", std::to_string(body->size()));
      co_await w.Write(body->substr(0, 100));
    }
  } else if (r.path == "/slowread") {
    seen.SlowReadStarted();
    auto body = co_await ReadAll(r);
    std::string answer = body ? *body : "error";
    co_await w.Write(answer);
  } else if (r.path == "/readsome") {
    // Answers once a little more than a MiB of the body is in, leaving the
    // rest unread.
    std::size_t total = 0;
    char buf[65536];
    while (total <= (1u << 20)) {
      auto n = co_await r.body->Read(buf);
      if (!n || *n == 0) break;
      total += *n;
    }
    co_await w.Write("enough");
  } else if (r.path == "/reject") {
    co_await httpd::WriteError(w, "too large", 413);
  } else if (r.path == "/status") {
    w.WriteHeader(static_cast<unsigned>(std::stoi(r.rawQuery)));
    w.WriteHeader(500);  // ignored: the first call wins
  } else if (r.path == "/request") {
    w.Header().Set("X-Custom-name", "v");
    std::string out = r.method + "|" + r.target + "|" + r.rawPath + "|" + r.path + "|" + r.rawQuery +
                      "|" + std::to_string(r.version) + "|" +
                      std::string(r.HeaderValue("X-Test").value_or(""));
    co_await w.Write(out);
  } else if (r.path == "/hold") {
    loopHold.Hold();
    co_await w.Write(ThreadName());
  } else if (r.path == "/thread") {
    co_await w.Write(ThreadName());
  } else if (r.path == "/throw") {
    throw std::runtime_error("handler broke");
  } else {
    co_await httpd::WriteError(w, "404 page not found", 404);
  }
}
#pragma GCC diagnostic pop

// A server on 127.0.0.1 with its listener thread.
struct RunningServer {
  RunningServer() : port(FreePort()), server("127.0.0.1:" + std::to_string(port), Handle) {
    listener = std::thread([this] { result = server.ListenAndServe(); });
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (true) {
      try {
        Connection probe(port);
        return;
      } catch (const std::runtime_error&) {
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("server does not listen");
        std::this_thread::sleep_for(2ms);
      }
    }
  }
  ~RunningServer() {
    (void)server.Shutdown(std::chrono::steady_clock::now() + 5s);
    listener.join();
  }
  std::uint16_t port;
  httpd::Server server;
  std::thread listener;
  Error result;
};

class ServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    files = new TempDir;
    smallFile = files->path() + "/small";
    bigFile = files->path() + "/big";
    std::FILE* f = std::fopen(smallFile.c_str(), "w");
    std::fputs("0123456789", f);
    std::fclose(f);
    std::string pattern;
    for (int i = 0; i < 256; ++i) pattern.push_back(static_cast<char>(i));
    f = std::fopen(bigFile.c_str(), "w");
    for (int i = 0; i < 8 * 4096; ++i) std::fwrite(pattern.data(), 1, pattern.size(), f);
    std::fclose(f);
    server = new RunningServer;
  }
  static void TearDownTestSuite() {
    delete server;
    delete files;
  }
  static std::uint16_t Port() { return server->port; }
  static RunningServer* server;
};
RunningServer* ServerTest::server = nullptr;

std::string Request10(std::string_view method, std::string_view target, std::string extra = "") {
  return std::string(method) + " " + std::string(target) + " HTTP/1.0\r\n" + extra + "\r\n";
}

// Sends half of a 6-byte body to the slow-reading handler and returns once
// the handler is waiting for the rest; false if the request could not be sent.
bool StartSlowRead(Connection& conn) {
  int before = seen.SlowReadsStarted();
  return conn.Send("POST /slowread HTTP/1.1\r\nHost: a\r\nContent-Length: 6\r\n\r\nabc") &&
         seen.WaitForSlowReadAfter(before);
}

TEST_F(ServerTest, ResponseFraming) {
  struct Case {
    std::string request;
    bool head;
    std::optional<std::string> length;
    std::optional<std::string> encoding;
    std::optional<std::string> connection;
    std::size_t bodySize;
    bool closed;
  };
  const std::vector<Case> cases = {
      {RequestBytes("GET", "/small"), false, "5", {}, {}, 5, false},
      {RequestBytes("GET", "/exact"), false, "2048", {}, {}, 2048, false},
      {RequestBytes("GET", "/big"), false, {}, "chunked", {}, 3000, false},
      {RequestBytes("GET", "/declared"), false, "3000", {}, {}, 3000, false},
      {RequestBytes("GET", "/file"), false, "8", {}, {}, 8, false},
      {RequestBytes("GET", "/bigfile"), false, std::to_string(8 * 1024 * 1024 - 2), {}, {}, 8 * 1024 * 1024 - 2, false},
      {RequestBytes("GET", "/prefixedfile"), false, {}, "chunked", {}, 5 + 8 * 1024 * 1024 - 2, false},
      {RequestBytes("HEAD", "/small"), true, "5", {}, {}, 0, false},
      {RequestBytes("HEAD", "/big"), true, {}, {}, {}, 0, false},
      {RequestBytes("HEAD", "/writeonly"), true, "8", {}, {}, 0, false},
      {Request10("GET", "/small"), false, "5", {}, {}, 5, true},
      {Request10("GET", "/big"), false, {}, {}, {}, 3000, true},
      {Request10("GET", "/small", "Connection: keep-alive\r\n"), false, "5", {}, "keep-alive", 5, false},
      {Request10("GET", "/big", "Connection: keep-alive\r\n"), false, {}, {}, {}, 3000, true},
      {RequestBytes("GET", "/small", {"Connection: close"}), false, "5", {}, "close", 5, true},
      // A whole answer before a close waits in the socket for the FIN:
      // it must still arrive, from a file as from the handler's buffer.
      {RequestBytes("GET", "/file", {"Connection: close"}), false, "8", {}, "close", 8, true},
      {RequestBytes("HEAD", "/file", {"Connection: close"}), true, "8", {}, "close", 0, true},
      {Request10("GET", "/file"), false, "8", {}, {}, 8, true},
      // A body shorter than announced: the connection ends so the client
      // cannot take it for whole.
      {RequestBytes("GET", "/short"), false, "10", {}, {}, 0, true},
  };
  for (const auto& c : cases) {
    const std::string& request = c.request;
    Connection conn(Port());
    ASSERT_TRUE(conn.Send(request));
    auto r = conn.Read(c.head, 5s);
    if (c.request.find("/short") != std::string::npos) {
      EXPECT_FALSE(r) << "a short body must not complete";
      EXPECT_TRUE(conn.ClosedByPeer(2s));
      continue;
    }
    ASSERT_TRUE(r) << request;
    EXPECT_EQ(r->status, 200) << request;
    EXPECT_EQ(r->Header("Content-Length"), c.length) << request;
    EXPECT_EQ(r->Header("Transfer-Encoding"), c.encoding) << request;
    EXPECT_EQ(r->Header("Connection"), c.connection) << request;
    EXPECT_EQ(r->body.size(), c.bodySize) << request;
    EXPECT_TRUE(r->Header("Date")) << request;
    EXPECT_EQ(conn.ClosedByPeer(c.closed ? 2s : 100ms), c.closed) << request;
  }
  auto file = Exchange(Port(), RequestBytes("GET", "/file"));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->body, "23456789");
  EXPECT_EQ(file->Header("Content-Type"), "application/octet-stream");
  auto big = Exchange(Port(), RequestBytes("GET", "/bigfile"));
  ASSERT_TRUE(big);
  for (std::size_t i = 0; i < big->body.size(); i += 4099) {
    ASSERT_EQ(static_cast<unsigned char>(big->body[i]), (i + 2) % 256) << i;
  }
  auto prefixed = Exchange(Port(), RequestBytes("GET", "/prefixedfile"));
  ASSERT_TRUE(prefixed);
  ASSERT_EQ(prefixed->body.substr(0, 5), "head:");
  for (std::size_t i = 5; i < prefixed->body.size(); i += 4099) {
    ASSERT_EQ(static_cast<unsigned char>(prefixed->body[i]), (i - 5 + 2) % 256) << i;
  }
}

TEST_F(ServerTest, StatusLineHeaderNamesAndDate) {
  struct Case {
    int status;
    std::string line;
  };
  for (const Case& c : std::vector<Case>{{200, "HTTP/1.1 200 OK"},
                                         {201, "HTTP/1.1 201 Created"},
                                         {204, "HTTP/1.1 204 No Content"},
                                         {307, "HTTP/1.1 307 Temporary Redirect"},
                                         {404, "HTTP/1.1 404 Not Found"},
                                         {405, "HTTP/1.1 405 Method Not Allowed"},
                                         {416, "HTTP/1.1 416 Range Not Satisfiable"},
                                         {555, "HTTP/1.1 555 status code 555"}}) {
    auto r = Exchange(Port(), RequestBytes("GET", "/status?" + std::to_string(c.status)));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statusLine, c.line);
    EXPECT_EQ(r->Header("Content-Length").has_value(), c.status != 204) << c.status;
  }
  auto r = Exchange(Port(), RequestBytes("GET", "/request"));
  ASSERT_TRUE(r);
  EXPECT_NE(r->raw.find("\r\nX-Custom-name: v\r\n"), std::string::npos) << r->raw;
  auto date = r->Header("Date");
  ASSERT_TRUE(date);
  // IMF-fixdate: "Tue, 15 Dec 2026 04:53:36 GMT".
  EXPECT_EQ(date->size(), 29u) << *date;
  EXPECT_EQ(date->substr(25), " GMT");
  EXPECT_EQ((*date)[3], ',');
}

TEST_F(ServerTest, RequestAsHandlersSeeIt) {
  struct Case {
    std::string target, expected;
  };
  const std::vector<Case> cases = {
      {"/request?id=a%20b&x", "GET|/request?id=a%20b&x|/request|/request|id=a%20b&x|11|t"},
      {"/requ%65st", "GET|/requ%65st|/requ%65st|/request||11|t"},
      {"/request?a?b", "GET|/request?a?b|/request|/request|a?b|11|t"},
      {"http://example.com/request?q=1", "GET|http://example.com/request?q=1|/request|/request|q=1|11|t"},
  };
  for (const auto& c : cases) {
    // Sent in another case than the handler asks for it.
    auto r = Exchange(Port(), RequestBytes("GET", c.target, {"x-TEST: t"}));
    ASSERT_TRUE(r) << c.target;
    EXPECT_EQ(r->body, c.expected);
  }
  auto r10 = Exchange(Port(), Request10("POST", "/request"));
  ASSERT_TRUE(r10);
  EXPECT_EQ(r10->body, "POST|/request|/request|/request||10|");
}

TEST_F(ServerTest, MalformedRequests) {
  const std::string kBad =
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
      "close\r\n\r\n400 Bad Request";
  for (std::string request : {std::string("GARBAGE\r\n\r\n"), std::string("GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n"),
                              std::string("GET relative HTTP/1.1\r\nHost: a\r\n\r\n"),
                              std::string("GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n")}) {
    Connection conn(Port());
    ASSERT_TRUE(conn.Send(request));
    auto r = conn.Read();
    ASSERT_TRUE(r) << request;
    EXPECT_EQ(r->raw, kBad) << request;
    EXPECT_TRUE(conn.ClosedByPeer()) << request;
  }
}

// A request whose header block, from the request line to the empty line
// that ends it, is exactly size bytes long. Small fields come first, so
// that the server's first read holds whole fields, then large ones.
std::string HeaderBlockOfSize(std::size_t size) {
  std::string block = "GET /small HTTP/1.1\r\nHost: a\r\n";
  for (int i = 0; i < 40; ++i) block += "X-Small-" + std::to_string(i) + ": s\r\n";
  for (int i = 0; block.size() + 8020 < size; ++i) {
    block += "X-Big-" + std::to_string(i) + ": " + std::string(8000, 'x') + "\r\n";
  }
  const std::string last = "X-Last: \r\n\r\n";
  block += "X-Last: " + std::string(size - block.size() - last.size(), 'y') + "\r\n\r\n";
  return block;
}

TEST_F(ServerTest, HeaderBlockOverTheLimit) {
  const std::string k431 =
      "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
      "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large";
  // Exactly the limit: served.
  std::string fits = HeaderBlockOfSize(httpd::kMaxHeaderBytes);
  ASSERT_EQ(fits.size(), httpd::kMaxHeaderBytes);
  auto ok = Exchange(Port(), fits);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);

  // A byte over it.
  std::string over = HeaderBlockOfSize(httpd::kMaxHeaderBytes + 1);
  ASSERT_EQ(over.size(), httpd::kMaxHeaderBytes + 1);
  Connection conn(Port());
  conn.Send(over);  // the server may stop reading before all of it arrived
  auto r = conn.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->raw, k431);
  EXPECT_TRUE(conn.ClosedByPeer());
}

TEST_F(ServerTest, AsteriskTarget) {
  // OPTIONS *: answered by the server, a small body dropped, connection kept.
  Connection conn(Port());
  ASSERT_TRUE(conn.Send("OPTIONS * HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello"));
  auto r = conn.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Header("Content-Length"), "0");
  EXPECT_FALSE(r->Header("Connection"));
  EXPECT_EQ(r->body, "");
  ASSERT_TRUE(conn.Send(RequestBytes("GET", "/small")));
  auto next = conn.Read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "hello");

  auto get = Exchange(Port(), "GET * HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 400);
  EXPECT_EQ(get->Header("Connection"), "close");
  EXPECT_EQ(get->body, "");
  auto get10 = Exchange(Port(), "GET * HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(get10);
  EXPECT_EQ(get10->status, 400);
  EXPECT_FALSE(get10->Header("Connection"));
}

TEST_F(ServerTest, PersistentConnections) {
  Connection conn(Port());
  // Two requests in one send (pipelined), then one more.
  ASSERT_TRUE(conn.Send(RequestBytes("GET", "/small") + RequestBytes("POST", "/echo", {}, "abc")));
  auto a = conn.Read(), b = conn.Read();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->body, "hello");
  EXPECT_EQ(b->body, "abc");
  ASSERT_TRUE(conn.Send(RequestBytes("GET", "/big")));
  auto c = conn.Read();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->body.size(), 3000u);

  Connection old(Port());
  ASSERT_TRUE(old.Send(Request10("GET", "/small", "Connection: keep-alive\r\n")));
  ASSERT_TRUE(old.Read());
  ASSERT_TRUE(old.Send(Request10("GET", "/small")));
  auto last = old.Read();
  ASSERT_TRUE(last);
  EXPECT_FALSE(last->Header("Connection"));
  EXPECT_TRUE(old.ClosedByPeer());
}

TEST_F(ServerTest, RequestBodies) {
  std::string big(3 * 1024 * 1024 + 7, 'z');
  for (std::size_t i = 0; i < big.size(); i += 1000) big[i] = static_cast<char>('a' + i % 26);
  auto r = Exchange(Port(), RequestBytes("POST", "/echo", {}, big));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Header("X-Body-Size"), std::to_string(big.size()));
  EXPECT_EQ(r->body, big.substr(0, 100));

  Connection chunked(Port());
  ASSERT_TRUE(chunked.Send("POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
                           "5\r\nhello\r\n1;ext=1\r\n \r\n5\r\nworld\r\n0\r\n\r\n"));
  auto c = chunked.Read();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->body, "hello world");
  ASSERT_TRUE(chunked.Send(RequestBytes("GET", "/small")));  // still usable
  EXPECT_TRUE(chunked.Read());

  // Cut off mid-body: the handler sees an error, not a short body.
  {
    Connection cut(Port());
    ASSERT_TRUE(StartSlowRead(cut));
  }
  EXPECT_EQ(seen.WaitForBodyError(), "unexpected EOF");
}

// This process's descriptors and epoll sets, as /proc lists them: each
// descriptor's target ("socket:[123]", "anon_inode:[eventpoll]", ...).
std::map<int, std::string> Descriptors() {
  std::map<int, std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (!ec) found[std::stoi(entry.path().filename().string())] = target;
  }
  return found;
}

// The server's end of a client's connection, in this process where the
// server runs.
struct ServerSide {
  int socket = -1;  // its descriptor
  int loop = -1;    // the epoll set of the event loop that serves it
  bool LoopSleeps() const { return SomeThreadSleepsInEpollWait(loop); }
};

// Nothing until the server has accepted conn and a loop watches it.
std::optional<ServerSide> FindServerSide(const Connection& conn) {
  sockaddr_in client{}, server{};
  socklen_t size = sizeof client;
  getsockname(conn.fd(), reinterpret_cast<sockaddr*>(&client), &size);
  size = sizeof server;
  getpeername(conn.fd(), reinterpret_cast<sockaddr*>(&server), &size);
  const std::map<int, std::string> descriptors = Descriptors();
  ServerSide side;
  for (const auto& [fd, target] : descriptors) {
    if (!target.starts_with("socket:")) continue;
    sockaddr_in local{}, remote{};
    socklen_t localSize = sizeof local, remoteSize = sizeof remote;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) == 0 &&
        getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteSize) == 0 &&
        local.sin_port == server.sin_port && local.sin_addr.s_addr == server.sin_addr.s_addr &&
        remote.sin_port == client.sin_port && remote.sin_addr.s_addr == client.sin_addr.s_addr) {
      side.socket = fd;
    }
  }
  if (side.socket < 0) return std::nullopt;
  // Each loop's epoll set lists the sockets it watches in its fdinfo.
  for (const auto& [fd, target] : descriptors) {
    if (target != "anon_inode:[eventpoll]") continue;
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
    for (std::string line; std::getline(info, line);) {
      int watched = -1;
      if (std::sscanf(line.c_str(), "tfd: %d", &watched) == 1 && watched == side.socket) side.loop = fd;
    }
  }
  if (side.loop < 0) return std::nullopt;
  return side;
}

// Waits until the server has taken from conn all it will before more
// comes: every byte sent has reached the server's socket, which holds less
// than the server waits for (its SO_RCVLOWAT, as poll tells), and the loop
// that serves conn sleeps. False at the timeout.
bool WaitUntilServerWaitsForMore(const Connection& conn) {
  std::optional<ServerSide> server;
  return WaitUntil([&] {
    if (!server) server = FindServerSide(conn);
    if (!server) return false;
    int unacknowledged = 0;
    pollfd readable{server->socket, POLLIN, 0};
    return ioctl(conn.fd(), SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0 &&
           poll(&readable, 1, 0) == 0 && server->LoopSleeps();
  });
}

// Waits, reading nothing, until the server's send on conn waits for the
// client to read: the server's socket takes no more and the loop that
// serves conn sleeps. For a test of a client that reads late. False at the
// timeout.
bool WaitUntilServerWaitsToSend(const Connection& conn) {
  std::optional<ServerSide> server;
  return WaitUntil([&] {
    if (!server) server = FindServerSide(conn);
    if (!server) return false;
    pollfd writable{server->socket, POLLOUT, 0};
    return poll(&writable, 1, 0) == 0 && server->LoopSleeps();
  });
}

// The bytes that have arrived on conn and wait to be read.
std::size_t Unread(const Connection& conn) {
  int unread = 0;
  return ioctl(conn.fd(), FIONREAD, &unread) == 0 ? static_cast<std::size_t>(unread) : 0;
}

// A large Content-Length body wakes the server only once a large piece of
// it has arrived. Whatever the body still owes wakes it too: the last
// bytes coming alone, a small request after the body, and the bytes a
// closing connection drops after a handler stopped reading.
TEST_F(ServerTest, LargeBodiesReadInLargePieces) {
  std::string body(2 * 1024 * 1024 + 3, 'p');
  for (std::size_t i = 0; i < body.size(); i += 4096) body[i] = static_cast<char>('a' + i / 4096 % 26);
  const std::string echo = RequestBytes("POST", "/echo", {}, body);
  Connection conn(Port());
  ASSERT_TRUE(conn.Send(std::string_view(echo).substr(0, echo.size() - 100)));
  // The server need not read the end of what came so far before the rest
  // is there: it may leave less than it waits for in its socket.
  ASSERT_TRUE(WaitUntilServerWaitsForMore(conn));
  ASSERT_TRUE(conn.Send(std::string_view(echo).substr(echo.size() - 100)));
  auto r = conn.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Header("X-Body-Size"), std::to_string(body.size()));
  EXPECT_EQ(r->body, body.substr(0, 100));
  ASSERT_TRUE(conn.Send(RequestBytes("GET", "/small")));
  auto next = conn.Read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "hello");

  Connection stopped(Port());
  const std::string readsome = RequestBytes("POST", "/readsome", {}, body);
  ASSERT_TRUE(stopped.Send(std::string_view(readsome).substr(0, readsome.size() - body.size() / 4)));
  auto answer = stopped.Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "enough");
  EXPECT_EQ(answer->Header("Connection"), "close");
  ASSERT_TRUE(stopped.WaitUntilPeerHasRead());  // what came so far is dropped
  ASSERT_TRUE(stopped.Send(std::string(1000, 'p')));
  EXPECT_TRUE(stopped.WaitUntilPeerHasRead(500ms));
  EXPECT_TRUE(stopped.ClosedByPeer());
}

TEST_F(ServerTest, ExpectContinue) {
  // Sent once the handler reads the body, however the expectation is
  // spelt: any letter case, repeated, in a list with empty members.
  for (std::string expect : {"100-continue", "100-Continue", "100-continue, 100-continue", " , 100-continue,"}) {
    SCOPED_TRACE(expect);
    Connection conn(Port());
    ASSERT_TRUE(conn.Send("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nExpect: " + expect + "\r\n\r\n"));
    auto interim = conn.Read();
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->raw, "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(conn.Send("xyz"));
    auto r = conn.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "xyz");
  }

  // A handler that answers without reading: no 100, and the connection
  // closes, since the body never came.
  Connection rejected(Port());
  ASSERT_TRUE(rejected.Send("POST /reject HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n"));
  auto no = rejected.Read();
  ASSERT_TRUE(no);
  EXPECT_EQ(no->status, 413);
  EXPECT_EQ(no->Header("Connection"), "close");
  EXPECT_EQ(no->body, "too large\n");
  EXPECT_TRUE(rejected.ClosedByPeer());
}

TEST_F(ServerTest, UnreadBodyClosesAfterAnAnswerTheClientCanRead) {
  Connection conn(Port());
  std::string body(4 * 1024 * 1024, 'q');
  ASSERT_TRUE(conn.Send("POST /reject HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\n\r\n"));
  // The client keeps sending while the answer is already there.
  std::thread sender([&] { conn.Send(body.substr(0, 512 * 1024)); });
  auto r = conn.Read();
  sender.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->Header("Connection"), "close");
  EXPECT_TRUE(conn.ClosedByPeer());
}

TEST_F(ServerTest, AnswerBeforeUnreadBytesSurvivesTheClose) {
  // Bytes the server never read are still in its socket when it closes
  // after a "Connection: close" answer; a bare close would reset the
  // connection and take the answer, which the client has not read yet,
  // with it.
  Connection conn(Port());
  ASSERT_TRUE(conn.Send(RequestBytes("GET", "/small", {"Connection: close"}) +
                        RequestBytes("GET", "/small") + std::string(64 * 1024, 'p')));
  ASSERT_TRUE(conn.WaitUntilPeerHasClosed());
  auto r = conn.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");
  EXPECT_TRUE(conn.ClosedByPeer());
}

TEST_F(ServerTest, AnswerTheSocketTakesOnlyPartOfArrivesWhole) {
  // A late reader: the first send takes only the start of the answer, as
  // much as the socket buffers hold, and the rest must follow in order.
  Connection conn(Port());
  ASSERT_TRUE(conn.Send(RequestBytes("GET", "/large") + RequestBytes("GET", "/small")));
  ASSERT_TRUE(WaitUntilServerWaitsToSend(conn));
  auto large = conn.Read();
  ASSERT_TRUE(large);
  EXPECT_TRUE(large->body == LargeAnswer()) << "body of " << large->body.size() << " bytes differs";
  auto next = conn.Read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "hello");
}

// While it lives, connections the server accepts get a send buffer of the
// least size the kernel allows, so that an answer of a few kilobytes
// already fills it. Set on the listening socket, which accepted sockets
// take it from.
class SmallSendBuffers {
 public:
  explicit SmallSendBuffers(std::uint16_t port) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      int fd = std::stoi(entry.path().filename().string());
      sockaddr_in addr{};
      socklen_t size = sizeof addr;
      int listening = 0;
      socklen_t flagSize = sizeof listening;
      if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) != 0 ||
          addr.sin_family != AF_INET || ntohs(addr.sin_port) != port ||
          getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &flagSize) != 0 || !listening) {
        continue;
      }
      socklen_t valueSize = sizeof before_;
      getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &before_, &valueSize);
      int least = 1;
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &least, sizeof least);
      listener_ = fd;
    }
  }
  ~SmallSendBuffers() {
    // The kernel doubles what it is given; half of what it reported
    // restores it.
    int restore = before_ / 2;
    if (listener_ >= 0) setsockopt(listener_, SOL_SOCKET, SO_SNDBUF, &restore, sizeof restore);
  }
  bool Found() const { return listener_ >= 0; }

 private:
  int listener_ = -1;
  int before_ = 0;
};

TEST_F(ServerTest, SmallAnswersTheSocketTakesOnlyPartOfArriveWhole) {
  // The one send of a small answer, written or a small file, takes only
  // its start; the rest must follow, before the next answer.
  SmallSendBuffers small(Port());
  ASSERT_TRUE(small.Found());
  const std::vector<std::string> requests = {RequestBytes("GET", "/mediumfile"),
                                             RequestBytes("GET", "/exact"), RequestBytes("GET", "/small")};
  // The size of the three answers: the same every time, the date
  // included. A fresh client socket takes them all: the client reads
  // once they are all there.
  std::size_t whole = 0;
  for (const std::string& request : requests) {
    auto answer = Exchange(Port(), request);
    ASSERT_TRUE(answer);
    whole += answer->raw.size();
  }
  Connection conn(Port());
  ASSERT_TRUE(conn.Send(requests[0] + requests[1] + requests[2]));
  ASSERT_TRUE(WaitUntil([&] { return Unread(conn) >= whole; }));
  auto file = conn.Read();
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->body == MediumFileBody()) << "body of " << file->body.size() << " bytes differs";
  auto exact = conn.Read();
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->body, std::string(2048, 'x'));
  auto next = conn.Read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "hello");
}

TEST_F(ServerTest, PipelinedAnswersThatFillTheSocketArriveWholeAndInOrder) {
  // A client that sends many requests before it reads: the answers, written
  // or small files, pile up in the socket and must arrive whole and in
  // order; where the socket fills, one goes out only in part and the rest
  // must follow before the next answer.
  constexpr int kRequests = 100000;
  Connection conn(Port());
  std::string requests;
  for (int i = 0; i < kRequests; ++i) requests += RequestBytes("GET", i % 2 ? "/file" : "/small");
  std::thread sender([&] { conn.Send(requests); });
  EXPECT_TRUE(WaitUntilServerWaitsToSend(conn)) << "the answers did not fill the socket";
  int whole = 0;
  while (whole < kRequests) {
    auto r = conn.Read();
    if (!r || r->status != 200 || r->body != (whole % 2 ? "23456789" : "hello")) break;
    ++whole;
  }
  sender.join();
  EXPECT_EQ(whole, kRequests);
}

TEST_F(ServerTest, ClientLeavingMidResponseHarmsNothing) {
  for (std::string path : {"/stream", "/bigfile"}) {
    seen.ForgetWriteError();
    {
      Connection conn(Port());
      int small = 4096;
      setsockopt(conn.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      ASSERT_TRUE(conn.Send(RequestBytes("GET", path)));
      char buf[1024];
      ASSERT_GT(recv(conn.fd(), buf, sizeof buf, 0), 0);
    }  // closed with most of the answer unsent
    EXPECT_FALSE(seen.WaitForWriteError().empty()) << path;
    auto r = Exchange(Port(), RequestBytes("GET", "/small"));
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->body, "hello");
  }
}

TEST_F(ServerTest, HandlerExceptionClosesOnlyItsConnection) {
  Connection conn(Port());
  ASSERT_TRUE(conn.Send(RequestBytes("GET", "/throw")));
  EXPECT_TRUE(conn.ClosedByPeer());
  EXPECT_TRUE(Exchange(Port(), RequestBytes("GET", "/small")));
}

// A loop that is busy with a request takes no new connection while another
// loop is free: connections that come meanwhile are answered at once, by
// the other loops, whether the busy loop is stuck in its work or only
// waiting for more of a request's body.
// The inode of the socket listening on 127.0.0.1:port, from the kernel's
// socket table; 0 if there is none. Read through /proc rather than by
// asking the server's descriptors, which belong to its threads.
unsigned long ListenerInode(std::uint16_t port) {
  for (const TcpSocket& s : TcpSockets()) {
    if (s.state == TCP_LISTEN && s.localPort == port) return s.inode;
  }
  return 0;
}

// Every loop's listener is registered with EPOLLEXCLUSIVE once the server
// runs, as the kernel's fdinfo of the loops' epoll sets shows: the
// registration is made behind Asio's back, and a change in Asio that
// defeats it would otherwise pass unnoticed, costing most of the rate of
// requests that come with a connection each.
TEST(ServerLoops, EveryLoopsListenerWakesAlone) {
  RunningServer running;
  // The port takes connections as soon as it listens, before the loops are
  // set up; an answer comes only once they accept.
  ASSERT_TRUE(Exchange(running.port, RequestBytes("GET", "/thread")));
  const unsigned long listener = ListenerInode(running.port);
  ASSERT_NE(listener, 0u);
  std::size_t exclusive = 0, registrations = 0;
  for (const auto& [fd, target] : Descriptors()) {
    if (target != "anon_inode:[eventpoll]") continue;
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
    for (std::string line; std::getline(info, line);) {
      // "tfd:        7 events: 8000001b data:     55d0c8a3e2b0  pos:0 ino:7b1c59 sdev:8"
      unsigned events = 0;
      unsigned long inode = 0;
      std::size_t at = line.find(" ino:");
      if (std::sscanf(line.c_str(), "tfd: %*d events: %x", &events) != 1 || at == std::string::npos) continue;
      if (std::sscanf(line.c_str() + at, " ino:%lx", &inode) != 1 || inode != listener) continue;
      ++registrations;
      if (events & EPOLLEXCLUSIVE) ++exclusive;
    }
  }
  EXPECT_EQ(registrations, httpd::EventLoopCount());
  EXPECT_EQ(exclusive, registrations) << "a listener is registered without EPOLLEXCLUSIVE";
}

// A listener whose accept fails for good (its socket shut down under it)
// ends ListenAndServe with the cause, and the server stops accepting on
// every loop: a shutdown then has no listener left to wait for.
TEST(ServerListen, AnAcceptThatFailsForGoodEndsServingWithItsCause) {
  std::uint16_t port = FreePort();
  httpd::Server server("127.0.0.1:" + std::to_string(port), Handle);
  auto serving = std::async(std::launch::async, [&] { return server.ListenAndServe(); });
  // Whatever fails below, the listener ends before serving is waited for.
  struct ShutdownAtEnd {
    httpd::Server& server;
    ~ShutdownAtEnd() { (void)server.Shutdown(std::chrono::steady_clock::now() + 5s); }
  } shutdownAtEnd{server};
  for (auto deadline = std::chrono::steady_clock::now() + 10s;;) {
    try {
      Connection probe(port);
      break;
    } catch (const std::runtime_error&) {
      if (std::chrono::steady_clock::now() > deadline) std::abort();  // never listened
      std::this_thread::sleep_for(2ms);
    }
  }
  // A request whose handler tells this thread it runs orders what the
  // server's threads did before, the listener's making among it, before
  // what this thread does next: the thread sanitizer sees it so too.
  Connection slow(port);
  ASSERT_TRUE(StartSlowRead(slow));
  ASSERT_TRUE(slow.Send("def"));
  ASSERT_TRUE(slow.Read());
  int listener = -1;
  const std::string socket = "socket:[" + std::to_string(ListenerInode(port)) + "]";
  for (const auto& [fd, target] : Descriptors()) {
    if (target == socket) listener = fd;
  }
  ASSERT_GE(listener, 0);
  ASSERT_EQ(::shutdown(listener, SHUT_RD), 0);
  ASSERT_EQ(serving.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(serving.get().text, "accept tcp: invalid argument");
  EXPECT_TRUE(server.Shutdown(std::chrono::steady_clock::now() + 5s));
}

TEST(ServerLoops, NewConnectionsAvoidABlockedLoop) {
  if (httpd::EventLoopCount() < 2) GTEST_SKIP() << "one event loop only";
  RunningServer running;
  Connection holder(running.port);
  ASSERT_TRUE(holder.Send(RequestBytes("GET", "/hold")));
  ASSERT_TRUE(loopHold.WaitUntilHeld());

  std::vector<std::unique_ptr<Connection>> burst;
  for (int i = 0; i < 24; ++i) {
    burst.push_back(std::make_unique<Connection>(running.port));
    ASSERT_TRUE(burst.back()->Send(RequestBytes("GET", "/thread")));
  }
  for (auto& conn : burst) EXPECT_TRUE(conn->Read(false, 5s)) << "an answer waited for the held loop";
  loopHold.Release();
  EXPECT_TRUE(holder.Read());
}

TEST(ServerLoops, NewConnectionsAvoidALoopWaitingForABody) {
  if (httpd::EventLoopCount() < 2) GTEST_SKIP() << "one event loop only";
  RunningServer running;
  // The first connection of an idle server goes to the loop that the kernel
  // prefers, which every later one would go to as well.
  Connection slow(running.port);
  ASSERT_TRUE(slow.Send(RequestBytes("GET", "/thread")));
  auto first = slow.Read();
  ASSERT_TRUE(first);
  ASSERT_TRUE(StartSlowRead(slow));

  for (int i = 0; i < 10; ++i) {
    auto r = Exchange(running.port, RequestBytes("GET", "/thread"));
    ASSERT_TRUE(r);
    EXPECT_NE(r->body, first->body) << "served by the loop with the upload in progress";
  }
  ASSERT_TRUE(slow.Send("def"));
  auto r = slow.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "abcdef");
}

// A loop that does not come back (a handler that blocks it) cannot hold
// the shutdown past its deadline.
TEST(ServerShutdown, TheDeadlineHoldsWhileALoopIsBlocked) {
  RunningServer running;
  Connection holder(running.port);
  ASSERT_TRUE(holder.Send(RequestBytes("GET", "/hold")));
  ASSERT_TRUE(loopHold.WaitUntilHeld());
  auto shutdown = std::async(std::launch::async, [&] {
    return running.server.Shutdown(std::chrono::steady_clock::now() + 500ms);
  });
  bool returned = shutdown.wait_for(20s) == std::future_status::ready;
  loopHold.Release();
  ASSERT_TRUE(returned) << "the shutdown waited for the blocked loop";
  auto result = shutdown.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "context deadline exceeded");
  EXPECT_TRUE(holder.Read());
}

TEST(ServerShutdown, RequestInProgressFinishesThenShutdownSucceeds) {
  RunningServer running;
  Connection conn(running.port);
  ASSERT_TRUE(StartSlowRead(conn));
  Connection idle(running.port);
  ASSERT_TRUE(idle.Send(RequestBytes("GET", "/small")));
  ASSERT_TRUE(idle.Read());

  auto shutdown = std::async(std::launch::async, [&] {
    return running.server.Shutdown(std::chrono::steady_clock::now() + 10s);
  });
  EXPECT_TRUE(idle.ClosedByPeer(2s));
  EXPECT_EQ(shutdown.wait_for(200ms), std::future_status::timeout);
  EXPECT_THROW(Connection(running.port), std::runtime_error);
  ASSERT_TRUE(conn.Send("def"));
  auto r = conn.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "abcdef");
  EXPECT_EQ(r->Header("Connection"), "close");
  auto result = shutdown.get();
  EXPECT_TRUE(result) << result.error().text;
  running.listener.join();
  EXPECT_EQ(running.result.text, httpd::kServerClosed);
  running.listener = std::thread([] {});
}

TEST(ServerShutdown, DeadlinePassesWithARequestStillRunning) {
  RunningServer running;
  Connection conn(running.port);
  ASSERT_TRUE(StartSlowRead(conn));
  auto result = running.server.Shutdown(std::chrono::steady_clock::now() + 300ms);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "context deadline exceeded");
  conn.Close();
}

}  // namespace
}  // namespace cribwell::testing
