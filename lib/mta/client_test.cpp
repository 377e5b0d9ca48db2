/*
 * Runs deliveries end to end against a scripted peer on loopback, then checks the plain text
 * helpers without a network. A delivery test picks the peer's behaviour with flags, points an
 * SmtpClient at it through connector_to, drives the delivery with send, and compares the returned
 * SmtpResult with what peer.received() recorded. Both sides are needed, since a result alone
 * cannot show that no message was handed over after a failure. The TLS tests share one certificate
 * set from pki(), while peers are made inside a test or a loop turn, so recorded messages do not
 * carry over between cases.
 */
#include "mta/client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/metrics.hpp"
#include "mta/testing/smtp_peer.hpp"
#include "mta/testing/tlsa.hpp"
#include "net/connector.hpp"
#include "net/testing/http_test_server.hpp"

namespace mirvak::mta {
namespace {

using namespace std::chrono_literals;
using testing::SmtpPeer;
using testing::spki_sha256;
namespace nt = mirvak::net::testing;

// The same name is the connector's map key and the name in the test certificate, and the expected
// texts below spell it out as "mx.test". Changing it means changing those literals too.
const std::string kHost = "mx.test";

// The mapped endpoint carries the peer's own port, which is why the tests can leave the port
// argument of send at 25.
std::shared_ptr<net::MappedConnector> connector_to(std::uint16_t port) {
  auto c = std::make_shared<net::MappedConnector>();
  c->map(kHost, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  return c;
}

// Blocks until the delivery coroutine has finished, so the result is final and the peer's record
// can be read straight afterwards.
SmtpResult send(const SmtpClient& client, HostSecurity security, std::vector<std::string> rcpts, std::string body,
                std::string sender = "alice@example.org", std::uint16_t port = 25) {
  return nt::run(client.deliver_secured_on(kHost, port, std::move(security), std::move(sender), std::move(rcpts),
                                           std::move(body)));
}

// A CA and a certificate for mx.test, shared by the TLS tests.
const nt::TestPki& pki() {
  // A function-local static is built on first use and then kept, so the certificate a peer
  // presents and the CA a trust store is loaded from belong to the same set.
  static const nt::TestPki p = nt::make_test_pki(nt::temp_dir("mta-pki"), "mx", {kHost});
  return p;
}

// Without the certificate and key flags the peer offers no STARTTLS; extra flags such as
// "--tls-broken" only make sense on top of them.
std::vector<std::string> tls_flags(std::vector<std::string> more = {}) {
  std::vector<std::string> f{"--tls-cert", pki().server.cert_file, "--tls-key", pki().server.key_file};
  f.insert(f.end(), more.begin(), more.end());
  return f;
}

TEST(SmtpClient, DeliversWithLineEndsFixedDotsStuffedAndEnvelopeKept) {
  SmtpPeer peer;
  SmtpClient client({}, connector_to(peer.port()));
  // Bare LF line ends, a line that starts with a dot, a lone dot line, no
  // final line end (the message arrives ending with one).
  const std::string body = "Subject: hi\nFrom: alice@example.org\n\n.leading dot\n.\r\nlast line";
  // On the wire ".leading dot" travels as "..leading dot" and the lone "." as "..". The peer takes
  // the added dot off again, so the data checked below has single dots. Without stuffing, the lone
  // dot would end the message before "last line".
  auto r = send(client, HostSecurity::opportunistic(), {"bob@remote.test", "carol@remote.test"}, body);
  EXPECT_EQ(r.kind, OutcomeKind::Delivered);
  EXPECT_EQ(r.text, "250 2.0.0 queued as test\r\n");
  auto got = peer.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].mail_from, "alice@example.org");
  EXPECT_EQ(got[0].rcpt_tos, (std::vector<std::string>{"bob@remote.test", "carol@remote.test"}));
  EXPECT_EQ(got[0].data, "Subject: hi\r\nFrom: alice@example.org\r\n\r\n.leading dot\r\n.\r\nlast line\r\n");
  EXPECT_FALSE(got[0].tls);

