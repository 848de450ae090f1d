#include "httpd/connection/exclusive_wake.h"

#include <dirent.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

namespace cribwell::httpd {

namespace {

// Where an epoll set holds a descriptor, and with what.
struct Registration {
  int epollFd;
  std::uint32_t events;
  std::uint64_t data;
};

bool IsEpollSet(int fd) {
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  char target[64];
  ssize_t n = ::readlink(link.c_str(), target, sizeof target);
  return n > 0 && std::string_view(target, static_cast<std::size_t>(n)) == "anon_inode:[eventpoll]";
}

// The number after key in a line of an epoll set's fdinfo, such as
// "tfd:        7 events: 8000001b data:     55d0c8a3e2b0  pos:0 ino:7b1c59".
template <class T>
std::optional<T> Field(std::string_view line, std::string_view key, int base) {
  std::size_t at = line.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(at + key.size());
  rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
  T value{};
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value, base);
  if (ec != std::errc()) return std::nullopt;
  return value;
}

// The kernel lists each epoll set's descriptors in /proc/self/fdinfo, with
// the events and the data they were added with.
std::optional<Registration> FindRegistration(int fd) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  std::optional<Registration> found;
  while (dirent* entry = ::readdir(dir)) {
    int candidate = -1;
    std::string_view name = entry->d_name;
    auto parsed = std::from_chars(name.data(), name.data() + name.size(), candidate);
    if (parsed.ec != std::errc()) continue;
    if (candidate == dirfd(dir) || !IsEpollSet(candidate)) continue;
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(candidate));
    for (std::string line; std::getline(info, line);) {
      if (Field<int>(line, "tfd:", 10) != fd) continue;
      auto events = Field<std::uint32_t>(line, "events:", 16);
      auto data = Field<std::uint64_t>(line, "data:", 16);
      if (events && data) found = Registration{candidate, *events, *data};
    }
    if (found) break;
  }
  ::closedir(dir);
  return found;
}

bool Add(int epollFd, int fd, std::uint32_t events, std::uint64_t data) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = data;
  return ::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev) == 0;
}

}  // namespace

Result<bool> WakeOneLoopPerConnection(int listenerFd) {
  std::optional<Registration> now = FindRegistration(listenerFd);
  if (!now) return false;
  if (::epoll_ctl(now->epollFd, EPOLL_CTL_DEL, listenerFd, nullptr) != 0) return false;
  // A connection that arrives in between is not missed: adding a
  // descriptor that is ready already reports it at once.
  if (Add(now->epollFd, listenerFd, EPOLLIN | EPOLLET | EPOLLEXCLUSIVE, now->data)) return true;
  if (Add(now->epollFd, listenerFd, now->events, now->data)) return false;
  return Fail("listen tcp: epoll_ctl: " + SystemReason(errno));
}

}  // namespace cribwell::httpd
