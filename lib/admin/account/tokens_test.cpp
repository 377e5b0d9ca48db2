/*
 * Exercises account tokens and recovery addresses against the registry fixture's store. Most tests
 * mint a token through the fixture, present it with a chosen purpose and time, and then look at
 * the result or at the keys left behind. Time is passed in as a plain number, so expiry is tested
 * without waiting. Where a test needs an unreadable record, it computes the key from token_hash
 * and writes the value directly, since mint_token writes well-formed records.
 */
#include "admin/account/tokens.hpp"

#include "admin/testing/registry_fixture.hpp"
#include "store/keys/keyspace.hpp"

#include <gtest/gtest.h>

namespace mirvak::admin::account {
namespace {

using testing::ok;
using testing::run_sync;

class TokensTest : public testing::RegistryTest {
 protected:
  std::string mint(const std::string& account, TokenPurpose purpose, std::int64_t expires_at,
                   const std::string& address = "rescue@example.net") {
    return ok(run_sync(mint_token(reg(), TokenRecord{account, address, purpose, expires_at})));
  }
  std::optional<TokenRecord> consume(const std::string& token, TokenPurpose purpose, std::int64_t now) {
    return run_sync(consume_token(reg(), token, purpose, now));
  }
  // Counts the records of all accounts, readable or not, which lets a test show that nothing was
  // added or left behind.
  std::size_t tokens() { return count_range(store::Keyspace::prov_token_prefix()); }
};

TEST_F(TokensTest, TokenShapeAndStoredOnlyAsDigest) {
  const std::string token = mint("acc-1", TokenPurpose::ResetPassword, 5000);
  ASSERT_EQ(token.size(), 43u);
  // The alphabet leaves out l, I, O, 0 and 1, which are easily mistaken for one another.
  for (char c : token) EXPECT_NE(std::string_view("abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789").find(c), std::string_view::npos);
  const std::string digest = token_hash(token);
  ASSERT_EQ(digest.size(), 32u);
  // Rebuilds the key from the digest alone, which proves where the record is kept without going
  // through consume_token.
  auto stored = get(store::Keyspace::prov_token(store::Raw32(reinterpret_cast<const std::uint8_t*>(digest.data()), 32)));
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, R"({"account_id":"acc-1","address":"rescue@example.net","purpose":"ResetPassword","expires_at":5000})");
  EXPECT_EQ(stored->find(token), std::string::npos);
}

// Every presentation uses the token up, whatever the outcome.
TEST_F(TokensTest, ConsumeIsSingleUseAndChecksPurposeAndExpiry) {
  struct Case {
    const char* name;
    TokenPurpose asked;
    std::int64_t now;
    bool valid;
  } cases[] = {
      {"valid a second before expiry", TokenPurpose::ResetPassword, 999, true},
      {"at expiry", TokenPurpose::ResetPassword, 1000, false},
      {"after expiry", TokenPurpose::ResetPassword, 5000, false},
      {"other purpose", TokenPurpose::VerifyRecoveryAddress, 10, false},
  };
  // Each case mints its own token, because the first presentation uses it up even when it is
  // refused.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string token = mint("acc-1", TokenPurpose::ResetPassword, 1000);
    auto first = consume(token, c.asked, c.now);
    EXPECT_EQ(first.has_value(), c.valid);
    if (first) {
      EXPECT_EQ(first->account_id, "acc-1");
    }
    // Asks with the right purpose and at time 0, so neither purpose nor expiry can explain the
    // refusal; the token has to be gone.
    EXPECT_FALSE(consume(token, TokenPurpose::ResetPassword, 0)) << "a used token must not work again";
  }
  EXPECT_EQ(tokens(), 0u);
}

TEST_F(TokensTest, PresentationTrimsWhiteSpaceButKeepsCase) {
  const std::string token = mint("acc-1", TokenPurpose::VerifyRecoveryAddress, 1000);
  std::string upper = token;
  // Swaps the case of each letter and leaves digits alone. The result is a different token, so
  // refusing it does not use up the real one, which must still work below.
  for (char& c : upper) c = static_cast<char>(std::islower(static_cast<unsigned char>(c)) ? std::toupper(c) : std::tolower(c));
  EXPECT_FALSE(consume(upper, TokenPurpose::VerifyRecoveryAddress, 1));
  EXPECT_TRUE(consume("  " + token + "\r\n", TokenPurpose::VerifyRecoveryAddress, 1));
}

