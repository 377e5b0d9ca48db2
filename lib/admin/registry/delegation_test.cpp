/*
 * Checks the stored and response forms of a delegation, the second at which it stops being live,
 * and the outcome of each authorization check. The JSON is compared as exact text, so a change in
 * member order or in what is left out fails here.
 */
#include "admin/registry/delegation.hpp"

#include <gtest/gtest.h>

namespace mirvak::admin {
namespace {

// A valid tenant:admin delegation over t1; tests vary the expiry through the argument and alter
// other fields on their own copy.
DelegationRecord record(std::optional<std::int64_t> expires) {
  DelegationRecord r;
  r.id = "d-1";
  r.principal_client_id = "c2";
  r.scope = "tenant:admin";
  r.subject = {"tenant", "t1"};
  r.tenant_id = "t1";
  r.expires_at = expires;
  r.created_at = 7;
  return r;
}

TEST(Delegation, RecordRoundTripsAndLivenessEndsAtTheExpirySecond) {
  const DelegationRecord r = record(100);
  // The stored form writes the empty note but no grantedBy, since that one is empty too.
  EXPECT_EQ(r.encode(),
            R"({"id":"d-1","principalClientId":"c2","scope":"tenant:admin","subject":{"kind":"tenant","id":"t1"},)"
            R"("tenantId":"t1","expiresAt":100,"note":"","createdAt":7})");
  auto back = DelegationRecord::decode(r.encode());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->expires_at, 100);
  EXPECT_TRUE(r.live_at(99));
  EXPECT_FALSE(r.live_at(100));
  EXPECT_TRUE(record(std::nullopt).live_at(1'000'000'000'000));
  // Unlike the stored form, the view flattens the subject and drops the empty note. At 100 the
  // record has just expired, hence active is false.
  EXPECT_EQ(delegation_view(r, 100),
            R"({"id":"d-1","principalClientId":"c2","scope":"tenant:admin","subjectKind":"tenant","subjectId":"t1",)"
            R"("tenantId":"t1","expiresAt":100,"createdAt":7,"active":false})");
  DelegationRecord noted = record(std::nullopt);
  // A single space is not empty, so the note must appear in the view.
  noted.note = " ";
  EXPECT_EQ(delegation_view(noted, 0).find("expiresAt"), std::string::npos);
  EXPECT_NE(delegation_view(noted, 0).find(R"("note":" ","createdAt":7,"active":true)"), std::string::npos);

  // Unknown members are ignored; a record without createdAt does not decode.
  EXPECT_TRUE(DelegationRecord::decode(
      R"({"id":"x","principalClientId":"c","scope":"tenant:admin","subject":{"kind":"tenant","id":"t"},"tenantId":"t","createdAt":1,"extra":true})"));
  EXPECT_FALSE(DelegationRecord::decode(
      R"({"id":"x","principalClientId":"c","scope":"tenant:admin","subject":{"kind":"tenant","id":"t"},"tenantId":"t"})"));
  // Grants: case-sensitive scope names, platform:admin never over a tenant.
  EXPECT_TRUE(record(std::nullopt).grant());
  // The name differs from the valid one only in case, so the missing grant comes from the scope
  // and nothing else.
  DelegationRecord caps = record(std::nullopt);
  caps.scope = "Tenant:Admin";
  EXPECT_FALSE(caps.grant());
  DelegationRecord super = record(std::nullopt);
  super.scope = "platform:admin";
  EXPECT_FALSE(super.grant());
}

TEST(Delegation, AuthorizeChecksInOrder) {
  // The caller holds this one grant in every table row, so the outcome depends on the row alone.
  GrantSet t1_admin = GrantSet::from({Grant{Scope::TenantAdmin, Subject::tenant("t1")}});
  const ResourceRef t1{"t1", ""};
  // A domain inside t1, which the grant on the whole tenant covers too.
  const ResourceRef d1{"t1", "d1"};
  const ResourceRef foreign{"t2", "d9"};
  using R = DelegationRefusal;
  struct Case {
    std::string client;
    Subject subject;
    Scope scope;
    ResourceRef owner;
    std::optional<R> want;
  };
  // Rows that break several rules fix the order. The blank client also asks for platform:admin
  // over a foreign domain, yet gets EmptyClient. The last row fails on the tenant before the
  // caller's missing authority over t2 is considered.
  const Case cases[] = {
      {"c2", Subject::tenant("t1"), Scope::TenantAdmin, t1, std::nullopt},
      {"c2", Subject::domain("d1"), Scope::TenantAdmin, d1, std::nullopt},
      // tenant:admin hands on the administration of its tenant's parts ...
      {"c2", Subject::tenant("t1"), Scope::HelpdeskRead, t1, std::nullopt},
      {"c2", Subject::domain("d1"), Scope::DomainAdmin, d1, std::nullopt},
      // ... and nothing that stands apart from it, nor above it.
      {"c2", Subject::tenant("t1"), Scope::ComplianceRead, t1, R::LacksAuthority},
      {"c2", Subject::domain("d1"), Scope::MailopsWrite, d1, R::LacksAuthority},
      {"c2", Subject::tenant("t1"), Scope::ResellerAdmin, t1, R::LacksAuthority},
      {"   ", Subject::domain("d9"), Scope::PlatformAdmin, foreign, R::EmptyClient},
      {"c2", Subject::tenant("t1"), Scope::PlatformAdmin, t1, R::PlatformBound},
      {"c2", Subject::domain("d9"), Scope::TenantAdmin, foreign, R::OutsideTenant},
  };
  for (const auto& c : cases) {
    // The initialisers follow the declaration order: expiry, subject, client, note, scope.
    DelegationRequest req{std::nullopt, c.subject, c.client, "", c.scope};
    auto got = req.authorize(t1_admin, "t1", c.owner);
    if (c.want)
      EXPECT_EQ(got.error(), *c.want) << c.client << " " << scope_name(c.scope);
    else
      EXPECT_TRUE(got) << scope_name(c.scope);
  }
  // The platform administrator may delegate any scope but platform:admin over the tenant.
  DelegationRequest helpdesk{std::nullopt, Subject::tenant("t1"), "c2", "", Scope::HelpdeskRead};
  // The platform grant names no tenant, yet it has to cover an owner inside t1.
  EXPECT_TRUE(helpdesk.authorize(GrantSet::platform_admin(), "t1", t1));

  // into_record can only be called on an rvalue, which the temporary provides. The client id has
  // blanks in front and a tab behind to show that both ends are trimmed.
  DelegationRecord rec = DelegationRequest{42, Subject::domain("d1"), "  c3\t", "n", Scope::TenantAdmin}
                             .into_record("t1", 9);
  // A UUID in text form has 36 characters, and the one at index 14 is its version digit.
  EXPECT_EQ(rec.id.size(), 36u);
  EXPECT_EQ(rec.id[14], '4');
  EXPECT_EQ(rec.principal_client_id, "c3");
  EXPECT_EQ(rec.subject, (StoredSubject{"domain", "d1"}));
  EXPECT_EQ(rec.expires_at, 42);
  EXPECT_EQ(rec.created_at, 9);
}

}  // namespace
}  // namespace mirvak::admin
