/*
 * Tests admin tokens from their text and stored record up to issuing them and the authority they
 * give. The store tests loop over an in-process store and a cluster store and expect the same
 * expiry, revocation and cap from both; the checks after the loops read the database's keys and so
 * concern the cluster store alone. The store calls take the current time as an argument, so expiry
 * is tested without waiting. The AdminAuth tests pass settings in a Source built in place instead
 * of reading the process environment.
 */
#include "admin/api/auth.hpp"
#include "admin/api/tokens.hpp"
#include "admin/testing/registry_fixture.hpp"
#include "store/keys/keyspace.hpp"

#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace mirvak::admin::auth {
namespace {

using admin::testing::run_sync;
using store::Keyspace;

// A token of an account: issued at 1, with neither mask nor binding. Its principal places it under
// the holder "a:a@x" in the index.
StoredToken account_token(std::uint64_t expires, std::string principal = "a@x") {
  return StoredToken{expires, 1, std::move(principal), std::nullopt, std::nullopt};
}

TEST(TokenText, RandomDigestAndRecord) {
  const std::string t = random_token();
  EXPECT_EQ(t.size(), 64u);
  EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(t, random_token());
  // White space around the token does not change its digest, so one sent with a stray newline
  // still finds its record.
  EXPECT_EQ(token_hash(t), token_hash(" " + t + "\n"));
  std::string changed = t;
  // Picks a digit that differs from the present one, so the text changes even if it already held
  // an 'a' there.
  changed[5] = changed[5] == 'a' ? 'b' : 'a';
  EXPECT_NE(token_hash(t), token_hash(changed));

  StoredToken rec{10, 5, std::nullopt, std::string("mailops:read"), std::string("0011223344556677")};
  // Pins the stored text exactly, with its field order and the absent principal written as null.
  EXPECT_EQ(rec.encode(),
            R"({"expires_at_secs":10,"issued_at_secs":5,"principal":null,"mask":"mailops:read","binding":"0011223344556677"})");
  EXPECT_EQ(StoredToken::decode(rec.encode()), rec);
  // Decoding is looser than encoding: fields may come in another order, unknown ones are ignored
  // and optional ones may be missing.
  EXPECT_EQ(StoredToken::decode(R"({"binding":"b","issued_at_secs":5,"other":1,"expires_at_secs":10})")->binding, "b");
  // An array is read by position: expiry 10, issue time 5, principal "p", then mask and binding.
  EXPECT_EQ(StoredToken::decode(R"([10,5,"p",null,null])")->principal, "p");
  EXPECT_FALSE(StoredToken::decode(R"({"expires_at_secs":10})"));
  // A repeated field is refused, so there is no question of which value counts.
  EXPECT_FALSE(StoredToken::decode(R"({"expires_at_secs":10,"expires_at_secs":11,"issued_at_secs":5})"));
  // Without a principal the holder is the client, under "c:"; with one it is the account, under
  // "a:". The prefixes keep an account and a client of the same name apart.
  EXPECT_EQ(rec.index_principal("cid"), "c:cid");
  EXPECT_EQ(account_token(1).index_principal("cid"), "a:a@x");
}

class TokenStores : public admin::testing::RegistryTest {
 protected:
  // Builds both stores anew at each call. The cluster store keeps its data in db_, so keys written
  // there directly are visible to it as well.
  std::vector<TokenStore> stores() { return {TokenStore::in_process(), TokenStore::cluster(db_)}; }
};

TEST_F(TokenStores, ExpiryIsExclusiveAndClusterLookupsClean) {
  for (const TokenStore& s : stores()) {
    const TokenDigest d = token_hash("tok");
    ASSERT_TRUE(run_sync(s.put(d, account_token(100), "cid", 50)));
    // The outer result says whether the lookup worked, the inner optional whether a token was
    // found. With expiry 100 the token is valid at 99 and gone at 100.
    EXPECT_TRUE(run_sync(s.get(d, 99, "cid"))->has_value());
    EXPECT_FALSE(run_sync(s.get(d, 100, "cid"))->has_value());
    EXPECT_FALSE(run_sync(s.get(token_hash("other"), 10, "cid"))->has_value());
  }
  // The cluster store removed the token and its index key on the lookup that met it expired.
  EXPECT_EQ(count_range("admtok" + std::string(1, '\0')), 0u);
  // An undecodable record is not a token and is removed, index untouched.
  const TokenDigest junk = token_hash("junk");
  put(Keyspace::admin_token(junk), "not json");
  // An index key is built from the token's holder, which an unreadable record cannot give, so the
  // lookup has no way to find this entry.
  put(Keyspace::admin_token_index("a:a@x", 5, junk), "");
  const TokenStore cluster = TokenStore::cluster(db_);
  EXPECT_FALSE(run_sync(cluster.get(junk, 1, "cid"))->has_value());
  EXPECT_FALSE(get(Keyspace::admin_token(junk)));
  EXPECT_TRUE(get(Keyspace::admin_token_index("a:a@x", 5, junk)));
}

TEST_F(TokenStores, RevokingAHolderEndsItsTokensOnly) {
  for (const TokenStore& s : stores()) {
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(run_sync(s.put(token_hash("a" + std::to_string(i)), account_token(100), "cid", 1)));
    ASSERT_TRUE(run_sync(s.put(token_hash("b"), account_token(100, "b@x"), "cid", 1)));
    // A token of the client itself, held under "c:cid", which revoking "a:a@x" must leave alone.
    StoredToken client{100, 1, std::nullopt, std::nullopt, std::string("bind")};
    ASSERT_TRUE(run_sync(s.put(token_hash("c"), client, "cid", 1)));
    EXPECT_EQ(*run_sync(s.revoke_holder("a:a@x")), 3u);
    // Time 2 is far before the expiry at 100, so only the revocation can explain the missing
    // tokens.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(run_sync(s.get(token_hash("a" + std::to_string(i)), 2, "cid"))->has_value());
    EXPECT_TRUE(run_sync(s.get(token_hash("b"), 2, "cid"))->has_value());
    EXPECT_TRUE(run_sync(s.get(token_hash("c"), 2, "cid"))->has_value());
    // Revoking a holder without tokens succeeds and reports 0.
    EXPECT_EQ(*run_sync(s.revoke_holder("a:a@x")), 0u);
  }
  EXPECT_EQ(count_range(Keyspace::admin_token_index_prefix("a:a@x")), 0u);
}

TEST_F(TokenStores, PerHolderCapEvictsTheEarliestExpiry) {
  for (const TokenStore& s : stores()) {
    // 3 expired and 1024 valid tokens of one account, one of another.
    for (std::uint64_t i = 0; i < 3; ++i)
      ASSERT_TRUE(run_sync(s.put(token_hash("old" + std::to_string(i)), account_token(5 + i), "cid", 1)));
    // Expiries run upward from 1000, which makes t0 the valid token that ends first. The old ones
    // end at 5, 6 and 7, ahead of the time 2 used here but past at 10.
    for (std::uint64_t i = 0; i < kTokensPerHolder; ++i)
      ASSERT_TRUE(run_sync(s.put(token_hash("t" + std::to_string(i)), account_token(1000 + i), "cid", 2)));
    // Expires together with t0 but belongs to another holder, so it shows that the cap counts per
    // holder.
    ASSERT_TRUE(run_sync(s.put(token_hash("other"), account_token(1000, "b@x"), "cid", 2)));
    // One more at now=10: the three expired and the earliest valid one go.
    ASSERT_TRUE(run_sync(s.put(token_hash("new"), account_token(5000), "cid", 10)));
    // At 10 this token had 990 seconds left, so it was evicted, not expired.
    EXPECT_FALSE(run_sync(s.get(token_hash("t0"), 10, "cid"))->has_value());
    EXPECT_TRUE(run_sync(s.get(token_hash("t1"), 10, "cid"))->has_value());
    EXPECT_TRUE(run_sync(s.get(token_hash("new"), 10, "cid"))->has_value());
    EXPECT_TRUE(run_sync(s.get(token_hash("other"), 10, "cid"))->has_value());
  }
  // Evicted tokens must leave the index too, or the count would exceed the cap.
  EXPECT_EQ(count_range(Keyspace::admin_token_index_prefix("a:a@x")), kTokensPerHolder);
}

TEST(AdminAuth, ModesFromTheEnvironment) {
  using core::env::Source;
  using Mode = AdminAuth::Mode;
  EXPECT_EQ(AdminAuth::from_env(Source{{"MIRVAK_ADMIN_AUTH", "off"}}).mode(), Mode::Off);
  // Only the lower-case "off" switches authentication off; another spelling leaves it on when the
  // credentials are set.
  EXPECT_EQ(AdminAuth::from_env(Source{{"MIRVAK_ADMIN_AUTH", "OFF"}, {"MIRVAK_ADMIN_CLIENT_ID", "c"},
                                       {"MIRVAK_ADMIN_CLIENT_SECRET", "0123456789abcdef"}})
                .mode(),
            Mode::Enabled);
  // A client id without a secret does not count as configured.
  EXPECT_EQ(AdminAuth::from_env(Source{{"MIRVAK_ADMIN_CLIENT_ID", "c"}}).mode(), Mode::NotConfigured);
  EXPECT_EQ(AdminAuth::from_env(Source{}).mode(), Mode::NotConfigured);
  auto grants = [](std::string value) {
    return AdminAuth::grants_from_env(Source{{"MIRVAK_ADMIN_CLIENT_SCOPES", std::move(value)}}).to_grant_string();
  };
  // A blank value counts as unset and gives the default grant, while exactly "none" gives no
  // grants.
  EXPECT_EQ(grants("  "), "platform:admin");
  EXPECT_EQ(grants("none"), "");
  EXPECT_EQ(grants("NONE"), "platform:admin");
  // An unknown entry is dropped and the rest of the list is kept.
  EXPECT_EQ(grants("tenant:admin@tenant:t1 bogus"), "tenant:admin@tenant:t1");
  // Text that is no number gives the fallback 10. Spaces and a plus sign are accepted, and 0 is a
  // value of its own, not a reason to fall back.
  EXPECT_EQ(AdminAuth::env_u64(Source{{"X", "abc"}}, "X", 10), 10u);
  EXPECT_EQ(AdminAuth::env_u64(Source{{"X", " +5 "}}, "X", 10), 5u);
  EXPECT_EQ(AdminAuth::env_u64(Source{{"X", "0"}}, "X", 10), 0u);
  const AdminAuth a = AdminAuth::from_env(Source{{"MIRVAK_ADMIN_CLIENT_ID", "c"},
                                                 {"MIRVAK_ADMIN_CLIENT_SECRET", "0123456789abcdef"},
                                                 {"MIRVAK_ADMIN_PLATFORM_ACCOUNTS", " Ann@X.example,,bob@x.example ann@x.example"}});
  // Letter case and surrounding spaces are ignored both in the configured list and in the lookup;
  // commas and spaces separate entries, and empty ones are skipped.
  EXPECT_TRUE(a.is_platform_account(" ANN@x.example "));
  EXPECT_TRUE(a.is_platform_account("bob@x.example"));
  EXPECT_FALSE(a.is_platform_account("carl@x.example"));
  EXPECT_EQ(a.binding().size(), 16u);
}

TEST(AdminAuth, IssueThrottleScopesAndAuthority) {
  const AdminAuth a = AdminAuth::client_credentials_with_ttl("cid", "0123456789abcdef", std::chrono::seconds(3600))
                          .with_grants(GrantSet::parse_list("tenant:admin@tenant:t1").set)
                          .with_token_rate_limit(3, 900)
                          .with_platform_accounts({"root@x.example"});
  const std::optional<std::string> here = "192.0.2.1", there = "192.0.2.2";
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(run_sync(a.issue("cid", "wrong", std::nullopt, here)).error(), IssueError::BadCredentials);
  // The secret is right this time, yet the three failures from this address already block it. The
  // next call succeeds because failures are counted per address.
  EXPECT_EQ(run_sync(a.issue("cid", "0123456789abcdef", std::nullopt, here)).error(), IssueError::RateLimited);
  auto ok = run_sync(a.issue("cid", "0123456789abcdef", std::nullopt, there));
  ASSERT_TRUE(ok);
  // The reported scope leaves out the tenant it is bound to; the grants checked further down still
  // carry it.
  EXPECT_EQ(ok->scope, "tenant:admin");
  EXPECT_EQ(ok->expires_in, 3600u);
  EXPECT_EQ(run_sync(a.issue("cid", "0123456789abcdef", "mailops:read", there)).error(), IssueError::ScopeRefused);
  // An empty scope is a request for nothing and is refused, unlike nullopt, which asks for all
  // that is configured.
  EXPECT_EQ(run_sync(a.issue("cid", "0123456789abcdef", "", there)).error(), IssueError::ScopeRefused);
  // One unknown word refuses the whole request, whereas the configured list above merely drops it.
  EXPECT_EQ(run_sync(a.issue("cid", "0123456789abcdef", "tenant:admin x", there)).error(), IssueError::ScopeRefused);

  // The issued token's record carries the binding and gives the configured grants.
  auto stored = run_sync(a.store().get(token_hash(ok->access_token), 1, "cid"));
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->binding, a.binding());
  auto authority = a.authority_for(**stored);
  ASSERT_TRUE(authority);
  // The record names no principal, so the client id stands in for it.
  EXPECT_EQ(authority->principal, "cid");
  EXPECT_EQ(authority->grants->to_grant_string(), "tenant:admin@tenant:t1");

