// Runs the real executable as a child process for tests: its standard
// output and error are collected by a reader thread, so a test can wait for
// a log line, send signals and collect the exit status.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace cribwell::testing {

using namespace std::chrono_literals;

// The path of the cribwell executable under test.
std::string ExecutablePath();

class Process {
 public:
  // Starts exe with argv (argv[0] included) and exactly the environment env
  // ("NAME=value" entries).
  Process(const std::string& exe, std::vector<std::string> argv, std::vector<std::string> env);
  ~Process();  // kills the child if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig);

  // Waits until a line of standard error contains needle; gives that line.
  std::optional<std::string> WaitForLine(std::string_view needle,
                                         std::chrono::milliseconds timeout = 10s);
  // Every complete line written to standard error so far.
  std::vector<std::string> StderrLines();
  std::string Stdout();
  std::string Stderr();

  // Waits for the child to end: its exit status, or 128 + the signal that
  // ended it; nothing if it still runs at the timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout = 10s);

 private:
  void ReadOutput(int outFd, int errFd);

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::string stdout_;
  std::string stderr_;
  bool outputClosed_ = false;
  std::thread reader_;
};

// A port on 127.0.0.1 that was free a moment ago.
std::uint16_t FreePort();

// `cribwell serve` on 127.0.0.1 with a fresh storage root, started and
// listening (its "cribwell listening" line has been seen and the port
// accepts connections).
struct Service {
  explicit Service(std::vector<std::string> extraEnv = {});

  std::vector<std::string> Lines() { return process->StderrLines(); }
  // The log lines whose "msg" is msg.
  std::vector<std::string> LinesWithMsg(std::string_view msg);
  // The same, once there are at least count of them or the timeout has
  // passed: the log goes through a pipe, so a line can trail the answer it
  // belongs to.
  std::vector<std::string> WaitForLinesWithMsg(std::string_view msg, std::size_t count,
                                               std::chrono::milliseconds timeout = 10s);
  std::string ContentDir() const { return root.path() + "/content"; }

  TempDir root;
  std::uint16_t port;
  std::unique_ptr<Process> process;
};

// The environment of the test process plus the given entries, which win.
std::vector<std::string> EnvironmentWith(std::vector<std::string> entries);

}  // namespace cribwell::testing
