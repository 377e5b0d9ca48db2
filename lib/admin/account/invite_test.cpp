/*
 * Checks invitation codes from their digest up to redemption by racing threads. The plain tests
 * call the hashing, usability, reserved-name and JSON functions directly, without a store. The
 * fixture tests write an InviteRecord as JSON under the key derived from its code, run a consume
 * or refund to completion through run_sync, and then read the record back to see what was counted.
 * Because the key comes from the normalised code, a test can store under one spelling and redeem
 * with another.
 */
#include "admin/account/invite.hpp"

#include "admin/account/tokens.hpp"
#include "admin/testing/registry_fixture.hpp"
#include "store/keys/keyspace.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace mirvak::admin::account {
namespace {

using testing::run_sync;

class InviteTest : public testing::RegistryTest {
 protected:
  // Writes the record straight into the store, so a test can start from a state such as already
  // expired. A second call for the same code replaces the record and with it the use counter.
  void store_invite(const std::string& code, std::uint32_t max_uses, std::uint32_t used = 0,
                    std::optional<std::int64_t> expires_at = std::nullopt) {
    InviteRecord r{"inv-1", "t1", "example.org", 5000, expires_at, max_uses, used, "for the team", 1700000000};
    put(invite_key(code), r.to_json());
  }
  std::expected<InviteRecord, InviteError> consume(const std::string& code) {
    return run_sync(consume_invite(reg(), code));
  }
  void refund(const std::string& code) { run_sync(refund_invite(reg(), code)); }
  // Dereferences both the stored value and the parsed record unchecked, so the code must have a
  // readable record; the broken one further down has to be compared as raw text instead.
  std::uint32_t used(const std::string& code) { return InviteRecord::from_json(*get(invite_key(code)))->used; }
};

TEST(InviteCode, NormalisedFormIsTheCode) {
  const auto h = code_hash("AB12-CD34");
  ASSERT_EQ(h.size(), 32u);
  EXPECT_EQ(code_hash("ab12cd34"), h);
  EXPECT_EQ(code_hash("  ab12 cd34\t"), h);
  // The literal is split because a hex escape swallows as many hex digits as follow it, and the c
  // of cd34 is one.
  EXPECT_EQ(code_hash("ab12\xC3\xA9" "cd34"), h);  // non-ASCII characters are dropped
  EXPECT_NE(code_hash("ab12cd35"), h);
  // A code with no ASCII letter or digit digests the label alone.
  EXPECT_EQ(code_hash("-- \xE2\x82\xAC"), code_hash(""));
  // 44 is the 12-byte prefix (4 + NUL + 6 + NUL) plus the 32-byte digest.
  EXPECT_EQ(invite_key("x").size(), 44u);
  // The explicit length keeps the embedded NULs; without it the string would end after "prov" and
  // the check would prove much less.
  EXPECT_TRUE(invite_key("x").starts_with(std::string("prov\0invite\0", 12)));
}

TEST(InviteRules, ExhaustedBeforeExpired) {
  struct Case {
    std::uint32_t max_uses, used;
    std::optional<std::int64_t> expires_at;
    std::int64_t now;
    std::optional<InviteError> want;  // nothing: usable
  };
  // Rows read max_uses, used, expires_at, now. A max_uses of 0 means no use at all, not unlimited
  // use.
  for (const auto& c : std::vector<Case>{
           {1, 0, std::nullopt, 100, std::nullopt},
           {0, 0, std::nullopt, 100, InviteError::Exhausted},
           {3, 3, std::nullopt, 100, InviteError::Exhausted},
           {3, 2, 100, 100, InviteError::Expired},  // expiry equal to now: expired
           {3, 2, 101, 100, std::nullopt},
           {3, 3, 50, 100, InviteError::Exhausted},  // both: exhausted
       }) {
    InviteRecord r;
    r.max_uses = c.max_uses;
    r.used = c.used;
    r.expires_at = c.expires_at;
    auto got = invite_usable(r, c.now);
    // The error may be read only once the result is known to have failed, hence the ASSERT before
    // it.
    if (c.want) {
      ASSERT_FALSE(got) << c.max_uses << "/" << c.used;
      EXPECT_EQ(got.error(), *c.want);
    } else {
      EXPECT_TRUE(got) << c.max_uses << "/" << c.used;
    }
  }
  EXPECT_EQ(invite_error_name(InviteError::Exhausted), "exhausted");
}

TEST(InviteRules, ReservedNames) {
  // Padding and ASCII case do not matter: " Postmaster " is matched as postmaster.
  for (std::string_view name : {" Postmaster ", "NO-REPLY", "abuse", "tls-report", "privacy", "mailer-daemon"})
    EXPECT_TRUE(is_reserved(name)) << name;
  // The whole name has to match, so a longer name, an inner dot or a plus suffix makes it an
  // ordinary one.
  for (std::string_view name : {"postmaster2", "post.master", "", "abuse+x", "noreply.team", "r\xC3\xB6ot"})
    EXPECT_FALSE(is_reserved(name)) << name;
}

TEST(InviteRecordJson, WrittenInOrderAndReadLeniently) {
  InviteRecord r{"i", "t", "d.org", 7, std::nullopt, 2, 0, "n", 9};
  // Compared as text, which pins the member order, the lack of spaces and the explicit null for an
  // invitation without expiry.
  EXPECT_EQ(r.to_json(),
            R"({"id":"i","tenant_id":"t","domain":"d.org","quota_bytes":7,"expires_at":null,"max_uses":2,)"
            R"("used":0,"note":"n","created_at":9})");
  auto no_id = InviteRecord::from_json(
      R"({"tenant_id":"t","domain":"d","quota_bytes":1,"max_uses":1,"used":0,"note":"","created_at":0,"x":1})");
  ASSERT_TRUE(no_id);
  EXPECT_EQ(no_id->id, "");
  EXPECT_EQ(no_id->expires_at, std::nullopt);
  EXPECT_FALSE(InviteRecord::from_json(
      R"({"tenant_id":"t","domain":"d","quota_bytes":1,"max_uses":1,"used":0,"created_at":0})"));  // no note
  // A repeated member refuses the record; neither the first nor the last tenant_id wins.
  EXPECT_FALSE(InviteRecord::from_json(
      R"({"tenant_id":"t","tenant_id":"u","domain":"d","quota_bytes":1,"max_uses":1,"used":0,"note":"","created_at":0})"));
  // A negative max_uses must be refused, as wrapping it into the unsigned field would give a huge
  // allowance.
  EXPECT_FALSE(InviteRecord::from_json(
      R"({"tenant_id":"t","domain":"d","quota_bytes":1,"max_uses":-1,"used":0,"note":"","created_at":0})"));
}

TEST_F(InviteTest, ConsumeCountsUsesAndRefundGivesOneBack) {
  // With two uses the counter goes 0, 1, 2, the third consume is refused, the refund takes it back
  // to 1, and one more consume succeeds.
  store_invite("AB12-CD34", 2);
  auto first = consume("ab12 cd34");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->used, 1u);
  EXPECT_EQ(first->tenant_id, "t1");
  EXPECT_EQ(first->quota_bytes, 5000u);
  ASSERT_TRUE(consume("AB12CD34"));
  EXPECT_EQ(consume("AB12CD34").error(), InviteError::Exhausted);
  EXPECT_EQ(used("ab12cd34"), 2u) << "an exhausted consume writes nothing";
  refund("ab12cd34");
  EXPECT_EQ(used("ab12cd34"), 1u);
  EXPECT_TRUE(consume("ab12cd34"));
  // The store holds the digest, never the code.
  EXPECT_EQ(get(invite_key("ab12cd34"))->find("ab12"), std::string::npos);
}

