#include "store/store.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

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
// tempName moves this file aside and renames it; see NameLocks for who may
// read and change tempName when.
struct Store::upload {
  std::string id;
  std::string tempName;
};

// The name locks one step holds exclusively, each once, released together.
class Store::NameLocks {
 public:
  // Locks a and b without deadlocking against another step that locks the
  // same two in the other order; once when they are the same lock.
  NameLocks(std::shared_mutex& a, std::shared_mutex& b) {
    if (&a == &b) {
      a.lock();
      held = {&a, nullptr};
    } else {
      std::lock(a, b);
      held = {&a, &b};
    }
  }
  NameLocks(NameLocks&& other) noexcept : held(std::exchange(other.held, {})) {}
  NameLocks& operator=(NameLocks&&) = delete;
  ~NameLocks() {
    for (std::shared_mutex* m : held) {
      if (m != nullptr) m->unlock();
    }
  }

  bool Holds(const std::shared_mutex& m) const { return held[0] == &m || held[1] == &m; }

 private:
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

// Gives up a temporary name of its id, whose file claim has made, and
// registers it, all under the name's lock. A name that is a live
// artifact's id or another upload's temporary name counts as taken even if
// no file has it (the artifact file may have been deleted from outside):
// claiming it would let Get or a later publish meet a half-written file.
//
// held: the name locks the caller holds, or nullptr. A caller holding name
// locks must not wait for another one (two such callers could wait for
// each other), so a name whose lock is busy is passed over.
Result<void> Store::claimTempName(upload& up, const NameLocks* held, const Claim& claim) {
  const std::string prefix = up.id + ".tmp-";
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    std::string name;
    {
      std::lock_guard lock(mu);
      name = prefix + std::to_string(random());
    }
    std::shared_mutex& nameMu = lockOf(name);
    std::unique_lock<std::shared_mutex> claimLock(nameMu, std::defer_lock);
    if (held == nullptr) {
      claimLock.lock();
    } else if (!held->Holds(nameMu) && !claimLock.try_lock()) {
      continue;
    }
    {
      std::lock_guard lock(mu);
      if (entries.contains(name) || uploads.contains(name)) continue;
    }
    Result<bool> claimed = claim(path(name));
    if (!claimed) return std::unexpected(std::move(claimed.error()));
    if (!*claimed) continue;
    std::lock_guard lock(mu);
    if (!up.tempName.empty()) uploads.erase(up.tempName);
    up.tempName = std::move(name);
    uploads.emplace(up.tempName, &up);
    return {};
  }
  return Fail("createtemp " + path(prefix) + "*: file already exists");
}

// Locks up's temporary name (and alsoName, if given). The name is read
// again once its lock is held, since a publish of an id equal to it may
// have moved the file aside meanwhile; while the lock is held it stays.
Store::NameLocks Store::lockTempName(upload& up, std::string_view alsoName) {
  for (;;) {
    std::shared_mutex* temp;
    {
      std::lock_guard lock(mu);
      temp = &lockOf(up.tempName);
    }
    NameLocks held(*temp, alsoName.empty() ? *temp : lockOf(alsoName));
    std::lock_guard lock(mu);
    if (&lockOf(up.tempName) == temp) return held;
  }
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
  NameLocks held = lockTempName(up, up.id);
  std::string temp = path(up.tempName);
  std::string final = path(up.id);
  auto fail = [&](Error error) -> Result<void> {
    ::unlink(temp.c_str());
    std::lock_guard lock(mu);
    uploads.erase(up.tempName);
    return std::unexpected(std::move(error));
  };
  upload* clash = nullptr;
  {
    std::lock_guard lock(mu);
    if (auto it = uploads.find(up.id); it != uploads.end()) clash = it->second;
  }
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

void Store::discard(upload& up) {
  NameLocks held = lockTempName(up, {});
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

  // Left uninitialised: every byte written has been read into it first.
  auto buffer = std::make_unique_for_overwrite<char[]>(kBufferSize);
  std::int64_t count = 0;
  std::size_t filled = 0;
  bool ended = false;
  while (!ended) {
    // The body may arrive in small pieces (chunked framing, slow clients);
    // the buffer is filled before it is written, so the file sees few,
    // large writes.
    Result<std::size_t> n = co_await body.Read(std::span(buffer.get() + filled, kBufferSize - filled));
    if (!n) co_return std::unexpected(std::move(n.error()));
    ended = *n == 0;
    filled += *n;
    if (filled == kBufferSize || (ended && filled > 0)) {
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
