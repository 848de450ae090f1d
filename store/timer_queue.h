// One-shot timers on the monotonic clock whose callbacks run on one thread
// owned by the queue. Each pending timer costs one small node holding its
// key text, so a queue can carry a timer per live artifact.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace cribwell {

class TimerQueue {
 public:
  using Clock = std::chrono::steady_clock;

  // Names one started timer. Handles are unique for the queue's lifetime,
  // so a callback can tell its timer from a later one of the same key.
  struct Timer {
    Clock::time_point deadline;
    std::uint64_t sequence = 0;
    auto operator<=>(const Timer&) const = default;
  };

  // fire(key, timer) runs on the queue's thread, one callback at a time,
  // without the queue's lock held, so it may start and stop timers.
  explicit TimerQueue(std::function<void(const std::string& key, Timer timer)> fire);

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

  std::function<void(const std::string&, Timer)> fire;
  std::mutex mu;
  std::condition_variable wake;
  bool stopping = false;
  std::uint64_t nextSequence = 0;
  std::map<Timer, std::string> pending;  // earliest deadline first
  std::thread thread;                    // last: starts after the rest exists
};

}  // namespace cribwell
