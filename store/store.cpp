#include "store/store.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <random>
#include <span>
#include <utility>
#include <vector>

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

// Lives in Put's coroutine frame. Publishing an artifact whose id equals
// this upload's temporary name moves the file aside and renames it.
struct Store::upload {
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
class Store::SlotLocks {
 public:
  SlotLocks() = default;
  SlotLocks(const SlotLocks&) = delete;
  SlotLocks& operator=(const SlotLocks&) = delete;
  ~SlotLocks() { Unlock(); }

  // Locks a and b, once when they are the same lock, without deadlocking
  // against another step that locks the same two in the other order.
  void Lock(std::shared_mutex& a, std::shared_mutex& b) {
    if (&a == &b) {
      a.lock();
    } else {
      std::lock(a, b);
    }
    held = {&a, &a == &b ? nullptr : &b};
  }

  void Unlock() {
    for (std::shared_mutex*& m : held) {
      if (m != nullptr) m->unlock();
      m = nullptr;
    }
  }

  bool Holds(const std::shared_mutex& m) const { return held[0] == &m || held[1] == &m; }

 private:
  std::array<std::shared_mutex*, 2> held{};
};

Store::Store(std::string directory, std::chrono::nanoseconds timeToLive, Clock& clock)
    : dir(std::move(directory)),
      ttl(timeToLive),
      timers(clock, [this](const std::string& id, TimerQueue::Timer timer) { expire(id, timer); }) {}

Store::~Store() = default;

std::unique_ptr<Store> NewStore(std::string dir, std::chrono::nanoseconds ttl, Clock& clock) {
  return std::make_unique<Store>(std::move(dir), ttl, clock);
}

void Store::SetRandomForTesting(std::function<std::uint32_t()> source) {
  std::lock_guard lock(randomMu);
  randomForTesting = std::move(source);
  testingRandom.store(true, std::memory_order_release);
}

std::uint32_t Store::drawNumber() {
  if (testingRandom.load(std::memory_order_acquire)) {
    std::lock_guard lock(randomMu);
    return randomForTesting();
  }
  // One engine per thread: uploads on different threads share no state.
  thread_local std::mt19937 engine{std::random_device{}()};
  return static_cast<std::uint32_t>(engine());
}

std::string Store::path(std::string_view id) const {
  std::string p;
  p.reserve(dir.size() + 1 + id.size());
  p.append(dir).append("/").append(id);
  return p;
}

std::string Store::tempPath(const upload& up) const {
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
Result<void> Store::claimTempName(upload& up, const SlotLocks* held, const Claim& claim) {
  const std::int64_t previous = up.tempNumber.load(std::memory_order_relaxed);
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    const std::uint32_t number = drawNumber();
    std::string name = TempName(up.id, number);
    const hashedName key = hashed(name);
    slot& s = slotOf(key);
    std::unique_lock<std::shared_mutex> lock(s.mu, std::defer_lock);
    if (held == nullptr) {
      lock.lock();
    } else if (!held->Holds(s.mu) && !lock.try_lock()) {
      continue;
    }
    if (s.entries.contains(key) || s.uploads.contains(key)) continue;
    Result<bool> claimed = claim(path(name));
    if (!claimed) return std::unexpected(std::move(claimed.error()));
    if (!*claimed) continue;
    s.uploads.emplace(std::move(name), &up);
    if (previous >= 0) {
      std::string old = TempName(up.id, previous);
      slotOf(old).uploads.erase(old);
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
Store::upload* Store::lockForPublish(upload& up, SlotLocks& held, std::string& tempName) {
  slot& final = slotOf(up.idKey());
  for (;;) {
    std::int64_t number = up.tempNumber.load(std::memory_order_acquire);
    tempName = TempName(up.id, number);
    held.Lock(slotOf(tempName).mu, final.mu);
    if (up.tempNumber.load(std::memory_order_relaxed) == number) break;
    held.Unlock();
  }
  auto clash = final.uploads.find(up.idKey());
  return clash == final.uploads.end() ? nullptr : clash->second;
}

Result<File> Store::createTemp(upload& up) {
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
Result<void> Store::moveAside(upload& other, const SlotLocks& held) {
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
Result<void> Store::publish(upload& up, std::string_view contentType, std::int64_t size) {
  SlotLocks held;
  std::string tempName;
  upload* clash = lockForPublish(up, held, tempName);
  const hashedName tempKey = hashed(tempName);
  slot& tempSlot = slotOf(tempKey);
  std::string temp = path(tempName);
  std::string final = path(up.id);
  auto unregisterTemp = [&] {
    if (auto it = tempSlot.uploads.find(tempKey); it != tempSlot.uploads.end()) {
      tempSlot.uploads.erase(it);
    }
  };
  auto fail = [&](Error error) -> Result<void> {
    nameGate.Pass([&] { return ::unlink(temp.c_str()); });
    unregisterTemp();
    return std::unexpected(std::move(error));
  };
  if (clash != nullptr) {
    if (Result<void> moved = moveAside(*clash, held); !moved) return fail(moved.error());
  }
  auto& entries = slotOf(up.idKey()).entries;
  auto it = entries.find(up.idKey());
  bool exchanged = false;
  if (it != entries.end()) {
    Result<bool> done = exchange(temp, final, (*it)->value.size);
    if (!done) return fail(done.error());
    exchanged = *done;
  }
  if (!exchanged && nameGate.Pass([&] { return ::rename(temp.c_str(), final.c_str()); }) != 0) {
    return fail(LinkError("rename", temp, final, errno));
  }
  unregisterTemp();
  if (it != entries.end()) timers.Stop((*it)->value.timer);
  entry fresh{std::string(contentType), timers.Start(ttl, up.id), size};
  if (it != entries.end()) {
    (*it)->value = std::move(fresh);
  } else {
    entries.insert(std::make_unique<record>(up.id, up.idHash, std::move(fresh)));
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
Result<bool> Store::exchange(const std::string& temp, const std::string& final, std::int64_t oldSize) {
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
void Store::discard(upload& up, File file, std::int64_t written) {
  {
    SlotLocks held;
    std::string tempName;
    lockForPublish(up, held, tempName);
    nameGate.Pass([&] { return ::unlink(path(tempName).c_str()); });
    slotOf(tempName).uploads.erase(tempName);
  }
  Release(std::move(file), written);
}

boost::asio::awaitable<Result<std::int64_t>> Store::Put(std::string_view id, ByteSource& body,
                                                        std::string_view contentType) {
  upload up(id);
  Result<File> created = co_await steps.Run([&] { return createTemp(up); });
  if (!created) co_return std::unexpected(std::move(created.error()));
  File file = std::move(*created);

  // Removes the temporary file if the coroutine is destroyed while it
  // waits for the body; every other way out removes it through the steps.
  std::int64_t count = 0;
  struct Cleanup {
    Store* store;
    upload* up;
    File* file;
    const std::int64_t* written;
    bool armed = true;
    ~Cleanup() {
      if (armed) store->discard(*up, std::move(*file), *written);
    }
  } cleanup{this, &up, &file, &count};
  Result<void> filled = co_await fill(up, file, body, count);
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

// Reads body to its end into file, counting the bytes written in count,
// and closes file.
boost::asio::awaitable<Result<void>> Store::fill(upload& up, File& file, ByteSource& body,
                                                 std::int64_t& count) {
  // A body known to be smaller than the buffer gets a buffer of its own
  // size (at least a byte, to read its end with), which spares small
  // uploads a large allocation. Left uninitialised: every byte written has
  // been read into it first.
  std::size_t bufferSize = kBufferSize;
  if (std::optional<std::uint64_t> remaining = body.Remaining()) {
    bufferSize = static_cast<std::size_t>(std::clamp<std::uint64_t>(*remaining, 1, kBufferSize));
  }
  auto buffer = std::make_unique_for_overwrite<char[]>(bufferSize);
  std::size_t filled = 0;
  bool ended = false;
  while (!ended) {
    // The body may arrive in small pieces (chunked framing, slow clients);
    // the buffer is filled before it is written, so the file sees few,
    // large writes.
    std::span<char> room(buffer.get() + filled, bufferSize - filled);
    // What has arrived is taken without a suspension; only a wait for
    // more goes through the event loop.
    std::optional<Result<std::size_t>> n = body.ReadNow(room);
    if (!n) n = co_await body.Read(room);
    if (!*n) co_return std::unexpected(std::move(n->error()));
    ended = **n == 0;
    filled += **n;
    if (filled == bufferSize || (ended && filled > 0)) {
      if (int err = WriteAll(file.fd(), std::span(buffer.get(), filled)); err != 0) {
        co_return std::unexpected(PathError("write", tempPath(up), err));
      }
      count += static_cast<std::int64_t>(filled);
      filled = 0;
    }
  }
  if (file.Close() != 0) co_return std::unexpected(PathError("close", tempPath(up), errno));
  co_return Result<void>{};
}

// Lookup and open under the id's lock, shared with other downloads: no
// publish or expiry of the id comes between them, so the file opened
// belongs to the upload whose content type is returned.
Result<std::optional<StoredArtifact>> Store::Get(std::string_view id) {
  const hashedName key = hashed(id);
  slot& s = slotOf(key);
  std::shared_lock lock(s.mu);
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

void Store::Release(File file, std::int64_t size) {
  // Whether a large file still has a name is not worth asking: a re-upload
  // could remove it between the answer and the close.
  if (size >= kLargeFileBytes && file.fd() >= 0) closer.Close(std::move(file));
}

// Check, erase and removal under the id's lock: a later upload has either
// not published yet (this expiry removes the old artifact, then the upload
// publishes its own) or has replaced the entry, whose timer is then not
// this one and nothing is removed.
void Store::expire(const std::string& id, TimerQueue::Timer timer) {
  slot& s = slotOf(id);
  std::lock_guard lock(s.mu);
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

}  // namespace cribwell
