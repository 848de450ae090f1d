// A socket marked as the only owner of its descriptor, on a real event
// loop: closing it is the close alone, the descriptor leaves the loop's
// epoll set with it, and the loop goes on serving a socket that gets the
// same descriptor number next.
#include "httpd/connection/owned_socket.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <fstream>
#include <string>

namespace cribwell::httpd {
namespace {

// Whether any epoll set of this process holds descriptor fd.
bool Watched(int fd) {
  DIR* dir = ::opendir("/proc/self/fd");
  bool found = false;
  while (dirent* entry = dir ? ::readdir(dir) : nullptr) {
    std::string name = entry->d_name;
    char target[64] = {};
    if (::readlink(("/proc/self/fd/" + name).c_str(), target, sizeof target - 1) <= 0) continue;
    if (std::string(target) != "anon_inode:[eventpoll]") continue;
    std::ifstream info("/proc/self/fdinfo/" + name);
    for (std::string line; std::getline(info, line);) {
      if (line.rfind("tfd:", 0) == 0 && std::stoi(line.substr(4)) == fd) found = true;
    }
  }
  if (dir) ::closedir(dir);
  return found;
}

TEST(OwnedSocket, ClosingLeavesTheLoopsEpollSetAndTheLoopServesTheNextSocket) {
  asio::io_context loop;
  tcp::acceptor acceptor(loop, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(loop);
  client.connect(acceptor.local_endpoint());
  tcp::socket accepted = acceptor.accept();
  // A read that waits registers the socket with the loop's epoll set.
  char byte;
  bool readEnded = false;
  accepted.async_read_some(asio::buffer(&byte, 1), [&](boost::system::error_code, std::size_t) {
    readEnded = true;
  });
  loop.poll();
  const int fd = accepted.native_handle();
  ASSERT_TRUE(Watched(fd));
  // Waits to be accepted into the number that the close frees.
  tcp::socket second(loop);
  second.connect(acceptor.local_endpoint());

  MarkOwned(accepted);
  accepted.close();
  loop.poll();
  EXPECT_TRUE(readEnded);
  EXPECT_FALSE(Watched(fd)) << "the epoll set still holds the closed descriptor";

  // The next socket gets the same number and is served on the same loop.
  tcp::socket next = acceptor.accept();
  client.close();
  if (next.native_handle() != fd) GTEST_SKIP() << "the descriptor number was not reused";
  std::string got(5, '\0');
  std::size_t n = 0;
  asio::async_read(next, asio::buffer(got), [&](boost::system::error_code ec, std::size_t count) {
    EXPECT_FALSE(ec) << ec.message();
    n = count;
  });
  asio::write(second, asio::buffer(std::string("hello")));
  loop.restart();  // the loop ran out of work when the first read ended
  loop.run_for(std::chrono::seconds(10));
  EXPECT_EQ(n, 5u);
  EXPECT_EQ(got, "hello");
}

}  // namespace
}  // namespace cribwell::httpd
