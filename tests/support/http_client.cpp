#include "tests/support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "tests/support/tcp_table.h"
#include "tests/support/wait.h"

namespace cribwell::testing {
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// This end of the connection on fd and the peer's, as the kernel's socket
// table writes them.
struct Ends {
  std::string mine, theirs;
};
Ends TableEnds(int fd) {
  sockaddr_in mine{}, theirs{};
  socklen_t length = sizeof mine;
  getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &length);
  length = sizeof theirs;
  getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &length);
  return {TableAddress(mine), TableAddress(theirs)};
}

}  // namespace

std::optional<std::string> HttpResponse::Header(std::string_view name) const {
  for (auto& [key, value] : headers) {
    if (EqualFold(key, name)) return value;
  }
  return std::nullopt;
}

Connection::Connection(std::uint16_t port, std::string_view host) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  inet_pton(AF_INET, std::string(host).c_str(), &addr.sin_addr);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("connect failed");
  }
}

Connection::~Connection() { Close(); }

void Connection::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

bool Connection::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

bool Connection::Fill(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char buf[65536];
  ssize_t n = recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) return false;
  buffer_.append(buf, n);
  return true;
}

std::optional<HttpResponse> Connection::Read(bool head, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t end;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill(deadline)) return std::nullopt;
  }
  HttpResponse response;
  std::string_view header(buffer_.data(), end + 2);
  std::size_t lineEnd = header.find("\r\n");
  response.statusLine = std::string(header.substr(0, lineEnd));
  if (response.statusLine.size() >= 12) response.status = std::stoi(response.statusLine.substr(9, 3));
  for (std::size_t pos = lineEnd + 2; pos < header.size();) {
    std::size_t next = header.find("\r\n", pos);
    std::string_view line = header.substr(pos, next - pos);
    std::size_t colon = line.find(':');
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    pos = next + 2;
  }
  std::size_t bodyStart = end + 4;
  auto length = response.Header("Content-Length");
  auto encoding = response.Header("Transfer-Encoding");
  bool noBody = head || response.status == 204 || response.status == 304 ||
                (response.status >= 100 && response.status < 200);
  std::size_t consumed = bodyStart;
  if (noBody) {
  } else if (encoding && EqualFold(*encoding, "chunked")) {
    std::size_t pos = bodyStart;
    while (true) {
      std::size_t lineEndPos;
      while ((lineEndPos = buffer_.find("\r\n", pos)) == std::string::npos) {
        if (!Fill(deadline)) return std::nullopt;
      }
      std::size_t size = std::stoul(buffer_.substr(pos, lineEndPos - pos), nullptr, 16);
      pos = lineEndPos + 2;
      if (size == 0) {
        // Trailer section: lines until an empty one.
        while (true) {
          while ((lineEndPos = buffer_.find("\r\n", pos)) == std::string::npos) {
            if (!Fill(deadline)) return std::nullopt;
          }
          bool empty = lineEndPos == pos;
          pos = lineEndPos + 2;
          if (empty) break;
        }
        break;
      }
      while (buffer_.size() < pos + size + 2) {
        if (!Fill(deadline)) return std::nullopt;
      }
      response.body.append(buffer_, pos, size);
      pos += size + 2;
    }
    consumed = pos;
  } else if (length) {
    std::size_t size = std::stoull(*length);
    while (buffer_.size() < bodyStart + size) {
      if (!Fill(deadline)) return std::nullopt;
    }
    response.body = buffer_.substr(bodyStart, size);
    consumed = bodyStart + size;
  } else {
    // The body ends with the connection.
    while (Fill(deadline)) {
    }
    response.body = buffer_.substr(bodyStart);
    consumed = buffer_.size();
  }
  response.raw = buffer_.substr(0, consumed);
  buffer_.erase(0, consumed);
  return response;
}

bool Connection::ClosedByPeer(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 10) <= 0) continue;
    char buf[65536];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
  return false;
}

bool Connection::WaitForBytes(std::chrono::milliseconds timeout) {
  return !buffer_.empty() || Fill(std::chrono::steady_clock::now() + timeout);
}

bool Connection::WaitUntilPeerHasRead(std::chrono::milliseconds timeout) {
  const Ends ends = TableEnds(fd_);
  return WaitUntil([&] {
    bool allSent = false, accepted = false, allRead = false;
    for (const TcpSocket& s : TcpSockets()) {
      if (s.local == ends.mine && s.remote == ends.theirs) allSent = s.unsent == 0;
      if (s.local == ends.theirs && s.remote == ends.mine) {
        accepted = s.inode != 0;
        allRead = s.unread == 0;
      }
    }
    return allSent && accepted && allRead;
  }, timeout);
}

bool Connection::WaitUntilPeerHasClosed(std::chrono::milliseconds timeout) {
  const Ends ends = TableEnds(fd_);
  return WaitUntil([&] {
    // The peer's FIN or reset has come (a connection still queued at the
    // listener has no owner either, but sends neither).
    pollfd ended{fd_, POLLRDHUP, 0};
    if (poll(&ended, 1, 0) != 1) return false;
    for (const TcpSocket& s : TcpSockets()) {
      if (s.local == ends.theirs && s.remote == ends.mine && s.inode != 0) return false;
    }
    return true;
  }, timeout);
}

std::string RequestBytes(std::string_view method, std::string_view target,
                         std::vector<std::string> headerLines, std::string_view body) {
  std::string out;
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  for (auto& line : headerLines) out.append(line).append("\r\n");
  if (!body.empty()) out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  out.append("\r\n").append(body);
  return out;
}

std::optional<HttpResponse> Exchange(std::uint16_t port, std::string_view requestBytes, bool head) {
  Connection connection(port);
  if (!connection.Send(requestBytes)) return std::nullopt;
  return connection.Read(head);
}

}  // namespace cribwell::testing
