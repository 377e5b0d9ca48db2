#include <gtest/gtest.h>

#include "admin/domains/expected.hpp"
#include "admin/domains/verify.hpp"

namespace mirvak::admin {
namespace {

MailPlane test_plane(std::string_view domain) {
  MailPlane p;
  p.mail_host = dns::Name::make("mail." + std::string(domain));
  p.mail_ipv4 = *dns::Ipv4::parse("192.0.2.7");
  p.name_servers = {dns::Name{"ns1.example.net"}};
  p.dmarc_rua = "postmaster@" + std::string(domain);
  p.hostmaster = "host.master@" + std::string(domain);
  return p;
}

const ExpectedRecord* find(const std::vector<ExpectedRecord>& list, std::string_view purpose, std::string_view name) {
  for (const auto& r : list)
    if (r.purpose == purpose && r.name == name) return &r;
  return nullptr;
}

TEST(ExpectedRecords, DefaultZoneClassifiedAndCheckedAgainstTheStatus) {
  MailPlane plane = test_plane("ex.org");
  plane.tlsrpt_rua = "tls@ex.org";
  plane.dkim = {{"zz", "v=DKIM1; k=rsa; p=ZONEKEY"}};  // the zone's DKIM never appears
  const Zone zone = generate_zone("ex.org", plane);
  AuthStatus st;
  st.mx = true;
  st.dmarc = true;
  st.probes = {{"QK1", DkimMatch::Ours}, {"qk2", DkimMatch::Foreign}, {"qk3", DkimMatch::Unreachable}};
  const std::vector<dkimkeys::DkimPublic> keys = {
      {"qk1", "v=DKIM1; k=rsa; p=AAA"}, {"qk2", "v=DKIM1; k=rsa; p=BBB"}, {"qk3", "v=DKIM1; k=rsa; p=CCC"},
      {"qk4", "v=DKIM1; k=rsa; p=DDD"}};
  const auto list = records_for(zone, "ex.org", st, keys);

  // (purpose, name, type, checked, verified) for every entry, in order.
  struct Row {
    const char* purpose;
    const char* name;
    const char* type;
    bool checked, verified;
  };
  const Row want[] = {
      {"mx", "mail.ex.org", "A", false, false},
      {"mx", "ex.org", "MX", true, true},
      {"spf", "ex.org", "TXT", true, false},
      {"dmarc", "_dmarc.ex.org", "TXT", true, true},
      {"autodiscover", "_imaps._tcp.ex.org", "SRV", false, false},
      {"autodiscover", "_pop3s._tcp.ex.org", "SRV", false, false},
      {"autodiscover", "_submission._tcp.ex.org", "SRV", false, false},
      {"autodiscover", "_submissions._tcp.ex.org", "SRV", false, false},
      {"autodiscover", "_jmap._tcp.ex.org", "SRV", false, false},
      {"mta_sts", "_mta-sts.ex.org", "TXT", true, false},
      {"mta_sts", "mta-sts.ex.org", "A", false, false},
      {"tls_rpt", "_smtp._tls.ex.org", "TXT", false, false},
      {"dkim", "qk1._domainkey.ex.org", "TXT", true, true},
      {"dkim", "qk2._domainkey.ex.org", "TXT", true, false},
      {"dkim", "qk3._domainkey.ex.org", "TXT", false, false},
      {"dkim", "qk4._domainkey.ex.org", "TXT", false, false},
  };
  ASSERT_EQ(list.size(), std::size(want));
  for (std::size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(list[i].purpose, want[i].purpose);
    EXPECT_EQ(list[i].name, want[i].name);
    EXPECT_EQ(list[i].record_type, want[i].type);
    EXPECT_EQ(list[i].checked, want[i].checked);
    EXPECT_EQ(list[i].verified, want[i].verified);
    EXPECT_FALSE(list[i].note);
  }
  EXPECT_EQ(list[1].value, "10 mail.ex.org.");
  EXPECT_EQ(list[2].value, "\"v=spf1 mx ip4:192.0.2.7 -all\"");
  EXPECT_EQ(list[3].value, "\"v=DMARC1; p=none; rua=mailto:postmaster@ex.org; adkim=s; aspf=s; fo=1\"");
  EXPECT_EQ(list[4].value, "0 1 993 mail.ex.org.");
  EXPECT_EQ(list[12].value, "v=DKIM1; k=rsa; p=AAA");
}

TEST(ExpectedRecords, OnlyTheDomainsOwnNamesInAnyCase) {
  // Names read from elsewhere (the zone feed) keep their case.
  Zone zone{dns::Name{"ex.org"}, {}};
  zone.push(dns::Name{"EX.ORG"}, 3600, dns::Rdata::Mx{10, dns::Name{"mx.elsewhere.net"}});
  zone.push(dns::Name{"mail.other.net"}, 600, dns::Rdata::A{*dns::Ipv4::parse("192.0.2.1")});
  zone.push(dns::Name{"notex.org"}, 3600, dns::Rdata::Txt{"v=spf1 -all"});
  zone.push(dns::Name{"host.ex.org"}, 3600, dns::Rdata::Txt{"v=spf1 -all"});  // SPF below the domain: left out
  zone.push(dns::Name{"ex.org"}, 3600, dns::Rdata::Ns{dns::Name{"ns1.ex.org"}});
  zone.push(dns::Name{"ex.org"}, 3600, dns::Rdata::Txt{"some verification token"});
  AuthStatus st;
  const auto list = records_for(zone, "ex.org", st, std::vector<dkimkeys::DkimPublic>{});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "EX.ORG");
  EXPECT_EQ(list[0].purpose, "mx");
  EXPECT_FALSE(list[0].verified);
}

TEST(ExpectedRecords, PlaceholderWhenNoKeyCanBeShown) {
  const Zone zone = generate_zone("ex.org", test_plane("ex.org"));
  const auto list = records_for(zone, "ex.org", AuthStatus{}, OwnDkimUnavailable{"why"});
  const auto* dkim = find(list, "dkim", "qk1._domainkey.ex.org");
  ASSERT_TRUE(dkim);
  EXPECT_EQ(dkim->value, "");
  EXPECT_FALSE(dkim->checked);
  EXPECT_EQ(dkim->note, "why");
  EXPECT_NE(dkim->to_json().find(R"("checked":false,"note":"why"})"), std::string::npos);
  EXPECT_EQ(list.back().to_json().find("\"note\""), dkim->to_json().find("\"note\""));
  EXPECT_EQ(list.front().to_json().find("note"), std::string::npos);
}

TEST(ExpectedRecords, SoaContactAndLongTxtWhole) {
  MailPlane plane = test_plane("ex.org");
  const std::string key = "v=DKIM1; k=rsa; p=" + std::string(400, 'A');
  plane.dkim = {{"qk1", key}};
  const Zone zone = generate_zone("Ex.Org.", plane);
  EXPECT_EQ(zone.origin.text, "ex.org");
  ASSERT_GE(zone.records.size(), 2u);
  EXPECT_EQ(zone.records[0].rdata.rtype(), "SOA");
  EXPECT_EQ(zone.records[0].rdata.presentation(), "ns1.example.net. host\\.master.ex.org. 0 7200 3600 1209600 300");
  bool seen = false;
  for (const auto& r : zone.records) {
    if (r.name.text != "qk1._domainkey.ex.org") continue;
    seen = true;
    // The presentation form holds the whole text (the wire form cuts it into character-strings).
    EXPECT_EQ(r.rdata.presentation(), "\"" + key + "\"");
  }
  EXPECT_TRUE(seen);
}

TEST(DkimPTag, Cases) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"v=DKIM1; k=rsa; p=AB CD\n EF", "ABCDEF"},
      {"v=DKIM1; p=", std::nullopt},
      {"v=DKIM1; P=ABC", std::nullopt},
      {"v=DKIM1; p=; p=ABC", std::nullopt},
      {"  p = XY ;v=DKIM1", "XY"},
      {"v=DKIM1; k=rsa", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(dkim_p_tag(text), want) << text;
}

