// The listener's registration with EPOLLEXCLUSIVE, on real sockets and
// epoll sets set up as the event loops' are.
#include "httpd/exclusive_wake.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <thread>

namespace cribwell::httpd {
namespace {

using namespace std::chrono_literals;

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
// loop woken gets the data its registration had. Without the exclusive
// registration both wake, every time; a loop that was not yet asleep
// when the connection came can make a try see two, so a few are allowed.
TEST(ExclusiveWake, OneConnectionWakesOneSleepingLoop) {
  constexpr int kTries = 3;
  int singleWakes = 0;
  for (int attempt = 0; attempt < kTries && singleWakes == 0; ++attempt) {
    Listener listener;
    std::array<LoopSet, 2> loops{LoopSet(listener, 101), LoopSet(listener, 202)};
    for (LoopSet& loop : loops) ASSERT_EQ(WakeOneLoopPerConnection(loop.listenerFd), true);

    std::array<int, 2> events{};
    std::array<std::uint64_t, 2> data{};
    std::array<std::thread, 2> sleepers;
    for (std::size_t i = 0; i < loops.size(); ++i) {
      sleepers[i] = std::thread([&, i] {
        epoll_event ev{};
        events[i] = ::epoll_wait(loops[i].epollFd, &ev, 1, 1000);
        data[i] = ev.data.u64;
      });
    }
    std::this_thread::sleep_for(200ms);  // until both sleep
    listener.Connect();
    for (auto& sleeper : sleepers) sleeper.join();

    int woken = 0;
    for (std::size_t i = 0; i < loops.size(); ++i) {
      if (events[i] != 1) continue;
      ++woken;
      EXPECT_EQ(data[i], loops[i].data);
    }
    ASSERT_GE(woken, 1) << "the connection woke no loop";
    if (woken == 1) ++singleWakes;
  }
  EXPECT_EQ(singleWakes, 1) << "every try woke both loops";
}

TEST(ExclusiveWake, ADescriptorNoEpollSetWatchesIsLeftAlone) {
  Listener listener;
  EXPECT_EQ(WakeOneLoopPerConnection(listener.fd), false);
}

}  // namespace
}  // namespace cribwell::httpd
