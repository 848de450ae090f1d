// Micro-benchmarks of the request path in front of the operations: query
// parsing, path cleaning, and whole requests through the router and the
// id binding. "allocs/op" counts calls of the global operator new.
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <new>

#include "internal/api/api.gen.h"
#include "router/path.h"
#include "router/query.h"
#include "router/router.h"

namespace {

// Counts for the whole process, setup and library code included, so only the difference between
// two loads says anything about a loop.
std::atomic<long> allocations{0};

}  // namespace

// Replacing the global pair is allowed; the compiler cannot see that the
// sized delete below pairs with this operator new.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  // Relaxed order is enough, as the counter guards no other data. The standard array and nothrow
  // forms of new forward to this one, so they are counted too.
  allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like exhausted memory here, so a request for no
  // bytes asks for one.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Both forms must use free, because the memory came from malloc above.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace cribwell {
namespace {

// Call this after the timed loop, with the count loaded right before it, so that setup stays out
// of the figure.
void CountAllocations(benchmark::State& state, long before) {
  // kAvgIterations divides the difference by the number of iterations: 3000 allocations in 1000
  // rounds show as 3. The right side of the assignment is evaluated first, so creating the
  // counter's map entry is not counted.
  state.counters["allocs/op"] = benchmark::Counter(
      static_cast<double>(allocations.load() - before), benchmark::Counter::kAvgIterations);
}

void BM_ParseQuery(benchmark::State& state, std::string query) {
  long before = allocations.load();
  for (auto _ : state) {
    router::Query q = router::Query::Parse(query);
    // Using the looked-up value keeps the compiler from dropping the work as unused.
    benchmark::DoNotOptimize(q.First("id"));
  }
  CountAllocations(state, before);
}
BENCHMARK_CAPTURE(BM_ParseQuery, id_only, std::string("id=build-42.tgz"));
BENCHMARK_CAPTURE(BM_ParseQuery, escaped, std::string("id=release%2Fbuild+42%20final-artifact.tgz"));
BENCHMARK_CAPTURE(BM_ParseQuery, five_pairs, std::string("a=1&b=2&id=x&c=3;d&e=%41"));
// The only pair stands behind 10,000 separators, which shows what a long run of empty pairs costs.
BENCHMARK_CAPTURE(BM_ParseQuery, ampersands_10000, std::string(10000, '&') + "id=a");

void BM_CleanPath(benchmark::State& state, std::string path) {
  long before = allocations.load();
  for (auto _ : state) {
    bool clean = router::IsCleanPath(path);
    benchmark::DoNotOptimize(clean);
    // The path is rebuilt only when the check fails, so the clean case times the check alone and
    // the unclean case times both steps.
    if (!clean) benchmark::DoNotOptimize(router::CleanPathKeepingTrailingSlash(path));
  }
  CountAllocations(state, before);
}
BENCHMARK_CAPTURE(BM_CleanPath, clean, std::string("/swagger/swagger-ui-bundle.js"));
BENCHMARK_CAPTURE(BM_CleanPath, unclean, std::string("/swagger//x/../swagger-ui-bundle.js"));

// A writer that keeps nothing.
class NullWriter : public httpd::ResponseWriter {
 public:
  httpd::Fields& Header() override { return header_; }
  void WriteHeader(unsigned) override {}
  boost::asio::awaitable<Result<void>> Write(std::string_view) override { co_return Result<void>{}; }
  boost::asio::awaitable<Result<std::int64_t>> SendFile(int, std::int64_t, std::int64_t) override {
    co_return 0;
  }

 private:
  httpd::Fields header_;
};

// Both operations end at once, which leaves routing and parameter binding as the work being timed.
// Touching the id keeps the bound value from being optimized away.
class NullOps : public api::ServerInterface {
 public:
  boost::asio::awaitable<void> GetArtifact(httpd::ResponseWriter&, const httpd::Request&,
                                           api::GetArtifactParams p) override {
    benchmark::DoNotOptimize(p.Id.data());
    co_return;
  }
  boost::asio::awaitable<void> UploadArtifact(httpd::ResponseWriter&, const httpd::Request&,
                                              api::UploadArtifactParams p) override {
    benchmark::DoNotOptimize(p.Id.data());
    co_return;
  }
};

httpd::Handler Nothing() {
  return [](httpd::ResponseWriter&, const httpd::Request&) -> boost::asio::awaitable<void> {
    co_return;
  };
}

// One request through the service's route table, run to completion on an
// io_context as the server would (coroutine frames included).
void BM_Route(benchmark::State& state, std::string method, std::string target) {
  NullOps ops;
  router::Router mux;
  api::HandlerWithOptions(ops, {.Router = &mux});
  mux.HandleFunc("GET /openapi.yaml", Nothing());
  mux.HandleFunc("GET /swagger/", Nothing());

  httpd::Request r;
  r.method = method;
  r.target = target;
  // Splits at the first "?": in "/artifact?id=a" it is at 9, giving the path "/artifact" and the
  // query "id=a". Without one, q is npos, substr takes the whole target and rawQuery is left
  // alone.
  std::size_t q = target.find('?');
  r.rawPath = target.substr(0, q);
  // Copied without percent-decoding, so a target added below must have no escapes in its path.
  r.path = r.rawPath;
  if (q != std::string::npos) r.rawQuery = target.substr(q + 1);

  boost::asio::io_context io;
  long before = allocations.load();
  // The request r is shared by all rounds, but each gets a fresh writer, so header fields do not
  // pile up. run returns once the coroutine has finished, so w outlives its use; it also leaves
  // the context stopped, and without restart the next run would return at once.
  for (auto _ : state) {
    NullWriter w;
    boost::asio::co_spawn(io, mux.ServeHTTP(w, r), boost::asio::detached);
    io.run();
    io.restart();
  }
  CountAllocations(state, before);
}
// Each case is named for the outcome it aims at: the repeated id for the binding error, the
// doubled slash for the redirect.
BENCHMARK_CAPTURE(BM_Route, get_artifact, std::string("GET"), std::string("/artifact?id=build-42.tgz"));
BENCHMARK_CAPTURE(BM_Route, swagger_file, std::string("GET"), std::string("/swagger/index.css"));
BENCHMARK_CAPTURE(BM_Route, binding_error, std::string("POST"), std::string("/artifact?id=a&id=b"));
BENCHMARK_CAPTURE(BM_Route, not_found, std::string("GET"), std::string("/nothing/here"));
BENCHMARK_CAPTURE(BM_Route, method_not_allowed, std::string("PUT"), std::string("/artifact?id=a"));
BENCHMARK_CAPTURE(BM_Route, clean_path_redirect, std::string("GET"), std::string("//artifact?id=a"));

}  // namespace
}  // namespace cribwell

// Expands to main, so it has to stand outside the namespaces.
BENCHMARK_MAIN();
