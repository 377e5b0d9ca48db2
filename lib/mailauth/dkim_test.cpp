/*
 * Checks canonical forms, key loading, signing and verification, with dkimpy as a second
 * implementation so that an error shared by our signer and verifier still shows. The public keys
 * go into a zone text that a DnsZoneServer serves to the resolver and to the Python peer alike. A
 * test that verifies builds the server from the zone first, then the resolver from the server, and
 * signs under a selector whose record decides the outcome.
 */
#include "mailauth/dkim.hpp"

#include "mailauth/testing/fixture.hpp"
#include "net/resolver.hpp"
#include "net/testing/dns_zone_server.hpp"
#include "net/testing/http_test_server.hpp"

#include <gtest/gtest.h>

namespace mirvak::mailauth {
namespace {

using namespace testing;

using net::testing::run;

// The irregular white space exercises relaxed canonicalization: the subject becomes "subject:Hello
// there folded" and the body loses its trailing spaces and empty lines. Cc, MIME-Version and
// Content-Type are absent, so h= can name only five fields. Tests search for "To:", "Hello" and
// "Line one"; keep these, because replace and substr throw when find returns npos.
const std::string kSignedMessage =
    "From: Alice <alice@example.net>\r\n"
    "To: bob@example.org\r\n"
    "Subject:  Hello   there\r\n"
    " folded\r\n"
    "Date: Thu, 17 Dec 2026 05:00:00 +0000\r\n"
    "Message-ID: <1@example.net>\r\n"
    "\r\n"
    "Line one  \r\n"
    "Line\t two\r\n"
    "\r\n"
    "\r\n";

struct Keys {
  // Members are initialized in the order declared, so dir has to stay ahead of the keys created in
  // it.
  std::string dir = temp_dir();
  KeyPair rsa = make_rsa(dir, "rsa");
  KeyPair ed = make_ed25519(dir, "ed");
  // Signs nothing; its public half stands under the selector "wrong", so a signature made with rsa
  // meets a well-formed record that holds a different key.
  KeyPair other = make_rsa(dir, "other", 1024);
  // Each selector stands for one state of a key record. The error and tag tests sign with the rsa
  // key under these names, so the published record decides the result. The selector "missing" must
  // stay unpublished, since one case needs a lookup that finds no record.
  std::string zone() const {
    return txt_record("rsa._domainkey.example.net.", "v=DKIM1; k=rsa; p=" + rsa.p) +
           txt_record("ed._domainkey.example.net.", "v=DKIM1; k=ed25519; p=" + ed.p) +
           txt_record("wrong._domainkey.example.net.", "v=DKIM1; k=rsa; p=" + other.p) +
           txt_record("revoked._domainkey.example.net.", "v=DKIM1; p=") +
           // Several records under one selector: the valid one counts.
           txt_record("multi._domainkey.example.net.", "not a key record") +
           txt_record("multi._domainkey.example.net.", "v=DKIM1; k=rsa; p=" + rsa.p) +
           txt_record("junk._domainkey.example.net.", "not a key record") +
           txt_record("junk._domainkey.example.net.", "v=DKIM2; p=" + rsa.p) +
           txt_record("sha1only._domainkey.example.net.", "v=DKIM1; h=sha1; p=" + rsa.p) +
           txt_record("hashes._domainkey.example.net.", "v=DKIM1; h=sha1 : sha256; p=" + rsa.p) +
           txt_record("strict._domainkey.example.net.", "v=DKIM1; t=y:s; p=" + rsa.p) +
           "x.example.net. 300 IN A 192.0.2.1\n";
  }
};

// Built on the first call and then shared, so key generation runs once and zone records and
// signatures come from the same keys.
const Keys& keys() {
  static Keys k;
  return k;
}

std::shared_ptr<net::Resolver> resolver_for(const net::testing::DnsZoneServer& server) {
  net::ResolverConfig config;
  config.upstreams = {server.upstream()};
  config.timeout = std::chrono::milliseconds(1500);
  return *net::Resolver::create(config);
}

// Passes the port of the same DNS server, so both implementations read identical key records. args
// enters the shell command as written, so its words must need no quoting.
std::string peer(const net::testing::DnsZoneServer& server, const std::string& args, const std::string& input) {
  return shell("/usr/bin/python3 " + peer_script() + " " + std::to_string(server.port()) + " " + args, input);
}

TEST(Dkim, CanonicalForms) {
  EXPECT_EQ(canon_header("Subject:  Hello \r\n\tthere  ", Canon::Relaxed), "subject:Hello there\r\n");
  EXPECT_EQ(canon_header("SUBJECT :x", Canon::Relaxed), "subject:x\r\n");
  EXPECT_EQ(canon_header("Subject:  x", Canon::Simple), "Subject:  x\r\n");
  // An empty body separates the two forms: simple yields one CR LF, relaxed yields nothing. For "a
  // b \t" simple keeps the white space, while relaxed reduces the inner run to one space and drops
  // the end. Both remove surplus empty lines and both add a missing final CR LF, as "x" shows.
  struct Case {
    std::string body, simple, relaxed;
  } cases[] = {
      {"", "\r\n", ""},
      {"\r\n\r\n", "\r\n", ""},
      {"a  b \t\r\n\r\n", "a  b \t\r\n", "a b\r\n"},
      {"x", "x\r\n", "x\r\n"},
      {" lead\r\n", " lead\r\n", " lead\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canon_body(c.body, Canon::Simple), c.simple) << c.body;
    EXPECT_EQ(canon_body(c.body, Canon::Relaxed), c.relaxed) << c.body;
  }
  auto tags = parse_tags(" v=1; a = rsa-sha256;\r\n\tb=ab cd ;");
  ASSERT_TRUE(tags);
  ASSERT_EQ(tags->size(), 3u);
  EXPECT_EQ((*tags)[1].second, "rsa-sha256");
  EXPECT_FALSE(parse_tags("a=1; a=2"));
  EXPECT_FALSE(parse_tags("novalue"));
}

TEST(Dkim, KeyLoading) {
  const auto& k = keys();
  // A certificate before the key is skipped.
  std::string cert = shell("openssl req -new -x509 -key " + k.rsa.pem_file + " -subj /CN=x -days 1 2>/dev/null");
  auto with_cert = DkimSignerRsa::from_pkcs8_pem(cert + k.rsa.pem, "example.net", "rsa");
  ASSERT_TRUE(with_cert) << with_cert.error().message();
  std::string pkcs1 = shell("openssl pkey -in " + k.rsa.pem_file + " -traditional 2>/dev/null || openssl rsa -in " +
                            k.rsa.pem_file + " -traditional 2>/dev/null");
  // Without this check a tool that ignored -traditional would give PKCS#8 again, and the next line
  // would pass without having tested PKCS#1.
  ASSERT_NE(pkcs1.find("BEGIN RSA PRIVATE KEY"), std::string::npos);
  EXPECT_TRUE(DkimSignerRsa::from_pkcs8_pem(pkcs1, "example.net", "rsa"));
  std::string ec = shell("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 2>/dev/null");
  auto bad = DkimSignerRsa::from_pkcs8_pem(ec, "example.net", "rsa");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("key load: "));
  // DkimSigner takes Ed25519 keys; the refusal has to come from the RSA-only wrapper.
  EXPECT_FALSE(DkimSignerRsa::from_pkcs8_pem(k.ed.pem, "example.net", "ed"));
  EXPECT_FALSE(DkimSignerRsa::from_pkcs8_pem("garbage", "example.net", "rsa"));
  EXPECT_EQ(MailAuthError::sign("t").message(), "sign: t");
}

TEST(Dkim, SignatureFieldShape) {
  auto signer = *DkimSignerRsa::from_pkcs8_pem(keys().rsa.pem, "Example.NET", "rsa");
  auto signed_msg = signer.signer().signature_header(kSignedMessage, 1800000000);
  ASSERT_TRUE(signed_msg);
  const std::string& h = *signed_msg;
  EXPECT_TRUE(h.starts_with("DKIM-Signature: v=1; a=rsa-sha256; s=rsa; d=Example.NET; c=relaxed/relaxed;")) << h;
  EXPECT_NE(h.find("h=From:To:Subject:Date:Message-ID;"), std::string::npos) << h;
  EXPECT_NE(h.find("t=1800000000;"), std::string::npos);
  // The leading space ties each search to the start of a tag, since base64 values may also end in
  // a letter and an equals sign.
  for (const char* absent : {" i=", " l=", " x="}) EXPECT_EQ(h.find(absent), std::string::npos) << absent;
  EXPECT_TRUE(h.ends_with("\r\n"));
  auto full = signer.sign(kSignedMessage);
  ASSERT_TRUE(full);
  EXPECT_TRUE(full->starts_with("DKIM-Signature: "));
  EXPECT_TRUE(full->ends_with(kSignedMessage));
}

TEST(Dkim, OurSignaturesVerifyWithDkimpyAndUs) {
  const auto& k = keys();
  net::testing::DnsZoneServer server(k.zone());
  auto resolver = resolver_for(server);
  for (const auto* key : {&k.rsa, &k.ed}) {
    std::string selector = key == &k.rsa ? "rsa" : "ed";
    auto signer = DkimSigner::from_pem(key->pem, "example.net", selector);
    ASSERT_TRUE(signer);
    auto msg = signer->sign(kSignedMessage);
    ASSERT_TRUE(msg);
    EXPECT_EQ(peer(server, "dkim-verify", *msg), "pass\n") << selector << "\n" << *msg;
    auto ours = run(verify_dkim(*msg, *resolver));
    ASSERT_EQ(ours.size(), 1u);
    EXPECT_EQ(ours[0].result, DkimResult::Pass) << selector << ": " << ours[0].reason;
    EXPECT_EQ(ours[0].domain, "example.net");
    EXPECT_EQ(ours[0].selector, selector);
    // A changed body or a changed signed field fails, for dkimpy and for us.
    std::string tampered = *msg;
    tampered.replace(tampered.find("Line one"), 8, "Line 0ne");
    EXPECT_EQ(peer(server, "dkim-verify", tampered), "fail\n");
    EXPECT_EQ(run(verify_dkim(tampered, *resolver))[0].result, DkimResult::Fail);
    std::string header_changed = *msg;
    // Subject is listed in h= and the body stays intact, so this failure must come from the
    // signature over the header fields and not from the body hash.
    header_changed.replace(header_changed.find("Hello"), 5, "Jello");
    EXPECT_EQ(run(verify_dkim(header_changed, *resolver))[0].result, DkimResult::Fail);
  }
}

TEST(Dkim, DkimpySignaturesVerifyWithUs) {
  const auto& k = keys();
  net::testing::DnsZoneServer server(k.zone());
  auto resolver = resolver_for(server);
  std::string rsa = peer(server, "dkim-sign example.net rsa " + k.rsa.dkimpy_key + " rsa-sha256", kSignedMessage);
  std::string ed = peer(server, "dkim-sign example.net ed " + k.ed.dkimpy_key + " ed25519-sha256", kSignedMessage);
  for (const auto& msg : {rsa, ed}) {
    auto out = run(verify_dkim(msg, *resolver));
    ASSERT_EQ(out.size(), 1u) << msg;
    EXPECT_EQ(out[0].result, DkimResult::Pass) << out[0].reason << "\n" << msg;
  }
  // Both signatures on one message: two outcomes, both pass.
  std::string both = peer(server, "dkim-sign example.net ed " + k.ed.dkimpy_key + " ed25519-sha256", rsa);
  auto two = run(verify_dkim(both, *resolver));
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].result, DkimResult::Pass);
  EXPECT_EQ(two[1].result, DkimResult::Pass);
}

