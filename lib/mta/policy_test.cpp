/*
 * Checks next-hop choice, MTA-STS parsing and caching, and TLS planning on hand-made inputs: hop
 * counts, clock times and TLSA answers are passed as arguments, so nothing is looked up. The Route
 * tests go from raw hop and sender text to a route or a return path. The Sts tests parse TXT
 * records and policy bodies, then store a parsed policy in a cache. The Plan test joins both
 * sides: parsed policies and TLSA answers go into plan_hosts, which drops hosts as well as
 * choosing the TLS rule for those it keeps.
 */
#include "mta/policy.hpp"

#include <gtest/gtest.h>

namespace mirvak::mta {
namespace {

// Covers splitting the text of a hop and then choosing between hops. A missing port becomes 25. An
// IPv6 address needs brackets, since without them its last group could be read as a port.
TEST(Route, HopParsingAndRouting) {
  struct Split {
    std::string in;
    std::optional<HostPort> out;
    std::string error;
  } splits[] = {
      {"relay.example.net", HostPort{"relay.example.net", 25}, ""},
      {"relay.example.net:587", HostPort{"relay.example.net", 587}, ""},
      {"[2001:db8::1]", HostPort{"2001:db8::1", 25}, ""},
      {"[2001:db8::1]:2525", HostPort{"2001:db8::1", 2525}, ""},
      {"[2001:db8::1", std::nullopt, "unbalanced '[' in [2001:db8::1"},
      {"2001:db8::1", std::nullopt, "2001:db8::1 looks like a bare IPv6 address; write it as [::1] or [::1]:25"},
      {"relay:0", std::nullopt, "bad port in relay:0"},
      {"relay:70000", std::nullopt, "bad port in relay:70000"},
      {"relay:x", std::nullopt, "bad port in relay:x"},
  };
  // ASSERT rather than EXPECT on the state: it leaves the test before *got or got.error() is read
  // from a result that holds the other one.
  for (const auto& s : splits) {
    auto got = split_host_port(s.in);
    if (s.out) {
      ASSERT_TRUE(got) << s.in << ": " << got.error();
      EXPECT_EQ(*got, *s.out) << s.in;
    } else {
      ASSERT_FALSE(got) << s.in;
      EXPECT_EQ(got.error(), s.error);
    }
  }

  const Smarthost smart{"smart.example.net", 587, HopTls::Opportunistic};
  EXPECT_TRUE(std::holds_alternative<MxRouting>(route(std::nullopt, std::nullopt, 100)));
  // A hop of blanks counts as no hop at all, so without a smarthost the route is by MX. The 100
  // hops above do not matter there: the loop check applies to explicit hops only.
  EXPECT_TRUE(std::holds_alternative<MxRouting>(route(std::string("  "), std::nullopt, 0)));
  // The entry's own hop wins over the smarthost. It is trimmed, and it requires TLS even though
  // the smarthost here is opportunistic.
  auto hop = std::get<ExplicitHop>(route(std::string(" relay.example.net:2525 "), smart, 24));
  EXPECT_EQ(hop.host, "relay.example.net");
  EXPECT_EQ(hop.port, 2525);
  EXPECT_TRUE(hop.tls_required);
  EXPECT_EQ(hop.source, "entry");
  hop = std::get<ExplicitHop>(route(std::nullopt, smart, 3));
  EXPECT_EQ(hop.port, 587);
  EXPECT_FALSE(hop.tls_required);
  EXPECT_EQ(hop.source, "smarthost");
  // The limit lies between 24 and 25: the entry hop above still passed with 24 earlier relays, and
  // 25 make a loop.
  EXPECT_EQ(std::get<LoopRoute>(route(std::nullopt, smart, 25)).hops, 25u);
  // An unusable hop is reported as such, loop or not.
  auto bad = std::get<UnusableHop>(route(std::string("[::1"), smart, 99));
  EXPECT_EQ(bad.hop, "[::1");
}

// Settings are trimmed and matched without regard to case. A setting that cannot be used gives an
// error text naming the value.
TEST(Route, SmarthostAndModesFromSettings) {
  auto s = smarthost_from("relay.example.net:2525", "", "mx1.example.org");
  // Two layers are tested: s says whether the settings were valid, *s whether they name a
  // smarthost. The blank setting below is valid and names none.
  ASSERT_TRUE(s && *s);
  EXPECT_EQ(**s, (Smarthost{"relay.example.net", 2525, HopTls::Verify}));
  s = smarthost_from(" ", "", "mx1.example.org");
  ASSERT_TRUE(s);
  EXPECT_FALSE(*s);
  EXPECT_EQ(smarthost_from("relay", " Opportunistic ", "x")->value().tls, HopTls::Opportunistic);
  EXPECT_EQ(smarthost_from(":25", "", "x").error(), "smarthost :25 names no host");
  // The comparison with the node's own name ignores case and a trailing dot; a smarthost that is
  // the node itself would send mail round in a circle.
  EXPECT_TRUE(smarthost_from("MX1.example.org.", "", "mx1.example.org").error().starts_with(
      "smarthost MX1.example.org. is this node's own name"));
  EXPECT_EQ(smarthost_from("relay", "strict", "x").error(),
            "unrecognised TLS requirement strict for the explicit next hop; use \"verify\" (the default) or "
            "\"opportunistic\"");

  EXPECT_EQ(sec_mode_from(" Enforce "), SecMode::Enforce);
  EXPECT_EQ(sec_mode_from("testing"), SecMode::Report);
  EXPECT_EQ(sec_mode_from("REPORT"), SecMode::Report);
  // Unknown words mean Off, so "on" does not switch the mode on.
  EXPECT_EQ(sec_mode_from("on"), SecMode::Off);
  EXPECT_EQ(sec_mode_from(""), SecMode::Off);
}

// The sender is trimmed and the case of its domain is kept. A sender without a domain gives an
// empty return path, and so does the null sender.
TEST(Route, ReturnPathNamesTheSendersDomain) {
  const std::pair<std::string, std::string> cases[] = {
      {"alice@example.org", "bounces@example.org"},
      {"  alice@example.org\t", "bounces@example.org"},
      {"\"a@b\"@example.org", "bounces@example.org"},  // the last "@" counts
      {"alice@Example.ORG", "bounces@Example.ORG"},
      {"", ""},
      {"alice", ""},
      {"alice@", ""},
      // A forward return address is the account's own: kept.
      {"alice+fwd@example.org", "alice+fwd@example.org"},
      {" alice+FWD@example.org ", "alice+FWD@example.org"},
      {"alice+other@example.org", "bounces@example.org"},
  };
  for (const auto& [sender, expected] : cases) EXPECT_EQ(return_path(sender), expected) << sender;
}

// The field name matches in any case and with a blank before the colon. The folded line belongs to
// the second field, Received-SPF is another field, and the empty line ends the header, so the
// count is 2. Bare LF line ends work as well.
TEST(Route, ReceivedFieldsAreCountedInTheHeaderOnly) {
  EXPECT_EQ(count_received("Received: a\r\nreceived : b\r\n\tcontinued\r\nReceived-SPF: pass\r\nSubject: x\r\n\r\n"
                           "Received: in the body\r\n"),
            2u);
  EXPECT_EQ(count_received("Subject: x\n\nReceived: y\n"), 0u);
}

// Fields may come in any order, and the last valid id wins: "not-valid" is passed over and abc
// stays. A 33-character id is too long. A field without "=" or an empty field between semicolons
// spoils the whole record, while one trailing semicolon does not.
TEST(Sts, TxtRecordIds) {
  struct Case {
    std::string txt;
    std::optional<std::string> id;
  } cases[] = {
      {"v=STSv1; id=20240101T000000;", "20240101T000000"},
      {"id=abc123; V=stsv1", "abc123"},
      {"v=STSv1; id=abc; id=def", "def"},
      {"v=STSv1; id=abc; id=not-valid", "abc"},
      {"v=STSv1; id=" + std::string(33, 'a'), std::nullopt},
      {"v=STSv2; id=abc", std::nullopt},
      {"v=STSv1; id=abc; junk", std::nullopt},
      {"v=STSv1;;id=abc", std::nullopt},
      {"id=abc", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_sts_txt_id(c.txt), c.id) << c.txt;
}

TEST(Sts, PolicyFiles) {
  // Of the four mx lines two survive: "*" and "a*.b" are skipped without failing the policy. The
  // oversized max_age is cut to 31557600 instead of being rejected.
  auto p = Policy::parse(
      "version: STSv1\r\nmode: enforce\r\nmx: MX1.Example.org.\r\nmx: *.backup.example.org\r\nmx: *\r\nmx: a*.b\r\n"
      "max_age: 999999999\r\n");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->mode, StsMode::Enforce);
  EXPECT_EQ(p->max_age, 31557600u);
  ASSERT_EQ(p->mx.size(), 2u);
  EXPECT_TRUE(p->allows_mx("mx1.example.org."));
  EXPECT_TRUE(p->allows_mx("X.Backup.example.org"));
  EXPECT_FALSE(p->allows_mx("a.b.backup.example.org"));  // one label only
  EXPECT_FALSE(p->allows_mx("backup.example.org"));
  EXPECT_FALSE(p->allows_mx("mx2.example.org"));

  struct Bad {
    std::string body;
  } bad[] = {
      {"mode: enforce\nmx: a\nmax_age: 5\n"},                      // no version
      {"version: STSv1\nmx: a\nmax_age: 5\n"},                     // no mode
      {"version: STSv1\nmode: enforce\nmax_age: 5\n"},             // enforce without mx
      {"version: STSv1\nmode: enforce\nmx: a\nmax_age: -5\n"},     // bad max age
      {"version: STSv1\nmode: enforce\nmx: a\nmax_age: 5\njunk\n"},  // line without colon
  };
  for (const auto& b : bad) EXPECT_FALSE(Policy::parse(b.body)) << b.body;
  // Mode none is valid without an mx line, unlike enforce, and a plus sign before max_age is
  // accepted.
  auto none = Policy::parse("version: STSv1\nmode: none\nmax_age: +60\n");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->mode, StsMode::None);
  EXPECT_EQ(none->max_age, 60u);
}

TEST(Sts, CacheExpiresFollowsIdsAndStaysBounded) {
  auto policy = *Policy::parse("version: STSv1\nmode: enforce\nmx: mx.example.org\nmax_age: 100\n");
  PolicyCache cache(2);
  // Stored at 1000 with a max age of 100, the entry is good up to and including 1100.
  cache.insert("example.org", "id1", policy, 1000);
  EXPECT_TRUE(cache.get("example.org", std::string("id1"), 1100));
  EXPECT_FALSE(cache.get("example.org", std::string("id1"), 1101));  // older than max age
  EXPECT_FALSE(cache.get("example.org", std::string("id2"), 1050));  // a new policy announced
  // The misses above left the entry in place: neither an expired look-up nor one with another id
  // removes it.
  EXPECT_TRUE(cache.get("example.org", std::nullopt, 1050));         // no record: the cached one
  EXPECT_TRUE(cache.get("example.org", std::nullopt, 500));          // clock went back
  cache.insert("b.example", "x", policy, 1000);
  // The replacement also renews the time stored, to 1001, which leaves b.example with 1000 as the
  // oldest.
  cache.insert("example.org", "id3", policy, 1001);  // replaces, does not grow
  EXPECT_EQ(cache.size(), 2u);
  cache.insert("c.example", "x", policy, 1002);  // drops the oldest stored: b.example
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_FALSE(cache.get("b.example", std::nullopt, 1002));
  EXPECT_TRUE(cache.get("example.org", std::string("id3"), 1002));
  EXPECT_TRUE(cache.get("c.example", std::nullopt, 1002));
}

TEST(Plan, HostsUnderStsAndDane) {
  auto enforce = Policy::parse("version: STSv1\nmode: enforce\nmx: *.example.org\nmax_age: 100\n");
  auto testing = Policy::parse("version: STSv1\nmode: testing\nmx: *.example.org\nmax_age: 100\n");
  const TlsaRecord rec{"\x01\x02", 3, 1, 1};
  // The second answer has the same record as the first but its flag is false; the third has the
  // flag but a record starting with 1 instead of 3. Neither of them makes a host count as DANE.
  std::unordered_map<std::string, TlsaResult> tlsa{
      {"dane.other.net", TlsaResult{{rec}, true}},
      {"insecure.other.net", TlsaResult{{rec}, false}},
      {"pkixonly.other.net", TlsaResult{{TlsaRecord{"\x01", 1, 1, 1}}, true}},
  };
  const std::vector<std::string> hosts{"mx1.example.org", "dane.other.net", "insecure.other.net",
                                       "pkixonly.other.net"};
  using K = HostSecurity::Kind;
  // Keeps the order of the plans, so the comparisons below check which hosts remain, their
  // sequence and their TLS rule at once.
  auto kinds = [](const std::vector<HostPlan>& plans) {
    std::vector<std::pair<std::string, K>> out;
    for (const auto& p : plans) out.emplace_back(p.host, p.security.kind);
    return out;
  };
  using V = std::vector<std::pair<std::string, K>>;
  // dane.other.net lies outside *.example.org but stays, because its enforced DANE stands in for
  // the STS match. The other two outside hosts are dropped.
  EXPECT_EQ(kinds(plan_hosts(hosts, SecMode::Enforce, enforce, SecMode::Enforce, tlsa)),
            (V{{"mx1.example.org", K::Pkix}, {"dane.other.net", K::Dane}}));
  EXPECT_EQ(kinds(plan_hosts(hosts, SecMode::Enforce, enforce, SecMode::Off, tlsa)),
            (V{{"mx1.example.org", K::Pkix}}));
  // With DANE only reported the host still escapes the STS filter, but is then reached
  // opportunistically.
  EXPECT_EQ(kinds(plan_hosts(hosts, SecMode::Enforce, enforce, SecMode::Report, tlsa)),
            (V{{"mx1.example.org", K::Pkix}, {"dane.other.net", K::Opportunistic}}));
  // Each pair leaves STS without force: reported only, a policy in testing mode, or no policy. No
  // host may be dropped then.
  for (auto [mode, policy] : {std::pair{SecMode::Report, enforce}, std::pair{SecMode::Enforce, testing},
                              std::pair{SecMode::Enforce, std::optional<Policy>{}}}) {
    auto plans = plan_hosts(hosts, mode, policy, SecMode::Off, tlsa);
    ASSERT_EQ(plans.size(), hosts.size());
    for (const auto& p : plans) EXPECT_EQ(p.security.kind, K::Opportunistic);
  }
  // An empty plan is a real result, which RemoteDelivery::deliver turns into a deferral.
  EXPECT_TRUE(plan_hosts({"mx.other.net"}, SecMode::Enforce, enforce, SecMode::Off, tlsa).empty());

  // Enforced DANE comes before the hop's own TLS requirement; in report mode the requirement
  // decides, and without either the hop is opportunistic.
  EXPECT_EQ(hop_security("h", true, SecMode::Enforce, tlsa.at("dane.other.net")).kind, K::Dane);
  EXPECT_EQ(hop_security("h", true, SecMode::Report, tlsa.at("dane.other.net")).kind, K::Pkix);
  EXPECT_EQ(hop_security("h", false, SecMode::Enforce, tlsa.at("insecure.other.net")).kind, K::Opportunistic);
}

}  // namespace
}  // namespace mirvak::mta
