// Hand-overs to an event loop from other threads: each delivery runs once,
// on the loop's thread, and the loop's run() returns once all that was
// announced has run.
#include "base/loop_inbox.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <functional>
#include <thread>
#include <vector>

namespace cribwell {
namespace {

namespace asio = boost::asio;

TEST(LoopInbox, DeliveriesFromManyThreadsRunOnTheLoopOnceEach) {
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  asio::io_context loop;
  LoopInbox& inbox = LoopInbox::Of(loop.get_executor());
  const std::thread::id loopThread = std::this_thread::get_id();
  std::vector<int> ran(kThreads * kEach, 0);
  int elsewhere = 0;
  std::vector<std::thread> senders;
  asio::post(loop, [&] {
    for (int i = 0; i < kThreads * kEach; ++i) inbox.Expect();
    for (int t = 0; t < kThreads; ++t) {
      senders.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          inbox.Deliver([&, n = t * kEach + i] {
            ++ran[n];
            if (std::this_thread::get_id() != loopThread) ++elsewhere;
          });
        }
      });
    }
  });
  loop.run();  // returns once every announced delivery has run
  for (auto& sender : senders) sender.join();

  EXPECT_EQ(elsewhere, 0);
  for (int n = 0; n < kThreads * kEach; ++n) ASSERT_EQ(ran[n], 1) << "delivery " << n;
}

// A delivery may announce the next one, as a coroutine that awaits one
// step after another does; the loop keeps running through the chain.
TEST(LoopInbox, ADeliveryMayAnnounceTheNext) {
  asio::io_context loop;
  LoopInbox& inbox = LoopInbox::Of(loop.get_executor());
  int steps = 0;
  std::vector<std::thread> helpers;
  std::function<void()> next = [&] {
    if (++steps == 100) return;
    inbox.Expect();
    helpers.emplace_back([&] { inbox.Deliver([&] { next(); }); });
  };
  asio::post(loop, [&] {
    inbox.Expect();
    helpers.emplace_back([&] { inbox.Deliver([&] { next(); }); });
  });
  loop.run();
  for (auto& helper : helpers) helper.join();
  EXPECT_EQ(steps, 100);
}

}  // namespace
}  // namespace cribwell
