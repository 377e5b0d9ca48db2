#include "mailauth/verifier.hpp"

#include "mailauth/arc.hpp"

#include "mailauth/testing/fixture.hpp"
#include "net/resolver.hpp"
#include "net/testing/dns_zone_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

namespace mirvak::mailauth {
namespace {

using namespace testing;

template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context ioc;
  auto fut = boost::asio::co_spawn(ioc, std::move(task), boost::asio::use_future);
  ioc.run();
  return fut.get();
}

std::string message_from(const std::string& from) {
  return "From: <" + from + ">\r\nTo: rcpt@example.org\r\nSubject: test\r\nMessage-ID: <m@x>\r\n\r\nbody\r\n";
}

struct World {
  std::string dir = temp_dir();
  KeyPair good = make_rsa(dir, "good");
  KeyPair other = make_rsa(dir, "other", 1024);
  std::unique_ptr<net::testing::DnsZoneServer> server;
  std::shared_ptr<net::Resolver> resolver;
  World() {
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
    config.timeout = std::chrono::milliseconds(1500);
    resolver = *net::Resolver::create(config);
  }
  std::string signed_by(const std::string& selector, const std::string& message) {
    const auto& key = selector == "good" ? good : other;
    return *DkimSigner::from_pem(key.pem, "dm.example.net", selector)->sign(message);
  }
};

TEST(Verifier, VerdictsPolicyAndReportInput) {
  World w;
  auto v = Verifier::with_resolver(w.resolver);
  auto dm = message_from("a@dm.example.net");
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
       "none", "none", "none", DmarcPolicy::Quarantine, false},
      {"record without rua", message_from("a@norua.example.com"), "192.0.2.10", "h", "a@norua.example.com", "pass",
       "none", "pass", DmarcPolicy::Reject, false},
      {"null sender: SPF on HELO never aligns", dm, "192.0.2.10", "helo.example.net", "", "pass", "none", "fail",
       DmarcPolicy::Reject, true},
  };
  for (const auto& c : cases) {
    auto got = run(v.authenticate(c.message, c.ip, c.helo, c.mail_from));
    EXPECT_EQ(got.spf, c.spf) << c.name;
    EXPECT_EQ(got.dkim, c.dkim) << c.name;
    EXPECT_EQ(got.dmarc, c.dmarc) << c.name;
    EXPECT_EQ(got.arc, "none") << c.name;
    EXPECT_EQ(got.policy, c.policy) << c.name;
    EXPECT_EQ(got.report.has_value(), c.report) << c.name;
  }
  // The report input of the two-signature case.
  auto two = run(v.authenticate(w.signed_by("bad", w.signed_by("good", dm)), "192.0.2.10", "h", "x@bounce.dm.example.net"));
  ASSERT_TRUE(two.report);
  EXPECT_EQ(two.report->header_from, "dm.example.net");
  EXPECT_EQ(two.report->envelope_from, "bounce.dm.example.net");
  ASSERT_EQ(two.report->dkim.size(), 2u);
  EXPECT_EQ(two.report->dkim[0].selector, "bad");
  EXPECT_EQ(two.report->dkim[0].result, AuthResultCode::Fail);
  EXPECT_EQ(two.report->dkim[1].result, AuthResultCode::Pass);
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
  World w;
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
  EXPECT_EQ(slow.dmarc, "fail");
  EXPECT_EQ(slow.policy, DmarcPolicy::None);
  EXPECT_FALSE(slow.report);
}

