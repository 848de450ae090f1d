// The entry point: the command table, and `serve`, which runs the service
// from start-up to graceful shutdown.
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/version.h"
#include "httpd/server.h"
#include "logging/log.h"
#include "main/routes.h"
#include "main/service_store.h"
#include "main/storage_dir.h"
#include "store/store.h"

namespace cribwell {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr auto kShutdownLimit = 30s;
constexpr unsigned kDirMode = 0755;

// A fatal condition has been logged: end at once, running nothing more.
[[noreturn]] void Exit(int status) {
  std::fflush(stdout);
  std::_Exit(status);
}

[[noreturn]] void usage(const char* program) {
  std::fprintf(stderr, "usage: %s <version|serve>\n", program);
  Exit(1);
}

std::string requireEnv(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) {
    logging::Error("missing required environment variable", {{"name", name}});
    Exit(1);
  }
  return value;
}

void serve() {
  std::string addr = requireEnv("CRIBWELL_ADDR");
  std::string root = requireEnv("CRIBWELL_DIR");
  std::string dir = StorageDirPath(root);
  if (auto removed = RemoveAll(dir); !removed) {
    logging::Error("failed to clean storage dir", {{"dir", dir}, {"error", removed.error()}});
    Exit(1);
  }
  if (auto made = MakeDirs(dir, kDirMode); !made) {
    logging::Error("failed to create storage dir", {{"dir", dir}, {"error", made.error()}});
    Exit(1);
  }

  // Everything made here lives until the process ends; nothing frees it.
  Store* store = NewServiceStore(dir).release();
  auto* server = new httpd::Server(addr, BuildRoutes(*store));

  auto* events = new asio::io_context;
  auto* signals = new asio::signal_set(*events, SIGINT, SIGTERM);
  bool stopRequested = false;
  signals->async_wait([&](const boost::system::error_code& ec, int) {
    if (!ec) stopRequested = true;
  });

  // One turn of the loop before anyone can learn that we listen: with the
  // watch pending it returns at once. ThreadSanitizer's runtime sets up a
  // thread's signal state on its first blocking call, and a signal that
  // arrives while it does so is lost; a SIGINT sent the moment the start-up
  // line appears would then never stop the service.
  events->poll();

  // The listener's one result goes to the main thread through a post, which
  // never blocks, even once nobody waits for it any more.
  std::optional<Error>* listenerResult = new std::optional<Error>;
  std::thread([server, events, listenerResult] {
    Error error = server->ListenAndServe();
    asio::post(*events, [listenerResult, error] { *listenerResult = error; });
  }).detach();
  logging::Info("cribwell listening", {{"version", kVersion},
                                       {"addr", addr},
                                       {"dir", dir},
                                       {"swagger_ui", "/swagger/"}});

  while (!stopRequested && !*listenerResult) events->run_one();
  if (*listenerResult) {
    logging::Error("server exited", {{"error", **listenerResult}});
    Exit(1);
  }

  // Releasing the watch restores the default action: a second signal ends
  // the process at once.
  boost::system::error_code ignored;
  signals->clear(ignored);
  logging::Info("shutting down, waiting for active connections to finish", {{"timeout", "30s"}});
  if (auto done = server->Shutdown(std::chrono::steady_clock::now() + kShutdownLimit); !done) {
    logging::Error("graceful shutdown did not complete in time", {{"error", done.error()}});
    Exit(1);
  }
  logging::Info("shutdown complete");
}

}  // namespace
}  // namespace cribwell

int main(int argc, char** argv) {
  cribwell::logging::InstallDefault();
  if (argc < 2) cribwell::usage(argv[0]);
  std::string_view command = argv[1];
  if (command == "version") {
    std::printf("%.*s\n", static_cast<int>(cribwell::kVersion.size()), cribwell::kVersion.data());
    return 0;
  }
  if (command != "serve") cribwell::usage(argv[0]);
  cribwell::serve();
  // The server's threads still run; leave without tearing down what they use.
  std::fflush(stdout);
  std::_Exit(0);
}
