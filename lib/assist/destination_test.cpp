// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "assist/destination.hpp"

#include "net/connector.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace mirvak::assist::destination {
namespace {

namespace asio = boost::asio;

TEST(DestinationPolicy, ParseAndAllows) {
  struct Case {
    std::string list;
    std::string address;
    bool allowed;
  };
  const std::vector<Case> cases = {
      // Global addresses always; nothing internal without a list.
      {"", "192.0.2.1", false},  // documentation range: not global
      {"", "93.184.216.34", true},
      {"", "127.0.0.1", false},
      {"", "10.1.2.3", false},
      {"", "169.254.169.254", false},
      {"", "::1", false},
      {"", "::ffff:127.0.0.1", false},
      {"", "fd00::1", false},
      // The operator's networks, with and without a prefix, in either family.
      {"127.0.0.0/8", "127.3.2.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"10.0.0.0/8, 192.168.1.0/24", "192.168.1.77", true},
      {"10.0.0.0/8 192.168.1.0/24", "192.168.2.1", false},
      {"10.0.0.0/8", "::ffff:10.9.9.9", true},
      {"fd00::/8", "fd12:3456::1", true},
      {"::1", "::1", true},
      {"::1", "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    auto policy = Policy::parse(c.list);
    ASSERT_TRUE(policy) << c.list;
    EXPECT_EQ(policy->allows(asio::ip::make_address(c.address)), c.allowed) << c.list << " " << c.address;
  }
  for (const char* bad : {"10.0.0.0/33", "::/129", "example.org", "10.0.0.0/", "10.0.0.0/8x", "1.2.3.4/-1"}) {
    auto policy = Policy::parse(bad);
    ASSERT_FALSE(policy) << bad;
    EXPECT_EQ(policy.error(), "\"" + std::string(bad) + "\" is not an IP address or network");
  }
  EXPECT_TRUE(check_literal("api.example", Policy{}));
  EXPECT_TRUE(check_literal("93.184.216.34", Policy{}));
  EXPECT_EQ(check_literal("127.0.0.1", Policy{}).error(), kInternalHost);
  // Every form the system's resolver reads as an address without DNS, in a
  // whole endpoint URL: (url, refused).
  const std::pair<const char*, bool> endpoints[] = {
      {"http://[::ffff:127.0.0.1]:45464/", true}, {"http://[::]:45464/", true},
      {"http://[::1]/v1", true},                  {"https://[fe80::1]:8443", true},
      {"http://2130706433:45464/", true},         {"http://127.1:45464/", true},
      {"http://0177.0.0.1/", true},               {"http://0x7f000001/", true},
      {"http://0x7f.1/", true},                   {"http://10.1/", true},
      {"http://169.254.169.254/latest", true},    {"http://0.0.0.0:45464/", true},
      {"https://api.example:8443/v1", false},     {"https://93.184.216.34/v1", false},
      {"http://1572395042/", false},  // 93.184.216.34 written as one number
      {"https://[2606:2800:220:1::1]/v1", false}, {"http://deadbeef.example/", false},
  };
  for (const auto& [url, refused] : endpoints) {
    auto r = check_endpoint(url, Policy{});
    EXPECT_EQ(!r, refused) << url;
    if (!r) {
      EXPECT_EQ(r.error(), kInternalHost) << url;
    }
  }
  // An allowed network opens its literals in every form.
  EXPECT_TRUE(check_endpoint("http://127.1:8080/", *Policy::parse("127.0.0.0/8")));
}

// A listener on loopback stands for an internal service: the connector
// refuses to reach it, by literal and by name, unless the policy names it.
TEST(DestinationConnector, ReachesOnlyAllowedAddresses) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t port = acceptor.local_endpoint().port();
  // The refusal's kind, none when the connection was made.
  auto attempt = [&](Policy policy, std::string host) -> std::optional<net::NetError::Kind> {
    auto c = connector(std::move(policy));
    auto run = [c, host, port]() -> asio::awaitable<std::optional<net::NetError::Kind>> {
      auto socket = co_await c->connect(host, port, std::chrono::seconds(5));
      if (socket) co_return std::nullopt;
      co_return socket.error().kind;
    };
    auto f = asio::co_spawn(io, run(), asio::use_future);
    io.restart();
    io.run();
    return f.get();
  };
  for (const char* host : {"127.0.0.1", "localhost"})
    EXPECT_EQ(attempt(Policy{}, host), net::NetError::Kind::Blocked) << host;
  EXPECT_EQ(attempt(Policy::parse("127.0.0.0/8").value(), "127.0.0.1"), std::nullopt);
}

}  // namespace
}  // namespace mirvak::assist::destination
