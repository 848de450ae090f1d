#include "store/store.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <memory>
#include <random>
#include <span>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "store/closer.h"
#include "store/directory_steps.h"
#include "store/name_gate.h"
#include "store/timer_queue.h"

namespace cribwell {
namespace {

// An upload's body passes through one buffer of this size on its way to
// the file: large enough that a fast client's body arrives in few reads
// and reaches the file in few writes, small enough that many uploads at
// once stay cheap. The README's "Memory per transfer" names this constant
// rather than its figure.
constexpr std::size_t kBufferSize = 256 * 1024;
constexpr int kTempAttempts = 10000;

// The kernel frees a file's pages when its last name is removed or, if it
// is still open, at its last close, and blocks the thread that does it
// meanwhile: about 0.4 ms per MiB in the page cache. Files from this size
// up are freed away from the slot locks and the threads that serve
// connections.
constexpr std::int64_t kLargeFileBytes = 1 << 20;

// Opens the file at p, of size bytes, if it is large, so that removing its
// name does not free it: the returned descriptor's close does.
File HoldIfLarge(const std::string& p, std::int64_t size) {
  return size >= kLargeFileBytes ? File(::open(p.c_str(), O_RDONLY | O_CLOEXEC)) : File();
}

// Gives 0 or the errno of the failed write.
int WriteAll(int fd, std::span<const char> data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace

// What a Store is made of: the index in slots with their locks, and the
// threads that run directory steps, expiries and closes.
class Store::Impl {
 public:
  Impl(std::string dir, std::chrono::nanoseconds ttl, Clock& clock);

  boost::asio::awaitable<Result<std::int64_t>> Put(std::string_view id, ByteSource& body,
                                                   std::string_view contentType);
  Result<std::optional<StoredArtifact>> Get(std::string_view id);
  void Release(File file, std::int64_t size);
  void SetRandomForTesting(std::function<std::uint32_t()> random);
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
    SharedMutex mu;
    // Live, by id.
    boost::unordered_flat_set<recordPtr, nameHash, nameEqual> entries GUARDED_BY(mu);
    // By temporary name.
    boost::unordered_flat_map<std::string, upload*, nameHash, nameEqual> uploads GUARDED_BY(mu);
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
  Mutex randomMu;
  std::function<std::uint32_t()> randomForTesting GUARDED_BY(randomMu);
  NameGate nameGate;  // every creation, rename and removal in dir passes it
  Closer closer;      // frees large files that the store lets go of
  TimerQueue timers;  // its thread stops before the rest goes away
  // Creations, renames and removals of Put run here, away from the
  // caller's thread. Last: its threads stop first.
  DirectorySteps steps;
};

// Lives in Put's coroutine frame. Publishing an artifact whose id equals
// this upload's temporary name moves the file aside and renames it.
struct Store::Impl::upload {
  explicit upload(std::string_view name) : id(name), idHash(hashed(id).hash) {}
  hashedName idKey() const { return {id, idHash}; }

  const std::string id;
  const std::size_t idHash;
  // The number in the temporary file's name (the id, ".tmp-" and the
  // number), or -1 before the file exists. It changes only under the lock
  // of the name it leaves: whoever holds that lock, or has taken the lock
  // of the name it read and then reads the same number again, sees it
  // stay.
  std::atomic<std::int64_t> tempNumber{-1};
};

namespace {

std::string TempName(std::string_view id, std::int64_t number) {
  char digits[24];
  char* end = std::to_chars(digits, digits + sizeof digits, number).ptr;
  std::string name;
  name.reserve(id.size() + 5 + static_cast<std::size_t>(end - digits));
  name.append(id).append(".tmp-").append(digits, end);
  return name;
}

}  // namespace

// Up to two slot locks that one step holds exclusively, each once,
// released together.
class Store::Impl::SlotLocks {
 public:
  SlotLocks() = default;
  SlotLocks(const SlotLocks&) = delete;
  SlotLocks& operator=(const SlotLocks&) = delete;
  ~SlotLocks() { Unlock(); }

  // Locks a and b, once when they are the same lock, without deadlocking
  // against another step that locks the same two in the other order.
  // Which locks these are is known only at run time: the analysis does not
  // follow them, and the code that relies on one of them says so with the
  // slot's mu.AssertHeld().
  void Lock(SharedMutex& a, SharedMutex& b) NO_THREAD_SAFETY_ANALYSIS {
    if (&a == &b) {
      a.lock();
    } else {
      std::lock(a, b);
    }
    held = {&a, &a == &b ? nullptr : &b};
  }

  void Unlock() NO_THREAD_SAFETY_ANALYSIS {
    for (SharedMutex*& m : held) {
      if (m != nullptr) m->unlock();
      m = nullptr;
    }
  }

  bool Holds(const SharedMutex& m) const { return held[0] == &m || held[1] == &m; }

 private:
  std::array<SharedMutex*, 2> held{};
};

Store::Impl::Impl(std::string directory, std::chrono::nanoseconds timeToLive, Clock& clock)
    : dir(std::move(directory)),
      ttl(timeToLive),
      timers(clock, [this](const std::string& id, TimerQueue::Timer timer) { expire(id, timer); }) {}

void Store::Impl::SetRandomForTesting(std::function<std::uint32_t()> source) {
  MutexLock lock(randomMu);
  randomForTesting = std::move(source);
  testingRandom.store(true, std::memory_order_release);
}

std::uint32_t Store::Impl::drawNumber() {
  if (testingRandom.load(std::memory_order_acquire)) {
    MutexLock lock(randomMu);
    return randomForTesting();
  }
  // One engine per thread: uploads on different threads share no state.
  thread_local std::mt19937 engine{std::random_device{}()};
  return static_cast<std::uint32_t>(engine());
}

std::string Store::Impl::path(std::string_view id) const {
  std::string p;
  p.reserve(dir.size() + 1 + id.size());
  p.append(dir).append("/").append(id);
  return p;
}

std::string Store::Impl::tempPath(const upload& up) const {
  return path(TempName(up.id, up.tempNumber.load(std::memory_order_acquire)));
}

// Gives up a temporary name of its id, whose file claim makes, and
// registers it in place of the one it had. A name that is a live
// artifact's id or another upload's temporary name counts as taken even if
// no file has it (the artifact file may have been deleted from outside):
// claiming it would let Get or a later publish meet a half-written file.
// The name's lock is held from the check until the name is registered.
//
// held: the slot locks the caller holds, or nullptr; among them the lock
// of up's current name, if it has one. A caller holding locks must not
// wait for another one (two such callers could wait for each other), so a
// name whose lock is busy is passed over.
Result<void> Store::Impl::claimTempName(upload& up, const SlotLocks* held, const Claim& claim) {
  const std::int64_t previous = up.tempNumber.load(std::memory_order_relaxed);
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    const std::uint32_t number = drawNumber();
    std::string name = TempName(up.id, number);
    const hashedName key = hashed(name);
    slot& s = slotOf(key);
    std::unique_lock<SharedMutex> lock(s.mu, std::defer_lock);
    if (held == nullptr) {
      lock.lock();
    } else if (!held->Holds(s.mu) && !lock.try_lock()) {
      continue;
    }
    s.mu.AssertHeld();  // by lock, or among held
    if (s.entries.contains(key) || s.uploads.contains(key)) continue;
    Result<bool> claimed = claim(path(name));
    if (!claimed) return std::unexpected(std::move(claimed.error()));
    if (!*claimed) continue;
    s.uploads.emplace(std::move(name), &up);
    if (previous >= 0) {
      std::string old = TempName(up.id, previous);
      slot& oldSlot = slotOf(old);
      oldSlot.mu.AssertHeld();  // among held
      oldSlot.uploads.erase(old);
    }
    up.tempNumber.store(number, std::memory_order_release);
    return {};
  }
  return Fail("createtemp " + path(up.id) + ".tmp-*: file already exists");
}

// Locks the slots of up's temporary name and of its id, sets tempName to
// that name, and gives the upload whose temporary file is named like the
// id, if any. The temporary name is read again once its lock is held,
// since a publish of an id equal to it may have moved the file aside
// meanwhile; from then on it stays.
Store::Impl::upload* Store::Impl::lockForPublish(upload& up, SlotLocks& held,
                                                 std::string& tempName) {
  slot& final = slotOf(up.idKey());
  for (;;) {
    std::int64_t number = up.tempNumber.load(std::memory_order_acquire);
    tempName = TempName(up.id, number);
    held.Lock(slotOf(tempName).mu, final.mu);
    if (up.tempNumber.load(std::memory_order_relaxed) == number) break;
    held.Unlock();
  }
  final.mu.AssertHeld();  // by held
  auto clash = final.uploads.find(up.idKey());
  return clash == final.uploads.end() ? nullptr : clash->second;
}

Result<File> Store::Impl::createTemp(upload& up) {
  File file;
  Result<void> claimed = claimTempName(up, nullptr, [&](const std::string& temp) -> Result<bool> {
    int fd = nameGate.Pass(
        [&] { return ::open(temp.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600); });
    if (fd >= 0) {
      file = File(fd);
      return true;
    }
    if (errno == EEXIST) return false;
    return std::unexpected(PathError("open", temp, errno));
  });
  if (!claimed) return std::unexpected(std::move(claimed.error()));
  return file;
}

// other's temporary file carries a name that is about to become an
// artifact, whose lock the caller holds: give it a fresh temporary name of
// its own id. Its owner keeps writing through its open descriptor and
// learns the new name the next time it looks.
Result<void> Store::Impl::moveAside(upload& other, const SlotLocks& held) {
  std::string from = tempPath(other);
  return claimTempName(other, &held, [&](const std::string& to) -> Result<bool> {
    if (nameGate.Pass([&] {
          return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
        }) == 0) {
      return true;
    }
    if (errno == EEXIST) return false;
    return std::unexpected(LinkError("rename", from, to, errno));
  });
}

// The rename and the index update run under the id's lock: an expiry
// (which checks and removes under it) sees either the old artifact with
// its own timer, or the new one whose timer it is not; two uploads of one
// id record their entries in the order of their renames; and a download
// meets the file and the content type of one upload.
Result<void> Store::Impl::publish(upload& up, std::string_view contentType, std::int64_t size) {
  SlotLocks held;
  std::string tempName;
  upload* clash = lockForPublish(up, held, tempName);
  const hashedName tempKey = hashed(tempName);
  slot& tempSlot = slotOf(tempKey);
  slot& idSlot = slotOf(up.idKey());
  tempSlot.mu.AssertHeld();  // by held
  idSlot.mu.AssertHeld();    // by held
  std::string temp = path(tempName);
  std::string final = path(up.id);
  auto unregisterTemp = [&]() REQUIRES(tempSlot.mu) {
    if (auto it = tempSlot.uploads.find(tempKey); it != tempSlot.uploads.end()) {
      tempSlot.uploads.erase(it);
    }
  };
  auto fail = [&](Error error) REQUIRES(tempSlot.mu) -> Result<void> {
    nameGate.Pass([&] { return ::unlink(temp.c_str()); });
    unregisterTemp();
    return std::unexpected(std::move(error));
  };
  if (clash != nullptr) {
    if (Result<void> moved = moveAside(*clash, held); !moved) return fail(moved.error());
  }
  auto it = idSlot.entries.find(up.idKey());
  bool exchanged = false;
  if (it != idSlot.entries.end()) {
    Result<bool> done = exchange(temp, final, (*it)->value.size);
    if (!done) return fail(done.error());
    exchanged = *done;
  }
  if (!exchanged && nameGate.Pass([&] { return ::rename(temp.c_str(), final.c_str()); }) != 0) {
    return fail(LinkError("rename", temp, final, errno));
  }
  unregisterTemp();
  if (it != idSlot.entries.end()) timers.Stop((*it)->value.timer);
  entry fresh{std::string(contentType), timers.Start(ttl, up.id), size};
  if (it != idSlot.entries.end()) {
    (*it)->value = std::move(fresh);
  } else {
    idSlot.entries.insert(std::make_unique<record>(up.id, up.idHash, std::move(fresh)));
  }
  return {};
}

// Tries to put the file at temp in place of the live artifact's file at
// final, which holds oldSize bytes, and says whether it did. A rename would
// do, but on ext4 a rename onto an existing file first starts writing back
// the whole new file, and then frees the old one: half a second and more
// for a gigabyte, in a thread that serves connections and with the slot's
// lock held. Exchanging the two names does neither; the old file then goes
// under the temporary name, and a large one is freed on the closer's
// thread. When the names cannot be exchanged (the artifact file was
// removed from outside, or the file system cannot), the caller renames.
Result<bool> Store::Impl::exchange(const std::string& temp, const std::string& final,
                                   std::int64_t oldSize) {
  auto swapNames = [&] {
    return nameGate.Pass([&] {
      return ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, final.c_str(), RENAME_EXCHANGE);
    });
  };
  if (swapNames() != 0) return false;
  File old = HoldIfLarge(temp, oldSize);
  // Another failure to remove the old file leaves it under the temporary
  // name until the next start, as a failed removal of a temporary file
  // does elsewhere; the upload itself has succeeded.
  if (nameGate.Pass([&] { return ::unlink(temp.c_str()); }) != 0 && errno == EISDIR) {
    // A directory put at final from outside, which a rename cannot
    // replace: undo the exchange and fail as the rename would have.
    swapNames();
    return std::unexpected(LinkError("rename", temp, final, EISDIR));
  }
  Release(std::move(old), oldSize);
  return true;
}

// Like publish, under the temporary name's lock (and the id's, which does
// no harm on this rare path). The name goes while file still keeps the
// data, so that a large file is freed on the closer's thread.
void Store::Impl::discard(upload& up, File file, std::int64_t written) {
  {
    SlotLocks held;
    std::string tempName;
    lockForPublish(up, held, tempName);
    slot& tempSlot = slotOf(tempName);
    tempSlot.mu.AssertHeld();  // by held
    nameGate.Pass([&] { return ::unlink(path(tempName).c_str()); });
    tempSlot.uploads.erase(tempName);
  }
  Release(std::move(file), written);
}

// The body passes through this on its way to the file. A body known to
// be smaller than kBufferSize gets a buffer of its own size and a byte, the
// room to read its end with, which spares small uploads a large
// allocation. Left uninitialised: every byte written has been read into
// it first.
struct Store::Impl::bodyBuffer {
  explicit bodyBuffer(const ByteSource& body) {
    if (std::optional<std::uint64_t> remaining = body.Remaining()) {
      size = static_cast<std::size_t>(std::min<std::uint64_t>(*remaining + 1, kBufferSize));
    }
    bytes = std::make_unique_for_overwrite<char[]>(size);
  }
  std::span<char> room() { return {bytes.get() + filled, size - filled}; }
  std::span<const char> data() const { return {bytes.get(), filled}; }
  // Counts what a read into room() gave: n bytes, none at the end.
  void took(std::size_t n) {
    ended = n == 0;
    filled += n;
  }

