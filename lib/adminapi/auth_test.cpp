/*
 * Two test cases pin down how an AdminAuth is set up, from an environment or through its factory
 * and builders, and what it answers when tokens are issued and looked up. The second case uses up
 * the failure limit of one source, issues a token from another, then feeds that token's stored
 * record back to authority_for, so its steps depend on their order.
 */
#include "admin/testing/registry_fixture.hpp"
#include "admin/tokens/tokens.hpp"
#include "adminapi/auth.hpp"

#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace mirvak::adminapi {
namespace {

using admin::testing::run_sync;
using admin::tokens::StoredToken;
using admin::tokens::token_hash;

TEST(AdminAuth, ModesFromTheEnvironment) {
  using core::env::Source;
  using Mode = AdminAuth::Mode;
  EXPECT_EQ(AdminAuth::from_env(Source{{"MIRVAK_ADMIN_AUTH", "off"}}).mode(), Mode::Off);
  // The switch is compared exactly: "OFF" is not "off", so the id and secret beside it decide the
  // mode.
  EXPECT_EQ(AdminAuth::from_env(Source{{"MIRVAK_ADMIN_AUTH", "OFF"}, {"MIRVAK_ADMIN_CLIENT_ID", "c"},
                                       {"MIRVAK_ADMIN_CLIENT_SECRET", "0123456789abcdef"}})
                .mode(),
            Mode::Enabled);
  // An id without a secret is no credential and gives the same mode as an empty environment.
  EXPECT_EQ(AdminAuth::from_env(Source{{"MIRVAK_ADMIN_CLIENT_ID", "c"}}).mode(), Mode::NotConfigured);
  EXPECT_EQ(AdminAuth::from_env(Source{}).mode(), Mode::NotConfigured);
  auto grants = [](std::string value) {
    return AdminAuth::grants_from_env(Source{{"MIRVAK_ADMIN_CLIENT_SCOPES", std::move(value)}}).to_grant_string();
  };
  EXPECT_EQ(grants("  "), "platform:admin");
  EXPECT_EQ(grants("none"), "");
  EXPECT_EQ(grants("NONE"), "platform:admin");
  // A bad entry is dropped on its own; the valid grant beside it is kept.
  EXPECT_EQ(grants("tenant:admin@tenant:t1 bogus"), "tenant:admin@tenant:t1");
  EXPECT_EQ(AdminAuth::env_u64(Source{{"X", "abc"}}, "X", 10), 10u);
  EXPECT_EQ(AdminAuth::env_u64(Source{{"X", " +5 "}}, "X", 10), 5u);
  // A configured 0 must come back as 0 and not as the fallback 10, because 0 is how the failure
  // limit is switched off.
  EXPECT_EQ(AdminAuth::env_u64(Source{{"X", "0"}}, "X", 10), 0u);
  // The account list splits on commas and spaces, skips the empty entry in ",," and ignores case,
  // so both spellings of ann name one account.
  const AdminAuth a = AdminAuth::from_env(Source{{"MIRVAK_ADMIN_CLIENT_ID", "c"},
                                                 {"MIRVAK_ADMIN_CLIENT_SECRET", "0123456789abcdef"},
                                                 {"MIRVAK_ADMIN_PLATFORM_ACCOUNTS", " Ann@X.example,,bob@x.example ann@x.example"}});
  EXPECT_TRUE(a.is_platform_account(" ANN@x.example "));
  EXPECT_TRUE(a.is_platform_account("bob@x.example"));
  EXPECT_FALSE(a.is_platform_account("carl@x.example"));
  EXPECT_EQ(a.binding().size(), 16u);
}

TEST(AdminAuth, IssueThrottleScopesAndAuthority) {
  const AdminAuth a = AdminAuth::client_credentials_with_ttl("cid", "0123456789abcdef", std::chrono::seconds(3600))
                          .with_grants(admin::GrantSet::parse_list("tenant:admin@tenant:t1").set)
                          .with_token_rate_limit(3, 900)
                          .with_platform_accounts({"root@x.example"});
  const std::optional<std::string> here = "192.0.2.1", there = "192.0.2.2";
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(run_sync(a.issue("cid", "wrong", std::nullopt, here)).error(), IssueError::BadCredentials);
  // Three failures have filled the limit of 3 for this source, so even the right secret is
  // refused: the limit is checked before the credential.
  EXPECT_EQ(run_sync(a.issue("cid", "0123456789abcdef", std::nullopt, here)).error(), IssueError::RateLimited);
  auto ok = run_sync(a.issue("cid", "0123456789abcdef", std::nullopt, there));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->scope, "tenant:admin");
  EXPECT_EQ(ok->expires_in, 3600u);
  EXPECT_EQ(run_sync(a.issue("cid", "0123456789abcdef", "mailops:read", there)).error(), IssueError::ScopeRefused);
  // An empty scope string is a request that names no scope, unlike nullopt, which yields what the
  // client holds.
  EXPECT_EQ(run_sync(a.issue("cid", "0123456789abcdef", "", there)).error(), IssueError::ScopeRefused);
  // One unknown word refuses the whole request, although tenant:admin alone would be granted.
  EXPECT_EQ(run_sync(a.issue("cid", "0123456789abcdef", "tenant:admin x", there)).error(), IssueError::ScopeRefused);

  // The issued token's record carries the binding and gives the configured grants.
  auto stored = run_sync(a.store().get(token_hash(ok->access_token), 1, "cid"));
  // The first test is for the store read, the second for a record being found.
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->binding, a.binding());
  auto authority = a.authority_for(**stored);
  ASSERT_TRUE(authority);
  EXPECT_EQ(authority->principal, "cid");
  EXPECT_EQ(authority->grants->to_grant_string(), "tenant:admin@tenant:t1");

  // Another secret: another binding, the token is refused; account tokens keep working.
  const AdminAuth rotated = AdminAuth::client_credentials_with_ttl("cid", "0123456789abcdeX", std::chrono::seconds(3600));
  EXPECT_FALSE(rotated.authority_for(**stored));
  // A record with an address and no binding is an account token, so a changed client secret does
  // not touch it.
  auto root = rotated.authority_for(StoredToken{9, 1, std::string("root@x.example"), std::nullopt, std::nullopt});
  ASSERT_TRUE(root);
  EXPECT_TRUE(root->grants->empty());  // not a platform account of this node
  // The same record gives platform:admin here because this object lists the address: the grants
  // come from the object asked, not from the token.
  auto platform = a.authority_for(StoredToken{9, 1, std::string("root@x.example"), std::nullopt, std::nullopt});
  EXPECT_EQ(platform->grants->to_grant_string(), "platform:admin");
  // The binding matches, but a mask that does not parse refuses the token and is not taken as "no
  // mask".
  EXPECT_FALSE(a.authority_for(StoredToken{9, 1, std::nullopt, std::string("bogus"), a.binding()}));

  EXPECT_EQ(run_sync(AdminAuth::off().issue("cid", "x", std::nullopt, here)).error(), IssueError::AuthOff);
  EXPECT_EQ(run_sync(AdminAuth::not_configured().issue_for_account("a", here)).error(), IssueError::NotConfigured);
}

}  // namespace
}  // namespace mirvak::adminapi
