// A record of open connections, one per event loop, shared by the loop,
// the connections themselves and Shutdown, which may run on any thread.
//
// A connection's socket is closed only through Remove, under the same lock
// under which Shutdown shuts idle sockets down, so Shutdown never touches a
// descriptor that has been closed and perhaps reused.
#pragma once

#include <atomic>
#include <chrono>
#include <unordered_map>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace cribwell::httpd {

class ConnectionSet {
 public:
  enum class State { New, Active, Idle, Closed };
  using Clock = std::chrono::steady_clock;

  // Records a freshly accepted connection (state New). False once a shutdown
  // has begun: the caller closes the socket at once.
  bool Add(const void* id, int fd);

  // Moves a connection to Active (a request header arrived) or Idle (waiting
  // for the next request). False if the connection has been closed by a
  // shutdown meanwhile, or, for Idle, if a shutdown has begun: the caller
  // then stops serving it.
  bool Enter(const void* id, State state);

  // Forgets the connection and runs close (which closes its socket) under
  // the lock.
  template <class CloseFn>
  void Remove(const void* id, CloseFn close) {
    MutexLock lock(mu_);
    close();
    if (auto it = conns_.find(id); it != conns_.end()) {
      SetState(it->second, State::Closed);
      conns_.erase(it);
    }
  }

  bool ShuttingDown() const;

  // How many requests are in progress: their handler has been called and
  // has not returned yet. Any thread may ask; the answer may be stale by
  // the time it is used.
  std::size_t RequestsInProgress() const { return handling_.load(std::memory_order_relaxed); }

  // Counts a request as in progress for as long as it lives, which is while
  // its handler runs: from before the call to after its return, when what
  // is left of the answer is sent. A connection's state stays Active until
  // that is done, but a client that has its answer may open the next
  // connection before then, and must not find the loop busy. Made and
  // ended on the connection's own loop.
  class Handling {
   public:
    explicit Handling(ConnectionSet& set) : set_(set) {
      set_.handling_.fetch_add(1, std::memory_order_relaxed);
    }
    ~Handling() { set_.handling_.fetch_sub(1, std::memory_order_relaxed); }
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

   private:
    ConnectionSet& set_;
  };

  // Begins the shutdown: no connection is added or goes idle from now on.
  void BeginShutdown();

  // Shuts down the sockets of idle connections and of connections older
  // than newLimit that have not completed a request header. Gives the number
  // of connections left.
  std::size_t CloseIdle(Clock::duration newLimit);

 private:
  struct Entry {
    State state;
    Clock::time_point created;
    int fd;
  };

  // Changes entry's state.
  void SetState(Entry& entry, State state) REQUIRES(mu_);

  mutable Mutex mu_;
  // Written under mu_, so that Add and Enter see it settled; read without
  // it by ShuttingDown, which every answer asks.
  std::atomic<bool> shuttingDown_ = false;
  std::unordered_map<const void*, Entry> conns_ GUARDED_BY(mu_);
  std::atomic<std::size_t> handling_ = 0;  // requests whose handler runs (Handling)
};

}  // namespace cribwell::httpd
