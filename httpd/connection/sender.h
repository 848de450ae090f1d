// Sends the bytes of one answer on its connection: buffers by sendmsg(2),
// at once where the socket takes them, and files by sendfile(2). Knows
// nothing of HTTP; the caller puts the bytes together.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "httpd/connection/io.h"

namespace cribwell::httpd {

class Sender {
 public:
  using Parts = std::span<const asio::const_buffer>;

  // Made for each answer: its first send is the one that tries the socket
  // at once.
  explicit Sender(tcp::socket& socket) : socket_(socket) {}

  // Sends parts whole (at most eight); they stay valid until it completes.
  // The answer's first send tries the socket at once, and a small answer
  // then needs no turn of the event loop; what the socket does not take,
  // and every later send, waits its turn in the loop, so that a connection
  // gives the others of its loop a turn at least once per answer.
  asio::awaitable<Result<void>> Send(Parts parts);

  // One try of the socket that does not wait, for callers that are no
  // coroutine: what the socket does not take is copied, and Flush must
  // send it before anything else is sent. flags go to sendmsg(2) as well
  // (MSG_MORE). Gives the outcome, or nothing when Flush must follow.
  std::optional<Result<void>> SendNow(Parts parts, int flags = 0);

  // Sends what SendNow left.
  asio::awaitable<Result<void>> Flush();

  // Sends lead, then count bytes of the open file fd from offset, then
  // trailer. The socket is corked meanwhile, so that the lead leaves in the
  // first segment of the file, and the file in full segments. A file that
  // ends before count bytes fails: the framing cannot be kept.
  asio::awaitable<Result<void>> SendFile(Parts lead, int fd, std::int64_t offset,
                                         std::int64_t count, Parts trailer);

 private:
  tcp::socket& socket_;
  bool tried_ = false;   // the answer's send that does not wait has been made
  std::string pending_;  // what SendNow left for Flush
};

}  // namespace cribwell::httpd
