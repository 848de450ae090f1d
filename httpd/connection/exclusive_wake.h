// Waking one event loop per incoming connection.
#pragma once

#include "base/error.h"

namespace cribwell::httpd {

// Every event loop waits on a duplicate of the one listening socket, each
// registered with its loop's epoll set by Asio. Registered as Asio does
// it, each connection that arrives wakes every loop that is waiting, and
// all of them but one find nothing to accept: with fifteen loops, that
// cost four fifths of the rate of requests with a connection each.
//
// This registers the duplicate listenerFd again in the epoll set that
// watches it, under the same event data, with EPOLLEXCLUSIVE: the kernel
// then wakes one waiting loop per connection, the first of them in the
// order in which this was called, so that light traffic stays on a few
// loops that seldom sleep. Asio never changes the registration of a
// descriptor it only accepts on, so it keeps working with it unchanged.
//
// Call it for each loop's listener in turn, before any of them accepts.
// Gives true once the loop is woken alone, false when the descriptor was
// left as it was (no /proc to find the epoll set in, or a kernel without
// EPOLLEXCLUSIVE): the kernel then wakes every waiting loop, as before.
// An error means the old registration could not be restored either, and
// no loop watches this listener any more.
Result<bool> WakeOneLoopPerConnection(int listenerFd);

}  // namespace cribwell::httpd
