// The store that `serve` makes: artifacts live 15 minutes after their
// latest upload.
#include "main/service_store.h"

#include <gtest/gtest.h>

#include "tests/store/fake_clock.h"
#include "tests/store/store_support.h"

namespace cribwell::testing {
namespace {

using namespace std::chrono_literals;

// The lifetime runs from the latest upload: the second one comes at minute 10, so the artifact
// lasts until minute 25, where the first upload's deadline would have ended it at minute 15.
TEST(ServiceStore, ArtifactsLiveFifteenMinutesAfterTheirLatestUpload) {
  FakeClock clock;
  TempDir dir;
  std::unique_ptr<Store> store = NewServiceStore(dir.path(), clock);
  ASSERT_TRUE(PutSync(*store, "a", "first", "text/plain"));
  clock.Advance(10min);
  ASSERT_TRUE(PutSync(*store, "a", "second", "text/plain"));
  clock.Advance(15min - 1ns);
  EXPECT_EQ(Fetch(*store, "a"), (std::pair<std::string, std::string>{"second", "text/plain"}));
  // At exactly 15 minutes the artifact no longer opens, so the end point is not part of its life.
  clock.Advance(1ns);
  EXPECT_FALSE(Open(*store, "a"));
}

}  // namespace
}  // namespace cribwell::testing
