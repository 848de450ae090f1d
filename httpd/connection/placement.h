// Which event loop a new connection lives on.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <vector>

#include "base/mutex.h"
#include "httpd/connection/connection_set.h"

namespace cribwell::httpd {

// The kernel hands each connection to one loop that is waiting for one,
// the first in order, so light traffic stays on a few loops that seldom
// sleep: they answer sooner than many loops that each sleep and wake for
// every request. Two things the kernel does not see. A loop in the middle
// of a large transfer waits often and briefly, so it is handed far more
// connections than its load warrants. And a loop that takes a burst of
// connections off the queue at once keeps them all, and runs out of core
// for as long as they last. So a connection stays on the loop that
// accepted it only while that loop
//   - has no request in progress,
//   - and has gained fewer than kBurst connections in the current period
//     of kPeriod (connections that come and go, one per request, gain it
//     nothing);
// otherwise it goes to another loop of which both hold: the first in order
// when the accepting loop is only full, so that a burst fills a few loops;
// the one that has gained the fewest when it is busy, so that transfers
// that begin together are not put together. The limit on gains only
// spreads a burst: it never sends a connection to a loop with a request in
// progress, where it would wait behind that request, while some loop has
// none. So when no loop qualifies, the connection goes to the loop without
// a request in progress that has gained the fewest, and only when every
// loop has one, to the loop that has gained the fewest.
class Placement {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kBurst = 16;  // connections a loop keeps per period
  static constexpr Clock::duration kPeriod = std::chrono::milliseconds(10);

  // The loops' connections, in the kernel's order of preference. period
  // is for tests that need the counts to hold still.
  explicit Placement(const std::vector<const ConnectionSet*>& loops,
                     Clock::duration period = kPeriod);
  Placement(const Placement&) = delete;
  Placement& operator=(const Placement&) = delete;

  // The index of the loop for a connection that loop accepting has
  // accepted, where it counts as open until Closed. Any thread may call
  // these at any time.
  std::size_t Choose(std::size_t accepting);
  void Closed(std::size_t loop);

 private:
  struct State {
    const ConnectionSet* conns = nullptr;
    std::atomic<std::size_t> open{0};         // connections placed and not closed
    std::atomic<std::size_t> openAtStart{0};  // open when this period began
  };

  // Connections placed on loop in this period, less those closed.
  static std::size_t Gained(const State& loop);
  // No request in progress on the loop.
  static bool Free(const State& loop);
  // Free, and under the limit on gains.
  static bool Qualifies(const State& loop);
  // Among the loops that qualify, the first, or the one that has gained
  // the fewest when the accepting loop is busy; when none qualifies, the
  // free loop that has gained the fewest; when none is free, the loop
  // that has gained the fewest.
  std::size_t Pick(bool acceptingBusy) const;
  // Starts a new period once the current one is over.
  void NextPeriod();

  std::vector<State> loops_;
  const Clock::rep period_;              // in Clock's ticks
  Mutex mu_;                             // held by the call that starts a period
  std::atomic<Clock::rep> periodStart_;  // in Clock's ticks
};

}  // namespace cribwell::httpd