  // The null reverse path is sent as <> (the peer reports it as it came).
  r = send(client, HostSecurity::opportunistic(), {"bob@remote.test"}, "x\r\n", "");
  EXPECT_EQ(r.kind, OutcomeKind::Delivered);
  // The peer's record grows over its lifetime: the first message is still at index 0 and the one
  // with the null sender is at index 1.
  got = peer.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].mail_from, "<>");
  EXPECT_EQ(got[1].data, "x\r\n");
}

// One accepted recipient is enough to deliver, even after a 550 for the other. When both are
// refused, the second refusal supplies the text in these cases, and a 450 followed by a 550 counts
// as a bounce.
TEST(SmtpClient, RecipientRefusalsDecideOnlyWhenNoneIsAccepted) {
  struct Case {
    std::string first, second;  // refusal replies ("" = accepted)
    OutcomeKind kind;
    std::string text_prefix;
  } cases[] = {
      {"550 5.1.1 no such user", "", OutcomeKind::Delivered, "250 2.0.0"},
      {"450 4.2.1 busy one", "450 4.2.1 busy two", OutcomeKind::Deferred, "450 4.2.1 busy two"},
      {"550 5.1.1 gone one", "550 5.1.1 gone two", OutcomeKind::Bounced, "550 5.1.1 gone two"},
      {"450 4.2.1 busy", "550 5.1.1 gone", OutcomeKind::Bounced, "550 5.1.1 gone"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> flags;
    if (!c.first.empty()) flags.insert(flags.end(), {"--refuse-rcpt", "a@remote.test=" + c.first});
    if (!c.second.empty()) flags.insert(flags.end(), {"--refuse-rcpt", "b@remote.test=" + c.second});
    SmtpPeer peer(flags);
    SmtpClient client({}, connector_to(peer.port()));
    auto r = send(client, HostSecurity::opportunistic(), {"a@remote.test", "b@remote.test"}, "m\r\n");
    EXPECT_EQ(r.kind, c.kind) << c.first << " / " << c.second;
    EXPECT_TRUE(r.text.starts_with(c.text_prefix)) << r.text;
    // When both recipients are refused no message may reach the peer, so the count follows the
    // outcome: 1 for Delivered, otherwise 0.
    EXPECT_EQ(peer.received().size(), c.kind == OutcomeKind::Delivered ? 1u : 0u);
  }
}

// The attempt's kind and a recipient's kind can differ. In the first case the attempt is Delivered
// because a was accepted, yet b is Bounced and c is Deferred, so a caller that looks only at the
// overall kind would lose two recipients.
TEST(SmtpClient, EachRecipientKeepsItsOwnResult) {
  using K = OutcomeKind;
  const std::string ok_reply = "250 2.0.0 queued as test\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> flags;  // the peer's behaviour
    K kind;                          // the attempt as a whole
    // Must follow the order in which the recipients are passed to send, because the vectors are
    // compared position by position.
    std::vector<RecipientResult> want;
    std::vector<std::string> sent_to;  // recipients of the message the peer took
  } cases[] = {
      {"one accepted, one refused for good, one deferred",
       {"--refuse-rcpt", "b@remote.test=550 5.1.1 no b", "--refuse-rcpt", "c@remote.test=450 4.2.1 busy c"},
       K::Delivered,
       {{"a@remote.test", K::Delivered, ok_reply},
        {"b@remote.test", K::Bounced, "550 5.1.1 no b\r\n"},
        {"c@remote.test", K::Deferred, "450 4.2.1 busy c\r\n"}},
       {"a@remote.test"}},
      {"the message deferred after one refusal: the accepted ones are deferred",
       {"--refuse-rcpt", "b@remote.test=550 5.1.1 no b", "--defer-first", "1"},
       K::Deferred,
       {{"a@remote.test", K::Deferred, "451 4.3.0 try again later\r\n"},
        {"b@remote.test", K::Bounced, "550 5.1.1 no b\r\n"},
        {"c@remote.test", K::Deferred, "451 4.3.0 try again later\r\n"}},
       {}},
      {"the message refused: every accepted one is refused with it",
       {"--refuse-rcpt", "c@remote.test=452 4.5.3 too many", "--data-reply", "554 5.6.0 content refused"},
       K::Bounced,
       {{"a@remote.test", K::Bounced, "554 5.6.0 content refused\r\n"},
        {"b@remote.test", K::Bounced, "554 5.6.0 content refused\r\n"},
        {"c@remote.test", K::Deferred, "452 4.5.3 too many\r\n"}},
       {}},
      {"none accepted",
       {"--refuse-rcpt", "a@remote.test=450 4.2.1 busy a", "--refuse-rcpt", "b@remote.test=550 5.1.1 no b",
        "--refuse-rcpt", "c@remote.test=551 5.1.6 moved"},
       K::Bounced,
       {{"a@remote.test", K::Deferred, "450 4.2.1 busy a\r\n"},
        {"b@remote.test", K::Bounced, "550 5.1.1 no b\r\n"},
        {"c@remote.test", K::Bounced, "551 5.1.6 moved\r\n"}},
       {}},
      {"refused before the recipients: the same for each",
       {"--raw", "421 4.3.2 shutting down\\r\\n"},
       K::Deferred,
       {{"a@remote.test", K::Deferred, "421 4.3.2 shutting down\r\n"},
        {"b@remote.test", K::Deferred, "421 4.3.2 shutting down\r\n"},
        {"c@remote.test", K::Deferred, "421 4.3.2 shutting down\r\n"}},
       {}},
  };
  for (const auto& c : cases) {
    SmtpPeer peer(c.flags);
    SmtpClient client({}, connector_to(peer.port()));
    auto r = send(client, HostSecurity::opportunistic(), {"a@remote.test", "b@remote.test", "c@remote.test"},
                  "m\r\n");
    EXPECT_EQ(r.kind, c.kind) << c.name;
    // The defaulted equality of RecipientResult compares address, kind and text together,
    // including the CR LF that a received reply keeps.
    EXPECT_EQ(r.recipients, c.want) << c.name;
    auto got = peer.received();
    EXPECT_EQ(got.size(), c.sent_to.empty() ? 0u : 1u) << c.name;
    // The size check above does not stop the test when it fails, so the guard keeps got[0] from
    // reading an empty vector.
    if (!got.empty()) {
      EXPECT_EQ(got[0].rcpt_tos, c.sent_to) << c.name;
    }
  }
}

