#include "tests/support/sleeping_threads.h"

#include <sys/syscall.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace cribwell::testing {

namespace {

// The system call a thread sleeps in and its first argument, from a line
// such as "232 0x5 0x7f43a561cea4 0x80 ...". A thread that runs shows
// "running", one outside any call "-1 ...".
bool SleepsIn(const std::string& line, long call, long firstArgument) {
  std::istringstream fields(line);
  long number = -1;
  std::string argument;
  if (!(fields >> number >> argument) || number != call) return false;
  return std::stol(argument, nullptr, 16) == firstArgument;
}

}  // namespace

bool SomeThreadSleepsInEpollWait(int epollFd) {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream file(task.path() / "syscall");
    std::string line;
    if (!std::getline(file, line)) continue;  // the thread has ended meanwhile
    // glibc's epoll_wait makes either call, as the architecture has it.
#ifdef SYS_epoll_wait
    if (SleepsIn(line, SYS_epoll_wait, epollFd)) return true;
#endif
    if (SleepsIn(line, SYS_epoll_pwait, epollFd)) return true;
  }
  return false;
}

}  // namespace cribwell::testing
