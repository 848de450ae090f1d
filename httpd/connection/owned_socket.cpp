#include "httpd/connection/owned_socket.h"

#include <boost/version.hpp>

// What follows reaches into Asio's implementation: the protected member
// that holds a socket's state and the meaning of one bit of it. Both are
// as in Boost 1.81, for which it was written and tested; a Boost of
// another version must be checked again (tests/httpd/owned_socket_test.cpp
// checks the behaviour) before this line is changed.
static_assert(BOOST_VERSION == 108100, "MarkOwned relies on Asio's internals as of Boost 1.81");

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