TEST(SmtpClient, EndOfDataRepliesAreClassifiedAndATemporaryOneCanBeRetried) {
  {
    // The peer answers its first message with 451 and takes the next. The deferred one is not
    // recorded, which is why two sends leave one received message.
    SmtpPeer peer({"--defer-first", "1"});
    SmtpClient client({}, connector_to(peer.port()));
    auto r = send(client, HostSecurity::opportunistic(), {"b@remote.test"}, "m\r\n");
    EXPECT_EQ(r.kind, OutcomeKind::Deferred);
    EXPECT_EQ(r.text, "451 4.3.0 try again later\r\n");
    // Reuses the same client, showing that a deferral leaves no state behind that would spoil the
    // next attempt.
    r = send(client, HostSecurity::opportunistic(), {"b@remote.test"}, "m\r\n");
    EXPECT_EQ(r.kind, OutcomeKind::Delivered);
    EXPECT_EQ(peer.received().size(), 1u);
  }
  // Codes outside the usual end-of-data replies still get a definite outcome: 199 lies below the
  // success range and bounces, while 354 counts as success although it normally invites the
  // message text.
  struct Case {
    std::string reply;
    OutcomeKind kind;
  } cases[] = {{"554 5.6.0 content refused", OutcomeKind::Bounced},
               {"199 odd", OutcomeKind::Bounced},
               {"354 odd but fine", OutcomeKind::Delivered}};
  for (const auto& c : cases) {
    SmtpPeer peer({"--data-reply", c.reply});
    SmtpClient client({}, connector_to(peer.port()));
    auto r = send(client, HostSecurity::opportunistic(), {"b@remote.test"}, "m\r\n");
    EXPECT_EQ(r.kind, c.kind) << c.reply;
    EXPECT_EQ(r.text, c.reply + "\r\n");
  }
}

