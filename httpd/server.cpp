#include "httpd/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "base/loop_inbox.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "httpd/connection/connection.h"
#include "httpd/connection/connection_set.h"
#include "httpd/connection/exclusive_wake.h"
#include "httpd/connection/io.h"
#include "httpd/connection/listen_address.h"
#include "httpd/connection/owned_socket.h"
#include "httpd/connection/placement.h"
#include "logging/log.h"

namespace cribwell::httpd {

using namespace std::chrono_literals;

namespace {

// What each loop holds open from the start: its epoll instance, its
// wake-up eventfd, its timerfd, its duplicate of the listening socket and
// its inbox's eventfd (through which the store's threads hand it back its
// uploads). The loops take at most a quarter of the
// descriptor limit, so that the rest is left for connections and files (a
// limit of 64 allows 3 loops).
constexpr rlim_t kDescriptorsPerLoop = 5;
constexpr rlim_t kDescriptorShareOfLoops = 4;

// A connection that has not completed its first request header within this
// time counts as idle for a shutdown.
constexpr auto kNewConnectionGrace = 5s;

bool TemporaryAcceptError(const boost::system::error_code& ec) {
  if (ec.category() != asio::error::get_system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
      return true;
    default:
      return false;
  }
}

// "5ms", "640ms", "1s".
std::string FormatPause(std::chrono::milliseconds pause) {
  if (pause >= 1s && pause.count() % 1000 == 0) return std::to_string(pause.count() / 1000) + "s";
  return std::to_string(pause.count()) + "ms";
}

}  // namespace

unsigned EventLoopCount() {
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  cpu_set_t usable;
  if (::sched_getaffinity(0, sizeof usable, &usable) == 0) {
    cores = static_cast<unsigned>(std::max(1, CPU_COUNT(&usable)));
  }
  rlimit descriptors{};
  if (::getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur != RLIM_INFINITY) {
    rlim_t fit = descriptors.rlim_cur / (kDescriptorsPerLoop * kDescriptorShareOfLoops);
    cores = static_cast<unsigned>(std::clamp<rlim_t>(fit, 1, cores));
  }
  return cores;
}

// One event loop: an io_context run by one thread, its own listener (a
// duplicate of the listening socket), and the connections that live on it
// from accept to close. Nothing a connection does leaves its loop, so
// serving costs no wake-up of another thread.
struct Loop {
  // The hint tells Asio that one thread runs the context, which spares it
  // the wake-ups that keep several threads of one context busy.
  asio::io_context ioc{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
  std::size_t index;  // in the server's loops, which is the kernel's order of preference
  ConnectionSet conns;
  std::thread thread;
  // Set once before the loop accepts; touched afterwards only on the loop.
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> pauseTimer;
  bool closing = false;
};

// How long the listeners pause after an accept fails for want of
// resources. Every loop's listener sees such a failure, as they all wait
// on the same socket, so the loops keep to one schedule: a loop that fails
// while a pause runs waits for that pause's end, and the first failure
// after it starts the next pause, twice as long (5 ms to 1 s), which is
// reported once. Pauses of their own could overlap for ever, each loop
// failing while the other pauses: the pause would never grow, and only
// the first would be logged.
class AcceptBackOff {
 public:
  using Clock = std::chrono::steady_clock;
  struct Pause {
    Clock::time_point end;             // when to try again
    std::chrono::milliseconds length;  // of the pause that ends then
    bool starts = false;               // this failure started it: report it
  };

  Pause Failed(Clock::time_point now) {
    MutexLock lock(mu_);
    failures_.fetch_add(1, std::memory_order_relaxed);
    if (now < pauseEnd_) return {pauseEnd_, pause_, false};
    pause_ = pause_.count() == 0 ? 5ms : std::min<std::chrono::milliseconds>(pause_ * 2, 1s);
    pauseEnd_ = now + pause_;
    backedOff_.store(true, std::memory_order_relaxed);
    return {pauseEnd_, pause_, true};
  }

  // How many accepts have failed so far; taken before each accept.
  std::uint64_t Failures() const { return failures_.load(std::memory_order_relaxed); }

  // An accept succeeded that began when Failures() was failuresBefore. A
  // loop resumes after its accept when its turn comes, possibly after
  // another loop's later failure: only an accept that began after the last
  // failure shows that accepting works again, and resets the pause.
  void Accepted(std::uint64_t failuresBefore) {
    // Every accept lands here, on every loop: without a pause to reset,
    // the loops do not touch the shared lock.
    if (!backedOff_.load(std::memory_order_relaxed)) return;
    MutexLock lock(mu_);
    if (failures_.load(std::memory_order_relaxed) != failuresBefore) return;
    pause_ = 0ms;
    backedOff_.store(false, std::memory_order_relaxed);
  }

