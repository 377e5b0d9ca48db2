/*
 * Tests the resolver end to end against a DNS server started in the test with a small zone, and
 * the wire-format helpers on hand-made bytes. Each network test starts its own server and
 * resolver, so nothing cached carries over from one to the next. Stopping the server in mid-test
 * is how the cache tests show where an answer came from: with the upstream gone, only a cached one
 * can succeed. Coroutines are driven to their end by run(), which hands back their result.
 */
#include "net/resolver.hpp"

#include "net/testing/dns_zone_server.hpp"
#include "net/testing/http_test_server.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace mirvak::net {
namespace {

using testing::DnsZoneServer;
using testing::run;

// Each name serves a case: example.net has several records per type and a TXT record in two
// strings, alias leads to it through a CNAME, empty has no address, and the last line is the
// reverse name of 45.51.1.10.
const char* kZone = R"(
example.net.        300 IN A     192.0.2.10
example.net.        300 IN A     192.0.2.11
example.net.        300 IN AAAA  2001:db8::1
example.net.        300 IN MX    10 mx1.example.net.
example.net.        300 IN MX    20 mx2.example.net.
example.net.        300 IN TXT   "v=spf1 " "ip4:192.0.2.0/24 -all"
alias.example.net.  300 IN CNAME example.net.
empty.example.net.  300 IN TXT   "x"
10.1.51.45.in-addr.arpa. 300 IN PTR example.net.
)";

// Forwards to the given server alone, so the host's resolver configuration plays no part. No trust
// anchor is set, hence no answer is marked secure.
std::shared_ptr<Resolver> make(const DnsZoneServer& server, std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
  ResolverConfig config;
  config.upstreams = {server.upstream()};
  config.timeout = timeout;
  auto r = Resolver::create(config);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return *r;
}

TEST(Resolver, TypedLookupsAgainstAnAuthoritativeServer) {
  DnsZoneServer server(kZone);
  auto resolver = make(server);
  auto a = run(resolver->a("example.net"));
  ASSERT_TRUE(a) << a.error().message();
  // The order of records in an answer is not fixed, so results are sorted before they are
  // compared.
  std::sort(a->begin(), a->end());
  EXPECT_EQ(*a, (std::vector<std::string>{"192.0.2.10", "192.0.2.11"}));
  auto aaaa = run(resolver->aaaa("example.net"));
  ASSERT_TRUE(aaaa);
  EXPECT_EQ(*aaaa, std::vector<std::string>{"2001:db8::1"});
  auto mx = run(resolver->mx("example.net"));
  ASSERT_TRUE(mx);
  ASSERT_EQ(mx->size(), 2u);
  std::sort(mx->begin(), mx->end(), [](auto& x, auto& y) { return x.preference < y.preference; });
  EXPECT_EQ((*mx)[0].exchange, "mx1.example.net");
  EXPECT_EQ((*mx)[1].preference, 20);
  auto txt = run(resolver->txt("example.net"));
  ASSERT_TRUE(txt);
  // The two strings of the record are joined with nothing between them; the blank after "v=spf1"
  // is part of the first.
  EXPECT_EQ(*txt, std::vector<std::string>{"v=spf1 ip4:192.0.2.0/24 -all"});
  auto ptr = run(resolver->ptr(*reverse_name("45.51.1.10")));
  ASSERT_TRUE(ptr);
  EXPECT_EQ(*ptr, std::vector<std::string>{"example.net"});
  auto alias = run(resolver->query("alias.example.net", DnsType::A));
  ASSERT_TRUE(alias);
  // The CNAME shows up in canonical_name only: rdata holds the two addresses and not the alias
  // record.
  EXPECT_EQ(alias->canonical_name, "example.net");
  EXPECT_EQ(alias->rdata.size(), 2u);
  EXPECT_FALSE(alias->secure);
}

TEST(Resolver, NoDataAndNxdomainAreAnswersNotErrors) {
  DnsZoneServer server(kZone);
  auto resolver = make(server);
  // The name exists with a TXT record only, so asking for an address gives an answer with rcode 0
  // and no records.
  auto nodata = run(resolver->query("empty.example.net", DnsType::A));
  ASSERT_TRUE(nodata);
  EXPECT_FALSE(nodata->nxdomain);
  EXPECT_TRUE(nodata->empty());
  auto nx = run(resolver->query("missing.example.net", DnsType::TXT));
  ASSERT_TRUE(nx);
  EXPECT_TRUE(nx->nxdomain);
  EXPECT_EQ(nx->rcode, 3);
}