TEST(SmtpClient, BrokenAndSilentServersEndTheAttemptInTime) {
  struct Case {
    // Holds the escapes as typed characters, a backslash followed by a letter. The peer turns them
    // into real line ends, which is why the expected text has a true CR LF.
    std::string raw;
    OutcomeKind kind;
    std::string text;
  } cases[] = {
      {"421 4.3.2 shutting down\\r\\n", OutcomeKind::Deferred, "421 4.3.2 shutting down\r\n"},
      {"554 5.7.1 go away\\r\\n", OutcomeKind::Bounced, "554 5.7.1 go away\r\n"},
      {"220-first line\\r\\n", OutcomeKind::Deferred, "local: connection closed mid-reply"},
      {"", OutcomeKind::Deferred, "local: reply timeout"},
  };
  for (const auto& c : cases) {
    // A row without raw text uses a peer that stalls after the message data, so the wait that runs
    // out is the one for the end-of-data reply.
    SmtpPeer peer(c.raw.empty() ? std::vector<std::string>{"--stall-data"}
                                : std::vector<std::string>{"--raw", c.raw});
    SmtpClientOptions options;
    // Shortens only the limit the stalled peer runs into. With the default of ten minutes that row
    // would hold up the test, and command_timeout keeps its five minutes because no row depends on
    // it.
    options.data_timeout = 500ms;
    SmtpClient client(options, connector_to(peer.port()));
    auto r = send(client, HostSecurity::opportunistic(), {"b@remote.test"}, "m\r\n");
    EXPECT_EQ(r.kind, c.kind) << c.raw;
    EXPECT_EQ(r.text, c.text);
  }
  // Nothing listens: a connect failure defers.
  SmtpClient client({}, std::make_shared<net::MappedConnector>());
  auto r = send(client, HostSecurity::opportunistic(), {"b@remote.test"}, "m\r\n");
  EXPECT_EQ(r.kind, OutcomeKind::Deferred);
  EXPECT_TRUE(r.text.starts_with("local: ")) << r.text;
}

TEST(SmtpClient, StarttlsUnderEachSecurity) {
  auto trust = net::TrustStore::from_pem(pki().ca_pem);
  // Has to stop the test on failure, because *trust is dereferenced when the client is built.
  ASSERT_TRUE(trust);
  SmtpPeer peer(tls_flags());
  SmtpClient trusting({}, connector_to(peer.port()), *trust);
  // Given no trust store, it uses the system's roots, which do not know the test CA. That makes
  // the successes below meaningful: opportunistic TLS ignores the issuer, and DANE relies on the
  // record instead.
  SmtpClient system_roots({}, connector_to(peer.port()));

  // Opportunistic: any certificate; PKIX: under the test CA.
  EXPECT_EQ(send(system_roots, HostSecurity::opportunistic(), {"b@remote.test"}, "1\r\n").kind, OutcomeKind::Delivered);
  EXPECT_EQ(send(trusting, HostSecurity::pkix(), {"b@remote.test"}, "2\r\n").kind, OutcomeKind::Delivered);
  // PKIX under roots that do not know the CA: no cleartext retry.
  auto r = send(system_roots, HostSecurity::pkix(), {"b@remote.test"}, "3\r\n");
  EXPECT_EQ(r.kind, OutcomeKind::Deferred);
  EXPECT_TRUE(r.text.starts_with("local: TLS authentication to mx.test failed: ")) << r.text;

  // DANE: a matching "3 1 1" record is accepted, another one refused.
  const std::string digest = spki_sha256(pki().server.cert_file);
  // The braces follow the member order of TlsaRecord, data first and then usage, selector and
  // matching type, unlike the usual written order "3 1 1 data".
  EXPECT_EQ(send(system_roots, HostSecurity::dane({{digest, 3, 1, 1}}), {"b@remote.test"}, "4\r\n").kind,
            OutcomeKind::Delivered);
  std::string wrong = digest;
  // Flips one bit and keeps the length, so the refusal must come from comparing the digest and not
  // from a malformed record.
  wrong[0] = static_cast<char>(wrong[0] ^ 1);
  r = send(system_roots, HostSecurity::dane({{wrong, 3, 1, 1}}), {"b@remote.test"}, "5\r\n");
  EXPECT_EQ(r.kind, OutcomeKind::Deferred);
  EXPECT_TRUE(r.text.starts_with("local: TLS authentication to mx.test failed: ")) << r.text;
  // Only PKIX usages: nothing usable for SMTP.
  r = send(system_roots, HostSecurity::dane({{digest, 1, 1, 1}}), {"b@remote.test"}, "6\r\n");
  // The digest here is the correct one; only usage 1 in place of 3 makes the record unusable, and
  // the host is deferred instead of being treated as opportunistic.
  EXPECT_EQ(r.kind, OutcomeKind::Deferred);
  EXPECT_NE(r.text.find("no usable TLSA records"), std::string::npos) << r.text;

  auto got = peer.received();
  // The bodies number the attempts, so the record tells which ones got through: 1, 2 and 4.
  // Attempts 3, 5 and 6 failed authentication and must leave no message, in cleartext or
  // otherwise.
  ASSERT_EQ(got.size(), 3u);
  for (const auto& m : got) EXPECT_TRUE(m.tls);
  EXPECT_EQ(got[0].data, "1\r\n");
  EXPECT_EQ(got[1].data, "2\r\n");
  EXPECT_EQ(got[2].data, "4\r\n");
}

