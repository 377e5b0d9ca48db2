// DANE against a DNSSEC-signed zone: TLSA records served by nsd from a zone
// signed with ldns-signzone, looked up through a validating resolver that
// holds the zone's key as its trust anchor, and used by remote delivery to
// a STARTTLS peer. Secure records are applied (match delivered, mismatch
// held back), insecure ones are not DANE, and a bogus answer defers.
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <cstdio>
#include <sstream>

#include "mta/remote.hpp"
#include "mta/resolve.hpp"
#include "mta/testing/signed_zone.hpp"
#include "mta/testing/smtp_peer.hpp"
#include "mta/testing/tlsa.hpp"
#include "net/connector.hpp"
#include "net/resolver.hpp"
#include "net/testing/http_test_server.hpp"

namespace mirvak::mta {
namespace {

namespace nt = mirvak::net::testing;
using testing::SignedZones;
using testing::SmtpPeer;
using testing::spki_sha256;

const std::vector<std::string> kHosts = {"mx.dane.example", "mx.wrong.dane.example", "mx.bogus.dane.example",
                                         "mx.nodane.dane.example", "mx.plain.example"};

const nt::TestPki& dane_pki() {
  static const nt::TestPki p = nt::make_test_pki(nt::temp_dir("dane-zone-pki"), "mx", kHosts);
  return p;
}

std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

const std::string kOtherDigest(64, 'a');

std::string signed_records(const std::string& digest) {
  std::ostringstream z;
  z << "dane.example. 300 IN MX 10 mx.dane.example.\n"
    << "_25._tcp.mx.dane.example. 300 IN TLSA 3 1 1 " << digest << "\n"
    << "wrong.dane.example. 300 IN MX 10 mx.wrong.dane.example.\n"
    << "_25._tcp.mx.wrong.dane.example. 300 IN TLSA 3 1 1 " << kOtherDigest << "\n"
    << "bogus.dane.example. 300 IN MX 10 mx.bogus.dane.example.\n"
    // Signed with another digest; the served record is changed to the right
    // one afterwards, so only validation stands between it and a delivery.
    << "_25._tcp.mx.bogus.dane.example. 300 IN TLSA 3 1 1 " << kOtherDigest << "\n"
    << "nodane.dane.example. 300 IN MX 10 mx.nodane.dane.example.\n";
  return z.str();
}

std::string tamper(std::string text, const std::string& digest) {
  std::istringstream in(text);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("_25._tcp.mx.bogus.dane.example.") && line.find("RRSIG") == std::string::npos &&
        line.find("TLSA") != std::string::npos) {
      const auto at = line.find(kOtherDigest);
      if (at != std::string::npos) line.replace(at, kOtherDigest.size(), digest);
    }
    out += line + "\n";
  }
  return out;
}

struct DaneZones {
  std::string digest = hex(spki_sha256(dane_pki().server.cert_file));
  SignedZones zones{"dane.example", signed_records(digest),
                    {{"plain.example", "plain.example. 300 IN MX 10 mx.plain.example.\n"
                                    "_25._tcp.mx.plain.example. 300 IN TLSA 3 1 1 " + kOtherDigest + "\n"}},
                    [this](std::string t) { return tamper(std::move(t), digest); }};
  std::shared_ptr<net::Resolver> resolver = [this] {
    net::ResolverConfig config;
    config.upstreams = {zones.upstream()};
    config.trust_anchor_file = zones.trust_anchor_file();
    config.timeout = std::chrono::milliseconds(5000);
    auto r = net::Resolver::create(config);
    if (!r) throw std::runtime_error(r.error().message());
    return *r;
  }();
};

TEST(DaneZone, TlsaAnswersAreSecureInsecureAbsentOrBogus) {
  DaneZones z;
  LiveTlsa tlsa(z.resolver);

  auto secure = nt::run(tlsa.lookup_tlsa("mx.dane.example", 25));
  ASSERT_TRUE(secure) << secure.error();
  EXPECT_TRUE(secure->secure);
  ASSERT_EQ(secure->records.size(), 1u);
  EXPECT_EQ(hex(secure->records[0].data), z.digest);
  EXPECT_TRUE(secure->applicable());

  // Outside the anchored zone: records, but not DNSSEC-validated.
  auto insecure = nt::run(tlsa.lookup_tlsa("mx.plain.example.", 25));
  ASSERT_TRUE(insecure) << insecure.error();
  EXPECT_FALSE(insecure->secure);
  EXPECT_EQ(insecure->records.size(), 1u);
  EXPECT_FALSE(insecure->applicable());

  // A proven absence is an answer, not a failure.
  auto none = nt::run(tlsa.lookup_tlsa("mx.nodane.dane.example", 25));
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->records.empty());
  EXPECT_FALSE(none->secure);

  // A record whose signature does not verify is a failed look-up.
  auto bogus = nt::run(tlsa.lookup_tlsa("mx.bogus.dane.example", 25));
  ASSERT_FALSE(bogus);
  EXPECT_NE(bogus.error().find("bogus"), std::string::npos) << bogus.error();
}

TEST(DaneZone, RemoteDeliveryAppliesOnlySecureRecords) {
  DaneZones z;
  SmtpPeer peer({"--tls-cert", dane_pki().server.cert_file, "--tls-key", dane_pki().server.key_file});
  auto connector = std::make_shared<net::MappedConnector>();
  for (const auto& h : kHosts)
    connector->map(h, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), peer.port()));
  auto client = std::make_shared<SmtpClient>(SmtpClientOptions{}, connector, nullptr);
  RemoteDelivery delivery(client, std::make_shared<MxResolver>(z.resolver), nullptr,
                          std::make_shared<LiveTlsa>(z.resolver), {.dane_mode = SecMode::Enforce});
  auto deliver = [&](const std::string& domain) {
    return nt::run(delivery.deliver(DeliveryRequest{"q-" + domain, "alice@example.org", {"bob@" + domain}, domain,
                                                    std::nullopt},
                                    "Subject: dane\r\n\r\nbody\r\n"));
  };

  struct Case {
    std::string domain;
    OutcomeKind kind;
    std::string diagnostic_prefix;  // for outcomes other than Delivered
  };
  const std::vector<Case> cases = {
      {"dane.example", OutcomeKind::Delivered, ""},         // secure record matches the certificate
      {"nodane.dane.example", OutcomeKind::Delivered, ""},  // secure absence: no DANE
      {"plain.example", OutcomeKind::Delivered, ""},        // insecure record (it would not match): ignored
      {"wrong.dane.example", OutcomeKind::Deferred, ""},    // secure record that does not match
      {"bogus.dane.example", OutcomeKind::Deferred, "local: TLSA lookup for mx.bogus.dane.example failed: "},
  };
  std::size_t delivered = 0;
  for (const auto& c : cases) {
    auto out = deliver(c.domain);
    EXPECT_EQ(out.kind, c.kind) << c.domain << ": " << out.diagnostic;
    if (c.kind == OutcomeKind::Delivered) {
      ++delivered;
    } else {
      EXPECT_TRUE(out.diagnostic.starts_with(c.diagnostic_prefix)) << c.domain << ": " << out.diagnostic;
    }
    auto got = peer.received();
    ASSERT_EQ(got.size(), delivered) << c.domain;
    if (c.kind == OutcomeKind::Delivered) {
      EXPECT_TRUE(got.back().tls) << c.domain;
    }
  }
}

}  // namespace
}  // namespace mirvak::mta
