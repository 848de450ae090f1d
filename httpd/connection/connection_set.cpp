#include "httpd/connection/connection_set.h"

#include <sys/socket.h>

namespace cribwell::httpd {

bool ConnectionSet::Add(const void* id, int fd) {
  MutexLock lock(mu_);
  if (shuttingDown_) return false;
  conns_[id] = Entry{State::New, Clock::now(), fd};
  return true;
}

bool ConnectionSet::Enter(const void* id, State state) {
  MutexLock lock(mu_);
  auto it = conns_.find(id);
  if (it == conns_.end() || it->second.state == State::Closed) return false;
  if (state == State::Idle && shuttingDown_) {
    SetState(it->second, State::Closed);
    return false;
  }
  SetState(it->second, state);
  return true;
}

void ConnectionSet::SetState(Entry& entry, State state) { entry.state = state; }

bool ConnectionSet::ShuttingDown() const { return shuttingDown_.load(std::memory_order_acquire); }

void ConnectionSet::BeginShutdown() {
  MutexLock lock(mu_);
  shuttingDown_ = true;
}

std::size_t ConnectionSet::CloseIdle(Clock::duration newLimit) {
  MutexLock lock(mu_);
  auto now = Clock::now();
  for (auto& [id, entry] : conns_) {
    bool idle = entry.state == State::Idle;
    bool stale = entry.state == State::New && now - entry.created > newLimit;
    if (idle || stale) {
      // Wakes the connection's pending read with end of stream; the
      // connection then closes its socket itself, on its own loop.
      ::shutdown(entry.fd, SHUT_RDWR);
      SetState(entry, State::Closed);
    }
  }
  return conns_.size();
}

}  // namespace cribwell::httpd
