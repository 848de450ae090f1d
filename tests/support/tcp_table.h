// The kernel's table of IPv4 TCP sockets (/proc/net/tcp), for tests that
// must see a connection from outside the process that holds it: whether
// the server has accepted it, read what came, or closed it.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

namespace cribwell::testing {

struct TcpSocket {
  std::string local, remote;  // "0100007F:1F90": address and port in hex, as the table has them
  std::uint16_t localPort = 0;
  unsigned state = 0;         // TCP_ESTABLISHED, TCP_CLOSE_WAIT, TCP_LISTEN, ... (netinet/tcp.h)
  unsigned long unsent = 0;   // written but not yet acknowledged by the peer
  unsigned long unread = 0;   // received but not yet read by the owner
  unsigned long inode = 0;    // 0 while no process holds it: queued at a listener, or closed
};

// Every socket in the table now.
std::vector<TcpSocket> TcpSockets();

// "0100007F:1F90" for the IPv4 address and port of addr, as the table
// writes them.
std::string TableAddress(const sockaddr_in& addr);

}  // namespace cribwell::testing
