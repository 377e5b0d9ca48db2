/*
 * Tests the DNS library from zone contents to answers: resolving and hiding delegated data,
 * generating the default zone, parsing and merging custom records, caching zones for concurrent
 * readers, and limiting response rates. Zones are built in memory, and time is mostly passed in or
 * driven by a local variable, so limits such as 300 seconds are checked without waiting. Two tests
 * start real threads and count results in atomics, which are compared only after the threads are
 * joined.
 */
#include "dns/answer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "dns/cache.hpp"
#include "dns/custom.hpp"
#include "dns/generate.hpp"
#include "dns/rrl.hpp"

namespace mirvak::dns {
namespace {

// The fixture for the resolve table: a generated zone plus one record set per special path, namely
// an alias inside the zone, one leaving it, a two-name loop, a delegation with data below it, and
// a literal "*" owner. The expected counts in the table depend on these records, so an addition at
// an existing name can change them.
Zone zone() {
  MailPlane p;
  p.mail_host = Name{"mail.ex.org"};
  p.name_servers = {Name{"ns1.ex.org"}, Name{"ns2.ex.org"}};
  p.hostmaster = "host.master@Ex.org";
  p.dmarc_rua = "d@ex.org";
  Zone z = generate::generate_zone("ex.org", p);
  z.push(Name{"alias.ex.org"}, 60, Rdata::Cname{Name{"mail.ex.org"}});
  z.push(Name{"out.ex.org"}, 60, Rdata::Cname{Name{"www.other.org"}});
  z.push(Name{"l1.ex.org"}, 60, Rdata::Cname{Name{"l2.ex.org"}});
  z.push(Name{"l2.ex.org"}, 60, Rdata::Cname{Name{"l1.ex.org"}});
  // The NS and DS make sub.ex.org a cut; the address pushed below it must then never appear as an
  // answer.
  z.push(Name{"sub.ex.org"}, 60, Rdata::Ns{Name{"ns.sub.ex.org"}});
  z.push(Name{"sub.ex.org"}, 60, Rdata::Ds{1, 13, 2, "d"});
  z.push(Name{"ns.sub.ex.org"}, 60, Rdata::A{});
  z.push(Name{"*.ex.org"}, 60, Rdata::A{});
  return z;
}

TEST(Answer, Resolve) {
  const Zone z = zone();
  struct Case {
    const char* name;
    const char* type;
    std::size_t answers;
    std::size_t authority;
    bool aa;
    int rcode;
  };
  // Columns are name, type, answer count, authority count, AA and code. An authority count of 2
  // means the two apex NS on a positive answer, or NS plus DS on a referral; 1 is the SOA.
  // _tcp.ex.org has no records but has SRV owners below it, hence code 0, while random.ex.org gets
  // 3 although "*.ex.org" exists. The l1 loop stops at 8 CNAMEs, and xex.org is refused because no
  // dot precedes the suffix.
  const Case cases[] = {
      {"ex.org", "SOA", 1, 2, true, 0},          {"nope.ex.org", "A", 0, 1, true, 3},
      {"_tcp.ex.org", "A", 0, 1, true, 0},       {"mail.ex.org", "MX", 0, 1, true, 0},
      {"alias.ex.org", "A", 2, 2, true, 0},      {"alias.ex.org", "CNAME", 1, 2, true, 0},
      {"out.ex.org", "A", 1, 0, true, 0},        {"l1.ex.org", "A", 8, 0, true, 0},
      {"x.sub.ex.org", "A", 0, 2, false, 0},     {"sub.ex.org", "NS", 0, 2, false, 0},
      {"ns.sub.ex.org", "A", 0, 2, false, 0},    {"sub.ex.org", "DS", 1, 2, true, 0},
      {"other.org", "A", 0, 0, false, 5},        {"xex.org", "A", 0, 0, false, 5},
      {"ex.org", "UNSUPPORTED", 0, 1, true, 0},  {"random.ex.org", "A", 0, 1, true, 3},
      {"*.ex.org", "A", 1, 2, true, 0},
  };
  for (const auto& c : cases) {
    const Answer a = answer::resolve(z, Name{c.name}, c.type);
    EXPECT_EQ(a.answer.size(), c.answers) << c.name << " " << c.type;
    EXPECT_EQ(a.authority.size(), c.authority) << c.name << " " << c.type;
    EXPECT_EQ(a.authoritative, c.aa) << c.name << " " << c.type;
    EXPECT_EQ(a.rcode, c.rcode) << c.name << " " << c.type;
  }
  EXPECT_EQ(answer::resolve(z, Name{"ex.org"}, "ANY").answer.size(), 5u);  // SOA, 2 NS, MX, SPF at the apex
  // Without an SOA the zone refuses even a question whose record it holds.
  Zone no_soa{Name{"n"}, {}};
  no_soa.push(Name{"n"}, 1, Rdata::Txt{"x"});
  EXPECT_EQ(answer::resolve(no_soa, Name{"n"}, "TXT").rcode, 5);
  EXPECT_TRUE(answer::in_zone_origin(Name{"y.z"}, Name{"x.y.z"}));
  // Guards the label boundary: a plain suffix comparison would accept this name.
  EXPECT_FALSE(answer::in_zone_origin(Name{"y.z"}, Name{"xy.z"}));
}

TEST(Generate, DefaultZone) {
  MailPlane p;
  p.mail_host = Name{"mail.ex.org"};
  p.hostmaster = "first.last@Ex.ORG";
  p.dmarc_rua = "d@ex.org";
  p.dkim = {{"s1", "v=DKIM1; k=rsa; p=AAA"}, {"s2", "v=DKIM1; p=BBB"}};
  // Generated before any name server is set: the zone then starts with the mail host's address
  // instead of SOA and NS.
  Zone none = generate::generate_zone("ex.org", p);
  EXPECT_EQ(none.records.front().rdata.rtype(), "A");
  // From here the optional inputs are filled in; they account for the SOA and NS, the AAAA and the
  // ip6 term in the SPF text, the _smtp._tls record and the TLSA record in the expected list.
  p.name_servers = {Name{"ns1.ex.org"}};
  p.mail_ipv6 = Ipv6::parse("2001:db8::25");
  p.tlsrpt_rua = "tls@ex.org";
  p.tlsa_digest = std::array<std::uint8_t, 32>{};
  // Capitals and the trailing dot are given on purpose: the expected owners are lower case without
  // a final dot.
  const Zone z = generate::generate_zone("Ex.Org.", p);
  std::vector<std::string> lines;
  // Each record becomes one line of owner, TTL, type and value, so the single comparison below
  // checks content, count and order together.
  for (const auto& r : z.records)
    lines.push_back(r.name.text + " " + std::to_string(r.ttl) + " " + std::string(r.rdata.rtype()) + " " +
                    r.rdata.presentation());
  const std::vector<std::string> want = {
      "ex.org 3600 SOA ns1.ex.org. first\\.last.ex.org. 0 7200 3600 1209600 300",
      "ex.org 3600 NS ns1.ex.org.",
      "mail.ex.org 600 A 127.0.0.1",
      "mail.ex.org 600 AAAA 2001:db8::25",
      "ex.org 3600 MX 10 mail.ex.org.",
      "ex.org 3600 TXT \"v=spf1 mx ip4:127.0.0.1 ip6:2001:db8::25 -all\"",
      "_dmarc.ex.org 3600 TXT \"v=DMARC1; p=none; rua=mailto:d@ex.org; adkim=s; aspf=s; fo=1\"",
      "s1._domainkey.ex.org 3600 TXT \"v=DKIM1; k=rsa; p=AAA\"",
      "s2._domainkey.ex.org 3600 TXT \"v=DKIM1; p=BBB\"",
      "_imaps._tcp.ex.org 3600 SRV 0 1 993 mail.ex.org.",
      "_pop3s._tcp.ex.org 3600 SRV 0 1 995 mail.ex.org.",
      "_submission._tcp.ex.org 3600 SRV 0 1 587 mail.ex.org.",
      "_submissions._tcp.ex.org 3600 SRV 0 1 465 mail.ex.org.",
      "_jmap._tcp.ex.org 3600 SRV 0 1 443 mail.ex.org.",
      "_mta-sts.ex.org 3600 TXT \"v=STSv1; id=1\"",
      "mta-sts.ex.org 600 A 127.0.0.1",
      "_smtp._tls.ex.org 3600 TXT \"v=TLSRPTv1; rua=mailto:tls@ex.org\"",
      "_25._tcp.mail.ex.org 3600 TLSA 3 1 1 0000000000000000000000000000000000000000000000000000000000000000",
  };
  EXPECT_EQ(lines, want);
  // With an empty origin the owners must not end in a stray dot. Position 6 is the _dmarc record,
  // as in the list above.
  const Zone root = generate::generate_zone("", p);
  EXPECT_EQ(root.records[6].name.text, "_dmarc");
}

TEST(Custom, ParseAndMerge) {
  // parse_values accepts a type with spaces around it and in lower case, and host names come out
  // lower case without the final dot.
  auto mx = custom::parse_values(" mx ", {"10 a.ex.org", "20 B.ex.org."});
  ASSERT_TRUE(mx);
  EXPECT_EQ(std::get<Rdata::Mx>((*mx)[1].value).exchange.text, "b.ex.org");
  // One bad value fails the whole list, with the error of that value, although the first one
  // parses.
  EXPECT_EQ(custom::parse_values("MX", {"10 a", "x"}).error().text, "an MX value is `<preference> <hostname>`");
  // Unlike parse_values, parse_rdata takes the type as written, so lower case "mx" is refused.
  EXPECT_EQ(custom::parse_rdata("mx", "10 a").error().kind, Refusal::Kind::TypeNotAllowed);
  EXPECT_EQ(custom::parse_rdata("NS", "a").error().message(),
            "record type NS cannot be set here; allowed: A, AAAA, CNAME, TXT, MX, SRV, TLSA, CAA");
  // A leading plus is accepted in a number, while a minus is reported with the full value quoted.
  EXPECT_EQ(std::get<Rdata::Mx>(custom::parse_rdata("MX", "+10 h")->value).preference, 10);
  EXPECT_EQ(custom::parse_rdata("MX", "-1 h").error().text, "\"-1 h\" is not a valid MX preference");
  // A single quote character is kept as text; only a surrounding pair is stripped.
  EXPECT_EQ(std::get<Rdata::Txt>(custom::parse_rdata("TXT", "\"")->value).text, "\"");
  EXPECT_EQ(std::get<Rdata::Txt>(custom::parse_rdata("TXT", "\"\"")->value).text, "");
  EXPECT_EQ(custom::parse_rdata("CAA", "0 issue").error().text.substr(0, 18), "a CAA value is `<f");
  // The doubled space makes the tag empty, so the complaint is about the tag and not about the
  // number of fields.
  EXPECT_EQ(custom::parse_rdata("CAA", "0  issue x").error().text,
            "a CAA tag is 1-255 ASCII letters/digits (issue, issuewild, iodef)");
  EXPECT_EQ(std::get<Rdata::Caa>(custom::parse_rdata("CAA", "0 Issue \"ca.org\"")->value).tag, "issue");
  // Both 999 and abc are wrong here, and the hex error wins; with the even-length abcd the usage
  // is reported instead. This pins the order of the checks.
  EXPECT_EQ(custom::parse_rdata("TLSA", "999 1 1 abc").error().text, "\"999 1 1 abc\" is not a valid TLSA hex data");
  EXPECT_EQ(custom::parse_rdata("TLSA", "999 1 1 abcd").error().text, "\"999 1 1 abcd\" is not a valid TLSA usage");
  EXPECT_EQ(custom::parse_rdata("SRV", "1 2 x t").error().text, "\"1 2 x t\" is not a valid SRV port");
  EXPECT_EQ(custom::parse_rdata("A", "1.2.3").error().text, "\"1.2.3\" is not a valid IPv4 address");
  EXPECT_EQ(custom::parse_rdata("AAAA", "[::1]").error().text, "\"[::1]\" is not a valid IPv6 address");
  Zone z{Name{"z"}, {}};
  for (int i = 0; i < 5; ++i) z.push(Name{"z"}, 1, Rdata::Txt{std::to_string(i)});
  // Merged records follow the zone's own: five plus two plus one make eight, with a.z at 5 and 6
  // and b.z at 7, each with its set's TTL.
  const Zone m = custom::merge(z, {{Name{"a.z"}, "TXT", {Rdata::Txt{"a1"}, Rdata::Txt{"a2"}}, 5},
                                   {Name{"b.z"}, "TXT", {Rdata::Txt{"b"}}, 6}});
  ASSERT_EQ(m.records.size(), 8u);
  EXPECT_EQ(m.records[5].name.text, "a.z");
  EXPECT_EQ(m.records[7].ttl, 6u);
  // The merge works on a copy, so the zone passed in keeps its five records.
  EXPECT_EQ(z.records.size(), 5u);
}

TEST(ZoneCache, FreshnessAndLookup) {
  auto now = ZoneCache::Clock::now();
  // The cache reads time through this lambda, which captures the variable by reference, so adding
  // to it ages every zone held.
  ZoneCache cache([&] { return now; });
  cache.put(Zone{Name{"y.z"}, {}});
  cache.put(Zone{Name{"z"}, {}});
  // Both y.z and z contain this name; the longer origin must win.
  EXPECT_EQ(cache.best_for(Name{"x.y.z"})->origin.text, "y.z");
  EXPECT_EQ(cache.best_for(Name{"w.z"})->origin.text, "z");
  EXPECT_EQ(cache.best_for(Name{"q"}), nullptr);
  // The parent lookup leaves out the zone at the name itself, so it finds z and not y.z.
  EXPECT_EQ(cache.parent_for(Name{"y.z"})->origin.text, "z");
  EXPECT_FALSE(cache.renew("never"));
  now += std::chrono::seconds(300);
  EXPECT_TRUE(cache.get("z"));  // exactly 300 s is still fresh
  now += std::chrono::seconds(1);
  EXPECT_FALSE(cache.get("z"));
  EXPECT_EQ(cache.best_for(Name{"w.z"}), nullptr);
  EXPECT_TRUE(cache.origins().empty());
  // A stale zone is withheld but not forgotten: renewing makes it available again without a new
  // put.
  EXPECT_TRUE(cache.renew("y.z"));
  EXPECT_EQ(cache.best_for(Name{"x.y.z"})->origin.text, "y.z");
  EXPECT_EQ(cache.parent_for(Name{"y.z"}), nullptr);  // the parent went stale
  Zone second{Name{"y.z"}, {}};
  second.push(Name{"y.z"}, 1, Rdata::Txt{"2"});
  cache.put(second);
  // A put for an origin already held replaces its zone: one record now, where there were none.
  EXPECT_EQ(cache.get("y.z")->records.size(), 1u);
}

TEST(ZoneCache, ReaderSeesEachPublishedMapAndKeepsItsZonesUntilSync) {
  auto now = ZoneCache::Clock::now();
  ZoneCache cache([&] { return now; });
  // The reader is made before any put, so its first view is empty and stays so until it syncs.
  ZoneCache::Reader reader(cache);
  EXPECT_EQ(reader.served_for(Name{"a.y.z"}), nullptr);
  Zone first{Name{"y.z"}, {}};
  first.push(Name{"y.z"}, 1, Rdata::Txt{"1"});
  cache.put(first);
  EXPECT_EQ(reader.served_for(Name{"a.y.z"}), nullptr);  // not before sync
  reader.sync();
  const ServedZone* held = reader.served_for(Name{"a.y.z"});
  ASSERT_NE(held, nullptr);
  // Replaced and the writer's handles dropped: the reader's zone stays whole.
  Zone second{Name{"y.z"}, {}};
  second.push(Name{"y.z"}, 1, Rdata::Txt{"2"});
  second.push(Name{"y.z"}, 1, Rdata::Txt{"3"});
  // Replaces y.z and adds z in one call. Until the next sync the reader must see neither change:
  // its zone still has one record and y.z has no parent.
  cache.put_all(std::vector<Zone>{second, Zone{Name{"z"}, {}}});
  EXPECT_EQ(held->zone.records.size(), 1u);
  EXPECT_EQ(reader.served_parent_for(Name{"y.z"}), nullptr);
  reader.sync();
  EXPECT_EQ(reader.served_for(Name{"a.y.z"})->zone.records.size(), 2u);
  EXPECT_EQ(reader.served_parent_for(Name{"y.z"})->zone.origin.text, "z");
  // Put again unchanged: the zone held stays the same object.
  const ServedZone* same = reader.served_for(Name{"a.y.z"});
  cache.put(second);
  reader.sync();
  EXPECT_EQ(reader.served_for(Name{"a.y.z"}), same);
  // Freshness is judged at each look-up; renew_all renews what is held.
  now += std::chrono::seconds(301);
  EXPECT_EQ(reader.served_for(Name{"a.y.z"}), nullptr);
  // The result counts the zones renewed: the unknown name is skipped, leaving two of three.
  EXPECT_EQ(cache.renew_all(std::vector<std::string>{"y.z", "never", "z"}), 2u);
  reader.sync();
  EXPECT_EQ(reader.served_for(Name{"a.y.z"})->zone.origin.text, "y.z");
  EXPECT_EQ(reader.served_for(Name{"w.z"})->zone.origin.text, "z");
  EXPECT_EQ(cache.origins().size(), 2u);
}

TEST(ZoneCache, ReadersOnThreadsWhileTheZonesAreReplaced) {
  ZoneCache cache;
  // Builds a zone that exposes mixing: all its records carry the version as text, and their number
  // varies. Version 7 gives three records reading "7".
  const auto zone_of = [](int version) {
    Zone z{Name{"y.z"}, {}};
    for (int i = 0; i <= version % 5; ++i) z.push(Name{"y.z"}, 1, Rdata::Txt{std::to_string(version)});
    return z;
  };
  // Put before the threads start, so a reader that finds no zone has met an error and not an early
  // start.
  cache.put(zone_of(0));
  std::atomic<bool> stop{false};
  // The readers only count their failures; the total is checked once, on the main thread, after
  // the joins.
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      // One reader per thread, made inside it; only the cache is shared.
      ZoneCache::Reader reader(cache);
      while (!stop.load()) {
        reader.sync();
        const ServedZone* z = reader.served_for(Name{"mail.y.z"});
        if (!z || z->zone.records.empty()) {
          ++wrong;
          continue;
        }
        // Every record of the zone found is of one version.
        const std::string first = z->zone.records.front().rdata.get<Rdata::Txt>()->text;
        for (const auto& r : z->zone.records)
          if (r.rdata.get<Rdata::Txt>()->text != first) ++wrong;
      }
    });
  // The changing second origin, o0 to o6, makes the set of zones vary as well as the contents of
  // y.z.
  for (int v = 1; v <= 300; ++v) cache.put_all(std::vector<Zone>{zone_of(v), Zone{Name{"o" + std::to_string(v % 7)}, {}}});
  // Must come before the joins, since the readers loop until they see it.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(Rrl, Buckets) {
  using namespace std::chrono;
  const auto t0 = steady_clock::now();
  // The lengths are explicit because the addresses are raw bytes containing a zero, where a plain
  // literal would end. Both lie in one /24 and so share a bucket.
  const std::string a("\xc0\x00\x02\x07", 4), b("\xc0\x00\x02\x09", 4);
  EXPECT_EQ(Rrl::key_of(a), "192.0.2.0/24");
  // A /56 keeps seven bytes, so the eighth, 0x78, is printed as 00.
  EXPECT_EQ(Rrl::key_of(std::string("\x20\x01\x0d\xb8\x12\x34\x56\x78\0\0\0\0\0\0\0\x01", 16)),
            "2001:0db8:1234:5600::/56");
  Rrl rrl(20, 40, 2);
  // Alternating two addresses still uses up a single burst of 40, which proves that the bucket
  // belongs to the prefix.
  for (int i = 0; i < 40; ++i) ASSERT_EQ(rrl.check_udp(i % 2 ? a : b, t0), RrlVerdict::Allow) << i;
  EXPECT_EQ(rrl.check_udp(a, t0), RrlVerdict::Drop);
  // With 2 as the last argument every second refusal is a truncated reply: drop, truncate, drop.
  EXPECT_EQ(rrl.check_udp(a, t0), RrlVerdict::Truncate);
  EXPECT_EQ(rrl.check_udp(a, t0), RrlVerdict::Drop);
  // At 20 per second, 50 ms refills exactly one response.
  EXPECT_EQ(rrl.check_udp(a, t0 + milliseconds(50)), RrlVerdict::Allow);
  // Even with rate and burst zero, the first response to a new prefix passes; a last argument of 0
  // means refusals are dropped.
  Rrl never(0, 0, 0);
  EXPECT_EQ(never.check_udp(a, t0), RrlVerdict::Allow);
  EXPECT_EQ(never.check_udp(a, t0), RrlVerdict::Drop);
  // A last argument of 1 truncates the refusal right after the first allowed response.
  Rrl always(0, 0, 1);
  always.check_udp(a, t0);
  EXPECT_EQ(always.check_udp(a, t0), RrlVerdict::Truncate);
  Rrl off(4294967295u, 4294967295u, 0);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(off.check_udp(a, t0), RrlVerdict::Allow);
  // Each /24 and /56 its own bucket, an IPv6 prefix never that of an IPv4 one with the same
  // leading octets; workers on several threads share the limiter.
  Rrl many(20, 40, 0);
  std::vector<std::thread> workers;
  std::atomic<int> allowed{0};
  for (int t = 0; t < 4; ++t)
    workers.emplace_back([&, t] {
      // Each thread takes its own 250 prefixes, so threads contend for the limiter but not for a
      // bucket, and the total is exact.
      for (int p = t * 250; p < (t + 1) * 250; ++p) {
        const std::string v4{static_cast<char>(10), static_cast<char>(p >> 8), static_cast<char>(p & 255), '\1'};
        std::string v6(16, '\0');
        v6[0] = 10, v6[1] = static_cast<char>(p >> 8), v6[2] = static_cast<char>(p & 255);
        // One try more than the burst: 40 of 41 pass per prefix, since the fixed time allows no
        // refill.
        for (int i = 0; i < 41; ++i)
          allowed += (many.check_udp(v4, t0) == RrlVerdict::Allow) + (many.check_udp(v6, t0) == RrlVerdict::Allow);
      }
    });
  for (auto& w : workers) w.join();
  // 1000 IPv4 and 1000 IPv6 prefixes at 40 each make 80000; a bucket shared between the families
  // would lower this.
  EXPECT_EQ(allowed.load(), 1000 * 2 * 40);
  EXPECT_EQ(many.size(), 2000u);
}

