#include "store/closer.h"

#include <utility>

namespace cribwell {

Closer::Closer() : thread([this] { run(); }) {}

Closer::~Closer() {
  {
    std::lock_guard lock(mu);
    stopping = true;
  }
  wake.notify_one();
  thread.join();
}

void Closer::Close(File file) {
  {
    std::lock_guard lock(mu);
    queue.push_back(std::move(file));
  }
  wake.notify_one();
}

void Closer::run() {
  std::unique_lock lock(mu);
  for (;;) {
    wake.wait(lock, [this] { return stopping || !queue.empty(); });
    if (queue.empty()) return;  // stopping, and nothing left to close
    std::vector<File> taken = std::exchange(queue, {});
    lock.unlock();
    taken.clear();  // the closes, without the lock
    lock.lock();
  }
}

}  // namespace cribwell
