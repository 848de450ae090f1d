#include "store/timer_queue.h"

namespace cribwell {

TimerQueue::TimerQueue(Clock& time, std::function<void(const std::string&, Timer)> onFire)
    : clock(time), fire(std::move(onFire)), sleeper(time.NewSleeper()), thread([this] { run(); }) {}

TimerQueue::~TimerQueue() {
  {
    MutexLock lock(mu);
    stopping = true;
  }
  sleeper->Wake();
  thread.join();
}

TimerQueue::Timer TimerQueue::Start(std::chrono::nanoseconds after, std::string key) {
  bool earliest;
  Timer timer;
  {
    MutexLock lock(mu);
    timer = Timer{clock.Now() + after, nextSequence++};
    auto it = pending.emplace_hint(pending.end(), timer, std::move(key));
    earliest = it == pending.begin();
  }
  // Only a new earliest deadline changes how long the thread must sleep.
  if (earliest) sleeper->Wake();
  return timer;
}

void TimerQueue::Stop(const Timer& timer) {
  MutexLock lock(mu);
  pending.erase(timer);
}

void TimerQueue::run() {
  MutexLock lock(mu);
  while (!stopping) {
    if (pending.empty()) {
      sleeper->SleepUntil(lock.native(), Clock::TimePoint::max());
      continue;
    }
    auto first = pending.begin();
    // A copy: the sleep gives up the lock, and Stop may free the node.
    Clock::TimePoint deadline = first->first.deadline;
    if (clock.Now() < deadline) {
      sleeper->SleepUntil(lock.native(), deadline);
      continue;  // woken early, by a new earlier timer, or by stopping
    }
    auto node = pending.extract(first);
    lock.Unlock();
    fire(node.mapped(), node.key());
    lock.Lock();
  }
}

}  // namespace cribwell