  std::size_t size = kBufferSize;
  std::unique_ptr<char[]> bytes;
  std::size_t filled = 0;  // bytes read and not yet written
  bool ended = false;      // the body has been read to its end
};

boost::asio::awaitable<Result<std::int64_t>> Store::Impl::Put(std::string_view id, ByteSource& body,
                                                              std::string_view contentType) {
  upload up(id);
  bodyBuffer buffer(body);
  // What has arrived of the body is taken first. A body that is all here
  // (a small one usually comes with its header) is created, written and
  // published in one step: one trip to the directory threads, not two.
  if (Result<void> taken = takeAtHand(body, buffer); !taken) {
    co_return std::unexpected(std::move(taken.error()));
  }
  if (buffer.ended) {
    Result<std::int64_t> stored = co_await steps.Run([&] { return putWhole(up, buffer, contentType); });
    co_return stored;
  }

  Result<File> created = co_await steps.Run([&] { return createTemp(up); });
  if (!created) co_return std::unexpected(std::move(created.error()));
  File file = std::move(*created);

  // Removes the temporary file if the coroutine is destroyed while it
  // waits for the body; every other way out removes it through the steps.
  std::int64_t count = 0;
  struct Cleanup {
    Impl* store;
    upload* up;
    File* file;
    const std::int64_t* written;
    bool armed = true;
    ~Cleanup() {
      if (armed) store->discard(*up, std::move(*file), *written);
    }
  } cleanup{this, &up, &file, &count};
  Result<void> filled = co_await fill(up, file, body, buffer, count);
  cleanup.armed = false;
  if (!filled) {
    co_await steps.Run([&] {
      discard(up, std::move(file), count);
      return true;
    });
    co_return std::unexpected(std::move(filled.error()));
  }
  // publish removes the file itself when it fails.
  Result<void> published = co_await steps.Run([&] { return publish(up, contentType, count); });
  if (!published) co_return std::unexpected(std::move(published.error()));
  co_return count;
}

// Reads into buffer what body has at hand, without waiting, until the
// buffer is full, the body ends or more would have to be waited for.
Result<void> Store::Impl::takeAtHand(ByteSource& body, bodyBuffer& buffer) {
  while (!buffer.ended && buffer.filled < buffer.size) {
    std::optional<Result<std::size_t>> n = body.ReadNow(buffer.room());
    if (!n) return {};
    if (!*n) return std::unexpected(std::move(n->error()));
    buffer.took(**n);
  }
  return {};
}

// The whole of Put for a body that is all in buffer, as a single step.
Result<std::int64_t> Store::Impl::putWhole(upload& up, const bodyBuffer& buffer,
                                           std::string_view contentType) {
  Result<File> created = createTemp(up);
  if (!created) return std::unexpected(std::move(created.error()));
  File file = std::move(*created);
  const auto size = static_cast<std::int64_t>(buffer.filled);
  auto fail = [&](const char* op, int err) -> Result<std::int64_t> {
    Error error = PathError(op, tempPath(up), err);
    discard(up, std::move(file), size);
    return std::unexpected(std::move(error));
  };
  if (int err = WriteAll(file.fd(), buffer.data()); err != 0) return fail("write", err);
  if (file.Close() != 0) return fail("close", errno);
  // publish removes the file itself when it fails.
  if (Result<void> published = publish(up, contentType, size); !published) {
    return std::unexpected(std::move(published.error()));
  }
  return size;
}

// Reads body to its end into file, after what buffer holds already,
// counting the bytes written in count, and closes file.
boost::asio::awaitable<Result<void>> Store::Impl::fill(upload& up, File& file, ByteSource& body,
                                                       bodyBuffer& buffer, std::int64_t& count) {
  for (;;) {
    if (buffer.filled == buffer.size || (buffer.ended && buffer.filled > 0)) {
      if (int err = WriteAll(file.fd(), buffer.data()); err != 0) {
        co_return std::unexpected(PathError("write", tempPath(up), err));
      }
      count += static_cast<std::int64_t>(buffer.filled);
      buffer.filled = 0;
    }
    if (buffer.ended) break;
    // The body may arrive in small pieces (chunked framing, slow clients);
    // the buffer is filled before it is written, so the file sees few,
    // large writes. What has arrived is taken without a suspension; only
    // a wait for more goes through the event loop.
    std::optional<Result<std::size_t>> n = body.ReadNow(buffer.room());
    if (!n) n = co_await body.Read(buffer.room());
    if (!*n) co_return std::unexpected(std::move(n->error()));
    buffer.took(**n);
  }
  if (file.Close() != 0) co_return std::unexpected(PathError("close", tempPath(up), errno));
  co_return Result<void>{};
}

// Lookup and open under the id's lock, shared with other downloads: no
// publish or expiry of the id comes between them, so the file opened
// belongs to the upload whose content type is returned.
Result<std::optional<StoredArtifact>> Store::Impl::Get(std::string_view id) {
  const hashedName key = hashed(id);
  slot& s = slotOf(key);
  ReaderLock lock(s.mu);
  auto it = s.entries.find(key);
  if (it == s.entries.end()) return std::nullopt;
  std::string file = path(id);
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(PathError("open", file, errno));
  }
  return StoredArtifact{File(fd), (*it)->value.contentType};
}

