// The executable's command line, start-up, failures and graceful shutdown,
// run as a child process the way an operator runs it.
#include <gtest/gtest.h>
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <set>
#include <cstdio>
#include <chrono>
#include <thread>
#include <fstream>

#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/tcp_table.h"
#include "tests/support/wait.h"

namespace cribwell::testing {
namespace {

namespace fs = std::filesystem;

// Runs the executable with args and the test's environment plus env, and
// waits for it to end.
struct Finished {
  Finished(std::vector<std::string> argv, std::vector<std::string> env = {})
      : process(ExecutablePath(), std::move(argv), EnvironmentWith(std::move(env))) {
    status = process.Wait(10s);
  }
  Process process;
  std::optional<int> status;
};

TEST(CommandLine, CommandTable) {
  struct Case {
    std::vector<std::string> argv;
    int status;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"cribwell"}, 1, "", "usage: cribwell <version|serve>\n"},
      {{"./bin/crib"}, 1, "", "usage: ./bin/crib <version|serve>\n"},
      {{"cribwell", "version"}, 0, "0.1.3\n", ""},
      {{"cribwell", "version", "x"}, 0, "0.1.3\n", ""},
      {{"cribwell", "Serve"}, 1, "", "usage: cribwell <version|serve>\n"},
      {{"cribwell", "SERVE"}, 1, "", "usage: cribwell <version|serve>\n"},
      {{"cribwell", "serve "}, 1, "", "usage: cribwell <version|serve>\n"},
      {{"cribwell", ""}, 1, "", "usage: cribwell <version|serve>\n"},
      {{"cribwell", "help", "serve"}, 1, "", "usage: cribwell <version|serve>\n"},
  };
  for (const auto& c : cases) {
    std::string label = ::testing::PrintToString(c.argv);
    // Variables set, so that a wrongly started service would show itself.
    TempDir root;
    Finished run(c.argv, {"CRIBWELL_ADDR=127.0.0.1:" + std::to_string(FreePort()),
                     "CRIBWELL_DIR=" + root.path()});
    EXPECT_EQ(run.status, c.status) << label;
    EXPECT_EQ(run.process.Stdout(), c.out) << label;
    EXPECT_EQ(run.process.Stderr(), c.err) << label;
    EXPECT_FALSE(fs::exists(root.path() + "/content")) << label;
  }
}

TEST(Configuration, MissingVariables) {
  TempDir root;
  fs::create_directories(root.path() + "/content/old");
  struct Case {
    std::vector<std::string> env;
    std::string name;
  };
  const std::vector<Case> cases = {
      {{"CRIBWELL_ADDR=", "CRIBWELL_DIR=" + root.path()}, "CRIBWELL_ADDR"},
      {{"CRIBWELL_ADDR=127.0.0.1:1", "CRIBWELL_DIR="}, "CRIBWELL_DIR"},
      {{"CRIBWELL_ADDR=", "CRIBWELL_DIR="}, "CRIBWELL_ADDR"},
  };
  for (const auto& c : cases) {
    Finished run({"cribwell", "serve"}, c.env);
    EXPECT_EQ(run.status, 1);
    auto lines = run.process.StderrLines();
    ASSERT_EQ(lines.size(), 1u) << run.process.Stderr();
    EXPECT_NE(lines[0].find("\"level\":\"ERROR\",\"msg\":\"missing required environment variable\",\"name\":\"" +
                            c.name + "\"}"),
              std::string::npos)
        << lines[0];
    EXPECT_TRUE(fs::exists(root.path() + "/content/old")) << "storage touched";
  }
  // Unset counts as missing just like empty.
  std::vector<std::string> env;
  for (auto& e : EnvironmentWith({})) {
    if (e.rfind("CRIBWELL_", 0) != 0) env.push_back(e);
  }
  Process unset(ExecutablePath(), {"cribwell", "serve"}, env);
  EXPECT_EQ(unset.Wait(), 1);
  EXPECT_NE(unset.Stderr().find("\"name\":\"CRIBWELL_ADDR\""), std::string::npos);
}

