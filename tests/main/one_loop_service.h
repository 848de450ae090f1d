// The service's routes and store behind the real server, on one event
// loop. The routes are the process's own, built once: one per test process.
#pragma once

#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "httpd/server.h"
#include "main/routes.h"
#include "main/service_store.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace cribwell::testing {

// The server, made on a thread that may run on one core only, so that it
// runs one event loop: every connection shares it.
struct OneLoopService {
  OneLoopService() : store(NewServiceStore(dir.path())), port(FreePort()) {
    std::promise<void> made;
    listener = std::thread([&] {
      cpu_set_t cores;
      if (::sched_getaffinity(0, sizeof cores, &cores) != 0) throw std::runtime_error("sched_getaffinity");
      int first = 0;
      while (!CPU_ISSET(first, &cores)) ++first;
      CPU_ZERO(&cores);
      CPU_SET(first, &cores);
      ::pthread_setaffinity_np(::pthread_self(), sizeof cores, &cores);
      server = std::make_unique<httpd::Server>("127.0.0.1:" + std::to_string(port), BuildRoutes(*store));
      made.set_value();
      (void)server->ListenAndServe();
    });
    made.get_future().wait();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      try {
        Connection probe(port);
        return;
      } catch (const std::runtime_error&) {
        if (std::chrono::steady_clock::now() > deadline) throw;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
  }
  ~OneLoopService() {
    (void)server->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    listener.join();
    server.reset();
  }

  TempDir dir;
  std::unique_ptr<Store> store;
  std::uint16_t port;
  std::unique_ptr<httpd::Server> server;
  std::thread listener;
};

}  // namespace cribwell::testing
