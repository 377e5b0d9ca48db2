/*
 * Checks the model against literal expected values: the encodings its text form relies on, name
 * folding and record sets, presentation lines, and the JSON form in both directions. Each test
 * builds its own input and shares nothing with the others. The expected strings are exact, down to
 * a trailing space, so a change of format shows up here.
 */
#include "dns/model.hpp"

#include <gtest/gtest.h>

#include "dns/dnssec.hpp"
#include "dns/nsec3.hpp"

namespace mirvak::dns {
namespace {

TEST(Encodings, Base64AndBase32hex) {
  EXPECT_EQ(dnssec::b64("abc"), "YWJj");
  EXPECT_EQ(dnssec::b64("ab"), "YWI=");
  EXPECT_EQ(dnssec::b64("a"), "YQ==");
  // Decoding is lenient about padding, which may be missing or in excess, and about spaces and
  // line breaks between characters.
  for (const char* t : {"YWJj", "YWI=", "YWI", "Y W\nI=", "YWI=="}) EXPECT_TRUE(dnssec::b64_decode(t)) << t;
  EXPECT_EQ(*dnssec::b64_decode("Y W\r\nI="), "ab");
  // Four characters give the three bytes; the fifth brings only 6 bits, too few for another byte.
  EXPECT_EQ(*dnssec::b64_decode("YWJjZ"), "abc");  // a final lone character adds nothing
  EXPECT_FALSE(dnssec::b64_decode("YW*j"));
  // The URL-safe alphabet's "-" is refused, and below so is a vertical tab, which does not count
  // as skippable white space.
  EXPECT_FALSE(dnssec::b64_decode("YW-j"));
  EXPECT_FALSE(dnssec::b64_decode("YW\vj"));
  EXPECT_EQ(nsec3::base32hex(""), "");
  // One byte is 8 bits: five fill the first digit, and the other three are padded with zeros for
  // the second.
  EXPECT_EQ(nsec3::base32hex(std::string(1, '\0')), "00");
  // The size of a SHA-1 hash: 160 bits make exactly 32 digits of 5 bits, with no padding bits.
  EXPECT_EQ(nsec3::base32hex(std::string(20, '\xff')).size(), 32u);
  EXPECT_EQ(nsec3::base32hex("f"), "co");
  EXPECT_EQ(nsec3::base32hex("foobar"), "cpnmuoj1e8");
}

TEST(Model, NamesAndSets) {
  EXPECT_EQ(Name::make("Mail.Example.ORG..").text, "mail.example.org");
  EXPECT_EQ(Name::make("...").text, "");
  EXPECT_EQ(Name::make("").text, "");
  // The first two bytes are a UTF-8 capital letter; only the ASCII X is lowered.
  EXPECT_EQ(Name::make("\xc3\x84X").text, "\xc3\x84x");
  EXPECT_EQ(Name::make("a.b").fqdn(), "a.b.");
  Zone z{Name{"z"}, {}};
  z.push(Name{"a.z"}, 3600, Rdata::A{*Ipv4::parse("192.0.2.1")});
  z.push(Name{"a.z"}, 300, Rdata::A{*Ipv4::parse("192.0.2.2")});
  z.push(Name{"a.z"}, 60, Rdata::Txt{"x"});
  z.push(Name{"a.z"}, 600, Rdata::A{*Ipv4::parse("192.0.2.3")});
  // Built without Name::make, so the capital stays and this owner gets a set of its own.
  z.push(Name{"A.z"}, 600, Rdata::A{*Ipv4::parse("192.0.2.4")});
  const auto sets = z.rrsets();
  ASSERT_EQ(sets.size(), 3u);
  // The smallest of 3600, 300 and 600. The TXT record between them does not split the A set.
  EXPECT_EQ(sets[0].ttl, 300u);
  EXPECT_EQ(sets[0].rdata.size(), 3u);
  EXPECT_EQ(sets[1].rtype, "TXT");
  EXPECT_EQ(sets[2].name.text, "A.z");
}

TEST(Model, Presentation) {
  // The cases pin the unescaped quotes inside a TXT, the "-" for an empty salt, and the trailing
  // space of an NSEC3 without types.
  const std::pair<Rdata, std::string> cases[] = {
      {Rdata::Aaaa{*Ipv6::parse("2001:DB8:0:0:0:0:0:1")}, "2001:db8::1"},
      {Rdata::Mx{10, Name{"mail.ex.org"}}, "10 mail.ex.org."},
      {Rdata::Txt{"say \"hi\""}, "\"say \"hi\"\""},
      {Rdata::Txt{""}, "\"\""},
      {Rdata::Soa{Name{"ns"}, Name{"h"}, 1, 2, 3, 4, 5}, "ns. h. 1 2 3 4 5"},
      {Rdata::Srv{0, 1, 993, Name{"m"}}, "0 1 993 m."},
      {Rdata::Tlsa{3, 1, 1, "\xab\x01"}, "3 1 1 ab01"},
      {Rdata::Dnskey{257, 3, 13, "abc"}, "257 3 13 YWJj"},
      {Rdata::Caa{0, "issue", "ca.example"}, "0 issue \"ca.example\""},
      {Rdata::Ds{1, 13, 2, "\x0f"}, "1 13 2 0f"},
      {Rdata::Nsec3{1, 0, 0, "", std::string(1, '\0'), {}}, "1 0 0 - 00 "},
      {Rdata::Nsec3{1, 0, 0, "\x01", std::string(1, '\0'), {"A", "RRSIG"}}, "1 0 0 01 00 A RRSIG"},
      {Rdata::Nsec3Param{1, 0, 0, ""}, "1 0 0 -"},
      {Rdata::Rrsig{"A", 13, 2, 300, 20, 10, 7, Name{"z"}, "ab"}, "A 13 2 300 20 10 7 z. YWI="},
  };
  for (const auto& [r, want] : cases) EXPECT_EQ(r.presentation(), want) << r.rtype();
}

TEST(Model, JsonRoundTripAndRefusals) {
  Zone z{Name{"ex.org"}, {}};
  z.push(Name{"ex.org"}, 3600, Rdata::Soa{Name{"ns1.ex.org"}, Name{"h.ex.org"}, 7, 7200, 3600, 1209600, 300});
  z.push(Name{"ex.org"}, 60, Rdata::Nsec3{1, 0, 0, "", "\x01\x02", {"A", "NS"}});
  z.push(Name{"ex.org"}, 60, Rdata::Aaaa{*Ipv6::parse("::1")});
  z.push(Name{"ex.org"}, 60, Rdata::Rrsig{"A", 13, 2, 300, 20, 10, 7, Name{"ex.org"}, "ab"});
  // The explicit length keeps the leading zero byte, at which a plain literal would end. The
  // values sit on both sides of each change in digit count: 9 and 10, 99 and 100.
  z.push(Name{"ex.org"}, 60, Rdata::Ds{1, 13, 2, std::string("\x00\x09\x0a\x63\x64\xff", 6)});
  const std::string json = to_json(z);
  EXPECT_NE(json.find("\"salt\":[],\"next_hashed\":[1,2]"), std::string::npos) << json;
  EXPECT_NE(json.find("\"signature\":[97,98]}}"), std::string::npos) << json;
  EXPECT_NE(json.find("\"digest\":[0,9,10,99,100,255]}}"), std::string::npos) << json;
  auto back = zone_from_json(json);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, z);