TEST(Storage, EarlierContentRemovedOtherEntriesKept) {
  TempDir root;
  fs::create_directories(root.path() + "/content/sub/deeper");
  std::ofstream(root.path() + "/content/artifact") << "old";
  std::ofstream(root.path() + "/content/sub/deeper/f") << "old";
  std::ofstream(root.path() + "/keep.txt") << "mine";
  fs::create_directories(root.path() + "/other");

  Service service({"CRIBWELL_DIR=" + root.path()});
  EXPECT_TRUE(fs::is_directory(root.path() + "/content"));
  EXPECT_TRUE(fs::is_empty(root.path() + "/content"));
  EXPECT_TRUE(fs::exists(root.path() + "/keep.txt"));
  EXPECT_TRUE(fs::is_directory(root.path() + "/other"));
  struct stat st;
  ASSERT_EQ(stat((root.path() + "/content").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~0022u);
}

TEST(Storage, SymlinkAtContentIsRemovedNotFollowed) {
  TempDir root, elsewhere;
  std::ofstream(elsewhere.path() + "/precious") << "data";
  fs::create_directory_symlink(elsewhere.path(), root.path() + "/content");
  Service service({"CRIBWELL_DIR=" + root.path()});
  EXPECT_FALSE(fs::is_symlink(root.path() + "/content"));
  EXPECT_TRUE(fs::is_directory(root.path() + "/content"));
  EXPECT_TRUE(fs::exists(elsewhere.path() + "/precious"));
}

TEST(Storage, MissingParentsCreatedAndPathCleaned) {
  TempDir root;
  struct Case {
    std::string rootArg;  // relative to the working directory root.path()
    std::string logged;
    std::string created;
  };
  const std::vector<Case> cases = {
      {root.path() + "/a/b/", root.path() + "/a/b/content", root.path() + "/a/b/content"},
      {root.path() + "//x/./y/../z", root.path() + "/x/z/content", root.path() + "/x/z/content"},
      {"data/./x/..", "data/content", root.path() + "/data/content"},
  };
  for (const auto& c : cases) {
    std::string script = "cd '" + root.path() + "' && exec '" + ExecutablePath() + "' serve";
    Process process("/bin/sh", {"sh", "-c", script},
                    EnvironmentWith({"CRIBWELL_ADDR=127.0.0.1:" + std::to_string(FreePort()),
                                     "CRIBWELL_DIR=" + c.rootArg}));
    auto line = process.WaitForLine("cribwell listening");
    ASSERT_TRUE(line) << process.Stderr();
    EXPECT_NE(line->find("\"dir\":\"" + c.logged + "\""), std::string::npos) << *line;
    EXPECT_TRUE(fs::is_directory(c.created)) << c.created;
    process.Signal(SIGTERM);
    EXPECT_EQ(process.Wait(), 0);
  }
}

TEST(Storage, StorageDirCannotBeRemovedOrCreated) {
  TempDir root;
  std::ofstream(root.path() + "/file") << "x";
  struct Case {
    std::string root;
    std::string msg;
  };
  const std::vector<Case> cases = {
      // "content" below a regular file: not absent, and not removable.
      {root.path() + "/file", "failed to clean storage dir"},
      // Nothing to remove, but no directory can be made there.
      {"/proc/self/cribwell-test", "failed to create storage dir"},
  };
  for (const auto& c : cases) {
    Finished run({"cribwell", "serve"}, {"CRIBWELL_ADDR=127.0.0.1:1", "CRIBWELL_DIR=" + c.root});
    EXPECT_EQ(run.status, 1);
    auto lines = run.process.StderrLines();
    ASSERT_EQ(lines.size(), 1u) << run.process.Stderr();
    EXPECT_NE(lines[0].find("\"level\":\"ERROR\",\"msg\":\"" + c.msg + "\",\"dir\":\"" + c.root +
                            "/content\",\"error\":\""),
              std::string::npos)
        << lines[0];
  }
}

TEST(Listener, AddressThatCannotBeListenedOn) {
  // A port that is in use.
  int busy = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(busy, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(busy, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string busyAddr = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  for (std::string address : {busyAddr, std::string("8080"), std::string("127.0.0.1:99999"),
                              std::string("no-such-host.invalid:80"), std::string("[::1:80")}) {
    TempDir root;
    Finished run({"cribwell", "serve"}, {"CRIBWELL_ADDR=" + address, "CRIBWELL_DIR=" + root.path()});
    EXPECT_EQ(run.status, 1) << address;
    auto lines = run.process.StderrLines();
    ASSERT_EQ(lines.size(), 2u) << run.process.Stderr();
    EXPECT_NE(lines[0].find("\"msg\":\"cribwell listening\",\"version\":\"0.1.3\",\"addr\":\"" + address + "\""),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("\"level\":\"ERROR\",\"msg\":\"server exited\",\"error\":\""), std::string::npos)
        << lines[1];
    if (address == busyAddr) {
      EXPECT_NE(lines[1].find("address already in use"), std::string::npos) << lines[1];
    }
    if (address == "8080") {
      EXPECT_NE(lines[1].find("missing port in address"), std::string::npos) << lines[1];
    }
  }
  close(busy);
}

TEST(Listener, PortZeroLoggedUnchanged) {
  TempDir root;
  Process process(ExecutablePath(), {"cribwell", "serve"},
                  EnvironmentWith({"CRIBWELL_ADDR=:0", "CRIBWELL_DIR=" + root.path()}));
  auto line = process.WaitForLine("cribwell listening");
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("\"addr\":\":0\",\"dir\":\"" + root.path() + "/content\",\"swagger_ui\":\"/swagger/\"}"),
            std::string::npos)
      << *line;
  process.Signal(SIGINT);
  EXPECT_EQ(process.Wait(), 0);
}

// Three lines after start: listening, shutting down, shutdown complete.
void ExpectCleanShutdownLog(Process& process) {
  auto lines = process.StderrLines();
  ASSERT_EQ(lines.size(), 3u) << process.Stderr();
  EXPECT_NE(lines[1].find("\"level\":\"INFO\",\"msg\":\"shutting down, waiting for active connections to "
                          "finish\",\"timeout\":\"30s\"}"),
            std::string::npos)
      << lines[1];
  EXPECT_NE(lines[2].find("\"level\":\"INFO\",\"msg\":\"shutdown complete\"}"), std::string::npos) << lines[2];
}

TEST(Shutdown, SignalWithIdleKeepAliveConnection) {
  for (int sig : {SIGTERM, SIGINT}) {
    Service service;
    Connection idle(service.port);
    ASSERT_TRUE(idle.Send(RequestBytes("GET", "/x")));
    auto r = idle.Read();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->Header("Connection"));  // kept alive

    service.process->Signal(sig);
    // Well within the 5 s that a connection without a request would get:
    // the idle one holds nothing up.
    EXPECT_EQ(service.process->Wait(3s), 0);
    EXPECT_TRUE(idle.ClosedByPeer(2s));
    ExpectCleanShutdownLog(*service.process);
  }
}

// Sends the start of a request on conn and, once the service has read it,
// sends SIGTERM and waits until the service has begun to shut down.
::testing::AssertionResult ShutDownWithRequestStarted(Service& service, Connection& conn,
                                                      std::string_view start) {
  if (!conn.Send(start)) return ::testing::AssertionFailure() << "the request could not be sent";
  if (!conn.WaitUntilPeerHasRead()) return ::testing::AssertionFailure() << "the service did not read it";
  service.process->Signal(SIGTERM);
  if (!service.process->WaitForLine("shutting down")) {
    return ::testing::AssertionFailure() << "no shutdown began: " << service.process->Stderr();
  }
  return ::testing::AssertionSuccess();
}

TEST(Shutdown, UnfinishedHeaderClosedAfterGraceAndNewConnectionsRefused) {
  Service service;
  Connection slow(service.port);
  // The header is not finished.
  ASSERT_TRUE(ShutDownWithRequestStarted(service, slow, "GET /x HTTP/1.1\r\nHost: a\r\n"));
  // The listener closes right after the "shutting down" line.
  bool refused = false;
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       !refused && std::chrono::steady_clock::now() < deadline;) {
    try {
      Connection attempt(service.port);
      std::this_thread::sleep_for(2ms);
    } catch (const std::runtime_error&) {
      refused = true;
    }
  }
  EXPECT_TRUE(refused);
  // Still draining: the half-sent request holds the process up to 5 s.
  EXPECT_FALSE(service.process->Wait(1s));
  EXPECT_TRUE(slow.ClosedByPeer(10s));
  EXPECT_EQ(service.process->Wait(5s), 0);
  ExpectCleanShutdownLog(*service.process);
}

