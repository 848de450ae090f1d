#include "store/clock.h"

#include <condition_variable>

namespace cribwell {
namespace {

class SteadySleeper : public Clock::Sleeper {
 public:
  void SleepUntil(std::unique_lock<std::mutex>& lock, Clock::TimePoint deadline) override {
    if (deadline == Clock::TimePoint::max()) {
      wake.wait(lock);
    } else {
      wake.wait_until(lock, deadline);
    }
  }
  void Wake() override { wake.notify_one(); }

 private:
  std::condition_variable wake;
};

class SteadyClockImpl : public Clock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  std::unique_ptr<Sleeper> NewSleeper() override { return std::make_unique<SteadySleeper>(); }
};

}  // namespace

Clock& SteadyClock() {
  // Never destroyed: timer threads may still read it while the process ends.
  static Clock* clock = new SteadyClockImpl;
  return *clock;
}

}  // namespace cribwell
