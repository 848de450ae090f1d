// The artifact store: one file per live artifact in one directory, named by
// its id, and an in-memory index of content types and expiry timers.
//
// Put writes the body to a temporary file beside the artifact files and
// renames it into place, so a reader meets either the old or the new
// content, each whole. Every successful Put (re)starts the artifact's time
// to live; when it runs out the entry and the file are removed. Nothing is
// logged here: results and errors go back to the caller.
//
// Whatever the timing of concurrent calls: an expiry of an upload that a
// later upload of the same id has superseded removes nothing; of two
// concurrent uploads of one id both succeed and the one renamed last wins,
// with its own content type and time to live; and Get gives the content
// type and the file of one and the same upload.
//
// Thread safety: Put, Get, Release and the testing hooks may be called from
// any thread, at the same time as each other, on the same or different ids.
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
#include "store/clock.h"

namespace cribwell {

// What Get found: the artifact's file opened read-only, owned by the caller,
// and the content type stored with the same upload.
struct StoredArtifact {
  File file;
  std::string contentType;
};

class Store {
 public:
  // A store over the existing directory dir, with an empty index. Times to
  // live are measured on clock, which must outlive the store; expiry timers
  // run on a thread of the store's own, and large files that the store
  // lets go of are closed on another.
  Store(std::string dir, std::chrono::nanoseconds ttl, Clock& clock = SteadyClock());

  // Drops pending expiries. No Put may be in progress.
  ~Store();

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Streams body into the artifact of id (a valid artifact id) and records
  // contentType with it. Gives the number of bytes stored; on an error
  // nothing that Get can see has changed and no temporary file is left.
  // Reads body to its end and does not hold it in memory; none of the
  // store's locks is held while reading. id and contentType must stay
  // valid until the returned awaitable completes. The steps that create,
  // rename or remove names in the directory run on the store's own
  // threads, never on the caller's: the caller's executor, an io_context's,
  // only reads the body and writes the file, and it must outlive the
  // awaitable. A body that has arrived whole when Put starts is written
  // there too, with them, in one step.
  //
  // Errors: the body's read error unchanged; otherwise "op path: reason"
  // from the file system ("open", "write", "close", "rename" naming both
  // paths), or "createtemp <dir>/<id>.tmp-*: file already exists" when
  // 10000 temporary names in a row were taken.
  boost::asio::awaitable<Result<std::int64_t>> Put(std::string_view id, ByteSource& body,
                                                   std::string_view contentType);

  // Opens the live artifact of id. Nothing when there is no entry or its
  // file is gone (the entry then stays); an error "open path: reason" when
  // the file exists but cannot be opened, e.g. when descriptors run out, so
  // that a failure never passes for a missing artifact. Never moves the
  // expiry.
  Result<std::optional<StoredArtifact>> Get(std::string_view id);

  // Closes file, a handle on a file of size bytes such as the one Get
  // gave. If a re-upload or an expiry has removed the file's name
  // meanwhile, this close frees it, which for a large file takes long
  // enough to be left to a thread of the store's own: a large file is
  // closed there, soon, and a small one at once.
  void Release(File file, std::int64_t size);

  // Replaces the source of the random numbers in temporary file names.
  // For tests that force a clash of names.
  void SetRandomForTesting(std::function<std::uint32_t()> random);

  // Calls before ahead of every step of Put that changes a name in the
  // directory, on the thread that runs the step (empty: nothing). For
  // tests that make those steps slow.
  void SetBeforeDirectoryStepForTesting(std::function<void()> before);

 private:
  class Impl;  // store.cpp
  const std::unique_ptr<Impl> impl;
};

// A store over the existing directory dir, with an empty index. The
// service's store lives until the process ends.
std::unique_ptr<Store> NewStore(std::string dir, std::chrono::nanoseconds ttl,
                                Clock& clock = SteadyClock());

}  // namespace cribwell