TEST(Shutdown, RequestInProgressFinishesFirst) {
  Service service;
  Connection busy(service.port);
  // The header is complete, so the request is in progress; its body is
  // still on the way when the signal comes.
  ASSERT_TRUE(ShutDownWithRequestStarted(service, busy,
                                         "GET /x HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nab"));
  auto r = busy.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->Header("Connection"), "close");
  busy.Send("cde");
  EXPECT_TRUE(busy.ClosedByPeer());
  EXPECT_EQ(service.process->Wait(5s), 0);
  ExpectCleanShutdownLog(*service.process);
}

TEST(Shutdown, SecondSignalWhileDrainingKills) {
  for (int sig : {SIGTERM, SIGINT}) {
    Service service;
    Connection slow(service.port);
    ASSERT_TRUE(ShutDownWithRequestStarted(service, slow, "GET /x HTTP/1.1\r\n"));
    service.process->Signal(sig);
    EXPECT_EQ(service.process->Wait(3s), 128 + sig);
    EXPECT_EQ(service.process->Stderr().find("shutdown complete"), std::string::npos);
  }
}

TEST(Shutdown, SignalDuringKeepAliveAnswersWithClose) {
  Service service;
  Connection c(service.port);
  ASSERT_TRUE(ShutDownWithRequestStarted(service, c,
                                         "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\n"));
  ASSERT_TRUE(c.Send("abc"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(service.process->Wait(5s), 0);
}

}  // namespace
}  // namespace cribwell::testing

