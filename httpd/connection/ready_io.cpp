#include "httpd/connection/ready_io.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>

namespace cribwell::httpd {

std::size_t ReadReady(tcp::socket& socket, asio::mutable_buffer buf, boost::system::error_code& ec) {
  for (;;) {
    ssize_t n = ::recv(socket.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) {
      ec = {};
      return static_cast<std::size_t>(n);
    }
    if (n == 0) {
      ec = asio::error::eof;
      return 0;
    }
    if (errno != EINTR) {
      ec = {errno, boost::system::system_category()};  // EAGAIN equals would_block
      return 0;
    }
  }
}

std::size_t SendReady(tcp::socket& socket, std::span<const asio::const_buffer> parts,
                      boost::system::error_code& ec, int flags) {
  std::array<iovec, 8> iov;
  std::size_t count = std::min(parts.size(), iov.size());
  for (std::size_t i = 0; i < count; ++i) {
    iov[i] = {const_cast<void*>(parts[i].data()), parts[i].size()};
  }
  msghdr message{};
  message.msg_iov = iov.data();
  message.msg_iovlen = count;
  for (;;) {
    ssize_t n = ::sendmsg(socket.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL | flags);
    if (n >= 0) {
      ec = {};
      return static_cast<std::size_t>(n);
    }
    if (errno != EINTR) {
      ec = {errno, boost::system::system_category()};
      return 0;
    }
  }
}

}  // namespace cribwell::httpd
