// The timer queue on a clock the test moves: what fires, in which order,
// and when.
#include "store/timer_queue.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "tests/store/fake_clock.h"

namespace cribwell::testing {
namespace {

using namespace std::chrono_literals;
using Keys = std::vector<std::string>;

TEST(TimerQueue, FiresDueTimersInDeadlineOrderAndNeverAStoppedOne) {
  FakeClock clock;
  std::mutex mu;
  Keys fired;
  TimerQueue* self = nullptr;
  TimerQueue queue(clock, [&](const std::string& key, TimerQueue::Timer) {
    std::lock_guard lock(mu);
    fired.push_back(key);
    // A callback may start timers of its own.
    if (key == "again") self->Start(5s, "from callback");
  });
  self = &queue;
  auto Fired = [&] {
    std::lock_guard lock(mu);
    return fired;
  };

  queue.Start(30s, "c");
  queue.Start(10s, "a");
  TimerQueue::Timer stopped = queue.Start(20s, "stopped");
  queue.Start(20s, "b");
  queue.Start(20s, "again");
  queue.Stop(stopped);

  clock.Advance(10s - 1ns);
  EXPECT_EQ(Fired(), Keys{});
  clock.Advance(1ns);
  EXPECT_EQ(Fired(), Keys{"a"});
  // Equal deadlines fire in the order the timers were started.
  clock.Advance(10s);
  EXPECT_EQ(Fired(), (Keys{"a", "b", "again"}));
  clock.Advance(5s);
  EXPECT_EQ(Fired(), (Keys{"a", "b", "again", "from callback"}));
  clock.Advance(1h);
  EXPECT_EQ(Fired(), (Keys{"a", "b", "again", "from callback", "c"}));
}

}  // namespace
}  // namespace cribwell::testing
