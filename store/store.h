// The artifact store: one file per live artifact in one directory, named by
// its id, and an in-memory index of content types and expiry timers.
//
// Put writes the body to a temporary file beside the artifact files and
// renames it into place, so a reader meets either the old or the new
// content, each whole. Every successful Put (re)starts the artifact's time
// to live; when it runs out the entry and the file are removed. Nothing is
// logged here: results and errors go back to the caller.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/byte_source.h"
#include "base/error.h"
#include "base/file.h"

namespace cribwell {

// What Get found: the artifact's file opened read-only, owned by the caller,
// and the content type stored with the same upload.
struct StoredArtifact {
  File file;
  std::string contentType;
};

class Store {
 public:
  virtual ~Store() = default;

  // Streams body into the artifact of id (a valid artifact id) and records
  // contentType with it. Gives the number of bytes stored; on an error
  // nothing that Get can see has changed. Reads body to its end and does
  // not hold it in memory; the store's lock is never held while reading.
  virtual boost::asio::awaitable<Result<std::int64_t>> Put(std::string_view id, ByteSource& body,
                                                           std::string_view contentType) = 0;

  // Opens the live artifact of id. Nothing when there is no entry or its
  // file cannot be opened. Never moves the expiry.
  virtual std::optional<StoredArtifact> Get(std::string_view id) = 0;

  // Replaces the source of the random numbers in temporary file names.
  // For tests that force a clash of names.
  virtual void SetRandomForTesting(std::function<std::uint32_t()> random) = 0;
};

// A store over the existing directory dir, with an empty index. Expiry
// timers run on a thread of the store's own. The store lives until the
// process ends.
std::unique_ptr<Store> NewStore(std::string dir, std::chrono::nanoseconds ttl);

}  // namespace cribwell