TEST(Verifier, ArcSealing) {
  World w;
  auto v = Verifier::with_resolver(w.resolver);
  auto dm = message_from("a@dm.example.net");
  EXPECT_FALSE(run(v.authenticate(dm, "192.0.2.10", "h", "x@dm.example.net")).arc_seal);
  std::string ec = shell("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 2>/dev/null");
  ASSERT_FALSE(v.set_arc_sealer(ec, "forward.example", "seal", "mx.forward.example"));
  EXPECT_FALSE(v.sealing());
  ASSERT_TRUE(v.set_arc_sealer(w.other.pem, "forward.example", "old", "old.example"));
  ASSERT_TRUE(v.set_arc_sealer(w.good.pem, "forward.example", "seal", "mx.forward.example"));
  ASSERT_FALSE(v.set_arc_sealer("junk", "x", "y", "z"));  // the working sealer stays
  auto got = run(v.authenticate(dm, "192.0.2.10", "h", "x@dm.example.net"));
  ASSERT_TRUE(got.arc_seal);
  EXPECT_EQ(got.arc, "none");
  EXPECT_TRUE(got.arc_seal->starts_with("ARC-Seal: i=1; a=rsa-sha256; t="));
  EXPECT_NE(got.arc_seal->find("ARC-Authentication-Results: i=1; mx.forward.example; spf=pass"), std::string::npos);
  std::string forwarded = *got.arc_seal + dm;
  auto chain = run(verify_arc(forwarded, *w.resolver));
  EXPECT_EQ(chain.result, ArcResult::Pass) << chain.reason;
  EXPECT_EQ(shell("/usr/bin/python3 " + peer_script() + " " + std::to_string(w.server->port()) + " arc-verify", forwarded),
            "pass\n");
  // The next hop sees a passing chain and seals on top of it.
  auto next = run(v.authenticate(forwarded, "192.0.2.10", "h", "x@dm.example.net"));
  EXPECT_EQ(next.arc, "pass");
  ASSERT_TRUE(next.arc_seal);
  EXPECT_NE(next.arc_seal->find("cv=pass"), std::string::npos);
  // A chain whose newest seal says cv=fail is not sealed again; the verdicts stand.
  std::string failed = forwarded;
  failed.replace(failed.find("cv=none"), 7, "cv=fail");
  auto broken = run(v.authenticate(failed, "192.0.2.10", "h", "x@dm.example.net"));
  EXPECT_EQ(broken.arc, "fail");
  EXPECT_FALSE(broken.arc_seal);
  EXPECT_EQ(broken.dmarc, "pass");
}

TEST(Verifier, HeaderAndHelpers) {
  IngressAuth a{"pass", "fail", "none", "fail", std::nullopt, std::nullopt, DmarcPolicy::None};
  EXPECT_EQ(a.header("h"), "Authentication-Results: h;\r\n\tspf=pass; dkim=fail; dmarc=fail; arc=none\r\n");
  using R = DkimResult;
  auto outcomes = [](std::initializer_list<R> rs) {
    std::vector<DkimOutcome> v;
    for (auto r : rs) v.push_back(DkimOutcome{r, {}, {}, {}});
    return v;
  };
  EXPECT_EQ(dkim_verdict({}), "none");
  EXPECT_EQ(dkim_verdict(outcomes({R::Fail, R::Pass})), "pass");
  EXPECT_EQ(dkim_verdict(outcomes({R::None, R::None})), "none");
  EXPECT_EQ(dkim_verdict(outcomes({R::TempError})), "fail");
  EXPECT_EQ(dkim_verdict(outcomes({R::Neutral, R::None})), "fail");
  EXPECT_EQ(domain_of("a@b@c.example"), "c.example");
  EXPECT_EQ(domain_of("a@"), "");
  EXPECT_EQ(domain_of("postmaster"), "");
  EXPECT_EQ(organizational_domain("a.b.Example.CO.uk"), "example.co.uk");
  EXPECT_EQ(organizational_domain("mail.example.net"), "example.net");
  auto rec = parse_dmarc_record("v=DMARC1; p=quarantine; sp=reject; adkim=s; rua=mailto:a@x, mailto:b@y");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->p, DmarcRequested::Quarantine);
  EXPECT_EQ(rec->sp, DmarcRequested::Reject);
  EXPECT_TRUE(rec->adkim_strict);
  EXPECT_EQ(rec->rua, (std::vector<std::string>{"mailto:a@x", "mailto:b@y"}));
  EXPECT_FALSE(parse_dmarc_record("p=reject; v=DMARC1"));
  EXPECT_EQ(parse_dmarc_record("v=DMARC1; p=bogus")->p, DmarcRequested::Unspecified);
}

}  // namespace
}  // namespace mirvak::mailauth