TEST_F(InviteTest, UnknownExpiredAndUndecodable) {
  EXPECT_EQ(consume("nothing-here").error(), InviteError::Unknown);
  // Refunding an unknown code must not create a record for it.
  refund("nothing-here");
  EXPECT_FALSE(get(invite_key("nothing-here")));

  // Four of the checks' conditions aside, five uses remain here, so the expiry one second ago is
  // what refuses it.
  store_invite("old", 5, 0, unix_now() - 1);
  EXPECT_EQ(consume("old").error(), InviteError::Expired);
  refund("old");  // a refund at 0 rewrites the record with 0
  EXPECT_EQ(used("old"), 0u);

  // This record lacks its note and so does not parse. Consume reports it as Unknown, and refund
  // leaves its bytes as they are.
  const std::string broken = R"({"tenant_id":"t","domain":"d","quota_bytes":1,"max_uses":3,"used":1,"created_at":0})";
  put(invite_key("broken"), broken);
  EXPECT_EQ(consume("broken").error(), InviteError::Unknown);
  refund("broken");
  EXPECT_EQ(*get(invite_key("broken")), broken);

  // An extra member is read and dropped on the next write; a missing id comes back empty.
  put(invite_key("extra"),
      R"({"tenant_id":"t","domain":"d","quota_bytes":1,"max_uses":3,"used":1,"note":"","created_at":0,"x":true})");
  refund("extra");
  EXPECT_EQ(*get(invite_key("extra")),
            R"({"id":"","tenant_id":"t","domain":"d","quota_bytes":1,"expires_at":null,"max_uses":3,"used":0,)"
            R"("note":"","created_at":0})");
}

// Racing consumers of an invitation with few uses: exactly max_uses succeed.
TEST_F(InviteTest, ConcurrentConsumesNeverOverspend) {
  // Eight threads compete for three uses. The final counts 3 and 5 add up to eight, so no thread
  // ended with a different error.
  store_invite("race", 3);
  std::atomic<int> won{0}, exhausted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto r = consume("race");
      if (r) {
        ++won;
      } else if (r.error() == InviteError::Exhausted) {
        ++exhausted;
      }
    });
  }
  // The threads hold the counters and the fixture by reference, so they must be joined before the
  // counts are read and before the test returns.
  for (auto& t : threads) t.join();
  EXPECT_EQ(won.load(), 3);
  EXPECT_EQ(exhausted.load(), 5);
  EXPECT_EQ(used("race"), 3u);
}

}  // namespace
}  // namespace mirvak::admin::account