namespace cribwell::testing {
namespace {

// Whether a connection to local port 127.0.0.1:port is still open on the
// accepting side (established, or closed by the client and not yet by the
// service), from the kernel's socket table.
bool ConnectionsOpen(std::uint16_t port) {
  for (const TcpSocket& s : TcpSockets()) {
    if (s.localPort == port && (s.state == TCP_ESTABLISHED || s.state == TCP_CLOSE_WAIT)) return true;
  }
  return false;
}

// The lowest descriptor number that the service has free, once it holds no
// connection: one that closed after a test had set a low limit would free
// a descriptor and let an accept through that the test does not expect.
rlim_t LowestFreeDescriptor(const Service& service) {
  WaitUntil([&] { return !ConnectionsOpen(service.port); });
  pid_t pid = service.process->pid();
  std::set<rlim_t> used;
  for (auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    used.insert(std::stoul(entry.path().filename().string()));
  }
  rlim_t fd = 0;
  while (used.count(fd)) ++fd;
  return fd;
}

// Keep-alive connections to port, each answered a GET of target, opened
// until one is not answered: the kernel queued it, the service could not
// accept it. At most most of them.
struct Crowd {
  std::vector<std::unique_ptr<Connection>> held;
  std::unique_ptr<Connection> waiting;  // nothing if every one was answered

  static Crowd UntilOneWaits(std::uint16_t port, std::string_view target, int most) {
    Crowd crowd;
    for (int i = 0; i < most && !crowd.waiting; ++i) {
      auto c = std::make_unique<Connection>(port);
      if (!c->Send(RequestBytes("GET", target))) break;
      if (c->Read(false, 1s)) {
        crowd.held.push_back(std::move(c));
      } else {
        crowd.waiting = std::move(c);
      }
    }
    return crowd;
  }
};

TEST(Listener, AcceptRetriesWhenOutOfDescriptors) {
  Service service;
  pid_t pid = service.process->pid();
  // Room for a few more descriptors only. Connections are opened and kept
  // until one is no longer accepted; how many fit depends on what else the
  // build (a sanitizer runtime, say) keeps open.
  rlim_t free = LowestFreeDescriptor(service);
  rlimit limit{free + 2, free + 2};
  rlimit old;
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &limit, &old), 0);

