#include "httpd/owned_socket.h"

namespace cribwell::httpd {

namespace {

namespace socket_ops = asio::detail::socket_ops;

// Asio keeps what it knows of a socket in a state word of its
// implementation, which basic_socket holds as a protected member. A
// pointer to that member, formed in a class derived from the socket, is
// the standard way to reach it from outside.
struct SocketState : tcp::socket {
  static socket_ops::state_type& Of(tcp::socket& socket) {
    return (socket.*&SocketState::impl_).get_implementation().state_;
  }
};

}  // namespace

void MarkOwned(tcp::socket& socket) {
  SocketState::Of(socket) &= static_cast<socket_ops::state_type>(~socket_ops::possible_dup);
}

}  // namespace cribwell::httpd
