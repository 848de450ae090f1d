// Telling Asio that a socket it accepted has no other owner.
#pragma once

#include "httpd/connection/io.h"

namespace cribwell::httpd {

// Asio treats every socket it accepts as a descriptor that may have been
// duplicated, so before it closes one, it takes it out of the event loop's
// epoll set with a system call of its own. A descriptor that nothing else
// holds leaves the set when it is closed; after MarkOwned, closing the
// socket is the close alone.
//
// Only for a socket fresh from accept, or one that took over such a
// socket's descriptor when it was released, and only when the descriptor
// is never duplicated or released again.
void MarkOwned(tcp::socket& socket);

}  // namespace cribwell::httpd