 private:
  Mutex mu_;
  std::chrono::milliseconds pause_ GUARDED_BY(mu_) = 0ms;  // the last pause; zero after an accept
  Clock::time_point pauseEnd_ GUARDED_BY(mu_);
  std::atomic<bool> backedOff_{false};  // pause_ is not zero; written under mu_
  std::atomic<std::uint64_t> failures_{0};  // written under mu_
};

class Server::Impl {
 public:
  Impl(std::string address, Handler handler)
      : address_(std::move(address)), handler_(std::move(handler)) {
    std::vector<const ConnectionSet*> conns;
    for (unsigned i = 0, count = EventLoopCount(); i < count; ++i) {
      loops_.push_back(std::make_unique<Loop>());
      loops_.back()->index = i;
      conns.push_back(&loops_.back()->conns);
      // A context makes its epoll and wake-up descriptors with its first
      // socket, and its inbox (where other threads, the store's, hand it
      // work) with its first use. Made here, so that running out of
      // descriptors later cannot fail a loop's first accept, nor slow its
      // hand-overs, and its count of descriptors stays the same from start.
      tcp::socket make(loops_.back()->ioc);
      LoopInbox::Of(loops_.back()->ioc.get_executor());
    }
    placement_ = std::make_unique<Placement>(conns);
    for (auto& loop : loops_) loop->thread = std::thread([&ioc = loop->ioc] { RunLoop(ioc); });
  }

  ~Impl() {
    for (auto& loop : loops_) {
      loop->work.reset();
      loop->ioc.stop();
    }
    for (auto& loop : loops_) loop->thread.join();
  }

  Error ListenAndServe() {
    auto acceptor = Listen(loops_.front()->ioc, address_);
    if (!acceptor) return acceptor.error();
    // Every other loop listens on a duplicate of the same socket: the
    // kernel queues each connection once, wakes one waiting loop for it,
    // and the loop that takes it serves it or places it (Placement).
    std::vector<tcp::acceptor> listeners;
    listeners.push_back(std::move(*acceptor));
    protocol_ = listeners.front().local_endpoint().protocol();
    for (std::size_t i = 1; i < loops_.size(); ++i) {
      int fd = ::fcntl(listeners.front().native_handle(), F_DUPFD_CLOEXEC, 0);
      if (fd < 0) return Error{"listen tcp: " + SystemReason(errno)};
      tcp::acceptor listener(loops_[i]->ioc);
      boost::system::error_code ec;
      listener.assign(protocol_, fd, ec);
      if (ec) {
        ::close(fd);
        return Error{"listen tcp: " + ec.message()};
      }
      listeners.push_back(std::move(listener));
    }
    // In loop order, so that the kernel prefers the first loops.
    for (auto& listener : listeners) {
      if (Result<bool> alone = WakeOneLoopPerConnection(listener.native_handle()); !alone) {
        return alone.error();
      }
    }
    // The first listener to end gives the result; after a Shutdown all end
    // with kServerClosed.
    auto ended = std::make_shared<std::promise<Error>>();
    auto reported = std::make_shared<std::atomic<bool>>(false);
    auto result = ended->get_future();
    {
      MutexLock lock(mu_);
      if (shuttingDown_) return Error{std::string(kServerClosed)};
      for (std::size_t i = 0; i < loops_.size(); ++i) {
        loops_[i]->acceptor.emplace(std::move(listeners[i]));
        loops_[i]->pauseTimer.emplace(loops_[i]->ioc);
      }
      listening_ = true;
    }
    // A listener that fails for good ends serving on every loop: the
    // others stop accepting, and the failure is the result.
    for (auto& loop : loops_) {
      asio::co_spawn(loop->ioc, AcceptLoop(*loop),
                     [this, ended, reported](std::exception_ptr thrown, Error error) {
                       if (thrown) error = Error{"accept tcp: " + Reason(thrown)};
                       if (reported->exchange(true)) return;
                       ended->set_value(std::move(error));
                       StopAccepting();
                     });
    }
    return result.get();
  }

  Result<void> Shutdown(std::chrono::steady_clock::time_point deadline) {
    bool listening;
    {
      MutexLock lock(mu_);
      shuttingDown_ = true;
      listening = listening_;
    }
    for (auto& loop : loops_) loop->conns.BeginShutdown();
    if (listening) {
      // A loop that is blocked closes its listener when it comes back,
      // which may be after the deadline: the wait ends there.
      for (auto& done : StopAccepting()) {
        if (done.wait_until(deadline) != std::future_status::ready) {
          return Fail("context deadline exceeded");
        }
      }
    }
    auto poll = 1ms;
    for (;;) {
      std::size_t left = 0;
      for (auto& loop : loops_) left += loop->conns.CloseIdle(kNewConnectionGrace);
      if (left == 0) return {};
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return Fail("context deadline exceeded");
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(poll, deadline - now));
      poll = std::min<std::chrono::milliseconds>(poll * 2, 500ms);
    }
  }

