// The service's routes and store behind the real server on one event loop:
// an upload whose directory step is slow leaves the loop free for the
// connections it serves.
#include <pthread.h>
#include <sched.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "httpd/server.h"
#include "main/routes.h"
#include "main/service_store.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace cribwell::testing {
namespace {

using namespace std::chrono_literals;

// The server, made on a thread that may run on one core only, so that it
// runs one event loop: every connection shares it.
struct OneLoopService {
  OneLoopService() : store(NewServiceStore(dir.path())), port(FreePort()) {
    std::promise<void> made;
    listener = std::thread([&] {
      cpu_set_t cores;
      ASSERT_EQ(::sched_getaffinity(0, sizeof cores, &cores), 0);
      int first = 0;
      while (!CPU_ISSET(first, &cores)) ++first;
      CPU_ZERO(&cores);
      CPU_SET(first, &cores);
      ASSERT_EQ(::pthread_setaffinity_np(::pthread_self(), sizeof cores, &cores), 0);
      server = std::make_unique<httpd::Server>("127.0.0.1:" + std::to_string(port), BuildRoutes(*store));
      made.set_value();
      (void)server->ListenAndServe();
    });
    made.get_future().wait();
    auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      try {
        Connection probe(port);
        return;
      } catch (const std::runtime_error&) {
        if (std::chrono::steady_clock::now() > deadline) throw;
        std::this_thread::sleep_for(2ms);
      }
    }
  }
  ~OneLoopService() {
    (void)server->Shutdown(std::chrono::steady_clock::now() + 5s);
    listener.join();
    server.reset();
  }

  TempDir dir;
  std::unique_ptr<Store> store;
  std::uint16_t port;
  std::unique_ptr<httpd::Server> server;
  std::thread listener;
};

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