  // Another secret: another binding, the token is refused; account tokens keep working.
  const AdminAuth rotated = AdminAuth::client_credentials_with_ttl("cid", "0123456789abcdeX", std::chrono::seconds(3600));
  EXPECT_FALSE(rotated.authority_for(**stored));
  // An account token has no binding, so a changed client secret does not end it.
  auto root = rotated.authority_for(StoredToken{9, 1, std::string("root@x.example"), std::nullopt, std::nullopt});
  ASSERT_TRUE(root);
  EXPECT_TRUE(root->grants->empty());  // not a platform account of this node
  // The same record gives platform:admin here because this instance lists the account: its grants
  // come from the configuration at the time of use, not from the token.
  auto platform = a.authority_for(StoredToken{9, 1, std::string("root@x.example"), std::nullopt, std::nullopt});
  EXPECT_EQ(platform->grants->to_grant_string(), "platform:admin");
  // The binding matches, so the unreadable mask alone causes the refusal. Ignoring it would give
  // the token more than it was limited to.
  EXPECT_FALSE(a.authority_for(StoredToken{9, 1, std::nullopt, std::string("bogus"), a.binding()}));

  EXPECT_EQ(run_sync(AdminAuth::off().issue("cid", "x", std::nullopt, here)).error(), IssueError::AuthOff);
  EXPECT_EQ(run_sync(AdminAuth::not_configured().issue_for_account("a", here)).error(), IssueError::NotConfigured);
}

}  // namespace
}  // namespace mirvak::admin::auth
