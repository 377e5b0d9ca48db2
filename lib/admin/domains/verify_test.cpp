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
const char* kSigned = R"(signed.example. 300 IN MX 10 mx.signed.example.
signed.example. 300 IN TXT "v=spf1 " "mx -all"
sel1._domainkey.signed.example. 300 IN TXT "v=DKIM1; k=rsa; " "p=OUR" "KEY"
_dmarc.signed.example. 300 IN TXT "v=DMARC1; " "p=reject"
_mta-sts.signed.example. 300 IN TXT "v=STSv1; id=20260101"
bogus.signed.example. 300 IN MX 10 mx.signed.example.
bogus.signed.example. 300 IN TXT "v=spf1 -all"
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
                                    "plain.example. 300 IN MX 10 mx.plain.example.\n"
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

}  // namespace
}  // namespace mirvak::admin
