// Upload and download end to end: the real executable over real sockets.
#include <dirent.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <latch>
#include <sstream>
#include <thread>

#include "base/percent.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"

namespace cribwell::testing {
namespace {

// Letters, digits and - _ . ~ pass through; other bytes go to AppendPercentEscape, so an id with a
// slash, a newline or a NUL can travel in the query. The loop variable is unsigned because
// std::isalnum is undefined for negative values, which a byte such as 0xFF would be where char is
// signed.
std::string Escape(std::string_view raw) {
  std::string out;
  for (unsigned char c : raw) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      AppendPercentEscape(out, c);
    }
  }
  return out;
}

// times counts copies, not bytes: a four-byte character repeated 128 times gives 512 bytes. Zero
// or less gives an empty string.
std::string Repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Lists names in whatever order the directory yields them, so a test compares the count or a list
// of one name. A leftover temporary file would show up here too. Throws if dir cannot be opened.
std::vector<std::string> DirEntries(const std::string& dir) {
  std::vector<std::string> names;
  for (auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// GoogleTest builds a new fixture for each test, so each has its own Service. The exact counts of
// log lines and files in the tests depend on that.
class Endpoints : public ::testing::Test {
 protected:
  // Adds the Content-Length itself, so headers must not carry one. A failed exchange is recorded
  // as a test failure and yields a default HttpResponse, which lets the caller's checks run on
  // without an empty optional to dereference.
  HttpResponse Upload(std::string_view id, std::string_view body,
                      std::vector<std::string> headers = {}) {
    headers.push_back("Content-Length: " + std::to_string(body.size()));
    auto response = Exchange(service.port, RequestBytes("POST", "/artifact?id=" + Escape(id), headers) +
                                               std::string(body));
    EXPECT_TRUE(response);
    return response.value_or(HttpResponse{});
  }

  // The last argument to Exchange marks a HEAD request, whose answer may state a Content-Length
  // although no body follows.
  HttpResponse Download(std::string_view id, std::string_view method = "GET") {
    auto response = Exchange(service.port, RequestBytes(method, "/artifact?id=" + Escape(id)),
                             method == "HEAD");
    EXPECT_TRUE(response);
    return response.value_or(HttpResponse{});
  }

  // May return fewer than count lines, so callers check the size or go through LogLine.
  std::vector<std::string> LogLines(std::string_view msg, std::size_t count = 1) {
    return service.WaitForLinesWithMsg(msg, count);
  }

  // The latest log line with msg, once there are count of them.
  std::string LogLine(std::string_view msg, std::size_t count = 1) {
    // count starts at 1, so 2 picks lines[1]. With too few lines the result is empty and the
    // caller's find fails the test, where an index past the end would be undefined.
    auto lines = LogLines(msg, count);
    return lines.size() >= count ? lines[count - 1] : "";
  }

  Service service;
};

// Every id of the table is uploaded and, when valid, read back; an invalid
// id is answered 400 with its WARN line and touches nothing.
TEST_F(Endpoints, IdRule) {
  struct Case {
    std::string id;
    int upload;  // 201 stored, 400 rejected, 500 storing failed
  };
  // Eight rows are rejected, five stored and one fails in storing; the totals after the loop must
  // change with the table. The length limit counts characters, not bytes: 128 four-byte characters
  // pass the id check and fail only as a file name. The id with a NUL needs its explicit length of
  // 3, or the literal would end after the a.
  const Case cases[] = {
      {".", 400},
      {"..", 400},
      {"...", 201},
      {Repeat("a", 128), 201},
      {Repeat("b", 129), 400},
      {Repeat("\xF0\x9F\x93\xA6", 128), 500},  // valid, but 512 bytes is no file name
      {"a/b", 400},
      {"a\tb", 400},
      {"a\nb", 400},
      {std::string("a\0b", 3), 400},
      {"a\x7F", 400},
      {"a b", 201},
      {"a\\b", 201},
      {"\xFF", 201},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("id " + Escape(c.id));
    // The body names its id, so a download that returned another row's artifact would be noticed.
    HttpResponse up = Upload(c.id, "content of " + Escape(c.id));
    EXPECT_EQ(up.status, c.upload);
    // Rejected ids are downloaded as well, because the download route must apply the same rule:
    // 201 pairs with 200, 400 with 400, and 500 with 404.
    HttpResponse down = Download(c.id);
    if (c.upload == 201) {
      EXPECT_EQ(down.status, 200);
      EXPECT_EQ(down.body, "content of " + Escape(c.id));
      EXPECT_TRUE(std::filesystem::exists(service.ContentDir() + "/" + c.id));
    } else if (c.upload == 400) {
      EXPECT_EQ(up.body, "missing or invalid id\n");
      EXPECT_EQ(down.status, 400);
      EXPECT_EQ(down.body, "missing or invalid id\n");
    } else {
      EXPECT_EQ(up.body, "failed to store artifact\n");
      EXPECT_EQ(down.status, 404);
      EXPECT_EQ(down.body, "artifact not found\n");
    }
  }
  // Each of the eight rejected rows was uploaded once and downloaded once, hence eight lines of
  // either kind.
  EXPECT_EQ(LogLines("artifact upload rejected: invalid id", 8).size(), 8u);
  EXPECT_EQ(LogLines("artifact download rejected: invalid id", 8).size(), 8u);
  std::string failed = LogLine("artifact upload failed");
  EXPECT_NE(failed.find("file name too long"), std::string::npos) << failed;
  // Only the valid, storable ids left files behind; nothing else is there.
  EXPECT_EQ(DirEntries(service.ContentDir()).size(), 5u);
}

// An id with an empty value and an id without an equals sign must be treated alike.
TEST_F(Endpoints, EmptyIdIsRejectedBeforeTheStore) {
  for (std::string target : {"/artifact?id=", "/artifact?id"}) {
    auto response = Exchange(service.port, RequestBytes("POST", target, {}, "x"));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 400);
    EXPECT_EQ(response->body, "missing or invalid id\n");
  }
  EXPECT_EQ(LogLines("artifact upload rejected: invalid id", 2).size(), 2u);
  // An absence can only be checked once the requests have been logged, so this comes after the
  // wait for both rejection lines.
  EXPECT_TRUE(service.LinesWithMsg("request rejected").empty());
}

// The status tells the two cases apart: 201 for a new id, 200 for a replaced one. Without a
// Content-Type the artifact is served as application/octet-stream, and an overwrite replaces the
// type along with the body.
TEST_F(Endpoints, CreateThenOverwriteWithContentTypes) {
  HttpResponse first = Upload("build-42.tgz", "one");
  EXPECT_EQ(first.status, 201);
  EXPECT_EQ(first.body, "");
  EXPECT_NE(LogLine("artifact uploaded").find(
                R"("id":"build-42.tgz","size_bytes":3,"overwrite":false})"),
            std::string::npos);
  HttpResponse down = Download("build-42.tgz");
  EXPECT_EQ(down.status, 200);
  EXPECT_EQ(down.Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(down.body, "one");

  HttpResponse second = Upload("build-42.tgz", "second", {"Content-Type: text/plain; charset=utf-8"});
  EXPECT_EQ(second.status, 200);
  // Waits for two lines, because the first upload already logged one with the same message; the
  // six bytes are those of "second".
  EXPECT_NE(LogLine("artifact uploaded", 2).find(R"("size_bytes":6,"overwrite":true})"), std::string::npos);
  down = Download("build-42.tgz");
  EXPECT_EQ(down.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(down.Header("Content-Length"), "6");
  EXPECT_EQ(down.body, "second");
  EXPECT_NE(LogLine("artifact downloaded", 2).find(R"("id":"build-42.tgz","size_bytes":6})"),
            std::string::npos);
}

// An empty artifact is still an artifact: it is stored with 201, keeps its content type and
// downloads as 200 with length 0, not as 404.
TEST_F(Endpoints, EmptyBody) {
  auto response = Exchange(service.port,
                           RequestBytes("POST", "/artifact?id=empty",
                                        {"Content-Type: text/x-empty", "Content-Length: 0"}));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 201);
  EXPECT_NE(LogLine("artifact uploaded").find(R"("size_bytes":0,"overwrite":false)"),
            std::string::npos);
  HttpResponse down = Download("empty");
  EXPECT_EQ(down.status, 200);
  EXPECT_EQ(down.Header("Content-Type"), "text/x-empty");
  EXPECT_EQ(down.Header("Content-Length"), "0");
  EXPECT_EQ(down.body, "");
}

TEST_F(Endpoints, NotFound) {
  HttpResponse down = Download("never-uploaded");
  EXPECT_EQ(down.status, 404);
  EXPECT_EQ(down.body, "artifact not found\n");
  EXPECT_EQ(down.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_NE(LogLine("artifact download rejected: not found").find(R"("level":"INFO")"),
            std::string::npos);
}

TEST_F(Endpoints, HeadSendsHeaderOnly) {
  Upload("h", std::string(100000, 'h'), {"Content-Type: application/x-tar"});
  // Both requests share this connection on purpose. Body bytes wrongly sent after the HEAD answer
  // would be read as the start of the GET answer and break it.
  Connection connection(service.port);
  connection.Send(RequestBytes("HEAD", "/artifact?id=h"));
  auto head = connection.Read(/*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Header("Content-Type"), "application/x-tar");
  EXPECT_EQ(head->Header("Content-Length"), "100000");
  // The connection carries on with the next answer right after the header.
  connection.Send(RequestBytes("GET", "/artifact?id=h"));
  auto get = connection.Read();
  ASSERT_TRUE(get);
  EXPECT_EQ(get->body.size(), 100000u);
  EXPECT_NE(LogLine("artifact downloaded").find(R"("size_bytes":100000})"),
            std::string::npos);
}

TEST_F(Endpoints, ChunkedUpload) {
  Connection connection(service.port);
  // Each chunk is its size in hex, then its bytes: 5 for "hello", 6 for " world" with its leading
  // space, and 0 to end the body. The stored artifact must be the 11 bytes without this framing.
  connection.Send(
      "POST /artifact?id=chunked HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
  auto response = connection.Read();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(Download("chunked").body, "hello world");
}

// A client that goes away mid-upload leaves the earlier artifact as it was
// and no temporary file.
TEST_F(Endpoints, UploadCutOffKeepsEarlierArtifact) {
  Upload("kept", "old", {"Content-Type: text/old"});
  {
    // The block bounds the connection's life: 5000 of the announced 1000000 bytes are sent, then
    // the client goes away at the closing brace.
    Connection connection(service.port);
    connection.Send(RequestBytes("POST", "/artifact?id=kept",
                                 {"Content-Type: text/new", "Content-Length: 1000000"}) +
                    std::string(5000, 'n'));
    // Leaving only after the server has taken in the bytes makes this a cut in the middle of an
    // upload, not before it.
    ASSERT_TRUE(connection.WaitUntilPeerHasRead());
  }
  // Waiting for the failure line also orders the test: the earlier version and the directory are
  // looked at only after the broken upload has been given up.
  std::string failed = LogLine("artifact upload failed");
  EXPECT_NE(failed.find(R"("level":"ERROR","msg":"artifact upload failed","id":"kept","error":)"),
            std::string::npos)
      << failed;
  HttpResponse down = Download("kept");
  EXPECT_EQ(down.body, "old");
  EXPECT_EQ(down.Header("Content-Type"), "text/old");
  EXPECT_EQ(DirEntries(service.ContentDir()), std::vector<std::string>{"kept"});
}

TEST_F(Endpoints, DownloadCutOffIsLoggedAndServiceGoesOn) {
  std::string big(32 << 20, 'x');
  Upload("big", big);
  {
    Connection connection(service.port);
    int small = 4096;
    // With a small receive buffer and a 32 MiB body, the server cannot hand the whole answer to
    // the sockets, so it is still writing when the client leaves.
    setsockopt(connection.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    connection.Send(RequestBytes("GET", "/artifact?id=big"));
    ASSERT_TRUE(connection.WaitForBytes());  // the answer has begun
  }
  std::string failed = LogLine("failed to write artifact to response");
  EXPECT_NE(failed.find(R"("id":"big","error":)"), std::string::npos) << failed;
  // Must come before the next download, which succeeds and may log this very message.
  EXPECT_TRUE(service.LinesWithMsg("artifact downloaded").empty());
  EXPECT_EQ(Download("big").body.size(), big.size());
}

TEST_F(Endpoints, InvalidIdIsAnsweredWithoutTheBody) {
  Connection connection(service.port);
  // Announces 1 GiB and sends none of it, so an answer within the five seconds shows that the
  // server did not wait for the body.
  connection.Send(RequestBytes("POST", "/artifact?id=..", {"Content-Length: 1073741824"}));
  auto response = connection.Read(false, 5s);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 400);
  EXPECT_EQ(response->body, "missing or invalid id\n");
  // The unread body must not be taken for a next request.
  EXPECT_TRUE(connection.ClosedByPeer());
}

// The arguments pass through a shell, so callers must quote what it would interpret, such as the
// question mark in a URL. With -v curl writes the header lines it receives to stderr, marked "< ",
// and 2>&1 brings them into the returned text. Curl's exit status is not looked at.
std::string RunCurl(const std::string& args) {
  std::string command = "curl -sS -v " + args + " 2>&1";
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  pclose(pipe);
  return out;
}

TEST_F(Endpoints, ExpectContinue) {
  TempDir scratch;
  std::string file = scratch.path() + "/body";
  // The temporary stream is closed at the end of this statement, so the 3 MiB are on file before
  // curl opens it.
  std::ofstream(file) << std::string(3 << 20, 'c');
  std::string base = "http://127.0.0.1:" + std::to_string(service.port) + "/artifact?id=";
  // curl asks before sending more than 1 MiB; the upload says go ahead.
  std::string accepted = RunCurl("-H 'Expect: 100-continue' --data-binary @" + file + " '" + base + "cont'");
  EXPECT_NE(accepted.find("< HTTP/1.1 100 Continue"), std::string::npos) << accepted;
  EXPECT_NE(accepted.find("< HTTP/1.1 201 Created"), std::string::npos) << accepted;
  EXPECT_EQ(Download("cont").body.size(), 3u << 20);
  // A rejected upload never has its body sent.
  std::string rejected = RunCurl("-H 'Expect: 100-continue' --data-binary @" + file + " '" + base + "..'");
  EXPECT_EQ(rejected.find("100 Continue"), std::string::npos) << rejected;
  EXPECT_NE(rejected.find("< HTTP/1.1 400 Bad Request"), std::string::npos) << rejected;
}

// Uploads and downloads of one id at once: every download is one whole
// version with that version's content type.
TEST_F(Endpoints, ConcurrentUploadsAndDownloadsSeeWholeVersions) {
  // The two versions differ in letter and in length, so a mixed or shortened body equals neither.
  const std::string a(1 << 20, 'a'), b(2 << 20, 'b');
  // The id exists before the threads start, so no download may get 404 and each later upload is an
  // overwrite. That is why the threads accept only 200.
  Upload("shared", a, {"Content-Type: text/a"});
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        // The writers alternate in opposite phase: thread 0 starts with a, thread 1 with b.
        bool useA = (i + t) % 2 == 0;
        std::string body = useA ? a : b;
        auto response = Exchange(service.port,
                                 RequestBytes("POST", "/artifact?id=shared",
                                              {useA ? "Content-Type: text/a" : "Content-Type: text/b"},
                                              body));
        if (!response || response->status != 200) ++bad;
      }
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      while (!stop) {
        auto response = Exchange(service.port, RequestBytes("GET", "/artifact?id=shared"));
        if (!response || response->status != 200) {
          ++bad;
          continue;
        }
        bool wholeA = response->body == a && response->Header("Content-Type") == "text/a";
        bool wholeB = response->body == b && response->Header("Content-Type") == "text/b";
        if (!wholeA && !wholeB) ++bad;
      }
    });
  }
  // The writers, threads 0 and 1, are joined before stop is set, and the readers after it. Joining
  // a reader first would hang, since it loops until stop.
  threads[0].join();
  threads[1].join();
  stop = true;
  threads[2].join();
  threads[3].join();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(DirEntries(service.ContentDir()), std::vector<std::string>{"shared"});
}

// Once an upload has been answered, every download that starts afterwards
// gets that version or a newer one, while the next uploads are on their way.
TEST_F(Endpoints, DownloadsAfterAnAnsweredUploadSeeItOrANewerOne) {
  constexpr int kVersions = 40;
  // The number before the colon identifies the version, and the 1 MiB of filler makes each
  // transfer take a while. std::atoi stops at the colon, so "7:vvv" reads as 7.
  auto body = [](int version) { return std::to_string(version) + ":" + std::string(1 << 20, 'v'); };
  auto upload = [&](int version) {
    auto response = Exchange(service.port, RequestBytes("POST", "/artifact?id=versions", {}, body(version)));
    return response && (response->status == 200 || response->status == 201);
  };
  ASSERT_TRUE(upload(0));
  std::atomic<int> answered{0};
  std::atomic<bool> writing{true};
  std::atomic<int> bad{0};
  // The uploads begin once each reader has had one answer, so downloads
  // run while they go on.
  std::latch reading(2);
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      bool first = true;
      while (writing) {
        // Reading this after the download would be wrong: if version 6 were answered while version
        // 5 was being fetched, a correct 5 would count as too old. Read before, the floor is 5,
        // and 5 or 6 both pass.
        int floor = answered;  // before the download starts
        auto response = Exchange(service.port, RequestBytes("GET", "/artifact?id=versions"));
        // Counts down once per reader, even after a failed download, so the wait below cannot hang
        // on an error.
        if (first) reading.count_down();
        first = false;
        if (!response || response->status != 200) {
          ++bad;
          continue;
        }
        int version = std::atoi(response->body.c_str());
        if (version < floor || response->body != body(version)) ++bad;
      }
    });
  }
  reading.wait();
  for (int version = 1; version <= kVersions; ++version) {
    // The floor rises only after the upload has been answered; raising it earlier would demand a
    // version that need not be visible yet.
    if (upload(version)) {
      answered = version;
    } else {
      ++bad;
    }
  }
  writing = false;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(Download("versions").body, body(kVersions));
}

// The disk is the only limit: an upload as large as it has room for is
// stored, one larger fails with 500 and the earlier version stays.
TEST(FullDisk, UploadFailsWith500AndKeepsTheEarlierVersion) {
  // Uses no fixture, because the Service must start with its directory on the small file system
  // mounted first.
  TempDir root;
  // Mounting needs privileges that not every environment grants, so a refusal skips the test.
  if (::mount("tmpfs", root.path().c_str(), "tmpfs", 0, "size=16m") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs: " << std::strerror(errno);
  }
  // Locals are destroyed in reverse order: the service goes first, then this unmounts, then root
  // goes. MNT_DETACH lets the unmount succeed even if something still uses the file system.
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{root.path()};
  Service service({"CRIBWELL_DIR=" + root.path()});
  // 12 MiB fit into the 16 MiB, but the 8 MiB then find at most 4 MiB free, since the earlier
  // version stays in place while the new one is written.
  const std::string earlier(12 << 20, 'e'), later(8 << 20, 'l');
  auto stored = Exchange(service.port, RequestBytes("POST", "/artifact?id=a", {"Content-Type: text/earlier"}, earlier));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, 201);

  // The answer comes while the body is still being sent, so one thread
  // sends and this one reads.
  Connection connection(service.port);
  std::thread sender([&] {
    connection.Send(RequestBytes("POST", "/artifact?id=a", {"Content-Type: text/later"}, later));
  });
  auto full = connection.Read();
  ::shutdown(connection.fd(), SHUT_RDWR);  // ends a send still in progress
  // The join comes before any ASSERT that could leave the test, because destroying a thread that
  // is still joinable ends the whole process.
  sender.join();
  ASSERT_TRUE(full);
  EXPECT_EQ(full->status, 500);
  EXPECT_EQ(full->body, "failed to store artifact\n");
  auto lines = service.WaitForLinesWithMsg("artifact upload failed", 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("no space left on device"), std::string::npos) << lines[0];

  auto down = Exchange(service.port, RequestBytes("GET", "/artifact?id=a"));
  ASSERT_TRUE(down);
  EXPECT_EQ(down->status, 200);
  EXPECT_EQ(down->Header("Content-Type"), "text/earlier");
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing two bodies of several MiB.
  EXPECT_TRUE(down->body == earlier);
  EXPECT_EQ(DirEntries(root.path() + "/content"), std::vector<std::string>{"a"});
}

// How ids show in the log: escaped as JSON, invalid UTF-8 as U+FFFD while
// the file on disk keeps its bytes.
TEST_F(Endpoints, IdsInTheLog) {
  Upload("q\"b\\s", "1");
  EXPECT_NE(LogLine("artifact uploaded").find(R"("id":"q\"b\\s")"), std::string::npos);
  Upload("t\tc\x01", "2");
  // The tab and the 0x01 byte make this id invalid, so it is logged under the rejection message
  // and does not count among the "artifact uploaded" lines below.
  EXPECT_NE(LogLine("artifact upload rejected: invalid id").find(R"("id":"t\tc\u0001")"),
            std::string::npos);
  Upload("x\xFFy", "3");
  // The single byte 0xFF appears as EF BF BD, the UTF-8 form of U+FFFD.
  EXPECT_NE(LogLine("artifact uploaded", 2).find("\"id\":\"x\xEF\xBF\xBDy\""),
            std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(service.ContentDir() + "/x\xFFy"));
  Upload("l\xE2\x80\xA8s<>&", "4");
  // U+2028 is escaped although it is valid UTF-8, while <, > and & stay as they are.
  EXPECT_NE(LogLine("artifact uploaded", 3).find(R"("id":"l\u2028s<>&")"),
            std::string::npos);
}

}  // namespace
}  // namespace cribwell::testing
