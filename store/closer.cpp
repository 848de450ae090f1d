#include "store/closer.h"

#include <utility>

namespace cribwell {

Closer::Closer() : thread([this] { run(); }) {}

Closer::~Closer() {
  {
    MutexLock lock(mu);
    stopping = true;
  }
  wake.notify_one();
  thread.join();
}

void Closer::Close(File file) {
  {
    MutexLock lock(mu);
    queue.push_back(std::move(file));
  }
  wake.notify_one();
}

void Closer::run() {
  MutexLock lock(mu);
  for (;;) {
    while (!stopping && queue.empty()) wake.wait(lock.native());
    if (queue.empty()) return;  // stopping, and nothing left to close
    std::vector<File> taken = std::exchange(queue, {});
    lock.Unlock();
    taken.clear();  // the closes, without the lock
    lock.Lock();
  }
}

}  // namespace cribwell
