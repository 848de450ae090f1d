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
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/byte_source.h"
#include "base/error.h"
#include "base/file.h"
#include "store/clock.h"
#include "store/timer_queue.h"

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
  // run on a thread of the store's own.
  Store(std::string dir, std::chrono::nanoseconds ttl, Clock& clock = SteadyClock());

  // Drops pending expiries. No Put may be in progress.
  ~Store();

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Streams body into the artifact of id (a valid artifact id) and records
  // contentType with it. Gives the number of bytes stored; on an error
  // nothing that Get can see has changed and no temporary file is left.
  // Reads body to its end and does not hold it in memory; the store's lock
  // is never held while reading. id and contentType must stay valid until
  // the returned awaitable completes.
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

  // Replaces the source of the random numbers in temporary file names.
  // For tests that force a clash of names.
  void SetRandomForTesting(std::function<std::uint32_t()> random);

 private:
  struct entry {
    std::string contentType;
    TimerQueue::Timer timer;  // also tells this upload's expiry from older ones
  };
  struct upload;  // one Put between creating and publishing its temporary file
  // Lets lookups by string_view go without building a string under mu.
  struct idHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
  };

  // A name lock for each file name in the directory, picked by hash from a
  // fixed set. Every file-system step on a name (creating, renaming onto or
  // away from, opening, removing) runs under that name's lock, together
  // with the index work that must agree with it; mu itself is held only
  // for index work. Steps on different names thus run in parallel, and
  // downloads of one id share its lock (readers may go ahead of a waiting
  // writer, but each holds it only for one lookup and one open). Order: name locks before mu; two
  // name locks only together (std::lock), a third only by try_lock; while
  // mu is held, name locks only by try_lock.
  class NameLocks;
  struct alignas(64) nameLock {
    std::shared_mutex mu;
  };
  static constexpr std::size_t kNameLocks = 64;
  std::shared_mutex& lockOf(std::string_view name);

  void expire(const std::string& id, TimerQueue::Timer timer);
  std::string path(std::string_view id) const;

  // claim(path) tries to create or move a file at path and says whether
  // the name was free (false: it exists already).
  using Claim = std::function<Result<bool>(const std::string& tempPath)>;
  Result<void> claimTempName(upload& up, const NameLocks* held, const Claim& claim);
  upload* lockForPublish(upload& up, NameLocks& held);
  Result<File> createTemp(upload& up);
  Result<void> moveAside(upload& other, const NameLocks& held);
  Result<void> publish(upload& up, std::string_view contentType);
  void discard(upload& up);
  std::string tempPath(const upload& up);

  const std::string dir;
  const std::chrono::nanoseconds ttl;
  std::array<nameLock, kNameLocks> nameLocks;
  std::mutex mu;  // guards entries, uploads and random
  std::unordered_map<std::string, entry, idHash, std::equal_to<>> entries;
  // Temporary names of the uploads in progress, to their uploads. An
  // upload's tempName changes only under both mu and the old name's lock,
  // so either of them keeps it still.
  std::unordered_map<std::string, upload*, idHash, std::equal_to<>> uploads;
  std::function<std::uint32_t()> random;
  TimerQueue timers;  // last: its thread stops before the rest goes away
};

// A store over the existing directory dir, with an empty index. The
// service's store lives until the process ends.
std::unique_ptr<Store> NewStore(std::string dir, std::chrono::nanoseconds ttl,
                                Clock& clock = SteadyClock());

}  // namespace cribwell
