// A deliberately plain HTTP/1.x client for tests: it sends the bytes it is
// given, so a test controls exactly what goes on the wire, and reads one
// response at a time, keeping the raw bytes for exact comparisons.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cribwell::testing {

using namespace std::chrono_literals;

struct HttpResponse {
  int status = 0;
  std::string statusLine;                                   // without CRLF
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  std::string body;                                          // chunked framing removed
  std::string raw;                                           // every byte of the response

  // The first value of the header named name (compared case-insensitively).
  std::optional<std::string> Header(std::string_view name) const;
};

class Connection {
 public:
  explicit Connection(std::uint16_t port, std::string_view host = "127.0.0.1");
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends all bytes; false if the peer has gone away.
  bool Send(std::string_view bytes);

  // Reads one response. Set head for the answer to a HEAD request, whose
  // header announces a body that does not follow. Nothing if the
  // connection ends or the timeout passes before a whole response arrived.
  std::optional<HttpResponse> Read(bool head = false, std::chrono::milliseconds timeout = 10s);

  // True if the peer closes the connection within the timeout (bytes that
  // arrive meanwhile are dropped).
  bool ClosedByPeer(std::chrono::milliseconds timeout = 5s);

  // Waits until the first bytes of an answer have arrived (they are kept
  // for Read); false on end, error or timeout.
  bool WaitForBytes(std::chrono::milliseconds timeout = 10s);

  // Waits until the server has accepted this connection and read every
  // byte sent on it so far, as the kernel's socket table shows; false at
  // the timeout. For a test that must act while the server holds a
  // request in a given state (its header half sent, its body on the way).
  bool WaitUntilPeerHasRead(std::chrono::milliseconds timeout = 10s);

  // Waits until the peer no longer holds its end of this connection, as
  // the kernel's socket table shows: it has closed it. What it sent
  // before is left for Read. False at the timeout.
  bool WaitUntilPeerHasClosed(std::chrono::milliseconds timeout = 5s);

  int fd() const { return fd_; }
  void Close();

 private:
  // Reads more bytes into buffer_; false on end, error or timeout.
  bool Fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string buffer_;
};

// Builds request bytes: the request line, Host, the given header lines
// ("Name: value"), Content-Length when body is not empty, and the body.
std::string RequestBytes(std::string_view method, std::string_view target,
                         std::vector<std::string> headerLines = {}, std::string_view body = "");

// One request on a fresh connection.
std::optional<HttpResponse> Exchange(std::uint16_t port, std::string_view requestBytes,
                                     bool head = false);

}  // namespace cribwell::testing
