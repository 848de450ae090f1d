// Uploads, downloads and expiries of one id racing each other, with times
// to live short enough that timers fire in the middle of uploads.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "store/store.h"
#include "tests/store/store_support.h"

namespace cribwell::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kWriters = 6;
constexpr int kReaders = 2;
constexpr int kUploadsPerWriter = 150;

// A body that names its upload, so a download can tell whether its content
// and content type came from the same upload.
std::string BodyFor(const std::string& contentType) {
  std::string body;
  while (body.size() < 3000) body += contentType + "|";
  return body;
}

void ExpectOneUpload(const StoredArtifact& found) {
  EXPECT_EQ(ReadAll(found.file), BodyFor(found.contentType));
}

class StoreRaceTest : public ::testing::TestWithParam<std::chrono::milliseconds> {};

TEST_P(StoreRaceTest, UploadsDownloadsAndExpiriesOfOneId) {
  const auto ttl = GetParam();
  TempDir dir;
  Store store(dir.path(), ttl);
  std::atomic<bool> writing{true};
  std::atomic<int> failures{0};

  auto writer = [&](int w) {
    std::mt19937 pause(w);
    boost::asio::io_context io;
    boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
      for (int i = 0; i < kUploadsPerWriter; ++i) {
        std::string type = "type/" + std::to_string(w) + "-" + std::to_string(i);
        MemoryBody body(BodyFor(type), 1000);
        auto start = Clock::now();
        Result<std::int64_t> put = co_await store.Put("shared", body, type);
        if (!put) {
          ++failures;
          ADD_FAILURE() << put.error().text;
          continue;
        }
        // Within a ttl of this upload's start the id must be live: its own
        // expiry cannot have come yet and a superseded one removes nothing.
        std::optional<StoredArtifact> found = Open(store, "shared");
        if (Clock::now() < start + ttl) {
          EXPECT_TRUE(found) << "lost right after upload " << type;
        }
        if (found) ExpectOneUpload(*found);
        std::this_thread::sleep_for(std::chrono::microseconds(pause() % 3000));
      }
    }, boost::asio::detached);
    io.run();
  };
  auto reader = [&] {
    while (writing) {
      if (std::optional<StoredArtifact> found = Open(store, "shared")) ExpectOneUpload(*found);
    }
  };

  std::vector<std::thread> threads;
  for (int r = 0; r < kReaders; ++r) threads.emplace_back(reader);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) writers.emplace_back(writer, w);
  for (auto& t : writers) t.join();
  writing = false;
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);

  // The last upload's expiry still comes, and removes entry and file.
  auto limit = Clock::now() + 5s;
  while (Open(store, "shared") && Clock::now() < limit) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(Open(store, "shared"));
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Ttl, StoreRaceTest, ::testing::Values(2ms, 30ms),
                         [](const auto& test) { return std::to_string(test.param.count()) + "ms"; });

// Ids that are other uploads' temporary names: "a" draws its temporary
// names from a.tmp-0 to a.tmp-15 while other writers publish a.tmp-0 to
// a.tmp-7, so publishes keep moving files of "a" aside while they are
// being written, and expiries come in between. No upload may fail or lose
// its file, and no file may be left behind.
TEST(StoreClashTest, IdsThatAreOtherUploadsTempNames) {
  TempDir dir;
  Store store(dir.path(), 3ms);
  store.SetRandomForTesting([n = std::uint32_t{0}]() mutable { return n++ % 16; });

  auto writer = [&](int w) {
    for (int i = 0; i < 200; ++i) {
      std::string id = w % 2 == 0 ? "a" : "a.tmp-" + std::to_string((w * 3 + i) % 8);
      std::string type = "type/" + std::to_string(w) + "-" + std::to_string(i);
      MemoryBody body(BodyFor(type), 1000);
      body.onRead = [] { std::this_thread::sleep_for(50us); };
      Result<std::int64_t> put = PutSync(store, id, body, type);
      if (!put) {
        ADD_FAILURE() << id << ": " << put.error().text;
        continue;
      }
      if (std::optional<StoredArtifact> found = Open(store, id)) ExpectOneUpload(*found);
    }
  };
  std::vector<std::thread> writers;
  for (int w = 0; w < 6; ++w) writers.emplace_back(writer, w);
  for (auto& t : writers) t.join();

  auto limit = Clock::now() + 5s;
  while (!ListDir(dir.path()).empty() && Clock::now() < limit) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{});
}

}  // namespace
}  // namespace cribwell::testing