  Crowd crowd = Crowd::UntilOneWaits(service.port, "/x", 8);
  std::vector<std::unique_ptr<Connection>>& held = crowd.held;
  std::unique_ptr<Connection>& second = crowd.waiting;
  ASSERT_TRUE(second) << "every connection was accepted";
  auto retry = service.process->WaitForLine("http: accept error: too many open files; retrying in 5ms");
  ASSERT_TRUE(retry) << service.process->Stderr();
  EXPECT_NE(retry->find("\"level\":\"INFO\",\"msg\":\"http: accept error: too many open files; retrying in 5ms\"}"),
            std::string::npos)
      << *retry;
  // The loops keep one schedule: each further failure doubles the pause
  // and is reported, however the loops' retries fall.
  EXPECT_TRUE(service.process->WaitForLine("retrying in 10ms"));
  EXPECT_TRUE(service.process->WaitForLine("retrying in 20ms"));
  // Every loop's listener runs into the limit; the pause is reported once.
  EXPECT_EQ(service.LinesWithMsg("http: accept error: too many open files; retrying in 5ms").size(), 1u)
      << service.process->Stderr();

  held.clear();  // frees descriptors: the waiting connection gets served
  auto r = second->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  service.process->Signal(SIGTERM);
  EXPECT_EQ(service.process->Wait(), 0);
}

// Started with room for 64 descriptors, on any number of cores: the
// service runs as many loops as fit, serves, and backs off and recovers
// when connections take the rest.
TEST(Listener, StartsAndServesUnderALimitOf64Descriptors) {
  rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low{64, old.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);  // inherited by the child
  std::optional<Service> started;
  try {
    started.emplace();
  } catch (...) {
    setrlimit(RLIMIT_NOFILE, &old);
    throw;
  }
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  Service& service = *started;
  auto stored = Exchange(service.port, RequestBytes("POST", "/artifact?id=a", {}, "body"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, 201);

  Crowd crowd = Crowd::UntilOneWaits(service.port, "/artifact?id=a", 80);
  ASSERT_TRUE(crowd.waiting) << "every connection was accepted";
  EXPECT_TRUE(service.process->WaitForLine("http: accept error: too many open files; retrying in"));
  crowd.held.clear();
  auto r = crowd.waiting->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "body");
  service.process->Signal(SIGTERM);
  EXPECT_EQ(service.process->Wait(), 0);
}

// Out of descriptors, an artifact that exists cannot be opened: the answer
// is a server error, never "not found", which a job would take as the
// artifact being gone.
TEST(Listener, DownloadOutOfDescriptorsIsAnErrorNotNotFound) {
  Service service;
  auto stored = Exchange(service.port, RequestBytes("POST", "/artifact?id=kept", {}, "kept body"));
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->status, 201);
  pid_t pid = service.process->pid();
  // Only the soft limit moves, so that it can be raised again afterwards.
  rlimit old;
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, nullptr, &old), 0);
  rlimit limit{LowestFreeDescriptor(service) + 2, old.rlim_max};
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &limit, nullptr), 0);

  // Keep-alive connections until one is no longer accepted; the last one
  // accepted then asks for the artifact with no descriptor left to open it.
  std::vector<std::unique_ptr<Connection>> held;
  for (int i = 0; i < 8; ++i) {
    auto c = std::make_unique<Connection>(service.port);
    ASSERT_TRUE(c->Send(RequestBytes("GET", "/x")));
    if (!c->Read(false, 1s)) break;
    held.push_back(std::move(c));
  }
  ASSERT_FALSE(held.empty());
  ASSERT_TRUE(service.process->WaitForLine("http: accept error: too many open files"));
  for (std::string method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    ASSERT_TRUE(held.back()->Send(RequestBytes(method, "/artifact?id=kept")));
    auto r = held.back()->Read(method == "HEAD");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    if (method == "GET") {
      EXPECT_EQ(r->body, "failed to read artifact\n");
    }
  }
  auto errors = service.WaitForLinesWithMsg("failed to write artifact to response", 2);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_NE(errors[0].find("\"level\":\"ERROR\""), std::string::npos) << errors[0];
  EXPECT_NE(errors[0].find("\"id\":\"kept\",\"error\":\"open "), std::string::npos) << errors[0];
  EXPECT_NE(errors[0].find("too many open files"), std::string::npos) << errors[0];
  EXPECT_TRUE(service.LinesWithMsg("artifact download rejected: not found").empty());

  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &old, nullptr), 0);
  held.clear();
  auto r = Exchange(service.port, RequestBytes("GET", "/artifact?id=kept"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "kept body");
}

}  // namespace
}  // namespace cribwell::testing
