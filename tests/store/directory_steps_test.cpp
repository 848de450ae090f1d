// The store's threads for directory steps: a step runs on one of them, the
// awaiting coroutine resumes on its own loop with the step's result, and
// that loop goes on with other work while the step takes its time.
#include "store/directory_steps.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

namespace cribwell {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

TEST(DirectorySteps, AStepRunsElsewhereWhileItsLoopGoesOn) {
  DirectorySteps steps;
  asio::io_context loop;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::thread::id loopThread = std::this_thread::get_id();
  std::optional<std::thread::id> stepThread, resumedOn;
  std::optional<int> got;

  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        int outcome = co_await steps.Run([&] {
          stepThread = std::this_thread::get_id();
          released.wait_for(10s);
          return 42;
        });
        got = outcome;
        resumedOn = std::this_thread::get_id();
      },
      asio::detached);
  // Other work on the loop runs while the step waits; it lets the step go.
  bool otherWorkRan = false;
  asio::post(loop, [&] {
    otherWorkRan = true;
    release.set_value();
  });
  loop.run();  // returns once the coroutine has ended: the step kept it busy

  EXPECT_TRUE(otherWorkRan);
  ASSERT_EQ(got, 42);
  EXPECT_NE(stepThread, loopThread);
  EXPECT_EQ(resumedOn, loopThread);
}

}  // namespace
}  // namespace cribwell
