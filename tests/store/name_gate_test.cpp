#include "store/name_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

namespace cribwell {
namespace {

// Steps that linger inside the gate, from more threads than it lets in:
// never more than its width at once, and each step's result and errno
// come out as the step left them.
TEST(NameGate, LetsItsWidthThroughAtOnceAndKeepsEachStepsOutcome) {
  NameGate gate;
  std::atomic<int> inside{0};
  std::atomic<int> mostInside{0};
  std::atomic<int> wrongOutcomes{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        int result = gate.Pass([&] {
          int now = ++inside;
          for (int most = mostInside; now > most && !mostInside.compare_exchange_weak(most, now);) {
          }
          std::this_thread::sleep_for(std::chrono::microseconds(100));
          --inside;
          errno = 1000 + t;
          return -t;
        });
        if (result != -t || errno != 1000 + t) ++wrongOutcomes;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_LE(mostInside, static_cast<int>(NameGate::kWidth));
  EXPECT_EQ(mostInside, static_cast<int>(NameGate::kWidth)) << "the gate let fewer through than its width";
  EXPECT_EQ(wrongOutcomes, 0);
}

}  // namespace
}  // namespace cribwell
