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
#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>
#include <chrono>
#include <cstdint>
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/byte_source.h"
#include "base/error.h"
#include "base/file.h"
#include "store/clock.h"
#include "store/closer.h"
#include "store/directory_steps.h"
#include "store/name_gate.h"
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
  // threads, never on the caller's: the caller's executor only reads the
  // body and writes the file, and it must outlive the awaitable. A body
  // that has arrived whole when Put starts is written there too, with
  // them, in one step.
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
  void SetBeforeDirectoryStepForTesting(std::function<void()> before) {
    steps.SetBeforeStepForTesting(std::move(before));
  }

 private:
  struct entry {
    std::string contentType;
    TimerQueue::Timer timer;  // also tells this upload's expiry from older ones
    std::int64_t size = 0;    // of the file, in bytes
  };
  struct upload;      // one Put between creating and publishing its temporary file
  struct bodyBuffer;  // what has been read of a Put's body and not yet written
  // A name with its hash, worked out once: the hash picks the name's slot
  // and is the key's hash in the slot's index, so a step that looks a
  // name up in several places hashes it once.
  struct hashedName {
    std::string_view text;
    std::size_t hash;
  };
  static hashedName hashed(std::string_view name) {
    return {name, std::hash<std::string_view>{}(name)};
  }
  // A live artifact's entry with its id, in a block of its own. The index
  // is a flat table of pointers to these: a lookup of an id that has no
  // entry, which every upload under a new id makes, reads the table's
  // control bytes and nothing else, and the table costs a pointer per
  // place, not a whole entry.
  struct record {
    std::string id;
    std::size_t hash;  // of id
    entry value;
  };
  using recordPtr = std::unique_ptr<record>;
  // Let lookups by string_view or hashedName go without building a string
  // under a lock.
  struct nameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const { return hashed(name).hash; }
    std::size_t operator()(const hashedName& name) const { return name.hash; }
    std::size_t operator()(const recordPtr& r) const { return r->hash; }
  };
  struct nameEqual {
    using is_transparent = void;
    static std::string_view text(std::string_view name) { return name; }
    static std::string_view text(const hashedName& name) { return name.text; }
    static std::string_view text(const recordPtr& r) { return r->id; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return text(a) == text(b);
    }
  };

  // The names in the directory fall into a fixed set of slots by hash. A
  // slot's mu is the lock of its names: every file-system step on a name
  // (creating, renaming onto or away from, opening, removing) runs under
  // it, exclusively, together with every change to the name's records in
  // the slot's index; a download shares it for one lookup and one open
  // (readers may go ahead of a waiting writer). Steps on names of
  // different slots never wait for each other, nor write the same memory.
  // A slot's index is small, so growing it stalls only that slot, and
  // briefly. Order: two slots' locks only together (std::lock), a third
  // only by try_lock.
  //
  // A creation or a rename in a crowded directory takes 10-20 µs, and
  // runs under its names' slot locks; an upload takes three. With 64
  // slots, two threads uploading at full speed found a lock held in one
  // upload of sixteen, and the thread that waited slept in the kernel
  // while its other connections waited too. 1,024 slots make that one in
  // three hundred, for 192 KiB.
  struct alignas(64) slot {
    std::shared_mutex mu;
    boost::unordered_flat_set<recordPtr, nameHash, nameEqual> entries;  // live, by id
    boost::unordered_flat_map<std::string, upload*, nameHash, nameEqual> uploads;  // by temporary name
  };
  static constexpr std::size_t kSlots = 1024;
  slot& slotOf(const hashedName& name) { return slots[name.hash % kSlots]; }
  slot& slotOf(std::string_view name) { return slotOf(hashed(name)); }
  class SlotLocks;

  void expire(const std::string& id, TimerQueue::Timer timer);
  std::string path(std::string_view id) const;
  std::uint32_t drawNumber();

  // claim(path) tries to create or move a file at path and says whether
  // the name was free (false: it exists already).
  using Claim = std::function<Result<bool>(const std::string& tempPath)>;
  Result<void> claimTempName(upload& up, const SlotLocks* held, const Claim& claim);
  upload* lockForPublish(upload& up, SlotLocks& held, std::string& tempName);
  Result<File> createTemp(upload& up);
  Result<void> moveAside(upload& other, const SlotLocks& held);
  Result<void> publish(upload& up, std::string_view contentType, std::int64_t size);
  static Result<void> takeAtHand(ByteSource& body, bodyBuffer& buffer);
  Result<std::int64_t> putWhole(upload& up, const bodyBuffer& buffer, std::string_view contentType);
  boost::asio::awaitable<Result<void>> fill(upload& up, File& file, ByteSource& body,
                                            bodyBuffer& buffer, std::int64_t& count);
  Result<bool> exchange(const std::string& temp, const std::string& final, std::int64_t oldSize);
  void discard(upload& up, File file, std::int64_t written);
  std::string tempPath(const upload& up) const;

  const std::string dir;
  const std::chrono::nanoseconds ttl;
  std::array<slot, kSlots> slots;
  // Numbers for temporary names come from an engine per thread, or from
  // randomForTesting once a test has set it.
  std::atomic<bool> testingRandom{false};
  std::mutex randomMu;  // guards randomForTesting
  std::function<std::uint32_t()> randomForTesting;
  NameGate nameGate;  // every creation, rename and removal in dir passes it
  Closer closer;      // frees large files that the store lets go of
  TimerQueue timers;  // its thread stops before the rest goes away
  // Creations, renames and removals of Put run here, away from the
  // caller's thread. Last: its threads stop first.
  DirectorySteps steps;
};

// A store over the existing directory dir, with an empty index. The
// service's store lives until the process ends.
std::unique_ptr<Store> NewStore(std::string dir, std::chrono::nanoseconds ttl,
                                Clock& clock = SteadyClock());

}  // namespace cribwell
