#include "tests/support/tcp_table.h"

#include <cstdio>
#include <fstream>
#include <sstream>

namespace cribwell::testing {

std::vector<TcpSocket> TcpSockets() {
  std::vector<TcpSocket> sockets;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    // "0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000 1000 0 12345 ..."
    std::istringstream fields(line);
    std::string slot, state, queues, timer, retransmits, uid, timeout;
    TcpSocket s;
    fields >> slot >> s.local >> s.remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
        s.inode;
    if (!fields) continue;
    s.localPort = static_cast<std::uint16_t>(std::stoul(s.local.substr(s.local.find(':') + 1), nullptr, 16));
    s.state = static_cast<unsigned>(std::stoul(state, nullptr, 16));
    std::sscanf(queues.c_str(), "%lx:%lx", &s.unsent, &s.unread);
    sockets.push_back(std::move(s));
  }
  return sockets;
}

std::string TableAddress(const sockaddr_in& addr) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X:%04X", addr.sin_addr.s_addr, ntohs(addr.sin_port));
  return text;
}

}  // namespace cribwell::testing
