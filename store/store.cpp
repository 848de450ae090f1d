#include "store/store.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
// once stay cheap. The README states the figure.
constexpr std::size_t kBufferSize = 256 * 1024;
constexpr int kTempAttempts = 10000;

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
// tempName moves this file aside and renames it. tempName changes only
// under both mu and the lock of the old name, so either keeps it still.
struct Store::upload {
  std::string id;
  std::string tempName;
};

// Up to two name locks that one step holds exclusively, each once,
// released together.
class Store::NameLocks {
 public:
  NameLocks() = default;
  NameLocks(const NameLocks&) = delete;
  NameLocks& operator=(const NameLocks&) = delete;
  ~NameLocks() { Unlock(); }

  // Locks a and b, once when they are the same lock, without deadlocking
  // against another step that locks the same two in the other order.
  void Lock(std::shared_mutex& a, std::shared_mutex& b) {
    if (&a == &b) {
      a.lock();
    } else {
      std::lock(a, b);
    }
    remember(a, b);
  }

  // As Lock, but without waiting: false, holding nothing, when either is
  // busy. Safe while holding mu, since it never waits.
  bool TryLock(std::shared_mutex& a, std::shared_mutex& b) {
    bool locked = &a == &b ? a.try_lock() : std::try_lock(a, b) == -1;
    if (locked) remember(a, b);
    return locked;
  }

  void Unlock() {
    for (std::shared_mutex*& m : held) {
      if (m != nullptr) m->unlock();
      m = nullptr;
    }
  }

  bool Holds(const std::shared_mutex& m) const { return held[0] == &m || held[1] == &m; }

 private:
  void remember(std::shared_mutex& a, std::shared_mutex& b) { held = {&a, &a == &b ? nullptr : &b}; }

  std::array<std::shared_mutex*, 2> held{};
};

Store::Store(std::string directory, std::chrono::nanoseconds timeToLive, Clock& clock)
    : dir(std::move(directory)),
      ttl(timeToLive),
      random([engine = std::mt19937(std::random_device{}())]() mutable {
        return static_cast<std::uint32_t>(engine());
      }),
      timers(clock, [this](const std::string& id, TimerQueue::Timer timer) { expire(id, timer); }) {}

Store::~Store() = default;

std::unique_ptr<Store> NewStore(std::string dir, std::chrono::nanoseconds ttl, Clock& clock) {
  return std::make_unique<Store>(std::move(dir), ttl, clock);
}

void Store::SetRandomForTesting(std::function<std::uint32_t()> source) {
  std::lock_guard lock(mu);
  random = std::move(source);
}

std::string Store::path(std::string_view id) const {
  std::string p;
  p.reserve(dir.size() + 1 + id.size());
  p.append(dir).append("/").append(id);
  return p;
}

std::shared_mutex& Store::lockOf(std::string_view name) {
  return nameLocks[std::hash<std::string_view>{}(name) % kNameLocks].mu;
}

// Gives up a temporary name of its id, whose file claim makes. A name that
// is a live artifact's id or another upload's temporary name counts as
// taken even if no file has it (the artifact file may have been deleted
// from outside): claiming it would let Get or a later publish meet a
// half-written file.
//
// The name is registered before its file exists; its lock, held until the
// claim is done or undone, keeps every other step off the name meanwhile.
// The lock is first tried while mu is held, which never waits, so the
// usual case takes mu once.
//
// held: the name locks the caller holds, or nullptr. A caller holding name
// locks must not wait for another one (two such callers could wait for
// each other), so a name whose lock is busy is passed over.
Result<void> Store::claimTempName(upload& up, const NameLocks* held, const Claim& claim) {
  const std::string prefix = up.id + ".tmp-";
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    std::unique_lock index(mu);
    std::string name = prefix + std::to_string(random());
    std::shared_mutex& nameMu = lockOf(name);
    std::unique_lock<std::shared_mutex> claimLock(nameMu, std::defer_lock);
    if (!(held != nullptr && held->Holds(nameMu)) && !claimLock.try_lock()) {
      if (held != nullptr) continue;
      index.unlock();
      claimLock.lock();
      index.lock();
    }
    if (entries.contains(name) || uploads.contains(name)) continue;
    std::string previous = std::exchange(up.tempName, name);
    uploads.emplace(name, &up);
    index.unlock();

    Result<bool> claimed = claim(path(name));
    bool made = claimed && *claimed;
    if (made && previous.empty()) return {};
    index.lock();
    if (made) {
      uploads.erase(previous);
      return {};
    }
    uploads.erase(name);
    up.tempName = std::move(previous);
    if (!claimed) return std::unexpected(std::move(claimed.error()));
  }
  return Fail("createtemp " + path(prefix) + "*: file already exists");
}

// Locks the names of up's temporary file and of its id, and gives the
// upload whose temporary file is named like the id, if any. The temporary
// name is read again whenever mu was let go, since a publish of an id equal
// to it may move the file aside; once its lock is held it stays.
Store::upload* Store::lockForPublish(upload& up, NameLocks& held) {
  std::unique_lock index(mu);
  for (;;) {
    std::shared_mutex& temp = lockOf(up.tempName);
    std::shared_mutex& final = lockOf(up.id);
    if (held.TryLock(temp, final)) break;
    index.unlock();
    held.Lock(temp, final);
    index.lock();
    if (&lockOf(up.tempName) == &temp) break;
    held.Unlock();
  }
  auto clash = uploads.find(up.id);
  return clash == uploads.end() ? nullptr : clash->second;
}

