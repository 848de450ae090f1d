// The time that expiries are measured in, and the sleeping that waits for
// it. The service reads the monotonic clock; a test drives a clock of its
// own, so it can look at the store at exact instants without sleeping.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

namespace cribwell {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // What one thread sleeps on until a time on its clock comes or another
  // thread wakes it.
  class Sleeper {
   public:
    virtual ~Sleeper() = default;
    // Sleeps until Wake is called or Now() reaches deadline
    // (TimePoint::max(): only Wake ends it); may also return early for no
    // reason. lock, the mutex that guards what the sleeper waits for, is
    // held on entry and on return and released while sleeping. A Wake that
    // follows a change made under lock is never lost, even when it comes
    // before the sleeper has started to sleep.
    virtual void SleepUntil(std::unique_lock<std::mutex>& lock, TimePoint deadline) = 0;
    // Ends the current SleepUntil, if any; what keeps a Wake from being
    // lost is the rule above. Callable from any thread, with or without the
    // sleeper's mutex held.
    virtual void Wake() = 0;
  };

  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  // A sleeper for one thread; it must not outlive the clock.
  virtual std::unique_ptr<Sleeper> NewSleeper() = 0;
};

// std::chrono::steady_clock, shared by everything that asks; it lives as
// long as the process.
Clock& SteadyClock();

}  // namespace cribwell
