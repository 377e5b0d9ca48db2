/*
 * Drives the verifier end to end against a DNS zone server started for the test, then compares the
 * verdict words, the policy, the report input and the new ARC set with fixed expectations. Most
 * tests build a VerifyWorld, hand its resolver to a Verifier, compose a message, sign it where
 * DKIM matters, and run the authenticate coroutine to completion. What a message scores follows
 * from the zone text, so a change to a record there moves expectations in several tests. The
 * parsing and formatting helpers are checked directly, without DNS.
 */
#include "mailauth/verifier.hpp"

#include "mailauth/arc.hpp"

#include "mailauth/testing/fixture.hpp"
#include "net/resolver.hpp"
#include "net/testing/dns_zone_server.hpp"
#include "net/testing/http_test_server.hpp"

#include <gtest/gtest.h>

namespace mirvak::mailauth {
namespace {

using namespace testing;

using net::testing::run;

// The message carries no signature and exactly one From field. Signatures and ARC sets go in front
// of it as whole header lines, so it has to start with a header field and keep its CR LF line
// ends.
std::string message_from(const std::string& from) {
  return "From: <" + from + ">\r\nTo: rcpt@example.org\r\nSubject: test\r\nMessage-ID: <m@x>\r\n\r\nbody\r\n";
}

// Members are initialized in declaration order: the directory must exist before the keys are made
// in it, and the server must be up before the resolver is pointed at it. Keep the object alive for
// as long as the verifier under test makes lookups.
struct VerifyWorld {
  std::string dir = temp_dir();
  KeyPair good = make_rsa(dir, "good");
  KeyPair other = make_rsa(dir, "other", 1024);
  std::unique_ptr<net::testing::DnsZoneServer> server;
  std::shared_ptr<net::Resolver> resolver;
  VerifyWorld() {
    // The selectors good and bad both publish the public half of the good key, so a signature made
    // with the other key under bad finds a key and still fails. dm.example.net asks for reject
    // with relaxed alignment, strict.example.net for quarantine with strict alignment. The record
    // at example.net has sp=quarantine for subdomains without a record of their own. Only the
    // records of dm and strict have a rua address, which decides where report input is expected.
    std::string zone =
        txt_record("dm.example.net.", "v=spf1 ip4:192.0.2.10 -all") +
        txt_record("bounce.dm.example.net.", "v=spf1 ip4:192.0.2.10 -all") +
        txt_record("_dmarc.dm.example.net.", "v=DMARC1; p=reject; rua=mailto:agg@example.net") +
        txt_record("strict.example.net.", "v=spf1 ip4:192.0.2.10 -all") +
        txt_record("bounce.strict.example.net.", "v=spf1 ip4:192.0.2.10 -all") +
        txt_record("_dmarc.strict.example.net.", "v=DMARC1; p=quarantine; aspf=s; adkim=s; rua=mailto:a@b.example") +
        txt_record("_dmarc.example.net.", "v=DMARC1; p=none; sp=quarantine") +
        txt_record("spffail.example.org.", "v=spf1 -all") +
        txt_record("norua.example.com.", "v=spf1 ip4:192.0.2.10 -all") +
        txt_record("_dmarc.norua.example.com.", "v=DMARC1; p=reject") +
        txt_record("good._domainkey.dm.example.net.", "v=DKIM1; p=" + good.p) +
        txt_record("seal._domainkey.forward.example.", "v=DKIM1; p=" + good.p) +
        txt_record("bad._domainkey.dm.example.net.", "v=DKIM1; p=" + good.p) +
        "helo.example.net. 300 IN TXT \"v=spf1 ip4:192.0.2.10 -all\"\n";
    server = std::make_unique<net::testing::DnsZoneServer>(zone);
    net::ResolverConfig config;
    config.upstreams = {server->upstream()};
    // The lookup that is meant to time out has to run into this limit, so raising it slows that
    // test.
    config.timeout = std::chrono::milliseconds(1500);
    resolver = *net::Resolver::create(config);
  }
  // Returns the whole message with the new signature on top, so calls can be nested and the last
  // one applied comes first. Any selector except good signs with the other key; the signing domain
  // stays dm.example.net.
  std::string signed_by(const std::string& selector, const std::string& message) {
    const auto& key = selector == "good" ? good : other;
    return *DkimSigner::from_pem(key.pem, "dm.example.net", selector)->sign(message);
  }
};

TEST(Verifier, VerdictsPolicyAndReportInput) {
  VerifyWorld w;
  auto v = Verifier::with_resolver(w.resolver);
  auto dm = message_from("a@dm.example.net");
  // The policy is the one the domain publishes, not an action taken: the cases that pass for
  // dm.example.net still expect Reject. The report flag says whether report input is present, not
  // what it holds.
  struct Case {
    std::string name, message, ip, helo, mail_from;
    const char *spf, *dkim, *dmarc;
    DmarcPolicy policy;
    bool report;
  } cases[] = {
      {"no records anywhere", message_from("a@plain.example.com"), "192.0.2.10", "helo.example.com",
       "a@plain.example.com", "none", "none", "none", DmarcPolicy::None, false},
      {"SPF fails, no DMARC record", message_from("a@spffail.example.org"), "192.0.2.10", "h", "a@spffail.example.org",
       "fail", "none", "none", DmarcPolicy::None, false},
      {"one failing and one passing signature", w.signed_by("bad", w.signed_by("good", dm)), "192.0.2.99", "h",
       "a@elsewhere.example.com", "none", "pass", "pass", DmarcPolicy::Reject, true},
      {"SPF pass for a subdomain aligns relaxed", dm, "192.0.2.10", "h", "x@bounce.dm.example.net", "pass", "none",
       "pass", DmarcPolicy::Reject, true},
      {"SPF pass for the From domain", dm, "192.0.2.10", "h", "x@dm.example.net", "pass", "none", "pass",
       DmarcPolicy::Reject, true},
      {"nothing aligns under p=reject", dm, "192.0.2.99", "h", "x@dm.example.net", "fail", "none", "fail",
       DmarcPolicy::Reject, true},
      {"strict alignment refuses the subdomain", message_from("a@strict.example.net"), "192.0.2.10", "h",
       "x@bounce.strict.example.net", "pass", "none", "fail", DmarcPolicy::Quarantine, true},
      {"organizational record with sp=", message_from("a@sub.example.net"), "192.0.2.99", "h", "x@sub.example.net",
       "none", "none", "fail", DmarcPolicy::Quarantine, false},
      {"record without rua", message_from("a@norua.example.com"), "192.0.2.10", "h", "a@norua.example.com", "pass",
       "none", "pass", DmarcPolicy::Reject, false},
      {"null sender: SPF on HELO never aligns", dm, "192.0.2.10", "helo.example.net", "", "pass", "none", "fail",
       DmarcPolicy::Reject, true},
  };
  // In the null-sender case SPF passes for helo.example.net, which shares the organizational
  // domain example.net with the From domain dm.example.net. Relaxed alignment would accept that
  // pair, so the expected fail shows that a HELO result is not counted. sub.example.net has no
  // record of its own and takes sp=quarantine from example.net, not p=none.
  for (const auto& c : cases) {
    auto got = run(v.authenticate(c.message, c.ip, c.helo, c.mail_from));
    EXPECT_EQ(got.spf, c.spf) << c.name;
    EXPECT_EQ(got.dkim, c.dkim) << c.name;
    EXPECT_EQ(got.dmarc, c.dmarc) << c.name;
    // None of these messages has an ARC field, so the word is the same throughout.
    EXPECT_EQ(got.arc, "none") << c.name;
    EXPECT_EQ(got.policy, c.policy) << c.name;
    // A DMARC record is not enough for report input: norua.example.com and sub.example.net are
    // both covered by a record, but one without rua.
    EXPECT_EQ(got.report.has_value(), c.report) << c.name;
  }
  // The report input of the two-signature case.
  auto two = run(v.authenticate(w.signed_by("bad", w.signed_by("good", dm)), "192.0.2.10", "h", "x@bounce.dm.example.net"));
  ASSERT_TRUE(two.report);
  EXPECT_EQ(two.report->header_from, "dm.example.net");
  // The envelope sender is reduced to its domain; the local part x is not in the report input.
  EXPECT_EQ(two.report->envelope_from, "bounce.dm.example.net");
  ASSERT_EQ(two.report->dkim.size(), 2u);
  // Results follow the order of the fields from the top, so the signature added last is at index
  // 0.
  EXPECT_EQ(two.report->dkim[0].selector, "bad");
  EXPECT_EQ(two.report->dkim[0].result, AuthResultCode::Fail);
  EXPECT_EQ(two.report->dkim[1].result, AuthResultCode::Pass);
  // One aligned passing signature is enough, even with a failed one beside it.
  EXPECT_EQ(two.report->dkim_aligned, AlignedResult::Pass);
  EXPECT_EQ(two.report->spf_aligned, AlignedResult::Pass);
  EXPECT_EQ(two.report->spf_result, AuthResultCode::Pass);
  EXPECT_EQ(two.report->spf_domain, "bounce.dm.example.net");
  // Null sender: empty envelope domain, SPF evaluated for the HELO name.
  auto null_sender = run(v.authenticate(dm, "192.0.2.10", "helo.example.net", ""));
  ASSERT_TRUE(null_sender.report);
  EXPECT_EQ(null_sender.report->envelope_from, "");
  EXPECT_EQ(null_sender.report->spf_domain, "helo.example.net");
}

TEST(Verifier, UnparseableMessagesAndLookupFailures) {
  VerifyWorld w;
  auto v = Verifier::with_resolver(w.resolver);
  auto junk = run(v.authenticate("\x01\x02 no header here", "192.0.2.99", "h", "x@dm.example.net"));
  EXPECT_EQ(junk.spf, "fail");
  EXPECT_EQ(junk.dkim, "permerror");
  EXPECT_EQ(junk.arc, "permerror");
  EXPECT_EQ(junk.dmarc, "permerror");
  EXPECT_FALSE(junk.report);
  // A DMARC lookup that times out: policy none, no report.
  auto slow = run(v.authenticate(message_from("a@drop.example.net"), "192.0.2.99", "h", "x@spffail.example.org"));
  EXPECT_EQ(slow.spf, "fail");
  // A failed lookup must not look like a missing record, so the word is fail and not none. The
  // policy stays None because no record was read, which means a fail verdict can come without a
  // requested action.
  EXPECT_EQ(slow.dmarc, "fail");
  EXPECT_EQ(slow.policy, DmarcPolicy::None);
  EXPECT_FALSE(slow.report);
}

TEST(Verifier, ArcSealing) {
  VerifyWorld w;
  auto v = Verifier::with_resolver(w.resolver);
  auto dm = message_from("a@dm.example.net");
  EXPECT_FALSE(run(v.authenticate(dm, "192.0.2.10", "h", "x@dm.example.net")).arc_seal);
  // This is a well-formed private key of the wrong type, so the refusal below is about the
  // algorithm and not about broken PEM.
  std::string ec = shell("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 2>/dev/null");
  ASSERT_FALSE(v.set_arc_sealer(ec, "forward.example", "seal", "mx.forward.example"));
  EXPECT_FALSE(v.sealing());
  // The zone has no key for the selector old. If the second call did not replace this sealer, the
  // chain check further down could not find a key and would not pass.
  ASSERT_TRUE(v.set_arc_sealer(w.other.pem, "forward.example", "old", "old.example"));
  ASSERT_TRUE(v.set_arc_sealer(w.good.pem, "forward.example", "seal", "mx.forward.example"));
  ASSERT_FALSE(v.set_arc_sealer("junk", "x", "y", "z"));  // the working sealer stays
  auto got = run(v.authenticate(dm, "192.0.2.10", "h", "x@dm.example.net"));
  ASSERT_TRUE(got.arc_seal);
  // The word describes the chain that came in, not the set just made, so it is none although a
  // first set was added.
  EXPECT_EQ(got.arc, "none");
  EXPECT_TRUE(got.arc_seal->starts_with("ARC-Seal: i=1; a=rsa-sha256; t="));
  EXPECT_NE(got.arc_seal->find("ARC-Authentication-Results: i=1; mx.forward.example; spf=pass"), std::string::npos);
  // The set is complete header lines including the last CR LF, so plain concatenation gives a
  // valid message. It must go on top, where the next verifier expects newer fields.
  std::string forwarded = *got.arc_seal + dm;
  auto chain = run(verify_arc(forwarded, *w.resolver));
  EXPECT_EQ(chain.result, ArcResult::Pass) << chain.reason;
  // A separate Python implementation checks the same bytes through the same zone server, so a
  // mistake shared by our sealer and our verifier would still show.
  EXPECT_EQ(shell("/usr/bin/python3 " + peer_script() + " " + std::to_string(w.server->port()) + " arc-verify", forwarded),
            "pass\n");
  // The next hop sees a passing chain and seals on top of it.
  auto next = run(v.authenticate(forwarded, "192.0.2.10", "h", "x@dm.example.net"));
  EXPECT_EQ(next.arc, "pass");
  ASSERT_TRUE(next.arc_seal);
  EXPECT_NE(next.arc_seal->find("cv=pass"), std::string::npos);
  // A chain whose newest seal says cv=fail is not sealed again; the verdicts stand.
  std::string failed = forwarded;
  // The first cv=none is in the ARC-Seal, since that field opens the set. 7 is the length of the
  // text replaced, so nothing else in the message moves.
  failed.replace(failed.find("cv=none"), 7, "cv=fail");
  auto broken = run(v.authenticate(failed, "192.0.2.10", "h", "x@dm.example.net"));
  EXPECT_EQ(broken.arc, "fail");
  EXPECT_FALSE(broken.arc_seal);
  // SPF passes for the From domain by itself, and the broken chain does not take that away.
  EXPECT_EQ(broken.dmarc, "pass");
}

TEST(Verifier, HeaderAndHelpers) {
  // The initializer follows the member order spf, dkim, arc, dmarc, while the header prints dmarc
  // before arc. The third value, none, therefore comes out last.
  IngressAuth a{"pass", "fail", "none", "fail", std::nullopt, std::nullopt, DmarcPolicy::None};
  EXPECT_EQ(a.header("h"), "Authentication-Results: h;\r\n\tspf=pass; dkim=fail; dmarc=fail; arc=none\r\n");
  using R = DkimResult;
  // Fills in the result alone; the verdict depends on nothing else in an outcome.
  auto outcomes = [](std::initializer_list<R> rs) {
    std::vector<DkimOutcome> v;
    for (auto r : rs) v.push_back(DkimOutcome{r, {}, {}, {}});
    return v;
  };
  EXPECT_EQ(dkim_verdict({}), "none");
  EXPECT_EQ(dkim_verdict(outcomes({R::Fail, R::Pass})), "pass");
  EXPECT_EQ(dkim_verdict(outcomes({R::None, R::None})), "none");
  EXPECT_EQ(dkim_verdict(outcomes({R::TempError})), "fail");
  // A single result other than none is enough to leave the none verdict, even when it is neutral.
  EXPECT_EQ(dkim_verdict(outcomes({R::Neutral, R::None})), "fail");
  EXPECT_EQ(domain_of("a@b@c.example"), "c.example");
  EXPECT_EQ(domain_of("a@"), "");
  EXPECT_EQ(domain_of("postmaster"), "");
  // co.uk is a public suffix of two labels, so one more label is kept and three remain. The result
  // is in lower case.
  EXPECT_EQ(organizational_domain("a.b.Example.CO.uk"), "example.co.uk");
  EXPECT_EQ(organizational_domain("mail.example.net"), "example.net");
  auto rec = parse_dmarc_record("v=DMARC1; p=quarantine; sp=reject; adkim=s; rua=mailto:a@x, mailto:b@y");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->p, DmarcRequested::Quarantine);
  EXPECT_EQ(rec->sp, DmarcRequested::Reject);
  EXPECT_TRUE(rec->adkim_strict);
  EXPECT_EQ(rec->rua, (std::vector<std::string>{"mailto:a@x", "mailto:b@y"}));
  // The version tag has to come first; the same tags in another order are not a DMARC record.
  EXPECT_FALSE(parse_dmarc_record("p=reject; v=DMARC1"));
  // An unknown p value does not reject the record. It parses, and the caller sees Unspecified.
  EXPECT_EQ(parse_dmarc_record("v=DMARC1; p=bogus")->p, DmarcRequested::Unspecified);
}


// A published record and nothing aligned is a failure, also when SPF and DKIM
// both say none; only a domain without a record gives none.
TEST(Verifier, DmarcFailsWithoutAnyAuthentication) {
  VerifyWorld w;
  auto v = Verifier::with_resolver(w.resolver);
  struct Case {
    std::string name, message, mail_from;
    const char *spf, *dkim, *dmarc;
    DmarcPolicy policy;
  } cases[] = {
      {"unsigned, sender domain without SPF", message_from("ceo@dm.example.net"), "x@nospf.example.com", "none", "none",
       "fail", DmarcPolicy::Reject},
      {"unsigned, null sender, HELO without SPF", message_from("ceo@dm.example.net"), "", "none", "none", "fail",
       DmarcPolicy::Reject},
      {"unsigned, p=quarantine", message_from("a@strict.example.net"), "x@nospf.example.com", "none", "none", "fail",
       DmarcPolicy::Quarantine},
      {"no DMARC record at all", message_from("a@plain.example.com"), "x@nospf.example.com", "none", "none", "none",
       DmarcPolicy::None},
      {"no DMARC record, SPF fails", message_from("a@spffail.example.org"), "a@spffail.example.org", "fail", "none",
       "none", DmarcPolicy::None},
  };
  for (const auto& c : cases) {
    // The HELO name has no SPF record either, so the null-sender case, which falls back to it,
    // still gives none.
    auto got = run(v.authenticate(c.message, "192.0.2.99", "helo.nospf.example.com", c.mail_from));
    EXPECT_EQ(got.spf, c.spf) << c.name;
    EXPECT_EQ(got.dkim, c.dkim) << c.name;
    EXPECT_EQ(got.dmarc, c.dmarc) << c.name;
    EXPECT_EQ(got.policy, c.policy) << c.name;
  }
}

// Several From fields, or several domains in one: each domain is evaluated,
// the message passes only when every one of them does, and never with
// several From fields; the strictest policy of the failing domains applies.
TEST(Verifier, SeveralFromDomains) {
  VerifyWorld w;
  auto v = Verifier::with_resolver(w.resolver);
  // Has no From field, so each case supplies its own From lines in front of it.
  const std::string rest = "To: rcpt@example.org\r\nSubject: test\r\nMessage-ID: <m@x>\r\n\r\nbody\r\n";
  // The attacker signs a message whose bottom From is their own domain.
  auto attacker = [&](const std::string& header) {
    // The signature is valid for dm.example.net whatever the From lines say, so DKIM alone cannot
    // explain a failing case that uses it.
    return *DkimSigner::from_pem(w.good.pem, "dm.example.net", "good")->sign(header + rest);
  };
  struct Case {
    std::string name, message;
    const char* dmarc;
    DmarcPolicy policy;
  } cases[] = {
      {"forged top From over a signed bottom From",
       attacker("From: ceo@strict.example.net\r\nFrom: me@dm.example.net\r\n"), "fail", DmarcPolicy::Reject},
      {"forged From written with white space before the colon",
       attacker("From : ceo@strict.example.net\r\nFrom: me@dm.example.net\r\n"), "fail", DmarcPolicy::Reject},
      {"two domains in one From field", attacker("From: me@dm.example.net, ceo@strict.example.net\r\n"), "fail",
       DmarcPolicy::Quarantine},
      {"the stricter of two failing policies", "From: a@strict.example.net, b@dm.example.net\r\n" + rest, "fail",
       DmarcPolicy::Reject},
      {"a second domain without a record", attacker("From: me@dm.example.net, x@plain.example.com\r\n"), "none",
       DmarcPolicy::None},
      {"two addresses of one signed domain", attacker("From: me@dm.example.net, you@DM.example.net\r\n"), "pass",
       DmarcPolicy::Reject},
      {"an unsigned From over a signed one of the same domain",
       attacker("From: CEO <ceo@dm.example.net>\r\nFrom: me@dm.example.net\r\n"), "fail", DmarcPolicy::Reject},
      {"an address without a domain beside a forged one", "From: ceo@strict.example.net, undisclosed\r\n" + rest,
       "fail", DmarcPolicy::Quarantine},
  };
  for (const auto& c : cases) {
    // The sender domain has no SPF record, so a pass can come from DKIM only.
    auto got = run(v.authenticate(c.message, "192.0.2.99", "h", "x@nospf.example.com"));
    EXPECT_EQ(got.dmarc, c.dmarc) << c.name;
    EXPECT_EQ(got.policy, c.policy) << c.name;
  }
  std::size_t fields = 0;
  EXPECT_EQ(from_domains_of("From : A <a@X.example.>\r\nFrom: b@y.example, c@x.example\r\n\r\n", &fields),
            (std::vector<std::string>{"x.example", "y.example"}));
  // Counts fields, not addresses or distinct domains: three addresses in two fields give 2.
  EXPECT_EQ(fields, 2u);
  EXPECT_TRUE(from_domains_of("To: a@b.example\r\n\r\n").empty());
}

TEST(Verifier, AuthenticationResultsValues) {
  struct Case {
    const char* value;
    std::optional<std::string> want;
  } cases[] = {
      {"mx.example.org", "mx.example.org"},
      {"user@example.org", "user@example.org"},
      {"192.0.2.1", "192.0.2.1"},
      {"2001:db8::1", "\"2001:db8::1\""},
      {"[192.0.2.1]", "\"[192.0.2.1]\""},
      {"x;dmarc=pass", "\"x;dmarc=pass\""},
      {"a b", "\"a b\""},
      {"\"q\\\"@example.org", "\"\\\"q\\\\\\\"@example.org\""},
      {"x=y@example.org", "\"x=y@example.org\""},
      {"a@b;dmarc=pass", "\"a@b;dmarc=pass\""},
      {"", std::nullopt},
      {"x\r\n\tdmarc=pass", std::nullopt},
  };
  // A colon, bracket, semicolon, space or equals sign forces quotes, also inside a local part.
  // Within quotes each quote and backslash gets a backslash in front, as the value starting with a
  // quote shows. A line break cannot be written even in quotes, so that value yields nullopt.
  for (const auto& c : cases) EXPECT_EQ(authres_value(c.value), c.want) << c.value;
}

// Client-chosen HELO and MAIL FROM texts cannot add results to the
// ARC-Authentication-Results that our seal vouches for.
TEST(Verifier, SealedResultsQuoteClientValues) {
  VerifyWorld w;
  auto v = Verifier::with_resolver(w.resolver);
  ASSERT_TRUE(v.set_arc_sealer(w.good.pem, "forward.example", "seal", "mx.forward.example"));
  auto got = run(v.authenticate(message_from("a@dm.example.net"), "192.0.2.99", "x;dmarc=pass",
                                "a;dmarc=pass@nospf.example.com"));
  ASSERT_TRUE(got.arc_seal);
  EXPECT_EQ(got.dmarc, "fail");
  auto at = got.arc_seal->find("ARC-Authentication-Results: ");
  ASSERT_NE(at, std::string::npos);
  // Cuts at the first CR LF, so the checks below see the text of that one line.
  std::string aar = got.arc_seal->substr(at, got.arc_seal->find("\r\n", at) - at);
  EXPECT_NE(aar.find("smtp.helo=\"x;dmarc=pass\""), std::string::npos) << aar;
  EXPECT_NE(aar.find("smtp.mailfrom=\"a;dmarc=pass@nospf.example.com\""), std::string::npos) << aar;
  // An RFC 8601 reader finds one result per method, and DMARC's is ours.
  std::string value = aar.substr(aar.find(';') + 1);  // after "i=1"
  std::string parsed = shell(
      "/usr/bin/python3 -c 'import sys, authres; h = authres.AuthenticationResultsHeader.parse("
      "\"Authentication-Results: \" + sys.stdin.read()); print(\" \".join(r.method + \"=\" + r.result for r in "
      "h.results))'",
      value);
  // The exact list also catches an extra result, which a search for the wanted words would miss.
  EXPECT_EQ(parsed, "spf=none dkim=none arc=none dmarc=fail\n") << value;
  // A HELO with a line break is left out.
  auto folded = run(v.authenticate(message_from("a@dm.example.net"), "192.0.2.99", "x\r\n\tdmarc=pass", ""));
  ASSERT_TRUE(folded.arc_seal);
  // With a null sender SPF runs on the HELO name, but the name cannot be written as a value. The
  // property is dropped while the set itself is still made.
  EXPECT_EQ(folded.arc_seal->find("smtp.helo"), std::string::npos);
  EXPECT_EQ(folded.arc_seal->find("dmarc=pass"), std::string::npos);
}

// A broken incoming chain is sealed one instance above its highest, cv=fail.
TEST(Verifier, SealsBrokenChainsAsFailed) {
  VerifyWorld w;
  auto v = Verifier::with_resolver(w.resolver);
  ASSERT_TRUE(v.set_arc_sealer(w.good.pem, "forward.example", "seal", "mx.forward.example"));
  auto dm = message_from("a@dm.example.net");
  auto first = run(v.authenticate(dm, "192.0.2.10", "h", "x@dm.example.net"));
  ASSERT_TRUE(first.arc_seal);
  std::string gap = *first.arc_seal + dm;
  // Turns the valid first set into a lone instance 2, so the chain has no instance 1. The loop
  // ends because the replacement does not contain the text searched for.
  for (std::size_t p; (p = gap.find("i=1;")) != std::string::npos;) gap.replace(p, 4, "i=2;");
  auto got = run(v.authenticate(gap, "192.0.2.10", "h", "x@dm.example.net"));
  EXPECT_EQ(got.arc, "fail");
  ASSERT_TRUE(got.arc_seal);
  // The highest instance is 2, so the new set takes 3. The incoming seal still says cv=none; had
  // it said cv=fail, no set would be added.
  EXPECT_TRUE(got.arc_seal->starts_with("ARC-Seal: i=3; a=rsa-sha256; t=")) << *got.arc_seal;
  EXPECT_NE(got.arc_seal->find("cv=fail;"), std::string::npos);
  EXPECT_EQ(got.arc_seal->find("i=1;"), std::string::npos);
  EXPECT_EQ(shell("/usr/bin/python3 " + peer_script() + " " + std::to_string(w.server->port()) + " arc-verify",
                  *got.arc_seal + gap),
            "fail\n");
  // An ARC field without a usable instance number: no set at all.
  auto unnumbered = run(v.authenticate("ARC-Seal: i=x; cv=none\r\n" + dm, "192.0.2.10", "h", "x@dm.example.net"));
  // The verdict is still fail; without a number to count from, just the new set is withheld.
  EXPECT_EQ(unnumbered.arc, "fail");
  EXPECT_FALSE(unnumbered.arc_seal);
}

}  // namespace
}  // namespace mirvak::mailauth
