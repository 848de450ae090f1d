// The floor of the small downloads: the least a server can do to answer
// a GET of a file, so that compare.sh can show how close cribwell and nginx
// come to what the kernel allows.
//
//   floor_download PORT ROOT LOG THREADS
//
// Listens on 127.0.0.1:PORT and answers "GET /NAME" with the file NAME of
// the directory ROOT, making exactly the system calls of a download: read
// the request, open, fstat, send the header with MSG_MORE, sendfile, close,
// and append one log line to the file LOG. Connections are kept alive
// unless the request says "Connection: close". THREADS threads each wait on
// an epoll set of their own, in which the one listening socket is
// registered with EPOLLEXCLUSIVE (one thread woken per connection, as in
// cribwell and nginx); a connection stays on the thread that accepted it.
// No request is parsed beyond its target and that header, and nothing is
// checked that a client of the benchmark does not need: this is a
// measuring stick, not a server. Runs until killed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

namespace {

int listener = -1;
int rootDir = -1;
int logFile = -1;

[[noreturn]] void Die(const char* what) {
  std::perror(what);
  std::exit(1);
}

// A request longer than this closes its connection; wrk's are under 100 bytes.
constexpr std::size_t kRequestRoom = 2048;

struct Connection {
  int fd = -1;
  std::size_t used = 0;
  char buffer[kRequestRoom];
};

// Sends all of data, waiting for room only when the socket is full (never
// for a 4 KiB answer on loopback). False when the peer is gone.
bool SendAll(int fd, const char* data, std::size_t size, int flags) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, flags | MSG_NOSIGNAL);
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool SendFile(int fd, int file, off_t size) {
  off_t position = 0;
  while (position < size) {
    ssize_t n = ::sendfile(fd, file, &position, static_cast<std::size_t>(size - position));
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
  }
  return true;
}

bool HasConnectionClose(std::string_view head) {
  constexpr std::string_view kHeader = "\r\nconnection: close";
  for (std::size_t i = 0; i + kHeader.size() <= head.size(); ++i) {
    if (::strncasecmp(head.data() + i, kHeader.data(), kHeader.size()) == 0) return true;
  }
  return false;
}

// A JSON line like cribwell's "artifact downloaded", of about its length.
// The clock is read through the vDSO, no system call.
void Log(std::string_view id, long long size) {
  timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  tm utc;
  ::gmtime_r(&now.tv_sec, &utc);
  char line[512];
  int n = std::snprintf(line, sizeof line,
                        "{\"time\":\"%04d-%02d-%02dT%02d:%02d:%02d.%09ldZ\",\"level\":\"INFO\","
                        "\"msg\":\"artifact downloaded\",\"id\":\"%.*s\",\"size_bytes\":%lld}\n",
                        utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                        utc.tm_sec, now.tv_nsec, static_cast<int>(id.size()), id.data(), size);
  if (n > 0) (void)!::write(logFile, line, static_cast<std::size_t>(std::min<int>(n, sizeof line - 1)));
}

// Answers one request whose header is head. False when the connection
// ends here (the client asked for it, or it is gone).
bool Answer(int fd, std::string_view head) {
  bool closing = HasConnectionClose(head);
  std::size_t start = head.find(' ');
  std::size_t end = start == std::string_view::npos ? start : head.find(' ', start + 1);
  if (end == std::string_view::npos) return false;
  std::string_view target = head.substr(start + 1, end - start - 1);
  target = target.substr(0, target.find('?'));
  std::string_view id = target.substr(target.rfind('/') + 1);
  char name[256];
  if (id.empty() || id.size() >= sizeof name) id = ".";
  std::memcpy(name, id.data(), id.size());
  name[id.size()] = '\0';

  const char* connection = closing ? "Connection: close\r\n" : "";
  char header[256];
  int file = ::openat(rootDir, name, O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (file < 0 || ::fstat(file, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (file >= 0) ::close(file);
    int n = std::snprintf(header, sizeof header, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n%s\r\n",
                          connection);
    return SendAll(fd, header, static_cast<std::size_t>(n), 0) && !closing;
  }
  int n = std::snprintf(header, sizeof header,
                        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                        "Content-Length: %lld\r\n%s\r\n",
                        static_cast<long long>(st.st_size), connection);
  bool sent = SendAll(fd, header, static_cast<std::size_t>(n), MSG_MORE) && SendFile(fd, file, st.st_size);
  ::close(file);
  if (sent) Log(id, static_cast<long long>(st.st_size));
  return sent && !closing;
}

// Reads what the client sent and answers every whole request in it. False
// when the connection is to be closed.
bool Serve(Connection& c) {
  ssize_t n = ::read(c.fd, c.buffer + c.used, sizeof c.buffer - c.used);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
  if (n <= 0) return false;
  c.used += static_cast<std::size_t>(n);
  for (;;) {
    std::string_view pending(c.buffer, c.used);
    std::size_t end = pending.find("\r\n\r\n");
    if (end == std::string_view::npos) return c.used < sizeof c.buffer;
    if (!Answer(c.fd, pending.substr(0, end + 2))) return false;
    std::size_t consumed = end + 4;
    std::memmove(c.buffer, c.buffer + consumed, c.used - consumed);
    c.used -= consumed;
  }
}

void RunLoop() {
  int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll < 0) Die("epoll_create1");
  epoll_event accepting{};
  accepting.events = EPOLLIN | EPOLLEXCLUSIVE;
  accepting.data.ptr = nullptr;  // the listener; a connection's event carries its Connection
  if (::epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &accepting) != 0) Die("epoll_ctl listener");
  epoll_event events[256];
  for (;;) {
    int ready = ::epoll_wait(epoll, events, 256, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) Die("epoll_wait");
    for (int i = 0; i < ready; ++i) {
      auto* c = static_cast<Connection*>(events[i].data.ptr);
      if (c == nullptr) {
        // One connection per wake-up, as nginx does by default: the next
        // one waiting wakes this loop or another at once.
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) continue;  // another loop took it, or a transient failure
        c = new Connection;
        c->fd = fd;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = c;
        if (::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev) != 0) {
          ::close(fd);
          delete c;
        }
        continue;
      }
      if (!Serve(*c)) {
        ::close(c->fd);  // also leaves the epoll set
        delete c;
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: floor_download PORT ROOT LOG THREADS\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  rootDir = ::open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rootDir < 0) Die(argv[2]);
  logFile = ::open(argv[3], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (logFile < 0) Die(argv[3]);
  int threads = std::atoi(argv[4]);
  if (threads < 1) threads = 1;

  listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listener < 0) Die("socket");
  int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Accepted sockets inherit it, as cribwell's do: no call per connection.
  ::setsockopt(listener, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) Die("bind");
  if (::listen(listener, 4096) != 0) Die("listen");

  std::vector<std::thread> loops;
  for (int i = 1; i < threads; ++i) loops.emplace_back(RunLoop);
  RunLoop();
}