 private:
  // Connections catch what their own work throws; this is the last guard,
  // so that nothing a client causes can take the process down.
  static void RunLoop(asio::io_context& ioc) {
    for (;;) {
      try {
        ioc.run();
        return;
      } catch (const std::exception& e) {
        logging::PrintText(std::string("http: event loop: ") + e.what() + "\n");
      } catch (...) {
        logging::PrintText("http: event loop: unknown exception\n");
      }
    }
  }

  // Closes every loop's listener, each on its own loop, which is race-free
  // with that loop's accepts; a future for each tells when it is done. The
  // closures keep what they use, however late they run.
  std::vector<std::future<void>> StopAccepting() {
    std::vector<std::future<void>> closed;
    for (auto& loop : loops_) {
      auto done = std::make_shared<std::promise<void>>();
      closed.push_back(done->get_future());
      asio::post(loop->ioc, [&loop = *loop, done] {
        loop.closing = true;
        boost::system::error_code ec;
        loop.acceptor->close(ec);
        loop.pauseTimer->cancel();
        done->set_value();
      });
    }
    return closed;
  }

  static std::string Reason(std::exception_ptr thrown) {
    try {
      std::rethrow_exception(thrown);
    } catch (const std::exception& e) {
      return e.what();
    } catch (...) {
      return "unknown exception";
    }
  }

  asio::awaitable<Error> AcceptLoop(Loop& loop) {
    for (;;) {
      const std::uint64_t failuresBefore = backOff_.Failures();
      auto [ec, socket] = co_await loop.acceptor->async_accept(kNoThrow);
      if (loop.closing) co_return Error{std::string(kServerClosed)};
      if (ec && TemporaryAcceptError(ec)) {
        AcceptBackOff::Pause pause = backOff_.Failed(AcceptBackOff::Clock::now());
        if (pause.starts) {
          logging::PrintText("http: accept error: " + SystemReason(ec.value()) + "; retrying in " +
                             FormatPause(pause.length) + "\n");
        }
        loop.pauseTimer->expires_at(pause.end);
        co_await loop.pauseTimer->async_wait(kNoThrow);
        if (loop.closing) co_return Error{std::string(kServerClosed)};
        continue;
      }
      if (ec) {
        std::string reason = ec.category() == asio::error::get_system_category()
                                 ? SystemReason(ec.value())
                                 : ec.message();
        co_return Error{"accept tcp: " + reason};
      }
      backOff_.Accepted(failuresBefore);
      // Counted where it was placed even in the rare case that it could not
      // be moved there.
      const std::size_t placed = placement_->Choose(loop.index);
      Loop* target = loops_[placed].get();
      if (target != &loop && !MoveTo(*target, socket)) target = &loop;
      MarkOwned(socket);
      // TCP_NODELAY needs no call here: the socket has it from the listener.
      asio::co_spawn(target->ioc, ServeConnection(std::move(socket), handler_, target->conns),
                     [this, placed](std::exception_ptr) { placement_->Closed(placed); });
    }
  }

  // Hands an accepted socket from this loop's event queue to target's, at
  // the cost of two calls to the kernel. Gives false, with the socket left
  // where it was, if target's queue does not take it.
  bool MoveTo(Loop& target, tcp::socket& socket) {
    boost::system::error_code ec;
    tcp::socket moved(target.ioc);
    moved.assign(protocol_, socket.native_handle(), ec);
    if (ec) return false;
    socket.release(ec);  // takes it out of this loop's queue; fails only when closed
    socket = std::move(moved);
    return true;
  }

  std::string address_;
  Handler handler_;
  // Before loops_, so that it outlasts every connection's end.
  std::unique_ptr<Placement> placement_;
  std::vector<std::unique_ptr<Loop>> loops_;
  tcp protocol_ = tcp::v4();  // of the listening socket, set before the first accept
  AcceptBackOff backOff_;

  // Also held while the listeners appear: Shutdown finds all of them or none.
  Mutex mu_;
  bool shuttingDown_ GUARDED_BY(mu_) = false;
  bool listening_ GUARDED_BY(mu_) = false;
};

Server::Server(std::string address, Handler handler)
    : impl_(std::make_unique<Impl>(std::move(address), std::move(handler))) {}

Server::~Server() = default;

Error Server::ListenAndServe() { return impl_->ListenAndServe(); }

Result<void> Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  return impl_->Shutdown(deadline);
}

}  // namespace cribwell::httpd
