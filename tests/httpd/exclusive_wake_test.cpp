// The listener's registration with EPOLLEXCLUSIVE, on real sockets and
// epoll sets set up as the event loops' are.
#include "httpd/connection/exclusive_wake.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "tests/support/sleeping_threads.h"
#include "tests/support/wait.h"

namespace cribwell::httpd {
namespace {

using testing::SomeThreadSleepsInEpollWait;
using testing::WaitUntil;

// A listening socket on a loopback port of its own.
struct Listener {
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("listen");
    }
    port = addr.sin_port;
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener() { ::close(fd); }
  void Connect() const {
    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = port;
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(client);
  }
  int fd;
  in_port_t port;
};

// An event loop's view of the listener: its own duplicate in an epoll set
// of its own, added with the events and data that Asio uses.
struct LoopSet {
  LoopSet(const Listener& listener, std::uint64_t registered)
      : epollFd(::epoll_create1(EPOLL_CLOEXEC)), listenerFd(::dup(listener.fd)), data(registered) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLPRI | EPOLLET;
    ev.data.u64 = data;
    if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, listenerFd, &ev) != 0) throw std::runtime_error("epoll_ctl");
  }
  LoopSet(const LoopSet&) = delete;
  LoopSet& operator=(const LoopSet&) = delete;
  ~LoopSet() {
    ::close(listenerFd);
    ::close(epollFd);
  }
  int epollFd;
  int listenerFd;
  std::uint64_t data;
};

// One connection wakes one of two loops asleep on the listener, and the
// loop woken gets the data its registration had; the other sleeps on
// until the test wakes it. Registered without EPOLLEXCLUSIVE, the
// connection wakes both. The connection comes only once both loops are
// asleep in epoll_wait: one still on its way there would find the
// connection waiting whatever the registration.
TEST(ExclusiveWake, OneConnectionWakesOneSleepingLoop) {
  constexpr std::uint64_t kReleased = 1;  // the data of the test's own wake-up
  Listener listener;
  std::array<LoopSet, 2> loops{LoopSet(listener, 101), LoopSet(listener, 202)};
  for (LoopSet& loop : loops) ASSERT_EQ(WakeOneLoopPerConnection(loop.listenerFd), true);
  // Readable once written, in both sets: it wakes the loop the connection
  // left asleep, and tells that loop's events from the connection's.
  const int release = ::eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(release, 0);
  for (LoopSet& loop : loops) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kReleased;
    ASSERT_EQ(::epoll_ctl(loop.epollFd, EPOLL_CTL_ADD, release, &ev), 0);
  }

  std::array<std::vector<std::uint64_t>, 2> woken;  // the data of each loop's events
  std::atomic<int> awake = 0;
  std::array<std::thread, 2> sleepers;
  for (std::size_t i = 0; i < loops.size(); ++i) {
    sleepers[i] = std::thread([&, i] {
      std::array<epoll_event, 2> events{};
      int n = ::epoll_wait(loops[i].epollFd, events.data(), events.size(), 10000);
      for (int e = 0; e < n; ++e) woken[i].push_back(events[e].data.u64);
      ++awake;
    });
  }
  const bool asleep = WaitUntil([&] {
    return SomeThreadSleepsInEpollWait(loops[0].epollFd) &&
           SomeThreadSleepsInEpollWait(loops[1].epollFd);
  });
  if (asleep) listener.Connect();
  const bool oneAwake = asleep && WaitUntil([&] { return awake >= 1; });
  const std::uint64_t one = 1;
  EXPECT_EQ(::write(release, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  for (auto& sleeper : sleepers) sleeper.join();
  ::close(release);

  ASSERT_TRUE(asleep) << "the loops did not both go to sleep";
  ASSERT_TRUE(oneAwake) << "the connection woke no loop";
  int byConnection = 0;
  for (std::size_t i = 0; i < loops.size(); ++i) {
    if (woken[i] == std::vector<std::uint64_t>{loops[i].data}) {
      ++byConnection;
    } else {
      EXPECT_EQ(woken[i], std::vector<std::uint64_t>{kReleased}) << "loop " << i;
    }
  }
  EXPECT_EQ(byConnection, 1) << "the connection woke both loops";
}

TEST(ExclusiveWake, ADescriptorNoEpollSetWatchesIsLeftAlone) {
  Listener listener;
  EXPECT_EQ(WakeOneLoopPerConnection(listener.fd), false);
}

}  // namespace
}  // namespace cribwell::httpd