TEST(SmtpClient, PolicyHostWithoutStarttlsGetsNoMail) {
  SmtpPeer peer;  // offers no STARTTLS
  SmtpClient client({}, connector_to(peer.port()));
  // The one-byte "x" could never match a SHA-256 digest, but it is not reached: the missing
  // STARTTLS is reported first, with the same text for both policies.
  for (auto security : {HostSecurity::pkix(), HostSecurity::dane({{"x", 3, 1, 1}})}) {
    auto r = send(client, security, {"b@remote.test"}, "m\r\n");
    EXPECT_EQ(r.kind, OutcomeKind::Deferred);
    EXPECT_EQ(r.text, "local: STARTTLS required by TLS policy but mx.test did not offer it");
  }
  EXPECT_TRUE(peer.received().empty());
}

TEST(SmtpClient, FailedOpportunisticHandshakeFallsBackToCleartextOnlyWhenAllowed) {
  {
    SmtpPeer peer(tls_flags({"--tls-broken"}));
    SmtpClient client({}, connector_to(peer.port()));
    // The counter belongs to the whole process and other deliveries may already have raised it, so
    // the test checks for a rise of one and not for an absolute value.
    const auto before = core::metrics::OUTBOUND_TLS_FALLBACK.value();
    auto r = send(client, HostSecurity::opportunistic(), {"b@remote.test"}, "m\r\n");
    EXPECT_EQ(r.kind, OutcomeKind::Delivered) << r.text;
    EXPECT_EQ(core::metrics::OUTBOUND_TLS_FALLBACK.value(), before + 1);
    auto got = peer.received();
    ASSERT_EQ(got.size(), 1u);
    // Shows that the delivered copy came from the cleartext retry and not from a TLS session that
    // worked after all.
    EXPECT_FALSE(got[0].tls);
  }
  {
    SmtpPeer peer(tls_flags({"--tls-broken"}));
    SmtpClientOptions options;
    options.cleartext_fallback = false;
    SmtpClient client(options, connector_to(peer.port()));
    auto r = send(client, HostSecurity::opportunistic(), {"b@remote.test"}, "m\r\n");
    EXPECT_EQ(r.kind, OutcomeKind::Deferred);
    EXPECT_TRUE(r.text.starts_with("local: STARTTLS handshake to mx.test failed (")) << r.text;
    EXPECT_TRUE(r.text.ends_with("and cleartext fallback is disabled (MIRVAK_OUTBOUND_TLS_FALLBACK=off)")) << r.text;
    EXPECT_TRUE(peer.received().empty());
  }
  {
    // The retry is refused because the server insists on TLS: a temporary failure.
    SmtpPeer peer(tls_flags({"--tls-broken", "--require-tls"}));
    SmtpClient client({}, connector_to(peer.port()));
    auto r = send(client, HostSecurity::opportunistic(), {"b@remote.test"}, "m\r\n");
    // A 530 is a 5xx reply and would normally bounce. It is deferred here because the server only
    // refuses the cleartext retry, and a later handshake may succeed.
    EXPECT_EQ(r.kind, OutcomeKind::Deferred);
    EXPECT_TRUE(r.text.starts_with("local: mx.test requires TLS but the STARTTLS handshake failed (")) << r.text;
    EXPECT_TRUE(r.text.find("; remote said: 530") != std::string::npos) << r.text;
    // The remote reply is embedded in a local text, so its line end has to be removed, unlike
    // replies that are passed on as received.
    EXPECT_FALSE(r.text.ends_with("\n"));
  }
  {
    // A PKIX host is never retried in cleartext.
    SmtpPeer peer(tls_flags({"--tls-broken"}));
    // Loads the right CA so that the broken handshake is the only possible cause. The result still
    // uses the "TLS authentication" wording, as it does for a certificate that fails validation.
    auto trust = net::TrustStore::from_pem(pki().ca_pem);
    SmtpClient client({}, connector_to(peer.port()), *trust);
    auto r = send(client, HostSecurity::pkix(), {"b@remote.test"}, "m\r\n");
    EXPECT_EQ(r.kind, OutcomeKind::Deferred);
    EXPECT_TRUE(r.text.starts_with("local: TLS authentication to mx.test failed: ")) << r.text;
    EXPECT_TRUE(peer.received().empty());
  }
}

