/*
 * Pins down how scopes and grants are parsed, printed, combined and compared. The list parsers
 * report a bad word beside the result instead of failing the call. Later tests build sets through
 * GrantSet::from and put two different questions to them: covers does not let tenant:admin stand
 * for helpdesk:read, while holds does. The tests share no state, so their order does not matter.
 */
#include "admin/grants/grants.hpp"

#include <gtest/gtest.h>

#include <set>

namespace mirvak::admin {
namespace {

using enum Scope;

// Leaving the subject out gives a platform-wide grant, so g(HelpdeskWrite) prints as plain
// helpdesk:write.
Grant g(Scope s, Subject subject = Subject::platform()) { return Grant{s, std::move(subject)}; }

TEST(Scopes, ParseAndPrint) {
  EXPECT_EQ(parse_scope("mailops:read"), MailopsRead);
  EXPECT_EQ(parse_scope("Mailops:read"), std::nullopt);
  EXPECT_EQ(parse_scope(" mailops:read"), std::nullopt);
  // Commas and spaces both separate, and the empty pieces between them vanish: this input gives
  // mailops:read twice and nope once, hence one scope in the set and one unknown word.
  auto parsed = ScopeSet::parse_list("mailops:read,,mailops:read  nope");
  EXPECT_EQ(parsed.set, ScopeSet::of({MailopsRead}));
  EXPECT_EQ(parsed.unknown, std::vector<std::string>{"nope"});
  // A carriage return is no separator, so the word comes back whole as unknown.
  EXPECT_EQ(ScopeSet::parse_list("a\rb").unknown, std::vector<std::string>{"a\rb"});
  // The printed order does not follow the call: platform:admin comes first although it is given
  // second.
  EXPECT_EQ(ScopeSet::of({MailopsWrite, PlatformAdmin}).to_scope_string(), "platform:admin mailops:write");
  EXPECT_EQ(ScopeSet{}.to_scope_string(), "");
}

TEST(Grants, ParseTable) {
  const std::string bound =
      "platform:admin cannot be bound to a tenant or a domain \xE2\x80\x94 it is the super-scope and means the "
      "whole platform; grant tenant:admin on the tenant instead";
  struct Case {
    std::string text;
    std::string printed;  // empty: refused
    std::string error;
  };
  // The text splits at the first @ and the subject at its first colon, so domain:d:1@x has the id
  // d:1@x. A platform subject prints as none, even with an id after it. The scope is judged first:
  // bogus@nowhere complains of bogus, not of nowhere.
  const Case cases[] = {
      {" helpdesk:read ", "helpdesk:read", ""},
      {"platform:admin", "platform:admin", ""},
      {"platform:admin@platform", "platform:admin", ""},
      {"tenant:admin@tenant:t1", "tenant:admin@tenant:t1", ""},
      {"domain:admin@domain:d:1@x", "domain:admin@domain:d:1@x", ""},
      {"helpdesk:read@platform:anything", "helpdesk:read", ""},
      {"platform:admin@tenant:t1", "", bound},
      {"tenant:admin@tenant:", "", "unknown subject: tenant:"},
      {"tenant:admin@Tenant:t1", "", "unknown subject: Tenant:t1"},
      {"tenant:admin@everything", "", "unknown subject: everything"},
      {"bogus@nowhere", "", "unknown scope: bogus"},
  };
  for (const auto& c : cases) {
    auto r = Grant::parse(c.text);
    if (c.printed.empty()) {
      // ASSERT leaves the test on a mismatch, so error() is not read from a result that holds a
      // grant.
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().to_string(), c.error) << c.text;
    } else {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(r->to_string(), c.printed) << c.text;
    }
  }
}

TEST(Grants, ListsCollapseAndReport) {
  auto one = GrantSet::parse_list("tenant:admin@tenant:t1 tenant:admin@tenant:t1");
  EXPECT_EQ(one.set.size(), 1u);
  auto bad = GrantSet::parse_list("x,y");
  EXPECT_TRUE(bad.set.empty());
  EXPECT_EQ(bad.errors, (std::vector<std::string>{"x: unknown scope: x", "y: unknown scope: y"}));
  // The platform:admin bound to a tenant is missing from the printed set, in line with the refusal
  // by Grant::parse above.
  auto set = GrantSet::from({g(HelpdeskWrite), g(DomainAdmin, Subject::domain("d1")),
                             g(PlatformAdmin, Subject::tenant("t1"))});
  EXPECT_EQ(set.to_grant_string(), "helpdesk:write domain:admin@domain:d1");
}

TEST(Grants, Coverage) {
  const GrantSet t1 = GrantSet::from({g(TenantAdmin, Subject::tenant("t1"))});
  // The second argument is the target as tenant and domain; a tenant grant matches on the tenant,
  // whatever the domain.
  EXPECT_TRUE(t1.covers({TenantAdmin}, {"t1", "d9"}));
  // An empty tenant does not match t1, so a caller that knows just the domain gets a refusal here.
  EXPECT_FALSE(t1.covers({TenantAdmin}, {"", "d9"}));
  EXPECT_FALSE(t1.covers({HelpdeskRead}, {"t1", "d9"}));
  EXPECT_FALSE(t1.covers({TenantAdmin}, {"t2", ""}));
  const GrantSet d1 = GrantSet::from({g(DomainAdmin, Subject::domain("d1"))});
  EXPECT_TRUE(d1.covers({DomainAdmin}, {"t1", "d1"}));
  // A domain grant does not reach up to the tenant as a whole.
  EXPECT_FALSE(d1.covers({DomainAdmin}, {"t1", ""}));
  const GrantSet root = GrantSet::platform_admin();
  EXPECT_TRUE(root.covers({}, {"", ""}));
  EXPECT_TRUE(root.covers({HelpdeskRead}, {"t9", "d9"}));
  // covers_subject takes no scope: a platform-wide mailops:read is enough to reach t1.
  EXPECT_TRUE(GrantSet::from({g(MailopsRead)}).covers_subject(Subject::tenant("t1")));
  EXPECT_FALSE(t1.covers_subject(Subject::domain("d1")));
  EXPECT_FALSE(GrantSet::from({g(ComplianceRead, Subject::tenant("t1"))}).covers_platform({ComplianceRead}));
  EXPECT_TRUE(GrantSet::from({g(ComplianceRead)}).covers_platform({ComplianceRead}));
  const GrantSet mixed = GrantSet::from(
      {g(TenantAdmin, Subject::tenant("t1")), g(HelpdeskRead, Subject::tenant("t1")), g(MailopsRead)});
  // The two grants on t1 yield one subject, and the platform counts as a subject of its own.
  EXPECT_EQ(mixed.subjects(), (std::vector<Subject>{Subject::tenant("t1"), Subject::platform()}));
}

TEST(Grants, HoldingAnothersGrant) {
  // (held, wanted, the tenant of wanted's domain, held stands for wanted)
  struct Case {
    Grant held;
    Grant wanted;
    std::string wanted_tenant;
    bool holds;
  };
  // A domain carries no tenant itself, so wanted_tenant decides whether tenant:admin on t1 stands
  // for a grant on d1: yes with t1, no with t2. Write stands for read but not the reverse, and
  // tenant:admin does not extend to compliance scopes.
  const Case cases[] = {
      {g(PlatformAdmin), g(PlatformAdmin), "", true},
      {g(TenantAdmin, Subject::tenant("t1")), g(PlatformAdmin), "", false},
      {g(HelpdeskWrite), g(PlatformAdmin), "", false},  // platform-wide, but not the super-scope
      {g(TenantAdmin, Subject::tenant("t1")), g(TenantAdmin, Subject::tenant("t1")), "", true},
      {g(TenantAdmin, Subject::tenant("t1")), g(TenantAdmin, Subject::tenant("t2")), "", false},
      {g(TenantAdmin, Subject::tenant("t1")), g(HelpdeskWrite, Subject::tenant("t1")), "", true},
      {g(TenantAdmin, Subject::tenant("t1")), g(DomainAdmin, Subject::domain("d1")), "t1", true},
      {g(TenantAdmin, Subject::tenant("t1")), g(DomainAdmin, Subject::domain("d1")), "t2", false},
      {g(TenantAdmin, Subject::tenant("t1")), g(ComplianceRead, Subject::tenant("t1")), "", false},
      {g(HelpdeskWrite, Subject::tenant("t1")), g(TenantAdmin, Subject::tenant("t1")), "", false},
      {g(HelpdeskWrite, Subject::tenant("t1")), g(HelpdeskRead, Subject::tenant("t1")), "", true},
      {g(DomainAdmin, Subject::domain("d1")), g(HelpdeskRead, Subject::domain("d1")), "t1", true},
      {g(DomainAdmin, Subject::domain("d1")), g(HelpdeskRead, Subject::tenant("t1")), "", false},
      {g(DomainAdmin, Subject::domain("d1")), g(DomainAdmin, Subject::domain("d2")), "t1", false},
      {g(ComplianceWrite), g(ComplianceRead, Subject::tenant("t1")), "", true},
      {g(MailopsRead), g(MailopsWrite), "", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(GrantSet::from({c.held}).holds(c.wanted, c.wanted_tenant), c.holds)
        << c.held.to_string() << " holds " << c.wanted.to_string();
}

TEST(Grants, Narrowing) {
  // Narrowing the super-scope turns it into the named scopes, still platform-wide; an empty scope
  // set leaves nothing.
  const GrantSet narrowed = GrantSet::platform_admin().narrowed_to(ScopeSet::of({HelpdeskRead, MailopsRead}));
  EXPECT_EQ(narrowed.to_grant_string(), "helpdesk:read mailops:read");
  EXPECT_TRUE(GrantSet::platform_admin().narrowed_to(ScopeSet{}).empty());
  const GrantSet t = GrantSet::from({g(TenantAdmin, Subject::tenant("t1")), g(HelpdeskRead, Subject::tenant("t1"))});
  // The tenant binding survives narrowing, so the result does not widen to the whole platform.
  EXPECT_EQ(t.narrowed_to(ScopeSet::of({HelpdeskRead})).to_grant_string(), "helpdesk:read@tenant:t1");
  EXPECT_EQ(GrantSet::platform_admin().narrowed_to(ScopeSet::of({PlatformAdmin})), GrantSet::platform_admin());
}

// A record that makes no valid grant gives none, not an error. The id may be empty for the
// platform but not for a tenant.
TEST(Grants, DelegationRecords) {
  EXPECT_EQ(delegation_grant("tenant:admin", "tenant", "t1"), g(TenantAdmin, Subject::tenant("t1")));
  EXPECT_EQ(delegation_grant("platform:admin", "tenant", "t1"), std::nullopt);
  EXPECT_EQ(delegation_grant("tenant:admin", "tenant", ""), std::nullopt);
  EXPECT_EQ(delegation_grant("nope", "tenant", "t1"), std::nullopt);
  EXPECT_EQ(delegation_grant("mailops:read", "platform", ""), g(MailopsRead));
}

}  // namespace
}  // namespace mirvak::admin