TEST_F(TokensTest, UnknownTokenWritesNothingAndUnreadableRecordIsCleared) {
  const std::string token = mint("acc-1", TokenPurpose::ResetPassword, 1000);
  EXPECT_FALSE(consume("no-such-token", TokenPurpose::ResetPassword, 1));
  // The count stays at 1, so the unknown token neither added a record nor removed the minted one.
  EXPECT_EQ(tokens(), 1u);
  const std::string digest = token_hash("garbage-token");
  const std::string key = store::Keyspace::prov_token(store::Raw32(reinterpret_cast<const std::uint8_t*>(digest.data()), 32));
  // The expiry of 9 lies after the presentation time of 1, so the unknown purpose name is what
  // makes this record unusable.
  put(key, R"({"account_id":"acc-1","address":"x@y.z","purpose":"Other","expires_at":9})");
  EXPECT_FALSE(consume("garbage-token", TokenPurpose::ResetPassword, 1));
  // An unreadable record is found by its key and cleared like a readable one, though it yields
  // nothing.
  EXPECT_FALSE(get(key));
  EXPECT_TRUE(consume(token, TokenPurpose::ResetPassword, 1));
}

TEST_F(TokensTest, RevokeRemovesOnlyThatAccountsTokens) {
  const std::string a1 = mint("acc-1", TokenPurpose::ResetPassword, 1000);
  const std::string a2 = mint("acc-1", TokenPurpose::VerifyRecoveryAddress, 10);  // expired too
  // acc-10 begins with acc-1, so this token would be lost if ids were compared by prefix.
  const std::string b = mint("acc-10", TokenPurpose::ResetPassword, 1000);
  const std::string digest = token_hash("unreadable");
  const std::string bad = store::Keyspace::prov_token(store::Raw32(reinterpret_cast<const std::uint8_t*>(digest.data()), 32));
  put(bad, "not json");
  run_sync(revoke_tokens_for(reg(), "acc-1"));
  EXPECT_FALSE(consume(a1, TokenPurpose::ResetPassword, 1));
  EXPECT_FALSE(consume(a2, TokenPurpose::VerifyRecoveryAddress, 1));
  // Revoking leaves the unreadable record, as it names no account, whereas presenting such a token
  // would clear it.
  EXPECT_TRUE(get(bad));
  EXPECT_TRUE(consume(b, TokenPurpose::ResetPassword, 1));
}

TEST_F(TokensTest, RecoveryRecordIsNormalisedAndVerifiedOnlyForItsAddress) {
  EXPECT_FALSE(run_sync(get_recovery(reg(), "acc-1")));
  ok(run_sync(set_recovery(reg(), "acc-1", "  Rescue@Example.NET ")));
  EXPECT_EQ(get(store::Keyspace::prov_recovery("acc-1")), R"({"address":"rescue@example.net","verified":false})");
  // The record is still unverified, so a token for a different address must not replace it; acc-2
  // below has no record at all.
  EXPECT_FALSE(ok(run_sync(mark_recovery_verified(reg(), "acc-1", "other@example.net"))));
  EXPECT_FALSE(ok(run_sync(mark_recovery_verified(reg(), "acc-2", "rescue@example.net"))));
  // The argument is normalised before the comparison, so padding and capitals do not prevent the
  // match.
  EXPECT_TRUE(ok(run_sync(mark_recovery_verified(reg(), "acc-1", " RESCUE@example.net"))));
  auto rec = run_sync(get_recovery(reg(), "acc-1"));
  ASSERT_TRUE(rec);
  EXPECT_EQ(*rec, (RecoveryRecord{"rescue@example.net", true}));
  // A verified address is replaced only by the verification of another one.
  EXPECT_TRUE(ok(run_sync(mark_recovery_verified(reg(), "acc-1", "Next@example.net"))));
  // Both the address and the flag are checked: the new address has to arrive already verified,
  // with no unverified step between.
  EXPECT_EQ(*run_sync(get_recovery(reg(), "acc-1")), (RecoveryRecord{"next@example.net", true}));
}

TEST(PlausibleAddress, Table) {
  const std::string long_ok = std::string(250, 'a') + "@b.c";  // 254 bytes
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"a@b.c", true},
      {"a.@b.c", true},
      {"a@b..c", true},
      {long_ok, true},
      {"a" + long_ok, false},
      {"ab.c", false},
      {"@b.c", false},
      {"a@", false},
      {"a@bc", false},
      {"a@.b.c", false},
      {"a@b.c.", false},
      {"a@b@c.d", false},
      {"a b@c.d", false},
      {"a\t@c.d", false},
      {"a\xC2\xA0@c.d", false},
      {"a\x7F@c.d", false},
  };
  for (const auto& c : cases) EXPECT_EQ(plausible_address(c.text), c.ok) << c.text;
}

}  // namespace
}  // namespace mirvak::admin::account
