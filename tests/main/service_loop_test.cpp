// The service's routes and store behind the real server on one event loop:
// an upload whose directory step is slow leaves the loop free for the
// connections it serves.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include "tests/main/one_loop_service.h"
#include "tests/support/http_client.h"

namespace cribwell::testing {
namespace {

using namespace std::chrono_literals;

TEST(ServiceLoop, ADownloadIsAnsweredWhileAnUploadsDirectoryStepIsSlow) {
  OneLoopService service;
  auto stored = Exchange(service.port, RequestBytes("POST", "/artifact?id=ready", {}, "ready bytes"));
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->status, 201);

  // Every directory step now waits until the test lets it go (or ten
  // seconds have passed); the test learns when the first one has begun.
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first{true}, holding{false};
  service.store->SetBeforeDirectoryStepForTesting([&, released] {
    if (first.exchange(false)) entered.set_value();
    holding = true;
    released.wait_for(10s);
    holding = false;
  });

  Connection upload(service.port);
  ASSERT_TRUE(upload.Send(RequestBytes("POST", "/artifact?id=slow", {}, "slow bytes")));
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);

  auto got = Exchange(service.port, RequestBytes("GET", "/artifact?id=ready"));
  bool stillHeld = holding;
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "ready bytes");
  EXPECT_TRUE(stillHeld) << "the download was answered only once the directory step was over";

  release.set_value();
  auto slow = upload.Read();
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->status, 201);
  service.store->SetBeforeDirectoryStepForTesting({});
}

}  // namespace
}  // namespace cribwell::testing