TEST(Resolver, FailuresTimeoutsAndInvalidNames) {
  DnsZoneServer server(kZone);
  // Shorter than the default of make(), because the lookup that gets no reply has to wait for all
  // of it.
  auto resolver = make(server, std::chrono::milliseconds(800));
  auto fail = run(resolver->query("x.servfail.example.net", DnsType::A));
  ASSERT_FALSE(fail);
  EXPECT_EQ(fail.error().kind, DnsError::Kind::Failure);
  auto t0 = std::chrono::steady_clock::now();
  auto slow = run(resolver->query("x.drop.example.net", DnsType::A));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind, DnsError::Kind::Timeout);
  // Far above the 800 ms time-out, so that a slow machine does not fail the test, yet low enough
  // to notice a lookup that hangs.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  // In turn: no name at all, an empty label between two dots, a blank, and a backslash. They are
  // refused before a query is sent.
  for (const char* bad : {"", "a..b", "a b.test", "x\\.test"}) {
    auto r = run(resolver->query(bad, DnsType::A));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, DnsError::Kind::Invalid) << bad;
  }
  // The resolver keeps working after failures.
  auto ok = run(resolver->a("example.net"));
  ASSERT_TRUE(ok);
}

TEST(Resolver, AnswersComeFromTheCacheOnceSeen) {
  DnsZoneServer server(kZone);
  auto resolver = make(server, std::chrono::milliseconds(800));
  ASSERT_TRUE(run(resolver->txt("example.net")));
  server.stop();
  // Found in the resolver's cache under the same key; the records have a TTL of 300 s, far longer
  // than the test takes.
  auto again = run(resolver->txt("example.net"));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->size(), 1u);
  // A name never asked before now fails: the upstream is gone.
  EXPECT_FALSE(run(resolver->txt("other.example.net")));
}

// Answers are kept for their TTL and no longer: a record with a TTL of one
// second is answered, the same as before, while the upstream is gone, and
// fails once the second has passed. Names differ in case only: one entry.
TEST(Resolver, CachedAnswersLastTheirTtl) {
  DnsZoneServer server(R"(
short.example.net.  1   IN TXT   "brief"
short.example.net.  1   IN TXT   "second"
)");
  auto resolver = make(server, std::chrono::milliseconds(800));
  auto first = run(resolver->query("short.example.net", DnsType::TXT));
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(first->rdata.size(), 2u);
  server.stop();
  // Upper case and the final dot both vanish in the cache key, so this finds the entry made by the
  // first query. It has to run within the one second that entry lives.
  auto cached = run(resolver->query("Short.Example.NET.", DnsType::TXT));
  ASSERT_TRUE(cached) << cached.error().message();
  EXPECT_EQ(cached->rdata, first->rdata);
  EXPECT_EQ(cached->canonical_name, first->canonical_name);
  EXPECT_FALSE(cached->nxdomain);
  // Less than a second is left, which would round down to 0; the cache reports 1 instead.
  EXPECT_GE(cached->ttl, 1u);
  // Another type of the same name was never asked.
  EXPECT_FALSE(run(resolver->query("short.example.net", DnsType::A)));
  // Well past the TTL of one second, so the entry has expired and the query must go to the stopped
  // server.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  EXPECT_FALSE(run(resolver->query("short.example.net", DnsType::TXT)));
}

TEST(Resolver, ManyConcurrentLookups) {
  DnsZoneServer server(kZone);
  auto resolver = make(server);
  // One coroutine awaits 50 lookups in turn, 25 for each name. Both names lead to the same two
  // addresses, so each lookup must return two.
  auto results = run([&]() -> boost::asio::awaitable<int> {
    int ok = 0;
    for (int i = 0; i < 50; ++i) {
      auto r = co_await resolver->a(i % 2 ? "example.net" : "alias.example.net");
      if (r && r->size() == 2) ++ok;
    }
    co_return ok;
  }());
  EXPECT_EQ(results, 50);
}

TEST(Resolver, WireHelpers) {
  // The 16 bytes are written out as 32 nibbles from the last to the first, including the zeros
  // that "::" stands for.
  EXPECT_EQ(reverse_name("2001:db8::1"),
            "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa");
  EXPECT_FALSE(reverse_name("not-an-address"));
  // The lengths are given explicitly here and below because the bytes may contain zeros, at which
  // a plain literal would be cut off.
  EXPECT_EQ(txt_from_rdata(std::string("\3abc\2de", 7)), "abcde");
  // The length byte announces 5 bytes, but only 2 follow.
  EXPECT_FALSE(txt_from_rdata(std::string("\5ab", 3)));
  EXPECT_EQ(name_from_wire(std::string("\3www\4test\0", 10)), "www.test");
  // Octal 300 is 192, the first byte of a compression pointer; it is above 63 and therefore no
  // label length.
  EXPECT_FALSE(name_from_wire(std::string("\300\14", 2)));
  // Labels that would read as other labels or break a command or header line.
  for (std::string_view bad : {std::string_view("\3a.b\4test\0", 10), std::string_view("\5mx\r\nx\0", 7),
                               std::string_view("\3m\0x\0", 5), std::string_view("\3m x\0", 5),
                               std::string_view("\3m\x7f" "x\0", 5)})
    EXPECT_FALSE(name_from_wire(bad)) << bad.size();
  // An underscore is accepted, as service names such as this one need it.
  EXPECT_EQ(name_from_wire(std::string("\6_dmarc\7example\0", 16)), "_dmarc.example");
}

}  // namespace
}  // namespace mirvak::net