TEST(Answer, OccludedData) {
  // No SOA is pushed: finding cuts and filtering records work without one, unlike resolving.
  Zone z{Name{"ex.org"}, {}};
  z.push(Name{"ex.org"}, 60, Rdata::Ns{Name{"ns.ex.org"}});
  z.push(Name{"sub.ex.org"}, 60, Rdata::Ns{Name{"ns.sub.ex.org"}});
  z.push(Name{"sub.ex.org"}, 60, Rdata::Ds{1, 13, 2, "d"});
  z.push(Name{"sub.ex.org"}, 60, Rdata::A{});
  z.push(Name{"ns.sub.ex.org"}, 60, Rdata::A{});
  z.push(Name{"x.y.sub.ex.org"}, 60, Rdata::Txt{"t"});
  z.push(Name{"www.ex.org"}, 60, Rdata::A{});
  const auto cuts = answer::delegation_cuts(z);
  // The apex NS is not a cut, so only sub.ex.org remains.
  ASSERT_EQ(cuts, std::vector<Name>{Name{"sub.ex.org"}});
  // The third column says whether the data is hidden. At the cut only NS and DS stay visible,
  // below it nothing does at any depth, and xsub.ex.org shows that a shared ending without a dot
  // is not enough.
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"sub.ex.org", "NS", false}, {"sub.ex.org", "DS", false},    {"sub.ex.org", "A", true},
      {"ns.sub.ex.org", "A", true}, {"x.y.sub.ex.org", "TXT", true}, {"www.ex.org", "A", false},
      {"ex.org", "NS", false},      {"xsub.ex.org", "A", false},
  };
  for (const auto& [name, type, hidden] : cases) EXPECT_EQ(answer::occluded(cuts, Name{name}, type), hidden) << name;
  EXPECT_EQ(answer::without_occluded(z).records.size(), 4u);  // the NS of both, the DS, www
}

}  // namespace
}  // namespace mirvak::dns
