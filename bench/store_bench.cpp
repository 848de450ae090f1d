// Memory per live artifact and the speed of small uploads and downloads.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "store/store.h"

namespace {

using namespace std::chrono_literals;

// A temporary directory that lasts as long as the object. Declare it before the store that uses
// it: locals are destroyed in reverse order, so the store goes first and the files after it.
class Dir {
 public:
  Dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "cribwell-bench-XXXXXX").string();
    // mkdtemp overwrites the X's in place, hence the writable string; path takes its own copy of
    // the result.
    path = ::mkdtemp(pattern.data());
  }
  ~Dir() { std::filesystem::remove_all(path); }
  std::string path;
};

// Holds only a view, so the data must outlive the body; the callers here pass string literals.
class SmallBody : public cribwell::ByteSource {
 public:
  explicit SmallBody(std::string_view data) : rest(data) {}
  boost::asio::awaitable<cribwell::Result<std::size_t>> Read(std::span<char> buf) override {
    // Once rest is used up, n is 0, which is how a source reports its end.
    std::size_t n = std::min(buf.size(), rest.size());
    std::copy_n(rest.data(), n, buf.data());
    rest.remove_prefix(n);
    co_return n;
  }
  std::string_view rest;
};

long ResidentBytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    // The second number in statm is the resident size in pages, turned into bytes below. If the
    // file cannot be opened or parsed, the result is 0.
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * ::sysconf(_SC_PAGESIZE);
}

// Puts ids name(0) .. name(count-1) one after another on one io_context.
template <class Name>
void PutMany(cribwell::Store& store, int count, Name name) {
  boost::asio::io_context io;
  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
    for (int i = 0; i < count; ++i) {
      SmallBody body("0123456789abcdef");
      auto put = co_await store.Put(name(i), body, "text/plain");
      // Stops the whole run, since an upload that failed quietly would leave the figures
      // describing less work than they claim.
      if (!put) std::abort();
    }
  }, boost::asio::detached);
  // Blocks until the coroutine is done, which is what makes its captures by reference valid.
  io.run();
}

// Ids of 15 bytes and a short content type stay inside std::string's own
// storage, so the growth is what the store itself spends per artifact.
void BM_MemoryPerLiveArtifact(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  for (auto _ : state) {
    Dir dir;
    cribwell::Store store(dir.path, 1h);
    // A first batch under other ids lets one-time costs fall before the idle reading instead of
    // being charged to the artifacts.
    PutMany(store, 100, [](int i) { return "warm-" + std::to_string(i); });
    long idle = ResidentBytes();
    char id[32];
    PutMany(store, count, [&](int i) {
      // Nine characters and six digits make 15 for every i below 1,000,000.
      std::snprintf(id, sizeof id, "artifact-%06d", i);
      return std::string(id);
    });
    long loaded = ResidentBytes();
    state.counters["rss_idle_kib"] = static_cast<double>(idle) / 1024;
    state.counters["rss_loaded_kib"] = static_cast<double>(loaded) / 1024;
    // Growth divided by count: 20,000,000 more bytes for 100,000 artifacts would read 200.
    state.counters["bytes_per_artifact"] = static_cast<double>(loaded - idle) / count;
  }
}
// One iteration only, because memory freed by an earlier round could stay resident and hide the
// growth of the next.
BENCHMARK(BM_MemoryPerLiveArtifact)->Arg(100'000)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_PutSmall(benchmark::State& state) {
  Dir dir;
  cribwell::Store store(dir.path, 1h);
  boost::asio::io_context io;
  int i = 0;
  for (auto _ : state) {
    boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
      SmallBody body("small artifact body");
      // Ids repeat after 1000 rounds, so round 1000 uses "id-0" again and the set of ids stays
      // bounded however long the benchmark runs.
      auto put = co_await store.Put("id-" + std::to_string(i++ % 1000), body, "text/plain");
      if (!put) std::abort();
    }, boost::asio::detached);
    io.run();
    io.restart();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PutSmall);

void BM_GetSmall(benchmark::State& state) {
  Dir dir;
  cribwell::Store store(dir.path, 1h);
  // Stores exactly the ids that the loop asks for, "id-0" to "id-999", so each lookup is expected
  // to find something.
  PutMany(store, 1000, [](int i) { return "id-" + std::to_string(i); });
  int i = 0;
  for (auto _ : state) {
    auto found = store.Get("id-" + std::to_string(i++ % 1000));
    // The result has two layers, and both must hold a value before the file can be reached.
    if (!found || !*found) std::abort();
    benchmark::DoNotOptimize((*found)->file.fd());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetSmall);

}  // namespace

BENCHMARK_MAIN();