// The system's trust store as OpenSSL finds it, read with SSL_CERT_FILE and
// SSL_CERT_DIR pointing where this test says (restored afterwards).
std::shared_ptr<const net::TrustStore> system_roots_from(const std::string& file, const std::string& dir) {
  const char* names[] = {"SSL_CERT_FILE", "SSL_CERT_DIR"};
  // An optional keeps "was not set" apart from "was set to an empty value", so the restore loop
  // can unset the first and set the second. The values are copied because setenv may invalidate
  // the pointer getenv returned.
  std::optional<std::string> saved[2];
  for (int i = 0; i < 2; ++i)
    if (const char* v = std::getenv(names[i])) saved[i] = v;
  ::setenv(names[0], file.c_str(), 1);
  ::setenv(names[1], dir.c_str(), 1);
  // Must run between the two loops, while the variables point at the test's paths. They are
  // process-wide, so no other thread should read the environment during this window.
  auto trust = net::TrustStore::load_system();
  for (int i = 0; i < 2; ++i) {
    if (saved[i])
      ::setenv(names[i], saved[i]->c_str(), 1);
    else
      ::unsetenv(names[i]);
  }
  return trust;
}

TEST(SmtpClient, PkixWithoutTrustAnchorsFailsOnlyPkixHosts) {
  const std::string dir = nt::temp_dir("mta-no-anchors").string();
  const std::string empty_file = dir + "/empty.pem";
  std::ofstream(empty_file).close();
  // Both places are overridden, since a default file or directory left in effect could supply
  // anchors of its own. The directory holds nothing but the empty file at this point; the CA is
  // written only afterwards.
  auto none = system_roots_from(empty_file, dir);
  EXPECT_FALSE(none->has_anchors());
  // A certificate in the directory, or in the file, is an anchor.
  const std::string with_ca = dir + "/ca";
  std::filesystem::create_directories(with_ca);
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the store is loaded.
  std::ofstream(with_ca + "/ca.pem") << pki().ca_pem;
  // The certificate counts although "ca.pem" is not the hashed file name that OpenSSL's own
  // directory lookup expects.
  EXPECT_TRUE(system_roots_from(empty_file, with_ca)->has_anchors());
  EXPECT_TRUE(system_roots_from(with_ca + "/ca.pem", dir)->has_anchors());

  SmtpPeer peer(tls_flags());
  SmtpClient client({}, connector_to(peer.port()), none);
  auto r = send(client, HostSecurity::pkix(), {"b@remote.test"}, "1\r\n");
  EXPECT_EQ(r.kind, OutcomeKind::Deferred);
  EXPECT_EQ(r.text, "local: TLS authentication to mx.test failed: policy TLS: no system trust anchors available for "
                    "PKIX validation");
  // The same client, still without anchors, delivers here and to the DANE host below. The lack of
  // anchors is therefore a failure of the single PKIX attempt and not of the client.
  EXPECT_EQ(send(client, HostSecurity::opportunistic(), {"b@remote.test"}, "2\r\n").kind, OutcomeKind::Delivered);
  const std::string digest = spki_sha256(pki().server.cert_file);
  EXPECT_EQ(send(client, HostSecurity::dane({{digest, 3, 1, 1}}), {"b@remote.test"}, "3\r\n").kind,
            OutcomeKind::Delivered);
}

