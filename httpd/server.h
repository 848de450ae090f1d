// The HTTP/1.x server: a TCP listener, one event loop per core, each
// connection a coroutine that stays on one loop from accept to close,
// persistent connections without time limits, and a graceful shutdown with
// a deadline.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "httpd/handler.h"

namespace cribwell::httpd {

// The text of the error with which ListenAndServe ends after Shutdown.
inline constexpr std::string_view kServerClosed = "http: Server closed";

// The request line and header fields together may take this many bytes;
// a longer header block is answered with 431 and the connection closed.
inline constexpr std::size_t kMaxHeaderBytes = 1048576 + 4096;

// How many event loops a Server runs: one per core that this process may
// run on, which under taskset or a cgroup's set of CPUs is fewer than the
// machine has; fewer when the limit on open descriptors is low, since each
// loop holds a few (kDescriptorsPerLoop in server.cpp; the loops hold at
// most the limit divided by kDescriptorShareOfLoops, and at least one loop
// runs).
unsigned EventLoopCount();

class Server {
 public:
  // address: host:port, :port (every local address, IPv4 and IPv6),
  // [v6]:port; host and port may be names that the system resolves.
  Server(std::string address, Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds, listens and serves until the listener ends. Always gives an
  // error: the reason the listener ended, or kServerClosed after Shutdown.
  Error ListenAndServe();

  // Closes the listener at once, closes idle connections and connections
  // whose first request header has not arrived within 5 s, lets requests in
  // progress finish, and returns once no connection is left. Gives the error
  // "context deadline exceeded" if connections remain at the deadline.
  Result<void> Shutdown(std::chrono::steady_clock::time_point deadline);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace cribwell::httpd
