#include "store/directory_steps.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

namespace cribwell {
namespace {

// Sleeps while word holds seen (or until a wake; it may also return for
// no reason, and the caller looks again).
void FutexWait(std::atomic<std::uint32_t>& word, std::uint32_t seen) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, nullptr,
            nullptr, 0);
}

void FutexWake(std::atomic<std::uint32_t>& word, int threads) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, threads,
            nullptr, nullptr, 0);
}

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
              std::atomic<std::uint32_t>::is_always_lock_free);

}  // namespace

DirectorySteps::DirectorySteps() {
  for (unsigned i = 0; i < kThreads; ++i) threads_.emplace_back([this] { Work(); });
}

DirectorySteps::~DirectorySteps() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  wakeups_.fetch_add(1, std::memory_order_release);
  FutexWake(wakeups_, INT_MAX);
  for (std::thread& thread : threads_) thread.join();
}

void DirectorySteps::SetBeforeStepForTesting(std::function<void()> before) {
  MutexLock lock(testingMu_);
  beforeStep_ = std::move(before);
}

void DirectorySteps::BeforeStep() {
  std::function<void()> before;
  {
    MutexLock lock(testingMu_);
    before = beforeStep_;
  }
  if (before) before();
}

// A thread is woken only when one sleeps: a busy one finds the job when
// it next looks at the queue.
void DirectorySteps::Submit(Job job) {
  bool wake;
  {
    MutexLock lock(mu_);
    queue_.push_back(std::move(job));
    wake = sleeping_ > 0;
  }
  if (wake) {
    wakeups_.fetch_add(1, std::memory_order_release);
    FutexWake(wakeups_, 1);
  }
}

// A thread that finds the queue empty reads wakeups_ and counts itself
// asleep under the lock, so a job queued after that look changes the word
// and the sleep ends at once.
void DirectorySteps::Work() {
  MutexLock lock(mu_);
  for (;;) {
    if (!queue_.empty()) {
      Job job = std::move(queue_.front());
      queue_.pop_front();
      lock.Unlock();
      job();
      job = nullptr;  // what it holds goes before the next look at the queue
      lock.Lock();
      continue;
    }
    if (stopping_) return;
    const std::uint32_t seen = wakeups_.load(std::memory_order_acquire);
    ++sleeping_;
    lock.Unlock();
    FutexWait(wakeups_, seen);
    lock.Lock();
    --sleeping_;
  }
}

}  // namespace cribwell
