/*
 * Tests the address policy first as a pure function and then through a connector that resolves
 * names from a local DNS zone. The first test runs a table of addresses through a policy without
 * networks and one with three, and checks the parsing of network lists. The second sends each host
 * name through the resolver, the policy and the connector, and expects a refusal or a resolve
 * error every time. Both give the policies an own-address callback that returns nothing, so the
 * results do not depend on the interfaces of the machine.
 */
#include "net/reach.hpp"

#include "net/resolver.hpp"
#include "net/testing/dns_zone_server.hpp"
#include "net/testing/http_test_server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <algorithm>

namespace mirvak::net {
namespace {

namespace ip = boost::asio::ip;
using testing::DnsZoneServer;
using testing::run;

TEST(ReachPolicy, JudgesEveryKindOfAddress) {
  // Passed straight to judge(), which does not call the policy's own callback.
  const std::vector<ip::address> own = {ip::make_address("203.0.113.77"), ip::make_address("2001:4860::77")};
  // Mixes both kinds of separator, and the last entry has no prefix, so it stands for that one
  // address.
  auto networks = parse_networks("10.20.0.0/16, fd00:1::/32 192.168.5.5");
  ASSERT_TRUE(networks) << networks.error();
  const ReachPolicy allowing(*networks, [] { return std::vector<ip::address>{}; });
  const ReachPolicy strict({}, [] { return std::vector<ip::address>{}; });
  // One address with the result expected from each of the two policies.
  struct Case {
    const char* address;
    Reach strict, allowing;
  };
  const Case cases[] = {
      {"8.8.8.8", Reach::Allowed, Reach::Allowed},
      {"2a00:1450::1", Reach::Allowed, Reach::Allowed},
      {"127.0.0.1", Reach::Loop, Reach::Loop},
      {"127.3.2.1", Reach::Loop, Reach::Loop},
      {"::1", Reach::Loop, Reach::Loop},
      {"::ffff:127.0.0.1", Reach::Loop, Reach::Loop},
      {"0.0.0.0", Reach::Loop, Reach::Loop},
      {"0.1.2.3", Reach::Loop, Reach::Loop},
      {"::", Reach::Loop, Reach::Loop},
      {"203.0.113.77", Reach::Loop, Reach::Loop},  // this machine's own (a documentation address here)
      {"::ffff:203.0.113.77", Reach::Loop, Reach::Loop},
      {"2001:4860::77", Reach::Loop, Reach::Loop},  // own, though public
      {"169.254.169.254", Reach::Unroutable, Reach::Unroutable},
      {"fe80::1", Reach::Unroutable, Reach::Unroutable},
      {"224.0.0.1", Reach::Unroutable, Reach::Unroutable},
      {"255.255.255.255", Reach::Unroutable, Reach::Unroutable},
      {"ff02::1", Reach::Unroutable, Reach::Unroutable},
      {"10.20.3.4", Reach::Private, Reach::Allowed},
      {"::ffff:10.20.3.4", Reach::Private, Reach::Allowed},
      {"10.21.3.4", Reach::Private, Reach::Private},
      {"192.168.5.5", Reach::Private, Reach::Allowed},
      {"192.168.5.6", Reach::Private, Reach::Private},
      {"172.16.0.1", Reach::Private, Reach::Private},
      {"100.64.0.1", Reach::Private, Reach::Private},
      {"fd00:1:2::3", Reach::Private, Reach::Allowed},
      {"fd00:2::3", Reach::Private, Reach::Private},
      {"64:ff9b::7f00:1", Reach::Private, Reach::Private},
  };
  for (const auto& c : cases) {
    const auto a = ip::make_address(c.address);
    EXPECT_EQ(strict.judge(a, own), c.strict) << c.address;
    EXPECT_EQ(allowing.judge(a, own), c.allowing) << c.address;
  }
  // An allowance does not open loopback or link-local.
  const ReachPolicy wide(*parse_networks("0.0.0.0/0 ::/0"), [] { return std::vector<ip::address>{}; });
  EXPECT_EQ(wide.judge(ip::make_address("127.0.0.1"), {}), Reach::Loop);
  EXPECT_EQ(wide.judge(ip::make_address("169.254.1.1"), {}), Reach::Unroutable);
  // Reaches the network list, where a prefix of 0 bits matches any IPv4 address.
  EXPECT_EQ(wide.judge(ip::make_address("10.0.0.1"), {}), Reach::Allowed);

  // The entries fail for different reasons: a prefix over 32, an empty prefix, no address at all,
  // a prefix over 128, and a prefix that is not a number.
  for (const char* bad : {"10.0.0.0/33", "10.0.0.0/", "example.org", "::/129", "1.2.3.4/x"}) {
    auto r = parse_networks(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "\"" + std::string(bad) + "\" is not an IP address or network");
  }
  EXPECT_TRUE(parse_networks("")->empty());
  // The machine's own addresses include its loopback.
  const auto mine = interface_addresses();
  EXPECT_NE(std::find(mine.begin(), mine.end(), ip::make_address("127.0.0.1")), mine.end());
}

TEST(ReachConnector, ResolvesThroughItsResolverAndConnectsOnlyWhereAllowed) {
  // A listener on loopback stands for a host that would take the connection.
  testing::HttpTestServer listener([](const std::string&) { return testing::Reply::bytes("x"); });
  // The "mixed" host has a private and a loopback address, to show that the more serious refusal
  // is the one reported. The "private" host has one address of each family.
  DnsZoneServer dns(R"(
loop.reach.example.net.     60 IN A    127.0.0.1
mixed.reach.example.net.    60 IN A    10.9.9.9
mixed.reach.example.net.    60 IN A    127.0.0.1
private.reach.example.net.  60 IN A    10.1.2.3
private.reach.example.net.  60 IN AAAA fd00::1
meta.reach.example.net.     60 IN A    169.254.169.254
)");
  ResolverConfig config;
  config.upstreams = {dns.upstream()};
  config.timeout = std::chrono::milliseconds(3000);
  auto resolver = Resolver::create(config);
  ASSERT_TRUE(resolver) << resolver.error().message();
  // Loopback counted as allowed here only through an own-address list that
  // leaves it out cannot happen: it is always a loop.
  ReachConnector connector(*resolver, ReachPolicy({}, [] { return std::vector<ip::address>{}; }));
  struct Case {
    std::string host;
    NetError::Kind kind;
    std::string text;  // the start of the message
  };
  const std::vector<Case> cases = {
      {"loop.reach.example.net", NetError::Kind::Blocked, "5.4.6 mail loop: loop.reach.example.net resolves to 127.0.0.1"},
      {"mixed.reach.example.net", NetError::Kind::Blocked, "5.4.6 mail loop: mixed.reach.example.net resolves to 127.0.0.1"},
      {"private.reach.example.net", NetError::Kind::Blocked, "5.4.4 private.reach.example.net resolves to 10.1.2.3, inside a private"},
      {"meta.reach.example.net", NetError::Kind::Blocked, "5.4.4 meta.reach.example.net resolves to 169.254.169.254, a link-local"},
      {"[::1]", NetError::Kind::Blocked, "5.4.6 mail loop: ::1 resolves to ::1"},
      {"127.0.0.1", NetError::Kind::Blocked, "5.4.6 mail loop: 127.0.0.1"},
      {"missing.reach.example.net", NetError::Kind::Resolve, "missing.reach.example.net: no address"},
  };
  // The failure of one attempt; none when a connection was made.
  auto attempt = [&](std::string host) -> boost::asio::awaitable<std::optional<NetError>> {
    // The lambda captures `connector` and `listener` by reference, so both must outlive the
    // coroutine; run() hands back its result before the next case starts.
    auto socket = co_await connector.connect(std::move(host), listener.port(), std::chrono::seconds(5));
    if (socket) co_return std::nullopt;
    co_return socket.error();
  };
  for (const auto& c : cases) {
    auto got = run(attempt(c.host));
    // An empty result means a connection was made, which must not happen for any of these hosts.
    ASSERT_TRUE(got) << c.host;
    EXPECT_EQ(got->kind, c.kind) << c.host << ": " << got->message;
    // Only the start is compared, so the table can leave out the rest of the sentence.
    EXPECT_TRUE(got->message.starts_with(c.text)) << c.host << ": " << got->message;
  }
  EXPECT_TRUE(listener.requests().empty());
  // The address questions went to the configured server.
  const auto asked = dns.queries();
  // The AAAA questions show that the second family is looked up even after the first has given an
  // address.
  for (const char* q : {"loop.reach.example.net. A", "loop.reach.example.net. AAAA", "private.reach.example.net. AAAA"})
    EXPECT_NE(std::find(asked.begin(), asked.end(), std::string(q)), asked.end()) << q;
}

}  // namespace
}  // namespace mirvak::net
