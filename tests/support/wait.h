// Waiting for a state that nothing announces: a socket's queues, a thread
// gone to sleep. The condition is polled until it holds or the time is up.
#pragma once

#include <chrono>
#include <thread>

namespace cribwell::testing {

using namespace std::chrono_literals;

// Whether condition() held before timeout passed.
template <class Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

}  // namespace cribwell::testing
