// The DNS verifier against real answers: a DNSSEC-signed zone served by nsd
// and looked up through a validating resolver that holds the zone's key, with
// one signed domain whose records were changed after signing, and an
// unsigned zone beside it.
// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "admin/domains/verify.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "mta/testing/signed_zone.hpp"
#include "net/resolver.hpp"
#include "net/testing/http_test_server.hpp"

namespace mirvak::admin {
namespace {

using net::testing::run;

const dkimkeys::DkimPublic kOurs{"sel1", "v=DKIM1; k=rsa; p=OURKEY"};

// Every record split across several strings, as long records are published.
// The exchangers are the platform's own (mail.<domain>, as the expected
// records name them).
const char* kSigned = R"(signed.example. 300 IN MX 10 mail.signed.example.
signed.example. 300 IN TXT "v=spf1 " "mx -all"
sel1._domainkey.signed.example. 300 IN TXT "v=DKIM1; k=rsa; " "p=OUR" "KEY"
_dmarc.signed.example. 300 IN TXT "v=DMARC1; " "p=reject"
_mta-sts.signed.example. 300 IN TXT "v=STSv1; id=20260101"
bogus.signed.example. 300 IN MX 10 mail.bogus.signed.example.
bogus.signed.example. 300 IN TXT "v=spf1 mx -all"
sel1._domainkey.bogus.signed.example. 300 IN TXT "v=DKIM1; k=rsa; p=THEIRKEY"
_dmarc.bogus.signed.example. 300 IN TXT "v=DMARC1; p=none"
)";

// The bogus domain's key record is made to show our key after signing; only
// validation stands between it and a verified domain.
std::string tamper(std::string text) {
  std::istringstream in(text);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("sel1._domainkey.bogus.signed.example.") && line.find("RRSIG") == std::string::npos) {
      const auto at = line.find("THEIRKEY");
      if (at != std::string::npos) line.replace(at, 8, "OURKEY");
    }
    out += line + "\n";
  }
  return out;
}

struct Zones {
  mta::testing::SignedZones zones{"signed.example", kSigned,
                                  {{"plain.example",
                                    "plain.example. 300 IN MX 10 mail.plain.example.\n"
                                    "sel1._domainkey.plain.example. 300 IN TXT \"v=DKIM1; p=SOMEONEELSE\"\n"}},
                                  tamper};
  DnsVerifier verifier = [this] {
    net::ResolverConfig config;
    config.upstreams = {zones.upstream()};
    config.trust_anchor_file = zones.trust_anchor_file();
    config.timeout = std::chrono::milliseconds(5000);
    auto r = net::Resolver::create(config);
    if (!r) throw std::runtime_error(r.error().message());
    return DnsVerifier(*r);
  }();
};

TEST(DnsVerifier, PlatformKeyOnlyForThePlatformDomain) {
  DnsVerifier v(nullptr);
  EXPECT_FALSE(v.platform_key("ex.org"));
  const dkimkeys::DkimPublic key{"qvl1", "v=DKIM1; k=rsa; p=AAA"};
  v.set_platform_key("ex.org", key);
  EXPECT_EQ(v.platform_key("ex.org"), key);
  EXPECT_EQ(v.platform_key("EX.org."), key);
  EXPECT_FALSE(v.platform_key("other.org"));
  EXPECT_FALSE(v.platform_key("sub.ex.org"));
}

TEST(DnsVerifierSignedZone, ValidatedRecordsVerifyTheDomain) {
  Zones z;
  auto st = run(z.verifier.verify_against("signed.example", {"sel1"}, {kOurs}));
  EXPECT_TRUE(st.mx);
  EXPECT_TRUE(st.spf);
  EXPECT_TRUE(st.dkim);
  EXPECT_EQ(st.dkim_selector, "sel1");
  EXPECT_EQ(st.dkim_match, DkimMatch::Ours);
  EXPECT_EQ(st.dkim_ours_selector, "sel1");
  EXPECT_TRUE(st.dmarc);
  EXPECT_EQ(st.dmarc_policy, "reject");
  EXPECT_TRUE(st.mta_sts);
  EXPECT_EQ(dns_status(st), "verified");
}

TEST(DnsVerifierSignedZone, ARecordFailingValidationIsNeverOurs) {
  Zones z;
  auto st = run(z.verifier.verify_against("bogus.signed.example", {"sel1"}, {kOurs}));
  // The untouched records validate; the changed key record is a failed
  // look-up, not our key.
  EXPECT_TRUE(st.mx);
  EXPECT_TRUE(st.spf);
  EXPECT_FALSE(st.dkim);
  EXPECT_EQ(st.dkim_match, DkimMatch::Unreachable);
  EXPECT_FALSE(st.dkim_ours_selector);
  EXPECT_EQ(dns_status(st), "pending_verification");
}

