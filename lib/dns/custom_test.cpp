/*
 * Checks that proposed record sets are accepted or refused with the exact wording an operator
 * sees, against a generated zone for example.org and hand-written lists of stored sets. The first
 * test runs a table of cases through validate and then tries the cap on sets; the second works out
 * wire sizes by hand and sets them against the limits per set and per zone. The last covers ids
 * and TXT protocol tags, which need no zone. Each test builds its own data, so they share no state
 * and can run in any order.
 */
#include "dns/custom.hpp"

#include <gtest/gtest.h>

#include "dns/generate.hpp"

namespace mirvak::dns {
namespace {

TEST(CustomValidate, Refusals) {
  const Name apex = Name::make("example.org");
  MailPlane plane;
  plane.mail_host = Name::make("mail.example.org");
  plane.name_servers = {Name::make("ns1.example.org")};
  plane.hostmaster = "hostmaster@example.org";
  plane.dmarc_rua = "postmaster@example.org";
  // Supplies the mail records that the cases below collide with, among them an MX and an SPF text
  // at the apex and a record at the mail host.
  const Zone managed = generate::generate_zone("example.org", plane);
  // No sizes are given, so wire_bytes is 0 and the zone budget plays no part in these cases.
  const std::vector<custom::ExistingSet> existing = {{"site.example.org", "A"}, {"www.example.org", "CNAME"}};
  struct Case {
    std::string owner, type;
    std::uint32_t ttl;
    std::vector<std::string> values;
    std::string refusal;  // empty: accepted
  };
  const std::string allowed = "allowed: A, AAAA, CNAME, TXT, MX, SRV, TLSA, CAA";
  // Some rows break several rules at once to fix which check speaks first: "dnskey" with TTL 1 and
  // no values must be refused for its type, and TTL 59 with no values for its TTL. The TTL rows
  // sit on both sides of each bound: 59 and 60, 604800 and 604801.
  const std::vector<Case> cases = {
      {"x.example.org", " cname ", 300, {"target.example.net"}, ""},
      {"x.example.org", "ns", 300, {"a"}, "record type NS cannot be set here; " + allowed},
      {"x.example.org", "", 300, {"a"}, "record type  cannot be set here; " + allowed},
      {"x.example.org", "dnskey", 1, {}, "DNSKEY records are maintained by Quorvel and cannot be set directly"},
      {"x.example.org", "A", 59, {}, "ttl 59 is outside 60..=604800 seconds"},
      {"x.example.org", "A", 60, {"192.0.2.1"}, ""},
      {"x.example.org", "A", 604800, {"192.0.2.1"}, ""},
      {"x.example.org", "A", 604801, {"192.0.2.1"}, "ttl 604801 is outside 60..=604800 seconds"},
      {"x.example.org", "A", 300, {}, "a record needs at least one value"},
      {"Site.Example.org.", "AAAA", 300, {"2001:db8::1"}, ""},
      {"example.net", "A", 300, {"192.0.2.1"}, "example.net is not inside example.org"},
      {"notexample.org", "A", 300, {"192.0.2.1"}, "notexample.org is not inside example.org"},
      {"example.org", "MX", 300, {"10 other.example.net"},
       "a MX record at example.org is maintained by Quorvel for mail delivery; setting your own would override it and "
       "break mail"},
      {"example.org", "TXT", 300, {"v=spf1 -all"},
       "a TXT record at example.org is maintained by Quorvel for mail delivery; setting your own would override it "
       "and break mail"},
      {"example.org", "TXT", 300, {"site-verification=abc"}, ""},
      {"example.org", "CNAME", 300, {"x.example.net"}, "a CNAME cannot exist at the zone apex (RFC 1034); use A or AAAA"},
      {"site.example.org", "CNAME", 300, {"x.example.net"},
       "site.example.org already has records of another type; a CNAME cannot coexist with them"},
      {"www.example.org", "A", 300, {"192.0.2.1"},
       "www.example.org already has records of another type; a CNAME cannot coexist with them"},
      {"www.example.org", "CNAME", 300, {"x.example.net"}, ""},  // replaces the stored CNAME
      {"mail.example.org", "CNAME", 300, {"x.example.net"},
       "mail.example.org already has records of another type; a CNAME cannot coexist with them"},
      {"x.example.org", "A", 300, {"1.2.3"}, "\"1.2.3\" is not a valid IPv4 address"},
      // Text and names that would change the zone's meaning.
      {"x.example.org", "TXT", 300, {"a\r\nb"}, "a value holds a control character (CR, LF, NUL and the like are refused)"},
      {"x.example.org", "TXT", 300, {std::string("a\0b", 3)},
       "a value holds a control character (CR, LF, NUL and the like are refused)"},
      {"a b.example.org", "A", 300, {"192.0.2.1"},
       "\"a b.example.org\" is not a valid owner name: labels of 1 to 63 letters, digits, '-' or '_'"},
      {"*.example.org", "A", 300, {"192.0.2.1"},
       "\"*.example.org\" is not a valid owner name: labels of 1 to 63 letters, digits, '-' or '_'"},
      {"x.example.org", "CNAME", 300, {"bad name.example.net"}, "\"bad name.example.net\" is not a valid CNAME target"},
      {"x.example.org", "MX", 300, {"10 a..b"}, "\"a..b\" is not a valid MX exchange"},
      {"_sip._tcp.example.org", "SRV", 300, {"10 5 5060 sip.example.org"}, ""},
      {"x.example.org", "TXT", 300, {std::string(4097, 'a')}, "a value is 4097 bytes long; the limit is 4096"},
  };
  for (const auto& c : cases) {
    auto r = custom::validate(apex, managed, existing, c.owner, c.type, c.ttl, c.values);
    // An accepted set counts as empty text, so one comparison covers both outcomes, and the owner
    // and type printed on failure identify the row.
    EXPECT_EQ(r ? std::string() : r.error().message(), c.refusal) << c.owner << " " << c.type;
  }
  // Looks at the set itself, not just at its acceptance: owner and type must come back normalized.
  // value() throws if the set is refused, which fails the test.
  auto ok = custom::validate(apex, managed, existing, "Site.Example.org.", " aaaa", 300, {"2001:db8::1"}).value();
  EXPECT_EQ(ok.name.text, "site.example.org");
  EXPECT_EQ(ok.rtype, "AAAA");

  // The cap counts stored sets; replacing one of them passes.
  std::vector<custom::ExistingSet> full;
  // Owners h0 to h499 fill the zone to exactly kMaxSets; "h7" below is one of them, "new" is not.
  for (int i = 0; i < 500; ++i) full.push_back({"h" + std::to_string(i) + ".example.org", "A"});
  EXPECT_EQ(custom::validate(apex, managed, full, "new.example.org", "A", 300, {"192.0.2.1"}).error().message(),
            "this zone already holds 500 records (limit 500)");
  EXPECT_TRUE(custom::validate(apex, managed, full, "h7.example.org", "A", 300, {"192.0.2.1"}));
}

TEST(CustomValidate, SetAndZoneSizes) {
  const Name apex = Name::make("example.org");
  const Zone managed = dnsplane::managed_zone("example.org");
  const auto distinct = [](int n) {
    std::vector<std::string> v;
    // 4095 letters and one more make 4096 bytes, the longest value allowed. The last letter
    // differs for each value because equal values would be merged and the set would come out
    // smaller than planned.
    for (int i = 0; i < n; ++i) v.push_back(std::string(4095, 'v') + static_cast<char>('a' + i));
    return v;
  };
  // A set whose answer cannot fit a TCP message; one that can.
  auto big = custom::validate(apex, managed, {}, "big.example.org", "TXT", 300, distinct(17));
  // ASSERT ends the test here if the set was accepted, since error() may be read only on a
  // refusal.
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, Refusal::Kind::SetTooLarge);
  EXPECT_NE(big.error().message().find("an answer can carry at most 61440"), std::string::npos);
  // Each record takes 17 + 10 + 4113 = 4140 octets. Fourteen make 57,960, under the limit of
  // 61,440; fifteen would make 62,100, and the seventeen above make 70,380.
  auto fits = custom::validate(apex, managed, {}, "big.example.org", "TXT", 300, distinct(14));
  ASSERT_TRUE(fits);
  const std::size_t one = custom::wire_bytes(*fits);
  // A TXT string holds at most 255 octets after its length octet, so 4096 bytes become 17 strings:
  // 16 × 255 + 16, plus 17 length octets.
  EXPECT_EQ(one, 14 * (17 + 10 + 4096 + 17));  // owner, fixed fields, 16 strings of 255 and one of 16
  // The zone's budget counts the other stored sets; the set replaced is not counted twice.
  const std::vector<custom::ExistingSet> stored = {{"a.example.org", "TXT", one}, {"big.example.org", "TXT", one}};
  // "bbb" is as long as "big", so the new set also takes 57,960 octets and the total is exactly
  // three times that: 173,880, above 131,072.
  auto over = custom::validate(apex, managed, stored, "bbb.example.org", "TXT", 300, distinct(14));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, Refusal::Kind::ZoneBudget);
  EXPECT_EQ(over.error().message(), "the zone's record sets would take " + std::to_string(3 * one) +
                                        " octets in DNS wire form; a zone's budget is 131072 (remove or shorten "
                                        "other sets first)");
  // Here the stored "big" set gives way to the new one, leaving two sets of 57,960, or 115,920
  // octets, within the budget.
  EXPECT_TRUE(custom::validate(apex, managed, stored, "big.example.org", "TXT", 300,
                               distinct(14)));
  // A value given twice is taken once.
  auto twice = custom::validate(apex, managed, {}, "t.example.org", "A", 300, {"192.0.2.1", " 192.0.2.1", "192.0.2.2"});
  ASSERT_TRUE(twice);
  // The second value differs from the first by a leading space alone and parses to the same
  // address, so two of the three remain.
  EXPECT_EQ(twice->rdata.size(), 2u);
  // An empty TXT is one empty character-string: accepted.
  EXPECT_TRUE(custom::validate(apex, managed, {}, "e.example.org", "TXT", 300, {"\"\""}));
}

