// A clock that stands still until the test moves it. Advance returns only
// once every timer thread sleeping on the clock has fired what fell due and
// gone back to sleep, so a test can look at the store right after it.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>

#include "store/clock.h"

namespace cribwell::testing {

class FakeClock : public Clock {
 public:
  FakeClock() = default;
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  TimePoint Now() override {
    std::lock_guard lock(mu);
    return now;
  }

  std::unique_ptr<Sleeper> NewSleeper() override { return std::make_unique<FakeSleeper>(*this); }

  void Advance(std::chrono::nanoseconds step) {
    std::unique_lock lock(mu);
    now += step;
    for (FakeSleeper* s : sleepers) s->wake.notify_all();
    settled.wait(lock, [&] {
      return std::ranges::all_of(sleepers, [&](const FakeSleeper* s) { return s->Settled(now); });
    });
  }

 private:
  // The sleeper's own state lives under the clock's mutex, so Advance sees
  // every sleeper at one instant.
  class FakeSleeper : public Sleeper {
   public:
    explicit FakeSleeper(FakeClock& owner) : clock(owner) {
      std::lock_guard lock(clock.mu);
      clock.sleepers.insert(this);
    }
    ~FakeSleeper() override {
      std::lock_guard lock(clock.mu);
      clock.sleepers.erase(this);
      clock.settled.notify_all();
    }

    // The owner's lock is given up for the clock's own: a Wake (which takes
    // only the clock's mutex) then finds either woken already seen or the
    // sleeper waiting for it.
    void SleepUntil(std::unique_lock<std::mutex>& owner, TimePoint until) override {
      {
        std::unique_lock lock(clock.mu);
        deadline = until;
        asleep = true;
        clock.settled.notify_all();
        owner.unlock();
        wake.wait(lock, [&] { return woken || clock.now >= deadline; });
        asleep = false;
        woken = false;
      }
      owner.lock();
    }

    void Wake() override {
      std::lock_guard lock(clock.mu);
      woken = true;
      wake.notify_all();
    }

    // Asleep with nothing left to do before a later time.
    bool Settled(TimePoint now) const { return asleep && !woken && deadline > now; }

    FakeClock& clock;
    std::condition_variable wake;
    // Guarded by clock.mu.
    TimePoint deadline{};
    bool asleep = false;
    bool woken = false;
  };

  std::mutex mu;
  std::condition_variable settled;  // a sleeper has fallen asleep or gone
  // An arbitrary start, far from the clock's limits.
  TimePoint now = TimePoint{} + std::chrono::hours(24);
  std::set<FakeSleeper*> sleepers;
};

}  // namespace cribwell::testing