  // Puts "ttl" before "name", so each use also shows that members may come in an order other than
  // the declared one.
  const auto zone_of = [](std::string rdata) {
    return R"({"origin":"Z","records":[{"ttl":1,"name":"A.Z","rdata":)" + rdata + "}]}";
  };
  auto upper = zone_from_json(zone_of(R"({"A":"192.0.2.1"})"));
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->records[0].name.text, "A.Z");  // names are read as written
  // An unknown member, here "x", is ignored as long as the declared ones are present.
  EXPECT_TRUE(zone_from_json(zone_of(R"({"Soa":{"mname":"a","rname":"b","serial":1,"refresh":2,"retry":3,"expire":4,"minimum":5,"x":1}})")));
  // A struct may also be an array of its fields in declaration order; the next case nests that
  // form for the zone and its record.
  EXPECT_TRUE(zone_from_json(zone_of(R"({"Srv":[1,2,3,"t"]})")));
  EXPECT_TRUE(zone_from_json(R"(["z",[["a.z",5,{"Txt":"x"}]]])"));
  // Covers two variants at once, a variant without its data, an unknown variant, text in place of
  // octets, a missing member, and numbers that are too large, negative or fractional.
  for (const char* bad : {R"({"A":"192.0.2.1","Txt":"x"})", R"("Txt")", R"({"Tlsa":{"usage":256,"selector":1,"matching":1,"data":[]}})",
                          R"({"Ds":{"key_tag":1,"algorithm":1,"digest_type":2,"digest":"ab"}})", R"({"Ptr":"x"})",
                          R"({"A":"300.0.0.1"})", R"({"Mx":{"preference":-1,"exchange":"x"}})",
                          R"({"Mx":{"preference":1.5,"exchange":"x"}})", R"({"Mx":{"preference":1}})",
                          R"({"Dnskey":{"flags":1,"protocol":3,"algorithm":13,"public_key":[256]}})"})
    EXPECT_FALSE(zone_from_json(zone_of(bad))) << bad;
  // The array form must be complete: two elements are refused where Record has three.
  auto wrong_len = zone_from_json(R"({"origin":"z","records":[["a.z",5]]})");
  ASSERT_FALSE(wrong_len);
  EXPECT_NE(wrong_len.error().find("struct Record with 3 elements"), std::string::npos) << wrong_len.error();
  EXPECT_FALSE(zone_from_json(R"({"origin":"z","origin":"y","records":[]})"));
  EXPECT_FALSE(zone_from_json(R"({"origin":"z"})"));
  auto not_obj = zone_from_json(R"("z")");
  ASSERT_FALSE(not_obj);
  EXPECT_NE(not_obj.error().find("struct Zone"), std::string::npos) << not_obj.error();
}

}  // namespace
}  // namespace mirvak::dns