TEST(Dkim, ErrorOutcomes) {
  const auto& k = keys();
  net::testing::DnsZoneServer server(k.zone());
  auto resolver = resolver_for(server);
  // Signs with the rsa key whatever domain and selector are claimed, so the result depends on what
  // the lookup of that name returns.
  auto sign_as = [&](const std::string& domain, const std::string& selector) {
    return *DkimSigner::from_pem(k.rsa.pem, domain, selector)->sign(kSignedMessage);
  };
  // A revoked key (empty p=) counts as Fail, an absent record as PermError, and a lookup that
  // times out or meets a server failure as TempError. The hand-written fields must be refused for
  // their own tags: one without '=', an algorithm that is not accepted, and an h= that leaves From
  // out.
  struct Case {
    std::string name, message;
    DkimResult want;
  } cases[] = {
      {"unsigned", kSignedMessage, DkimResult::None},
      {"wrong key", sign_as("example.net", "wrong"), DkimResult::Fail},
      {"revoked key", sign_as("example.net", "revoked"), DkimResult::Fail},
      {"no key record", sign_as("example.net", "missing"), DkimResult::PermError},
      {"key lookup times out", sign_as("drop.example.net", "rsa"), DkimResult::TempError},
      {"server failure", sign_as("servfail.example.net", "rsa"), DkimResult::TempError},
      {"malformed", "DKIM-Signature: v=1; a=rsa-sha256; d\r\n" + kSignedMessage, DkimResult::PermError},
      {"sha1", "DKIM-Signature: v=1; a=rsa-sha1; d=example.net; s=rsa; h=from; bh=AA==; b=AA==\r\n" + kSignedMessage,
       DkimResult::PermError},
      {"from unsigned",
       "DKIM-Signature: v=1; a=rsa-sha256; d=example.net; s=rsa; h=to; bh=AA==; b=AA==\r\n" + kSignedMessage,
       DkimResult::PermError},
  };
  for (const auto& c : cases) {
    auto out = run(verify_dkim(c.message, *resolver));
    // None in the table means an empty result: an unsigned message gets no outcome at all.
    if (c.want == DkimResult::None) {
      EXPECT_TRUE(out.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(out.size(), 1u) << c.name;
    EXPECT_EQ(out[0].result, c.want) << c.name << ": " << out[0].reason;
  }
}


TEST(Dkim, KeyRecordTags) {
  const auto& k = keys();
  net::testing::DnsZoneServer server(k.zone());
  auto resolver = resolver_for(server);
  auto ours = [&](const std::string& selector) {
    return *DkimSigner::from_pem(k.rsa.pem, "example.net", selector)->sign(kSignedMessage);
  };
  // Our signer writes no i=, so the cases about the identity need the peer, which takes it as the
  // last argument.
  auto dkimpy = [&](const std::string& selector, const std::string& identity) {
    return peer(server, "dkim-sign example.net " + selector + " " + k.rsa.dkimpy_key + " rsa-sha256 " + identity,
                kSignedMessage);
  };
  // The strict record says t=y:s, so s must be found inside a list. With d=example.net,
  // i=@mail.example.net is a PermError there but passes under the plain rsa record, which shows
  // that the flag and not the subdomain alone causes the refusal.
  struct Case {
    std::string name, message;
    DkimResult want;
  } cases[] = {
      {"an invalid record beside the valid one", ours("multi"), DkimResult::Pass},
      {"no valid record among several", ours("junk"), DkimResult::PermError},
      {"h= without sha256", ours("sha1only"), DkimResult::PermError},
      {"h= listing sha256", ours("hashes"), DkimResult::Pass},
      {"t=s without i=", ours("strict"), DkimResult::Pass},
      {"t=s with i= in d=", dkimpy("strict", "@example.net"), DkimResult::Pass},
      {"t=s with i= in a subdomain of d=", dkimpy("strict", "@mail.example.net"), DkimResult::PermError},
      {"no t=s, i= in a subdomain of d=", dkimpy("rsa", "@mail.example.net"), DkimResult::Pass},
  };
  for (const auto& c : cases) {
    auto out = run(verify_dkim(c.message, *resolver));
    ASSERT_EQ(out.size(), 1u) << c.name;
    EXPECT_EQ(out[0].result, c.want) << c.name << ": " << out[0].reason;
  }
  // Parses texts without DNS. v= may not follow p=, p= is required and must decode, and an empty
  // k= is refused. h=sha1 leaves the record valid but clears sha256_allowed; the refusal comes
  // later, as the sha1only case above shows.
  struct Parse {
    std::string text;
    bool valid, sha256, strict;
  } records[] = {
      {"v=DKIM1; p=AAAA", true, true, false},
      {"p=AAAA; v=DKIM1", false, false, false},
      {"v=DKIM1; h=sha1; p=AAAA", true, false, false},
      {"v=DKIM1; h=sha256:sha1; t=s; p=AAAA", true, true, true},
      {"v=DKIM1; t=y; p=AAAA", true, true, false},
      {"v=DKIM1; k=rsa", false, false, false},
      {"v=DKIM1; p=AAAA; k=", false, false, false},
      {"p=rejo; k= ", false, false, false},
      {"v=DKIM1; k=ed25519; p=AAAA", true, true, false},
      {"v=DKIM1; p=!!", false, false, false},
      {"hello", false, false, false},
  };
  for (const auto& r : records) {
    auto got = detail::parse_key_record(r.text);
    ASSERT_EQ(got.has_value(), r.valid) << r.text;
    if (!got) continue;
    EXPECT_EQ(got->sha256_allowed, r.sha256) << r.text;
    EXPECT_EQ(got->strict, r.strict) << r.text;
  }
}

// A From field written "From :" (white space before the colon) is found
// wherever it stands, the first line of the message included.
TEST(Dkim, SignsFromWrittenWithWhiteSpace) {
  const auto& k = keys();
  net::testing::DnsZoneServer server(k.zone());
  auto resolver = resolver_for(server);
  auto signer = *DkimSigner::from_pem(k.rsa.pem, "example.net", "rsa");
  for (std::string from : {"From : Alice <alice@example.net>\r\n", "From\t: Alice <alice@example.net>\r\n"}) {
    // Cutting at "To:" removes the original From line, so the variant is the first line of the
    // message and its only From field.
    std::string message = from + kSignedMessage.substr(kSignedMessage.find("To:"));
    auto header = signer.signature_header(message, 1800000000);
    ASSERT_TRUE(header) << header.error().message();
    EXPECT_NE(header->find("h=From:To:Subject:Date:Message-ID;"), std::string::npos) << *header;
    auto signed_msg = *header + message;
    auto out = run(verify_dkim(signed_msg, *resolver));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].result, DkimResult::Pass) << out[0].reason;
  }
  // Relaxed canonicalization drops the white space around the colon, as it
  // does for any field.
  EXPECT_EQ(canon_header("From\t: Alice <alice@example.net>", Canon::Relaxed), "from:Alice <alice@example.net>\r\n");
  std::size_t body_start = 0;
  auto fields = detail::header_fields("From : a@b.example\r\nX-Long: one\r\n\ttwo\r\n\r\nbody\r\n", &body_start);
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[0].name, "From");
  EXPECT_EQ(fields[1].raw, "X-Long: one\r\n\ttwo");
  EXPECT_EQ(body_start, 41u);
}

}  // namespace
}  // namespace mirvak::mailauth
