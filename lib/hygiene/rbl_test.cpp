/*
 * Tests the blocklist client against a local DNS server that serves a fixed zone text, and its
 * naming, classification and cache rules without any lookup. The first test builds several clients
 * on one server, each with its own cache, and uses the server's query log and the process-wide
 * metrics to show which checks reached DNS. Its steps depend on order, because later ones rely on
 * what earlier ones cached.
 */
#include "hygiene/rbl.hpp"

#include "core/metrics.hpp"
#include "net/testing/dns_zone_server.hpp"
#include "net/testing/http_test_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace mirvak::hygiene {
namespace {

using net::testing::run;

const char* kZone = R"(
10.1.51.45.bla.example.net. 300 IN A 127.0.0.2
11.1.51.45.bla.example.net. 300 IN A 127.0.0.2
11.1.51.45.bla.example.net. 300 IN A 10.0.0.1
12.1.51.45.bla.example.net. 300 IN A 127.255.255.254
13.1.51.45.blb.example.net. 300 IN A 127.0.0.4
10.1.51.45.blb.example.net. 300 IN A 127.0.0.9
bla.example.net. 300 IN TXT "zone"
blb.example.net. 300 IN TXT "zone"
)";

using K = RblOutcome::Kind;

// Log entries are compared as "name A", so `name` needs its trailing dot.
std::size_t asked(const net::testing::DnsZoneServer& server, const std::string& name) {
  auto q = server.queries();
  return static_cast<std::size_t>(std::count(q.begin(), q.end(), name + " A"));
}

TEST(Rbl, ZonesInOrderFailingOpenAndCaching) {
  net::testing::DnsZoneServer server(kZone);
  auto make = [&](std::vector<std::string> zones) {
    return std::make_unique<Rbl>(RblConfig{std::move(zones), std::chrono::milliseconds(700), server.upstream(), false, false});
  };
  auto rbl = make({"bla.example.net", "blb.example.net"});
  struct Case {
    const char* ip;
    RblOutcome want;
  } cases[] = {
      {"45.51.1.10", {K::Listed, "bla.example.net", "127.0.0.2"}},
      {"45.51.1.11", {K::Unknown, "", ""}},    // a non-127/8 answer
      {"45.51.1.12", {K::Unknown, "", ""}},    // the provider refused
      {"45.51.1.13", {K::Listed, "blb.example.net", "127.0.0.4"}},
      {"45.51.1.20", {K::Clean, "", ""}},      // NXDOMAIN in both
      {"::ffff:45.51.1.13", {K::Listed, "blb.example.net", "127.0.0.4"}},
  };
  for (const auto& c : cases) EXPECT_EQ(run(rbl->check(c.ip)), c.want) << c.ip;
  // The first listing ends the walk: the second zone was never asked for .10.
  EXPECT_EQ(asked(server, "10.1.51.45.blb.example.net."), 0u);
  // A cached outcome is reused: no new query, no counter.
  auto clean_before = core::metrics::RBL_CLEAN.value();
  // Taken after the cases above, which already looked up and cached 45.51.1.20.
  auto queries_before = server.queries().size();
  EXPECT_EQ(run(rbl->check("45.51.1.20")).kind, K::Clean);
  EXPECT_EQ(server.queries().size(), queries_before);
  EXPECT_EQ(core::metrics::RBL_CLEAN.value(), clean_before);

  // Failing zones give Unknown, and the next zone is still asked.
  auto failing = make({"servfail.example.net", "blb.example.net"});
  // The second zone has no record for this address, so the failure in the first decides the
  // result.
  EXPECT_EQ(run(failing->check("45.51.1.30")).kind, K::Unknown);
  // This client has not seen the address before, so both zones are asked and the listing in the
  // second outweighs the failure in the first.
  EXPECT_EQ(run(failing->check("45.51.1.13")).kind, K::Listed);
  auto errors_before = core::metrics::RBL_ERRORS.value();
  auto slow = make({"drop.example.net"});
  EXPECT_EQ(run(slow->check("45.51.1.31")).kind, K::Unknown);
  EXPECT_EQ(core::metrics::RBL_ERRORS.value(), errors_before + 1);

  // Addresses that are never looked up.
  for (const char* ip : {"10.1.2.3", "172.20.0.1", "100.100.0.1", "169.254.1.1", "127.0.0.1", "192.0.2.5",
                         "2001:db8::1", "0.0.0.0", "255.255.255.255", "::ffff:10.1.2.3"}) {
    EXPECT_EQ(run(rbl->check(ip)).kind, K::NotChecked) << ip;
  }
  auto loop = std::make_unique<Rbl>(RblConfig{{"bla.example.net"}, std::chrono::milliseconds(700), server.upstream(), false, true});
  EXPECT_EQ(run(loop->check("127.0.0.1")).kind, K::Clean);
}

TEST(Rbl, NamesClassificationAndCacheBounds) {
  EXPECT_EQ(Rbl::query_name("1.2.3.4", "bl.example"), "4.3.2.1.bl.example.");
  EXPECT_EQ(Rbl::classify({}, "z").kind, K::Clean);
  EXPECT_EQ(Rbl::classify({"127.0.0.2"}, "z"), (RblOutcome{K::Listed, "z", "127.0.0.2"}));
  EXPECT_EQ(Rbl::classify({"127.0.0.2", "10.0.0.1"}, "z").kind, K::Unknown);
  EXPECT_EQ(Rbl::classify({"127.255.255.254"}, "z").kind, K::Unknown);

  // No query is sent through this client: only store, cached and cache_size are called on it, with
  // times passed in, so expiry is tested without waiting.
  Rbl rbl(RblConfig{{"z"}, std::chrono::milliseconds(100), "127.0.0.1@1", false, false});
  auto t = std::chrono::steady_clock::now();
  RblOutcome clean{K::Clean, "", ""};
  rbl.store("45.0.0.1", clean, t);
  EXPECT_TRUE(rbl.cached("45.0.0.1", t + std::chrono::seconds(599)));
  EXPECT_FALSE(rbl.cached("45.0.0.1", t + std::chrono::seconds(600)));
  rbl.store("45.0.0.2", RblOutcome{K::Unknown, "", ""}, t);
  EXPECT_FALSE(rbl.cached("45.0.0.2", t + std::chrono::seconds(60)));
  rbl.store("45.0.0.3", RblOutcome{K::Listed, "z", "127.0.0.2"}, t);
  EXPECT_TRUE(rbl.cached("45.0.0.3", t + std::chrono::seconds(3599)));
  // 65536 fresh entries, then one more: nothing had expired, so only the new one stays.
  for (int i = 3; i < 65536; ++i)
    rbl.store("46." + std::to_string(i / 65536) + "." + std::to_string((i / 256) % 256) + "." + std::to_string(i % 256), clean, t);
  // The three 45.0.0.x entries are still in the map, as reading an expired entry does not remove
  // it. The loop from 3 adds 65533 more, and the last insert finds 65535 entries, one short of a
  // purge.
  EXPECT_EQ(rbl.cache_size(), 65536u);
  rbl.store("47.0.0.1", clean, t);
  EXPECT_EQ(rbl.cache_size(), 1u);
}

}  // namespace
}  // namespace mirvak::hygiene
