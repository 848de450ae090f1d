// Collects what the process writes to standard error (where the default
// logger writes) while the object lives.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace cribwell::testing {

class StderrCapture {
 public:
  StderrCapture() {
    if (pipe2(fds_, O_NONBLOCK) != 0) return;
    saved_ = dup(STDERR_FILENO);
    dup2(fds_[1], STDERR_FILENO);
  }
  ~StderrCapture() {
    Restore();
    close(fds_[0]);
  }

  // Everything written so far; a few small lines fit the pipe's buffer.
  std::string Take() {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(fds_[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    close(fds_[1]);
    saved_ = -1;
  }
  int fds_[2] = {-1, -1};
  int saved_ = -1;
};

}  // namespace cribwell::testing