TEST(DnsVerifierSignedZone, AbsentAndForeignRecords) {
  Zones z;
  // An unsigned zone: its answers are used, a foreign key is not ours.
  auto plain = run(z.verifier.verify_against("plain.example", {}, {kOurs}));
  EXPECT_TRUE(plain.mx);
  EXPECT_FALSE(plain.spf);
  EXPECT_TRUE(plain.dkim);
  EXPECT_EQ(plain.dkim_match, DkimMatch::Foreign);
  EXPECT_FALSE(plain.dmarc);
  EXPECT_EQ(dns_status(plain), "pending_verification");
  // A name the signed zone proves absent.
  auto none = run(z.verifier.verify_against("none.signed.example", {"sel1"}, {kOurs}));
  EXPECT_FALSE(none.mx);
  EXPECT_FALSE(none.spf);
  EXPECT_EQ(none.dkim_match, DkimMatch::Absent);
  EXPECT_EQ(dns_status(none), "failed");
}

// What a published SPF record must hold to admit the platform, against the
// expected record of a domain on the default plane ("v=spf1 mx ip4:127.0.0.1 -all").
TEST(SpfAdmits, ComparesWithTheExpectedMechanisms) {
  const MailExpectation want = expectation_for("ex.org");
  ASSERT_EQ(want.exchangers, (std::vector<std::string>{"mail.ex.org"}));
  ASSERT_EQ(want.spf_terms, (std::vector<std::string>{"mx", "ip4:127.0.0.1"}));
  struct Case {
    std::vector<std::string> texts;
    bool mx_ours;
    bool admits;
  };
  const Case cases[] = {
      {{"v=spf1 mx -all"}, true, true},
      {{"v=spf1 mx -all"}, false, false},  // mx admits only when the MX is ours
      {{"v=spf1 mx:ex.org ~all"}, true, true},
      {{"v=spf1 mx:elsewhere.example -all"}, true, false},
      {{"v=spf1 ip4:127.0.0.1 -all"}, false, true},
      {{"v=spf1 ip4:127.0.0.0/8 -all"}, false, true},
      {{"v=spf1 +ip4:127.0.0.1/32 -all"}, false, true},
      {{"v=spf1 ip4:192.0.2.1 -all"}, false, false},
      {{"v=spf1 ip4:126.0.0.0/8 -all"}, false, false},
      {{"v=spf1 ip6:::1 -all"}, false, false},
      {{"v=spf1 -ip4:127.0.0.1 ~all"}, false, false},  // a fail qualifier admits nothing
      {{"v=spf1 ?ip4:127.0.0.1 ~all"}, false, false},
      {{"v=spf1 -all ip4:127.0.0.1"}, false, false},   // nothing after all counts
      {{"v=spf1 +all"}, true, false},                  // admitting everyone is not the expected record
      {{"v=spf1 include:_spf.elsewhere.example -all"}, true, false},
      {{"v=spf1 redirect=_spf.ex.org"}, true, false},
      {{"v=spf1"}, true, false},
      {{"V=SPF1 ip4:127.0.0.1 -all"}, false, true},
      {{"v=spf10 ip4:127.0.0.1 -all"}, false, false},
      {{"text v=spf1 ip4:127.0.0.1 -all"}, false, false},
      {{"google-site-verification=x", "v=spf1 ip4:127.0.0.1 -all"}, false, true},
      {{"v=spf1 ip4:127.0.0.1 -all", "v=spf1 mx -all"}, true, false},  // two SPF records: a permanent error
      {{}, true, false},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& t : c.texts) label += "[" + t + "]";
    EXPECT_EQ(spf_admits(want, c.texts, c.mx_ours), c.admits) << label << " mx_ours=" << c.mx_ours;
  }
}

TEST(SpfAdmits, NamesExchangerIgnoresCaseAndFinalDot) {
  const MailExpectation want = expectation_for("Ex.Org");
  EXPECT_TRUE(names_exchanger(want, "MAIL.ex.org."));
  EXPECT_TRUE(names_exchanger(want, "mail.ex.org"));
  EXPECT_FALSE(names_exchanger(want, "mx.ex.org"));
  EXPECT_FALSE(names_exchanger(want, "mail.ex.org.evil.example"));
  EXPECT_FALSE(names_exchanger(want, ""));
}

}  // namespace
}  // namespace mirvak::admin