Result<File> Store::createTemp(upload& up) {
  File file;
  Result<void> claimed = claimTempName(up, nullptr, [&](const std::string& temp) -> Result<bool> {
    int fd = ::open(temp.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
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
Result<void> Store::moveAside(upload& other, const NameLocks& held) {
  std::string from = path(other.tempName);
  return claimTempName(other, &held, [&](const std::string& to) -> Result<bool> {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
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
Result<void> Store::publish(upload& up, std::string_view contentType) {
  NameLocks held;
  upload* clash = lockForPublish(up, held);
  std::string temp = path(up.tempName);
  std::string final = path(up.id);
  auto fail = [&](Error error) -> Result<void> {
    ::unlink(temp.c_str());
    std::lock_guard lock(mu);
    uploads.erase(up.tempName);
    return std::unexpected(std::move(error));
  };
  if (clash != nullptr) {
    if (Result<void> moved = moveAside(*clash, held); !moved) return fail(moved.error());
  }
  if (::rename(temp.c_str(), final.c_str()) != 0) {
    return fail(LinkError("rename", temp, final, errno));
  }
  std::lock_guard lock(mu);
  uploads.erase(up.tempName);
  auto it = entries.find(up.id);
  if (it != entries.end()) timers.Stop(it->second.timer);
  entry fresh{std::string(contentType), timers.Start(ttl, up.id)};
  if (it != entries.end()) {
    it->second = std::move(fresh);
  } else {
    entries.emplace(up.id, std::move(fresh));
  }
  return {};
}

// Like publish, under the temporary name's lock (and the id's, which does
// no harm on this rare path).
void Store::discard(upload& up) {
  NameLocks held;
  lockForPublish(up, held);
  ::unlink(path(up.tempName).c_str());
  std::lock_guard lock(mu);
  uploads.erase(up.tempName);
}

std::string Store::tempPath(const upload& up) {
  std::lock_guard lock(mu);
  return path(up.tempName);
}

boost::asio::awaitable<Result<std::int64_t>> Store::Put(std::string_view id, ByteSource& body,
                                                        std::string_view contentType) {
  upload up{std::string(id), {}};
  Result<File> created = createTemp(up);
  if (!created) co_return std::unexpected(std::move(created.error()));
  File file = std::move(*created);

  // Removes the temporary file on every way out but success, including the
  // coroutine being destroyed while it waits for the body.
  struct Cleanup {
    Store* store;
    upload* up;
    File* file;
    bool armed = true;
    ~Cleanup() {
      if (!armed) return;
      file->Close();
      store->discard(*up);
    }
  } cleanup{this, &up, &file};

  // A body known to be smaller than the buffer gets a buffer of its own
  // size (at least a byte, to read its end with), which spares small
  // uploads a large allocation. Left uninitialised: every byte written has
  // been read into it first.
  std::size_t bufferSize = kBufferSize;
  if (std::optional<std::uint64_t> remaining = body.Remaining()) {
    bufferSize = static_cast<std::size_t>(std::clamp<std::uint64_t>(*remaining, 1, kBufferSize));
  }
  auto buffer = std::make_unique_for_overwrite<char[]>(bufferSize);
  std::int64_t count = 0;
  std::size_t filled = 0;
  bool ended = false;
  while (!ended) {
    // The body may arrive in small pieces (chunked framing, slow clients);
    // the buffer is filled before it is written, so the file sees few,
    // large writes.
    Result<std::size_t> n = co_await body.Read(std::span(buffer.get() + filled, bufferSize - filled));
    if (!n) co_return std::unexpected(std::move(n.error()));
    ended = *n == 0;
    filled += *n;
    if (filled == bufferSize || (ended && filled > 0)) {
      if (int err = WriteAll(file.fd(), std::span(buffer.get(), filled)); err != 0) {
        co_return std::unexpected(PathError("write", tempPath(up), err));
      }
      count += static_cast<std::int64_t>(filled);
      filled = 0;
    }
  }
  if (file.Close() != 0) co_return std::unexpected(PathError("close", tempPath(up), errno));

  cleanup.armed = false;  // publish removes the file itself when it fails
  if (Result<void> published = publish(up, contentType); !published) {
    co_return std::unexpected(std::move(published.error()));
  }
  co_return count;
}

// Lookup and open under the id's lock, shared with other downloads: no
// publish or expiry of the id comes between them, so the file opened
// belongs to the upload whose content type is returned.
Result<std::optional<StoredArtifact>> Store::Get(std::string_view id) {
  std::shared_lock name(lockOf(id));
  std::string contentType;
  {
    std::lock_guard lock(mu);
    auto it = entries.find(id);
    if (it == entries.end()) return std::nullopt;
    contentType = it->second.contentType;
  }
  std::string file = path(id);
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(PathError("open", file, errno));
  }
  return StoredArtifact{File(fd), std::move(contentType)};
}

// Check and erase under mu, with the removal under the id's lock: a later
// upload has either not published yet (this expiry removes the old
// artifact, then the upload publishes its own) or has replaced the entry,
// whose timer is then not this one and nothing is removed.
void Store::expire(const std::string& id, TimerQueue::Timer timer) {
  std::lock_guard name(lockOf(id));
  {
    std::lock_guard lock(mu);
    auto it = entries.find(id);
    if (it == entries.end() || it->second.timer != timer) return;
    entries.erase(it);
  }
  ::unlink(path(id).c_str());
}

}  // namespace cribwell
