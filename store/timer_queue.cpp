#include "store/timer_queue.h"

namespace cribwell {

TimerQueue::TimerQueue(std::function<void(const std::string&, Timer)> fire)
    : fire(std::move(fire)), thread([this] { run(); }) {}

TimerQueue::~TimerQueue() {
  {
    std::lock_guard lock(mu);
    stopping = true;
  }
  wake.notify_one();
  thread.join();
}

TimerQueue::Timer TimerQueue::Start(std::chrono::nanoseconds after, std::string key) {
  bool earliest;
  Timer timer;
  {
    std::lock_guard lock(mu);
    timer = Timer{Clock::now() + after, nextSequence++};
    auto it = pending.emplace_hint(pending.end(), timer, std::move(key));
    earliest = it == pending.begin();
  }
  // Only a new earliest deadline changes how long the thread must sleep.
  if (earliest) wake.notify_one();
  return timer;
}

void TimerQueue::Stop(const Timer& timer) {
  std::lock_guard lock(mu);
  pending.erase(timer);
}

void TimerQueue::run() {
  std::unique_lock lock(mu);
  while (!stopping) {
    if (pending.empty()) {
      wake.wait(lock);
      continue;
    }
    auto first = pending.begin();
    // A copy: the wait gives up the lock, and Stop may free the node.
    Clock::time_point deadline = first->first.deadline;
    if (Clock::now() < deadline) {
      wake.wait_until(lock, deadline);
      continue;  // woken early, by a new earlier timer, or by stopping
    }
    auto node = pending.extract(first);
    lock.unlock();
    fire(node.mapped(), node.key());
    lock.lock();
  }
}

}  // namespace cribwell
