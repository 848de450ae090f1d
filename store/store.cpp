#include "store/store.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <random>
#include <span>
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

// Lives in Put's coroutine frame. tempName is guarded by mu: publishing an
// artifact whose id equals tempName moves this file aside and renames it.
struct Store::upload {
  std::string id;
  std::string tempName;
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

// Runs under mu. A name that is a live artifact's id or another upload's
// temporary name counts as taken even if no file has it (the artifact file
// may have been deleted from outside): claiming it would let Get or a later
// publish meet a half-written file.
Result<std::string> Store::claimTempName(std::string_view id, const Claim& claim) {
  std::string prefix = std::string(id) + ".tmp-";
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    std::string name = prefix + std::to_string(random());
    if (entries.contains(name) || uploads.contains(name)) continue;
    Result<bool> claimed = claim(path(name));
    if (!claimed) return std::unexpected(std::move(claimed.error()));
    if (*claimed) return name;
  }
  return Fail("createtemp " + path(prefix) + "*: file already exists");
}

// Creation and registration happen together under mu, so no publish can
// miss an upload whose temporary file already exists.
Result<File> Store::createTemp(upload& up) {
  std::lock_guard lock(mu);
  File file;
  Result<std::string> name = claimTempName(up.id, [&](const std::string& temp) -> Result<bool> {
    int fd = ::open(temp.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) {
      file = File(fd);
      return true;
    }
    if (errno == EEXIST) return false;
    return std::unexpected(PathError("open", temp, errno));
  });
  if (!name) return std::unexpected(std::move(name.error()));
  up.tempName = std::move(*name);
  uploads.emplace(up.tempName, &up);
  return file;
}

// Runs under mu. other's temporary file carries a name that is about to
// become an artifact: give it a fresh temporary name of its own id. Its
// owner keeps writing through its open descriptor and learns the new name
// the next time it looks, under mu.
Result<void> Store::moveAside(upload& other) {
  std::string from = path(other.tempName);
  Result<std::string> name = claimTempName(other.id, [&](const std::string& to) -> Result<bool> {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
      return true;
    }
    if (errno == EEXIST) return false;
    return std::unexpected(LinkError("rename", from, to, errno));
  });
  if (!name) return std::unexpected(std::move(name.error()));
  uploads.erase(other.tempName);
  other.tempName = std::move(*name);
  uploads.emplace(other.tempName, &other);
  return {};
}

// The rename and the index update form one critical section: an expiry
// (which checks and removes under mu) sees either the old artifact with
// its own timer, or the new one whose timer it is not, and two uploads of
// one id record their entries in the order of their renames.
Result<void> Store::publish(upload& up, std::string_view contentType) {
  std::lock_guard lock(mu);
  std::string temp = path(up.tempName);
  std::string final = path(up.id);
  auto fail = [&](Error error) -> Result<void> {
    ::unlink(temp.c_str());
    uploads.erase(up.tempName);
    return std::unexpected(std::move(error));
  };
  if (auto clash = uploads.find(up.id); clash != uploads.end()) {
    if (Result<void> moved = moveAside(*clash->second); !moved) return fail(moved.error());
  }
  if (::rename(temp.c_str(), final.c_str()) != 0) {
    return fail(LinkError("rename", temp, final, errno));
  }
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
  std::lock_guard lock(mu);
  ::unlink(path(up.tempName).c_str());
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

// Lookup and open under one hold of mu, so the file opened belongs to the
// upload whose content type is returned.
Result<std::optional<StoredArtifact>> Store::Get(std::string_view id) {
  std::lock_guard lock(mu);
  auto it = entries.find(id);
  if (it == entries.end()) return std::nullopt;
  std::string file = path(id);
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(PathError("open", file, errno));
  }
  return StoredArtifact{File(fd), it->second.contentType};
}

// Check, erase and unlink under one hold of mu: a later upload has either
// not published yet (this expiry removes the old artifact, then the upload
// publishes its own) or has replaced the entry, whose timer is then not
// this one and nothing is removed.
void Store::expire(const std::string& id, TimerQueue::Timer timer) {
  std::lock_guard lock(mu);
  auto it = entries.find(id);
  if (it == entries.end() || it->second.timer != timer) return;
  entries.erase(it);
  ::unlink(path(id).c_str());
}

}  // namespace cribwell
