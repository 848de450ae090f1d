// An asynchronous stream of bytes: the body of an upload, or an in-memory
// or failing source in tests.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/error.h"

namespace cribwell {

class ByteSource {
 public:
  virtual ~ByteSource() = default;

  // Reads up to buf.size() bytes into buf and gives how many were read.
  // Zero means the stream has ended; an error means it broke off and
  // must not be read again.
  virtual boost::asio::awaitable<Result<std::size_t>> Read(std::span<char> buf) = 0;

  // Read's answer when it can be had without waiting (bytes already
  // received, the end, an error); nothing when Read would have to wait,
  // and then nothing has been read. Spares a reader the cost of a
  // suspension for what is at hand; Read alone gives the same bytes.
  virtual std::optional<Result<std::size_t>> ReadNow(std::span<char> buf) {
    (void)buf;
    return std::nullopt;
  }

  // How many bytes are still to come, when the source knows it (a body
  // with a Content-Length does); nothing when it does not. Lets a reader
  // size its buffer to a small body.
  virtual std::optional<std::uint64_t> Remaining() const { return std::nullopt; }
};

}  // namespace cribwell
