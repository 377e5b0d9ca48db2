// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "admin/domains/listing.hpp"
#include "admin/domains/survey.hpp"
#include "admin/testing/registry_fixture.hpp"
#include "core/time.hpp"
#include "store/keys/keyspace.hpp"

namespace mirvak::admin {
namespace {

using kv::testing::run_sync;
using store::Keyspace;
using testing::ok;

// Answers the addresses it was told lack keys, and remembers what it was asked.
class FakeReadiness : public AtRestReadiness {
 public:
  std::set<std::string> lacking;
  // Mutable because the overridden call is const. Each call replaces it, so it shows the last
  // survey only.
  mutable std::vector<std::string> asked;
  boost::asio::awaitable<std::vector<std::string>> accounts_without_keys(
      std::string, std::vector<std::string> addresses) const override {
    asked = addresses;
    std::vector<std::string> out;
    for (const auto& a : addresses)
      if (lacking.contains(a)) out.push_back(a);
    co_return out;
  }
};

// Answers each domain with the status set for it, or with a default AuthStatus, and ignores the
// keys it is given.
class FakeDns : public DomainDnsCheck {
 public:
  std::map<std::string, AuthStatus> answers;
  // One entry per call, in call order, so a test can check both which domains were looked up and
  // the order of their selectors.
  mutable std::vector<std::pair<std::string, std::vector<std::string>>> asked;
  boost::asio::awaitable<AuthStatus> verify_against(std::string domain, std::vector<std::string> selectors,
                                                    std::vector<dkimkeys::DkimPublic>) const override {
    asked.emplace_back(domain, selectors);
    co_return answers.contains(domain) ? answers.at(domain) : AuthStatus{};
  }
};

// All tests here share the tenant t1, which must be seeded before accounts or domains are written
// under it.
class SurveyAndListing : public testing::RegistryTest {
 protected:
  SurveyAndListing() {
    seed_tenant("t1");
  }
  // Writes n account rows straight into the store in one transaction. Counting from 10000 keeps
  // the numbers five digits wide, so key order is also numeric order and u10000 comes first. A
  // second call for the same domain needs another prefix, or it overwrites the first rows.
  void accounts(const std::string& domain, int n, const std::string& prefix = "u") {
    auto r = run_sync(db_.run([&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<void>> {
      for (int i = 0; i < n; ++i) {
        AccountRecord a;
        a.id = prefix + std::to_string(i) + domain;
        a.tenant_id = "t1";
        a.address = prefix + std::to_string(10000 + i) + "@" + domain;
        a.domain = domain;
        tr.set(Keyspace::prov_account("t1", a.address), a.encode());
      }
      co_return kv::Result<void>{};
    }));
    ASSERT_TRUE(r);
  }
  // The smallest record the tests need; the other fields keep their defaults.
  DomainRecord rec(const std::string& domain) {
    DomainRecord r;
    r.domain = domain;
    r.tenant = "t1";
    return r;
  }
};

TEST_F(SurveyAndListing, SurveyCountsActiveAccountsOfTheDomainUpToTheCap) {
  auto readiness = std::make_shared<FakeReadiness>();
  // Without a readiness service the survey is empty and not ready, while the next call, with a
  // service but no accounts, is complete and ready.
  EXPECT_EQ(run_sync(survey_domain(reg(), nullptr, rec("ex.org"))), ReadinessSurvey{});
  auto none = run_sync(survey_domain(reg(), readiness, rec("ex.org")));
  EXPECT_EQ(none.to_json(), R"({"examined":0,"complete":true,"withoutKeys":0,"withoutKeysSample":[],"ready":true})");

  // The domain's case differs from the surveyed ex.org on purpose: these 60 must still count,
  // while the three of other.org and the suspended account must not.
  accounts("EX.org", 60);
  accounts("other.org", 3);
  AccountRecord gone;
  gone.id = "gone";
  gone.tenant_id = "t1";
  gone.address = "gone@ex.org";
  gone.domain = "ex.org";
  gone.status = AccountStatus::Suspended;
  put(Keyspace::prov_account("t1", gone.address), gone.encode());
  // Spelled as the stored addresses are, since the fake compares them exactly.
  for (int i = 0; i < 60; ++i) readiness->lacking.insert("u" + std::to_string(10000 + i) + "@EX.org");
  auto s = run_sync(survey_domain(reg(), readiness, rec("ex.org")));
  EXPECT_EQ(s.examined, 60u);
  EXPECT_TRUE(s.complete);
  EXPECT_EQ(s.without_keys, 60u);
  // The count stays at 60 while the sample is cut to its first 50.
  ASSERT_EQ(s.without_keys_sample.size(), 50u);
  EXPECT_EQ(s.without_keys_sample[0], "u10000@EX.org");
  EXPECT_FALSE(s.ready);

  accounts("ex.org", 2240, "w");  // 2300 in all
  // The cap is reached before the listing ends, so the survey stays incomplete and the service is
  // asked about the 2000 kept addresses only.
  auto capped = run_sync(survey_domain(reg(), readiness, rec("ex.org")));
  EXPECT_EQ(capped.examined, 2000u);
  EXPECT_FALSE(capped.complete);
  EXPECT_EQ(readiness->asked.size(), 2000u);
}

TEST_F(SurveyAndListing, ListingDerivesStatusAndKeepsEvidence) {
  DomainRegistry domains(db_);
  // Has no recorded evidence yet, so a match with our key must add it.
  DomainRecord a = rec("a.org");
  a.selectors = {"s1", "s2"};
  a.active_selector = "s2";
  ok(run_sync(domains.upsert(a)));
  DomainRecord b = rec("b.org");
  b.status_override = OperatorStatus::Disabled;
  b.selectors = {"s1"};
  b = ok(run_sync(domains.upsert(b)));
  // Gives b.org evidence for s1, which the foreign answer below must withdraw.
  ok(run_sync(domains.set_dkim_published("b.org", DkimPublished{"s1", 1})));
  ok(run_sync(domains.upsert(rec("c.org"))));
  // Two damaged rows: the domain row drops d.org from the listing, while the key row must not keep
  // c.org from being listed and looked up.
  put(Keyspace::domain_index("d.org"), "junk");
  put(Keyspace::dkim_key("t1", "c.org"), "not a key record");

  auto dns_ptr = std::make_shared<FakeDns>();
  FakeDns& dns = *dns_ptr;
  AuthStatus full;
  full.mx = full.spf = full.dkim = full.dmarc = true;
  full.dkim_match = DkimMatch::Ours;
  // Upper case on purpose: the evidence stored later carries the selector as the check spelled it,
  // not as the record does.
  full.dkim_ours_selector = "S2";
  dns.answers["a.org"] = full;
  AuthStatus foreign = full;
  foreign.dkim_match = DkimMatch::Foreign;
  // The recorded selector has to be among the probes, or the evidence would be kept as not probed.
  foreign.probes = {{"s1", DkimMatch::Foreign}};
  dns.answers["b.org"] = foreign;

  // Listing also updates the stored evidence, which the reads further down check.
  auto listing = run_sync(list_domains(domains, dns_ptr, "cell-1"));
  EXPECT_FALSE(listing.error);
  ASSERT_EQ(listing.items.size(), 3u);  // the undecodable row is left out
  EXPECT_NE(listing.items[0].find(R"("status":"verified","statusSource":"dns")"), std::string::npos) << listing.items[0];
  EXPECT_TRUE(listing.items[0].starts_with(R"({"active_selector":"s2","atRest":"optional","auth":{"dkim":true,)"))
      << listing.items[0];
  // The operator's choice outranks DNS, which alone would give pending_verification for a foreign
  // key.
  EXPECT_NE(listing.items[1].find(R"("status":"disabled","statusOverride":"disabled","statusSource":"operator")"),
            std::string::npos)
      << listing.items[1];
  // The item shows the evidence as scanned; the store has the change.
  EXPECT_NE(listing.items[1].find(R"("dkim_published":{"selector":"s1","verified_at":1})"), std::string::npos);
  // c.org has no answer set, and a default status without MX, SPF or DKIM reads as failed.
  EXPECT_NE(listing.items[2].find(R"("status":"failed")"), std::string::npos);
  ASSERT_EQ(dns.asked.size(), 3u);
  // The active selector is asked first, although the record lists s1 before s2.
  EXPECT_EQ(dns.asked[0].second, (std::vector<std::string>{"s2", "s1"}));

  auto stored_a = ok(run_sync(domains.get_by_name("a.org")));
  ASSERT_TRUE(stored_a->dkim_published);
  EXPECT_EQ(stored_a->dkim_published->selector, "S2");
  EXPECT_FALSE(ok(run_sync(domains.get_by_name("b.org")))->dkim_published);  // withdrawn
  const std::string text = listing.to_json();
  EXPECT_TRUE(text.starts_with(R"({"cell":"cell-1","items":[{)")) << text;
}

// Walks the evidence rules with a fixed clock: first those for a match with our key, then those
// for evidence that may have to go.
TEST(EvidenceAction, RulesInOrder) {
  AuthStatus ours;
  ours.dkim_match = DkimMatch::Ours;
  EXPECT_EQ(evidence_action(ours, 5000, std::nullopt).reason, "matched, but no selector was named");
  ours.dkim_ours_selector = "qk1";
  // Evidence 3599 seconds old is kept, also when the selector differs in case. At 3600 seconds, as
  // with 1400 below, it is recorded anew with the current time.
  EXPECT_EQ(evidence_action(ours, 5000, DkimPublished{"QK1", 1401}).kind, EvidenceAction::Kind::Keep);
  // A time ahead of the clock counts as fresh.
  EXPECT_EQ(evidence_action(ours, 5000, DkimPublished{"qk1", 9000}).kind, EvidenceAction::Kind::Keep);
  auto rec = evidence_action(ours, 5000, DkimPublished{"qk1", 1400});
  EXPECT_EQ(rec.kind, EvidenceAction::Kind::Record);
  EXPECT_EQ(rec.evidence, (DkimPublished{"qk1", 5000}));
  AuthStatus other;
  other.dkim_match = DkimMatch::Absent;
  EXPECT_EQ(evidence_action(other, 1, std::nullopt).reason, "nothing is recorded");
  EXPECT_EQ(evidence_action(other, 1, DkimPublished{"qk1", 1}).reason, "the recorded selector was not probed");
  // Only a probe of the recorded selector can withdraw evidence: an unreachable one keeps it, an
  // absent one withdraws it.
  other.probes = {{"QK1", DkimMatch::Unreachable}};
  EXPECT_EQ(evidence_action(other, 1, DkimPublished{"qk1", 1}).reason, "the resolver could not answer");
  other.probes = {{"QK1", DkimMatch::Absent}};
  EXPECT_EQ(evidence_action(other, 1, DkimPublished{"qk1", 1}).kind, EvidenceAction::Kind::Withdraw);
}

}  // namespace
}  // namespace mirvak::admin