TEST(DmarcPolicy, Cases) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"v=DMARC1; p=reject", "reject"},
      {"v=DMARC1; p = reject", std::nullopt},
      {"v=DMARC1; rua=mailto:a@b;  p=quarantine ; sp=none", "quarantine"},
      {"v=DMARC1; sp=none; P=reject", std::nullopt},
      {"v=DMARC1; p=", ""},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(dmarc_policy_of(text), want) << text;
}

TEST(ProbeResolver, AddressesOnly) {
  EXPECT_EQ(probe_resolver_servers("192.0.2.1, nope,2001:db8::1"),
            (std::vector<std::string>{"192.0.2.1", "2001:db8::1"}));
  EXPECT_TRUE(probe_resolver_servers("").empty());
  EXPECT_TRUE(probe_resolver_servers("dns.example, ,").empty());
}

TEST(DnsStatus, Derivation) {
  AuthStatus st;
  EXPECT_EQ(dns_status(st), "failed");
  st.dmarc = true;
  EXPECT_EQ(dns_status(st), "failed");
  st.spf = true;
  EXPECT_EQ(dns_status(st), "pending_verification");
  st.mx = st.dkim = true;
  // A DKIM record that is not the domain's own key verifies nothing.
  EXPECT_EQ(dns_status(st), "pending_verification");
  st.dkim_match = DkimMatch::Absent;
  EXPECT_EQ(dns_status(st), "pending_verification");
  st.dkim_match = DkimMatch::Ours;
  EXPECT_EQ(dns_status(st), "verified");
  st.dkim_match = DkimMatch::Foreign;
  EXPECT_EQ(dns_status(st), "pending_verification");
}

}  // namespace
}  // namespace mirvak::admin