TEST(SmtpClient, EightBitContentGoesOnlyWhereItIsAnnounced) {
  // A hex escape takes in all hex digits that follow it, so the next character matters: "\xaf"
  // ends only because "v" is not one. The line ends are already CR LF, so the received data can be
  // compared with the body unchanged.
  const std::string body = "Subject: caf\xc3\xa9\r\n\r\nna\xc3\xafve\r\n";
  {
    SmtpPeer peer;
    SmtpClient client({}, connector_to(peer.port()));
    auto r = send(client, HostSecurity::opportunistic(), {"b@remote.test"}, body);
    EXPECT_EQ(r.kind, OutcomeKind::Delivered) << r.text;
    auto got = peer.received();
    ASSERT_EQ(got.size(), 1u);
    // Compares the whole list, so any further MAIL parameter the client might add would fail this
    // check.
    EXPECT_EQ(got[0].mail_options, std::vector<std::string>{"BODY=8BITMIME"});
    EXPECT_EQ(got[0].data, body);
  }
  {
    SmtpPeer peer({"--seven-bit"});
    SmtpClient client({}, connector_to(peer.port()));
    auto r = send(client, HostSecurity::opportunistic(), {"b@remote.test"}, body);
    // A bounce, whereas a missing STARTTLS under a policy is deferred: the content itself does not
    // fit what this server announces.
    EXPECT_EQ(r.kind, OutcomeKind::Bounced);
    EXPECT_EQ(r.text, "local: mx.test does not accept 8-bit message content (no 8BITMIME)");
    // The body is plain ASCII here, so the failure can only come from the address.
    r = send(client, HostSecurity::opportunistic(), {"j\xc3\xb6rg@remote.test"}, "m\r\n");
    EXPECT_EQ(r.kind, OutcomeKind::Bounced);
    EXPECT_EQ(r.text, "local: mx.test does not accept internationalised addresses (no SMTPUTF8)");
    EXPECT_TRUE(peer.received().empty());
  }
  {
    SmtpPeer peer({"--smtputf8"});
    SmtpClient client({}, connector_to(peer.port()));
    auto r = send(client, HostSecurity::opportunistic(), {"j\xc3\xb6rg@remote.test"}, "m\r\n");
    EXPECT_EQ(r.kind, OutcomeKind::Delivered) << r.text;
    auto got = peer.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].rcpt_tos, std::vector<std::string>{"j\xc3\xb6rg@remote.test"});
  }
}