void Store::Impl::Release(File file, std::int64_t size) {
  // Whether a large file still has a name is not worth asking: a re-upload
  // could remove it between the answer and the close.
  if (size >= kLargeFileBytes && file.fd() >= 0) closer.Close(std::move(file));
}

// Check, erase and removal under the id's lock: a later upload has either
// not published yet (this expiry removes the old artifact, then the upload
// publishes its own) or has replaced the entry, whose timer is then not
// this one and nothing is removed.
void Store::Impl::expire(const std::string& id, TimerQueue::Timer timer) {
  slot& s = slotOf(id);
  WriterLock lock(s.mu);
  auto it = s.entries.find(id);
  if (it == s.entries.end() || (*it)->value.timer != timer) return;
  std::string file = path(id);
  const std::int64_t size = (*it)->value.size;
  File large = HoldIfLarge(file, size);
  s.entries.erase(it);
  nameGate.Pass([&] { return ::unlink(file.c_str()); });
  // Freed on the closer's thread, so that the expiries due after it are
  // not late.
  Release(std::move(large), size);
}

// The store's own calls, each handed on to its implementation.

Store::Store(std::string dir, std::chrono::nanoseconds ttl, Clock& clock)
    : impl(std::make_unique<Impl>(std::move(dir), ttl, clock)) {}

Store::~Store() = default;

std::unique_ptr<Store> NewStore(std::string dir, std::chrono::nanoseconds ttl, Clock& clock) {
  return std::make_unique<Store>(std::move(dir), ttl, clock);
}

boost::asio::awaitable<Result<std::int64_t>> Store::Put(std::string_view id, ByteSource& body,
                                                        std::string_view contentType) {
  return impl->Put(id, body, contentType);
}

Result<std::optional<StoredArtifact>> Store::Get(std::string_view id) { return impl->Get(id); }

void Store::Release(File file, std::int64_t size) { impl->Release(std::move(file), size); }

void Store::SetRandomForTesting(std::function<std::uint32_t()> random) {
  impl->SetRandomForTesting(std::move(random));
}

void Store::SetBeforeDirectoryStepForTesting(std::function<void()> before) {
  impl->SetBeforeDirectoryStepForTesting(std::move(before));
}

}  // namespace cribwell
