#include "httpd/connection/listen_address.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/ip/v6_only.hpp>
#include <cctype>
#include <cstring>
#include <memory>

namespace cribwell::httpd {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

Error AddressError(std::string_view address, std::string_view why) {
  std::string text = "address ";
  text.append(address).append(": ").append(why);
  return Error{std::move(text)};
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The address as a listener names it: "127.0.0.1:8080", "[::]:8080".
std::string Describe(const tcp::endpoint& ep) {
  std::string host = ep.address().to_string();
  if (ep.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

Result<tcp::endpoint> Resolve(const HostPort& hp) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(hp.host.empty() ? nullptr : hp.host.c_str(), hp.port.c_str(), &hints, &found);
  if (rc != 0) {
    std::string text = "listen tcp: lookup ";
    text.append(hp.host.empty() ? hp.port : hp.host).append(": ");
    text.append(rc == EAI_SYSTEM ? SystemReason(errno) : Lower(gai_strerror(rc)));
    return Fail(std::move(text));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, freeaddrinfo);
  // Every local address: the IPv6 wildcard, which also takes IPv4 when
  // v6-only is off. A named host: its first IPv4 address, as most clients
  // of a name like "localhost" try that first.
  const addrinfo* pick = nullptr;
  int preferred = hp.host.empty() ? AF_INET6 : AF_INET;
  for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
    if (ai->ai_family == preferred) {
      pick = ai;
      break;
    }
  }
  if (!pick) pick = found;
  tcp::endpoint ep;
  std::memcpy(ep.data(), pick->ai_addr, pick->ai_addrlen);
  ep.resize(pick->ai_addrlen);
  return ep;
}

}  // namespace

Result<HostPort> SplitHostPort(std::string_view address) {
  HostPort hp;
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(AddressError(address, "missing port in address"));
  if (!address.empty() && address.front() == '[') {
    std::size_t close = address.find(']');
    if (close == std::string_view::npos) return std::unexpected(AddressError(address, "missing ']' in address"));
    if (close + 1 != colon) {
      return std::unexpected(AddressError(
          address, close + 1 == address.size() ? "missing port in address" : "unexpected ']' in address"));
    }
    hp.host = std::string(address.substr(1, close - 1));
  } else {
    hp.host = std::string(address.substr(0, colon));
    if (hp.host.find(':') != std::string::npos) {
      return std::unexpected(AddressError(address, "too many colons in address"));
    }
    if (hp.host.find_first_of("[]") != std::string::npos) {
      return std::unexpected(AddressError(address, "unexpected '[' or ']' in address"));
    }
  }
  hp.port = std::string(address.substr(colon + 1));
  if (hp.port.find_first_of("[]") != std::string::npos) {
    return std::unexpected(AddressError(address, "unexpected ']' in address"));
  }
  if (hp.port.empty()) hp.port = "0";
  bool numeric = hp.port.find_first_not_of("0123456789") == std::string::npos;
  if (numeric && (hp.port.size() > 5 || std::stoul(hp.port) > 65535)) {
    return std::unexpected(AddressError(hp.port, "invalid port"));
  }
  return hp;
}

namespace {

constexpr int kKeepAliveIdleSeconds = 60;
constexpr int kKeepAliveIntervalSeconds = 10;
constexpr int kKeepAliveProbes = 6;
constexpr int kUnansweredMilliseconds = 120'000;

// Failures are ignored: a socket without them still serves.
void SetKeepAlive(int fd) {
  auto set = [fd](int level, int name, int value) {
    ::setsockopt(fd, level, name, &value, sizeof value);
  };
  set(SOL_SOCKET, SO_KEEPALIVE, 1);
  set(IPPROTO_TCP, TCP_KEEPIDLE, kKeepAliveIdleSeconds);
  set(IPPROTO_TCP, TCP_KEEPINTVL, kKeepAliveIntervalSeconds);
  set(IPPROTO_TCP, TCP_KEEPCNT, kKeepAliveProbes);
  set(IPPROTO_TCP, TCP_USER_TIMEOUT, kUnansweredMilliseconds);
}

}  // namespace

Result<tcp::acceptor> Listen(asio::io_context& ioc, std::string_view address) {
  auto hp = SplitHostPort(address);
  if (!hp) return Fail("listen tcp " + std::string(address) + ": " + hp.error().text);
  auto ep = Resolve(*hp);
  if (!ep) return std::unexpected(ep.error());

  tcp::acceptor acceptor(ioc);
  boost::system::error_code ec;
  auto fail = [&](std::string_view step) {
    std::string text = "listen tcp " + Describe(*ep) + ": ";
    text.append(step).append(": ").append(SystemReason(ec.value()));
    return Fail(std::move(text));
  };
  acceptor.open(ep->protocol(), ec);
  if (ec) return fail("socket");
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ep->address().is_v6() && ep->address().is_unspecified()) {
    acceptor.set_option(asio::ip::v6_only(false), ec);
  }
  // Accepted sockets inherit the options set here, which costs no call per
  // connection. Answers are written whole (header and small bodies in one
  // write), so Nagle's algorithm would only hold their last segment back
  // until the client's delayed acknowledgement.
  acceptor.set_option(tcp::no_delay(true), ec);
  // Likewise: a peer that vanishes (its host lost power, its link was cut)
  // never closes its connection, which would hold its descriptor, and an
  // upload's temporary file, for good. After a minute of silence the
  // kernel asks every ten seconds, and data or questions unanswered for two
  // minutes end the connection with an error, as a cut-off one ends. A
  // live client answers however slowly it sends or reads, and is kept.
  SetKeepAlive(acceptor.native_handle());
  acceptor.bind(*ep, ec);
  if (ec) return fail("bind");
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  return acceptor;
}

}  // namespace cribwell::httpd
