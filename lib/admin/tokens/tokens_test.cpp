#include "admin/tokens/tokens.hpp"
#include "admin/testing/registry_fixture.hpp"
#include "store/keys/keyspace.hpp"

#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace mirvak::admin::tokens {
namespace {

using admin::testing::run_sync;
using store::Keyspace;

StoredToken account_token(std::uint64_t expires, std::string principal = "a@x") {
  return StoredToken{expires, 1, std::move(principal), std::nullopt, std::nullopt};
}

TEST(TokenText, RandomDigestAndRecord) {
  const std::string t = random_token();
  EXPECT_EQ(t.size(), 64u);
  EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(t, random_token());
  EXPECT_EQ(token_hash(t), token_hash(" " + t + "\n"));
  std::string changed = t;
  changed[5] = changed[5] == 'a' ? 'b' : 'a';
  EXPECT_NE(token_hash(t), token_hash(changed));

  StoredToken rec{10, 5, std::nullopt, std::string("mailops:read"), std::string("0011223344556677")};
  EXPECT_EQ(rec.encode(),
            R"({"expires_at_secs":10,"issued_at_secs":5,"principal":null,"mask":"mailops:read","binding":"0011223344556677"})");
  EXPECT_EQ(StoredToken::decode(rec.encode()), rec);
  EXPECT_EQ(StoredToken::decode(R"({"binding":"b","issued_at_secs":5,"other":1,"expires_at_secs":10})")->binding, "b");
  EXPECT_EQ(StoredToken::decode(R"([10,5,"p",null,null])")->principal, "p");
  EXPECT_FALSE(StoredToken::decode(R"({"expires_at_secs":10})"));
  EXPECT_FALSE(StoredToken::decode(R"({"expires_at_secs":10,"expires_at_secs":11,"issued_at_secs":5})"));
  EXPECT_EQ(rec.index_principal("cid"), "c:cid");
  EXPECT_EQ(account_token(1).index_principal("cid"), "a:a@x");
}

class TokenStores : public admin::testing::RegistryTest {
 protected:
  std::vector<TokenStore> stores() { return {TokenStore::in_process(), TokenStore::cluster(db_)}; }
};

TEST_F(TokenStores, ExpiryIsExclusiveAndClusterLookupsClean) {
  for (const TokenStore& s : stores()) {
    const TokenDigest d = token_hash("tok");
    ASSERT_TRUE(run_sync(s.put(d, account_token(100), "cid", 50)));
    EXPECT_TRUE(run_sync(s.get(d, 99, "cid"))->has_value());
    EXPECT_FALSE(run_sync(s.get(d, 100, "cid"))->has_value());
    EXPECT_FALSE(run_sync(s.get(token_hash("other"), 10, "cid"))->has_value());
  }
  // The cluster store removed the token and its index key on the lookup that met it expired.
  EXPECT_EQ(count_range("admtok" + std::string(1, '\0')), 0u);
  // An undecodable record is not a token and is removed, index untouched.
  const TokenDigest junk = token_hash("junk");
  put(Keyspace::admin_token(junk), "not json");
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
    StoredToken client{100, 1, std::nullopt, std::nullopt, std::string("bind")};
    ASSERT_TRUE(run_sync(s.put(token_hash("c"), client, "cid", 1)));
    EXPECT_EQ(*run_sync(s.revoke_holder("a:a@x")), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(run_sync(s.get(token_hash("a" + std::to_string(i)), 2, "cid"))->has_value());
    EXPECT_TRUE(run_sync(s.get(token_hash("b"), 2, "cid"))->has_value());
    EXPECT_TRUE(run_sync(s.get(token_hash("c"), 2, "cid"))->has_value());
    EXPECT_EQ(*run_sync(s.revoke_holder("a:a@x")), 0u);
  }
  EXPECT_EQ(count_range(Keyspace::admin_token_index_prefix("a:a@x")), 0u);
}

TEST_F(TokenStores, PerHolderCapEvictsTheEarliestExpiry) {
  for (const TokenStore& s : stores()) {
    // 3 expired and 1024 valid tokens of one account, one of another.
    for (std::uint64_t i = 0; i < 3; ++i)
      ASSERT_TRUE(run_sync(s.put(token_hash("old" + std::to_string(i)), account_token(5 + i), "cid", 1)));
    for (std::uint64_t i = 0; i < kTokensPerHolder; ++i)
      ASSERT_TRUE(run_sync(s.put(token_hash("t" + std::to_string(i)), account_token(1000 + i), "cid", 2)));
    ASSERT_TRUE(run_sync(s.put(token_hash("other"), account_token(1000, "b@x"), "cid", 2)));
    // One more at now=10: the three expired and the earliest valid one go.
    ASSERT_TRUE(run_sync(s.put(token_hash("new"), account_token(5000), "cid", 10)));
    EXPECT_FALSE(run_sync(s.get(token_hash("t0"), 10, "cid"))->has_value());
    EXPECT_TRUE(run_sync(s.get(token_hash("t1"), 10, "cid"))->has_value());
    EXPECT_TRUE(run_sync(s.get(token_hash("new"), 10, "cid"))->has_value());
    EXPECT_TRUE(run_sync(s.get(token_hash("other"), 10, "cid"))->has_value());
  }
  EXPECT_EQ(count_range(Keyspace::admin_token_index_prefix("a:a@x")), kTokensPerHolder);
}

}  // namespace
}  // namespace mirvak::admin::tokens
