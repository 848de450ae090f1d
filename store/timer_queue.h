// One-shot timers on a clock (the monotonic one in the service) whose
// callbacks run on one thread owned by the queue. Each pending timer costs
// one small node holding its key text, so a queue can carry a timer per
// live artifact.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "store/clock.h"

namespace cribwell {

class TimerQueue {
 public:
  // Names one started timer. Handles are unique for the queue's lifetime,
  // so a callback can tell its timer from a later one of the same key.
  struct Timer {
    Clock::TimePoint deadline;
    std::uint64_t sequence = 0;
    auto operator<=>(const Timer&) const = default;
  };

  // fire(key, timer) runs on the queue's thread, one callback at a time,
  // without the queue's lock held, so it may start and stop timers. A
  // timer fires once clock.Now() has reached its deadline; clock must
  // outlive the queue.
  TimerQueue(Clock& clock, std::function<void(const std::string& key, Timer timer)> fire);

  // Drops the pending timers and waits for a callback that is running.
  ~TimerQueue();

  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  Timer Start(std::chrono::nanoseconds after, std::string key);

  // Cancels timer if it has not fired yet. Neither waits for nor prevents
  // a callback that has already been taken off the queue.
  void Stop(const Timer& timer);

 private:
  void run();

  Clock& clock;
  std::function<void(const std::string&, Timer)> fire;
  Mutex mu;
  const std::unique_ptr<Clock::Sleeper> sleeper;  // the queue's thread sleeps on it
  bool stopping GUARDED_BY(mu) = false;
  std::uint64_t nextSequence GUARDED_BY(mu) = 0;
  std::map<Timer, std::string> pending GUARDED_BY(mu);  // earliest deadline first
  std::thread thread;                    // last: starts after the rest exists
};

}  // namespace cribwell