TEST(CustomValidate, IdsAndTags) {
  // The two sets differ in type alone, so the ids can differ only through it.
  const CustomRrset txt{Name::make("example.org"), "TXT", {}, 60};
  const CustomRrset a{Name::make("example.org"), "A", {}, 60};
  EXPECT_EQ(txt.id(), CustomRrset(txt).id());
  EXPECT_NE(txt.id(), a.id());
  EXPECT_EQ(txt.id().size(), 16u);
  // Both pairs read "abC" when joined, so this fails if the separator between owner and type is
  // lost.
  EXPECT_NE((CustomRrset{Name{"ab"}, "C", {}, 0}.id()), (CustomRrset{Name{"a"}, "bC", {}, 0}.id()));
  // A literal digest pins the algorithm, its constants and the digit order; ids already handed out
  // would change with any of them.
  EXPECT_EQ((CustomRrset{Name{""}, "", {}, 0}.id()), "af63bd4c8601b7df");  // FNV-1a of one zero byte
  EXPECT_EQ(custom::txt_protocol_tag(" v=spf1 -all"), "spf1");
  EXPECT_EQ(custom::txt_protocol_tag("V=DMARC1; p=none"), "dmarc1");
  EXPECT_EQ(custom::txt_protocol_tag("v=STSv1; id=1"), "stsv1");
  // Text that merely contains '=' has no tag, since the value must begin with "v=".
  EXPECT_EQ(custom::txt_protocol_tag("google-site-verification=x"), std::nullopt);
  EXPECT_EQ(custom::txt_protocol_tag("v="), std::nullopt);
}

}  // namespace
}  // namespace mirvak::dns
