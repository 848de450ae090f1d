/*
 * Starts a program as a child process and watches it through two pipes. A reader thread runs
 * ReadOutput, which appends to stdout_ and stderr_ under mu_ and signals changed_; WaitForLine and
 * Wait sleep on that condition, and outputClosed_ tells them that no more will come. Service
 * builds on this: its constructor picks a port, starts the server with a merged environment, and
 * returns only after both a log line and a probe connection have shown it to be up.
 */
#include "tests/support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

extern char** environ;

namespace cribwell::testing {

std::string ExecutablePath() {
  if (const char* path = std::getenv("CRIBWELL_TEST_EXECUTABLE")) return path;
  return CRIBWELL_EXECUTABLE;
}

Process::Process(const std::string& exe, std::vector<std::string> argv,
                 std::vector<std::string> env) {
  int out[2], err[2];
  // Close-on-exec keeps these ends out of other children, where a stray write end would stop the
  // reader from seeing the end of output. The dup2 copies below do not carry the flag.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // The pointer arrays are built before fork, because a child of a threaded process should not
  // allocate memory until it has called exec. They point into argv and env, this constructor's own
  // copies.
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, STDIN_FILENO);
    // The test runner may have blocked or ignored signals; the child starts
    // with the defaults, as it would from a shell.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    execve(exe.c_str(), args.data(), envp.data());
    // Reached only if execve fails; 127 is the status a shell gives for a command it cannot find.
    _exit(127);
  }
  // The parent's write ends must go, or read would never report the end of output.
  close(out[1]);
  close(err[1]);
  reader_ = std::thread([this, o = out[0], e = err[0]] { ReadOutput(o, e); });
}

Process::~Process() {
  if (!status_) {
    kill(pid_, SIGKILL);
    Wait(10s);
  }
  if (reader_.joinable()) reader_.join();
}

void Process::ReadOutput(int outFd, int errFd) {
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  int open = 2;
  char buf[65536];
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) continue;
    for (auto& p : fds) {
      if (p.fd < 0 || p.revents == 0) continue;
      ssize_t n = read(p.fd, buf, sizeof buf);
      if (n <= 0) {
        close(p.fd);
        // poll skips negative descriptors, so the other pipe is still served.
        p.fd = -1;
        --open;
        continue;
      }
      std::lock_guard lock(mu_);
      (p.fd == outFd ? stdout_ : stderr_).append(buf, n);
      changed_.notify_all();
    }
  }
  std::lock_guard lock(mu_);
  outputClosed_ = true;
  changed_.notify_all();
}

void Process::Signal(int sig) { kill(pid_, sig); }

std::optional<std::string> Process::WaitForLine(std::string_view needle,
                                                std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  std::optional<std::string> found;
  // The search starts over from the first line at each wake-up, so a line written before the call
  // counts too. A child that closes both outputs ends the wait early, with no result unless a line
  // matches.
  changed_.wait_for(lock, timeout, [&] {
    std::size_t start = 0;
    for (std::size_t end; (end = stderr_.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string_view line(stderr_.data() + start, end - start);
      if (line.find(needle) != std::string_view::npos) {
        found = std::string(line);
        return true;
      }
    }
    return outputClosed_;
  });
  return found;
}

std::vector<std::string> Process::StderrLines() {
  std::lock_guard lock(mu_);
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Text after the last newline is left out: "a\nb" gives only "a".
  for (std::size_t end; (end = stderr_.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.emplace_back(stderr_, start, end - start);
  }
  return lines;
}

std::string Process::Stdout() {
  std::lock_guard lock(mu_);
  return stdout_;
}

std::string Process::Stderr() {
  std::lock_guard lock(mu_);
  return stderr_;
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls answer from status_.
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int raw = 0;
    pid_t got = waitpid(pid_, &raw, WNOHANG);
    if (got == pid_) {
      // Exit code 3 gives 3; death by SIGKILL, signal 9, gives 137.
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      // Let the reader collect what the child wrote before it ended.
      std::unique_lock lock(mu_);
      changed_.wait_for(lock, 5s, [&] { return outputClosed_; });
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

std::uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 here, which lets the kernel choose one; getsockname then tells which.
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

std::vector<std::string> EnvironmentWith(std::vector<std::string> entries) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    // An inherited entry is dropped when its name is given, so no name appears twice on that
    // account: with PATH=/b given, an inherited PATH=/a does not reach the child.
    for (auto& given : entries) {
      if (std::string_view(given).substr(0, given.find('=')) == name) replaced = true;
    }
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), entries.begin(), entries.end());
  return env;
}

namespace {

// Whether the service accepts a connection on port and serves it to its
// end. The probe sends nothing and closes its side; the service then
// closes its own, so when this returns the probe holds none of the
// service's descriptors (a test that counts them must not find it there).
bool Accepts(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (ok) {
    // The half-close tells the service that no request will come, while this end can still wait
    // for the service's own close.
    shutdown(fd, SHUT_WR);
    pollfd readable{fd, POLLIN, 0};
    char buffer[256];
    for (;;) {
      if (poll(&readable, 1, 5000) != 1) {
        ok = false;
        break;
      }
      if (recv(fd, buffer, sizeof buffer, 0) <= 0) break;  // the service has closed
    }
  }
  close(fd);
  return ok;
}

}  // namespace

// A CRIBWELL_ADDR in extraEnv does not change port, which is still the one probed below. Members
// are destroyed in reverse order, so the child is killed before root removes its directory.
Service::Service(std::vector<std::string> extraEnv) : port(FreePort()) {
  // Entries of extraEnv win over these defaults.
  std::vector<std::string> env = extraEnv;
  for (std::string entry : {"CRIBWELL_ADDR=127.0.0.1:" + std::to_string(port), "CRIBWELL_DIR=" + root.path()}) {
    std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    bool given = false;
    for (auto& e : extraEnv) given = given || std::string_view(e).substr(0, e.find('=')) == name;
    if (!given) env.push_back(entry);
  }
  process = std::make_unique<Process>(ExecutablePath(), std::vector<std::string>{"cribwell", "serve"},
                                      EnvironmentWith(env));
  if (!process->WaitForLine("\"msg\":\"cribwell listening\"")) {
    throw std::runtime_error("service did not start: " + process->Stderr());
  }
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!Accepts(port)) {
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("service does not accept connections: " + process->Stderr());
    }
    std::this_thread::sleep_for(2ms);
  }
}

std::vector<std::string> Service::LinesWithMsg(std::string_view msg) {
  // The quotes around msg make it match the whole value: "put" does not find "put done".
  std::string needle = "\"msg\":\"" + std::string(msg) + "\"";
  std::vector<std::string> found;
  for (auto& line : Lines()) {
    if (line.find(needle) != std::string::npos) found.push_back(line);
  }
  return found;
}

std::vector<std::string> Service::WaitForLinesWithMsg(std::string_view msg, std::size_t count,
                                                      std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto lines = LinesWithMsg(msg);
  while (lines.size() < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
    lines = LinesWithMsg(msg);
  }
  // May hold fewer than count after the timeout, so the caller has to check.
  return lines;
}

}  // namespace cribwell::testing
