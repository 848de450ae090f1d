// Shutting the service down while an upload's directory step hangs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include "tests/main/one_loop_service.h"
#include "tests/support/http_client.h"

namespace cribwell::testing {
namespace {

using namespace std::chrono_literals;

// A directory step that hangs holds its upload, not the shutdown: the drain
// ends at its deadline with the error the service reports.
TEST(ServiceShutdown, EndsAtItsDeadlineWhileADirectoryStepHangs) {
  OneLoopService service;
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first{true};
  service.store->SetBeforeDirectoryStepForTesting([&, released] {
    if (first.exchange(false)) entered.set_value();
    released.wait_for(60s);
  });
  Connection upload(service.port);
  ASSERT_TRUE(upload.Send(RequestBytes("POST", "/artifact?id=hung", {}, "bytes")));
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);

  auto shutdown = std::async(std::launch::async, [&] {
    return service.server->Shutdown(std::chrono::steady_clock::now() + 500ms);
  });
  bool returned = shutdown.wait_for(20s) == std::future_status::ready;
  release.set_value();  // the upload then ends, before the server goes
  ASSERT_TRUE(returned) << "the shutdown waited for the hanging step";
  auto result = shutdown.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "context deadline exceeded");
  EXPECT_TRUE(upload.Read());
  service.store->SetBeforeDirectoryStepForTesting({});
}

}  // namespace
}  // namespace cribwell::testing
