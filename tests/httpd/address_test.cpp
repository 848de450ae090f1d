#include <gtest/gtest.h>

#include <boost/asio/ip/v6_only.hpp>

#include "httpd/connection/listen_address.h"

namespace cribwell::httpd {
namespace {

TEST(SplitHostPort, Forms) {
  struct Case {
    std::string address, host, port, error;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:8080", "127.0.0.1", "8080", ""},
      {":8080", "", "8080", ""},
      {"[::1]:80", "::1", "80", ""},
      {"localhost:http", "localhost", "http", ""},
      {":0", "", "0", ""},
      {"8080", "", "", "address 8080: missing port in address"},
      {"::1:80", "", "", "address ::1:80: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
      {"host:70000", "", "", "address 70000: invalid port"},
  };
  for (const auto& c : cases) {
    auto hp = SplitHostPort(c.address);
    if (c.error.empty()) {
      ASSERT_TRUE(hp) << c.address << ": " << hp.error().text;
      EXPECT_EQ(hp->host, c.host) << c.address;
      EXPECT_EQ(hp->port, c.port) << c.address;
    } else {
      ASSERT_FALSE(hp) << c.address;
      EXPECT_EQ(hp.error().text, c.error);
    }
  }
}

TEST(Listen, EveryAddressIsDualStack) {
  boost::asio::io_context ioc;
  auto acceptor = Listen(ioc, ":0");
  ASSERT_TRUE(acceptor) << acceptor.error().text;
  auto ep = acceptor->local_endpoint();
  EXPECT_TRUE(ep.address().is_v6() && ep.address().is_unspecified());
  boost::asio::ip::v6_only v6only;
  acceptor->get_option(v6only);
  EXPECT_FALSE(v6only.value());
}

// The server sets no socket option per connection: what an answer needs
// comes from the listener.
TEST(Listen, AcceptedSocketsSendWithoutDelay) {
  for (std::string_view address : {"127.0.0.1:0", ":0"}) {
    boost::asio::io_context ioc;
    auto acceptor = Listen(ioc, address);
    ASSERT_TRUE(acceptor) << address << ": " << acceptor.error().text;
    boost::asio::ip::tcp::socket client(ioc);
    client.connect({boost::asio::ip::make_address("127.0.0.1"), acceptor->local_endpoint().port()});
    boost::asio::ip::tcp::socket accepted = acceptor->accept();
    boost::asio::ip::tcp::no_delay noDelay;
    accepted.get_option(noDelay);
    EXPECT_TRUE(noDelay.value()) << address;
  }
}

TEST(Listen, PortInUse) {
  boost::asio::io_context ioc;
  auto first = Listen(ioc, "127.0.0.1:0");
  ASSERT_TRUE(first);
  std::string address = "127.0.0.1:" + std::to_string(first->local_endpoint().port());
  auto second = Listen(ioc, address);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text, "listen tcp " + address + ": bind: address already in use");
}

}  // namespace
}  // namespace cribwell::httpd
