// How a handler answers: set header fields and a status, then write the
// body in pieces. The status and header go out with the first body bytes
// that leave the server's buffer, or when the handler returns.
//
// Framing is the server's: a body that is complete while it still fits the
// 2048-byte response buffer gets a Content-Length; a longer body without a
// Content-Length set by the handler is sent chunked on HTTP/1.1, and on
// HTTP/1.0 ends with the connection. For HEAD the same header is sent and
// the body bytes are dropped. The server adds a Date field.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "httpd/request.h"

namespace cribwell::httpd {

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The header fields to send; changes after the header went out are ignored.
  virtual Fields& Header() = 0;

  // Sets the status; the first call wins, later ones are ignored. Without a
  // call, the first body write or the end of the handler sends 200.
  virtual void WriteHeader(unsigned status) = 0;

  // Appends data to the body. An error means the client can no longer be
  // reached; the connection is closed after the handler returns.
  virtual boost::asio::awaitable<Result<void>> Write(std::string_view data) = 0;

  // Sends count bytes of the open file fd, starting at offset, as body
  // bytes, zero-copy where the connection allows. Gives the number of bytes
  // taken from the file. The handler must have set Content-Length to the
  // total body size first. On an error the connection is closed after the
  // handler returns, so a cut-off body cannot pass for a whole one.
  virtual boost::asio::awaitable<Result<std::int64_t>> SendFile(int fd, std::int64_t offset,
                                                                std::int64_t count) = 0;
};

}  // namespace cribwell::httpd