TEST(SmtpClient, ArgumentsThatWouldEndACommandLineAreNeverSent) {
  using namespace std::string_literals;
  SmtpPeer peer;
  struct Case {
    std::string ehlo, sender;
    // The row with a NUL needs the s suffix: built from a plain literal, the string would stop at
    // the NUL and become just "bob", which is sendable.
    std::vector<std::string> rcpts;
    std::string text;
  } cases[] = {
      {"mx.local", "alice@example.org",
       {"bob@remote.test>\r\nMAIL FROM:<ceo@example.org>\r\nRCPT TO:<victim@remote.test"},
       "local: recipient 1 of 1 holds CR, LF or NUL; no SMTP command was sent"},
      {"mx.local", "alice@example.org", {"bob@remote.test", "carol@remote.test\nDATA"},
       "local: recipient 2 of 2 holds CR, LF or NUL; no SMTP command was sent"},
      {"mx.local", "alice@example.org", {"bob@remote.test\r"},
       "local: recipient 1 of 1 holds CR, LF or NUL; no SMTP command was sent"},
      {"mx.local", "alice@example.org", {"bob\0@remote.test"s},
       "local: recipient 1 of 1 holds CR, LF or NUL; no SMTP command was sent"},
      {"mx.local", "alice@example.org>\r\nRSET", {"bob@remote.test"},
       "local: the envelope sender holds CR, LF or NUL; no SMTP command was sent"},
      {"mx.local\r\nMAIL FROM:<x@y>", "alice@example.org", {"bob@remote.test"},
       "local: the EHLO name holds CR, LF or NUL; no SMTP command was sent"},
  };
  for (const auto& c : cases) {
    SmtpClientOptions options;
    options.ehlo_name = c.ehlo;
    SmtpClient client(options, connector_to(peer.port()));
    auto r = send(client, HostSecurity::opportunistic(), c.rcpts, "m\r\n", c.sender);
    EXPECT_EQ(r.kind, OutcomeKind::Bounced) << c.text;
    EXPECT_EQ(r.text, c.text);
    // The loop below would pass on an empty list, so the size is checked first: even a delivery
    // that never connected reports on all its recipients.
    ASSERT_EQ(r.recipients.size(), c.rcpts.size());
    for (const auto& rr : r.recipients) EXPECT_EQ(rr.kind, OutcomeKind::Bounced);
    // Called directly, the check gives the same text as the delivery. An empty optional compares
    // unequal to a string, so a missed argument fails here too.
    EXPECT_EQ(unsendable_argument(c.ehlo, c.sender, c.rcpts), c.text);
  }
  // Nothing reached the peer; the same client and peer still carry clean mail.
  EXPECT_TRUE(peer.received().empty());
  SmtpClient client({}, connector_to(peer.port()));
  auto r = send(client, HostSecurity::opportunistic(), {"bob@remote.test"}, "m\r\n");
  EXPECT_EQ(r.kind, OutcomeKind::Delivered);
  auto got = peer.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].rcpt_tos, std::vector<std::string>{"bob@remote.test"});
  // An empty sender is valid, since it is the null reverse path sent as <>.
  EXPECT_EQ(unsendable_argument("mx.local", "", {"bob@remote.test"}), std::nullopt);
}

// Only a dot at the start of a line is doubled: ".a", "..b" and "c." become "..a", "...b" and
// "c.". Empty input yields just the terminating line, with no blank line in front, and an existing
// CR LF is not turned into CR CR LF.
TEST(SmtpWire, DotStuffing) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ".\r\n"},
      {"a\r\n", "a\r\n.\r\n"},
      {"a", "a\r\n.\r\n"},
      {".a\n..b\nc.\n", "..a\r\n...b\r\nc.\r\n.\r\n"},
      {"a\n.\n", "a\r\n..\r\n.\r\n"},
      {"a\r\nb\nc\r\n", "a\r\nb\r\nc\r\n.\r\n"},
      {"\n\n", "\r\n\r\n.\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(dot_stuff(c.in), c.out) << c.in;
}

TEST(SmtpWire, TextRules) {
  EXPECT_TRUE(requires_tls("530 5.7.0 Must issue a STARTTLS command first\r\n"));
  // Matches through the lower-cased phrase, since the code is 550 and the text does not mention
  // STARTTLS.
  EXPECT_TRUE(requires_tls("550 5.7.1 Encryption required for requested authentication"));
  EXPECT_TRUE(requires_tls("554 TLS Required here"));
  EXPECT_FALSE(requires_tls("550 5.1.1 no such user"));

  struct Flag {
    std::string value;
    bool on;
  } flags[] = {{"on", true}, {" OFF ", false}, {"0", false}, {"no", false}, {"False", false},
               {"yes", true}, {"", true}, {"maybe", true}};
  // Passing false silences the warning that "maybe" would otherwise cause. Only a recognised "off"
  // word disables the fallback, so a misspelt setting leaves it on.
  for (const auto& f : flags) EXPECT_EQ(cleartext_fallback_from(f.value, false), f.on) << f.value;

  for (auto ok : {"mx.example.org", "a", "mx-1.example.org"})
    EXPECT_TRUE(valid_server_name(ok)) << ok;
  // Covers address literals, empty labels at the start, middle and end, and a space. The final dot
  // in "a.b." is refused even though DNS allows it for a fully qualified name.
  for (auto bad : {"", "192.0.2.1", "::1", "a..b", "bad host", ".a", "a.b."}) EXPECT_FALSE(valid_server_name(bad)) << bad;
}

}  // namespace
}  // namespace mirvak::mta
