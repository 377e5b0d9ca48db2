// The key ring, the transform and the readiness query on a real (embedded)
// store.
#include "p11/delivery.hpp"

#include <gtest/gtest.h>

#include "p11/readiness.hpp"
#include "store/testing/store_fixture.hpp"

namespace mirvak::p11 {
namespace {

using store::testing::StoreTest;

// A key record whose armored text is a stub. The ring stores it without complaint, but sealing to
// it fails, and the transform test relies on both.
UserKey key(std::string fp, std::string armored = "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nAAAA\n-----END PGP "
                                                  "PUBLIC KEY BLOCK-----\n") {
  return UserKey{.fingerprint = std::move(fp), .armored = std::move(armored), .added_ms = 1, .active = true,
                 .format = Format::OpenPgp, .label = std::nullopt, .not_after_ms = std::nullopt};
}

class P11StoreTest : public StoreTest {
 protected:
  // Each call builds a new ring over the same database, so what one call writes the next must read
  // back from the store.
  KeyRing ring() const { return KeyRing(db_); }
  // Reads the stored text past the ring, so a test can see exactly what was, or was not, written.
  std::optional<std::string> stored(const std::string& account) {
    return run(store::testing::read_key(db_, KeyRing::key("t", account))).value();
  }
};

TEST_F(P11StoreTest, RingReadsAnUndecodableValueAsEmptyAndRefusesAnOptInWithoutKeys) {
  EXPECT_EQ(run(ring().load("t", "a@x")).value(), AccountKeys{});
  // The key entry has a format and nothing else, so the record does not decode; its opted_in of
  // true is lost along with the key.
  put({{KeyRing::key("t", "a@x"), R"({"opted_in":true,"keys":[{"format":"pgp"}]})"}});
  EXPECT_EQ(run(ring().opted_in("t", "a@x")).value(), false);
  EXPECT_EQ(run(ring().set_opted_in("t", "a@x", true)).error().kind(), KeyError::Kind::NoUsableKey);
  EXPECT_EQ(stored("a@x"), R"({"opted_in":true,"keys":[{"format":"pgp"}]})");  // nothing written
  // Adding starts from the empty reading, which is why the result below has one key and is no
  // longer opted in.
  ASSERT_TRUE(run(ring().add("t", "a@x", key("F1"))));
  const AccountKeys now = run(ring().load("t", "a@x")).value();
  ASSERT_EQ(now.keys.size(), 1u);
  EXPECT_FALSE(now.opted_in);
  ASSERT_TRUE(run(ring().set_opted_in("t", "a@x", true)));
  EXPECT_TRUE(run(ring().opted_in("t", "a@x")).value());
  // Turning it off checks nothing and stores the flag.
  ASSERT_TRUE(run(ring().set_opted_in("t", "b@x", false)));
  EXPECT_EQ(stored("b@x"), R"({"opted_in":false,"keys":[]})");
}

TEST_F(P11StoreTest, TransformSealsRefusesOrLeavesAlone) {
  auto transform = std::make_shared<P11AtRest>(store_);
  const std::string_view msg = "Subject: s\r\n\r\nbody\r\n";
  // Nothing required: kept as it came, bodies readable.
  auto plain = run(transform->transform("t", "none@x", msg, {}));
  ASSERT_TRUE(plain);
  // Success without a value: the store keeps the message unchanged.
  EXPECT_FALSE(plain->has_value());
  EXPECT_FALSE(run(transform->opaque_for("t", "none@x")));

  // Opted in, every key retired: refused for good.
  ASSERT_TRUE(run(ring().add("t", "gone@x", key("G"))));
  // Opting in needs a usable key at that moment, so it has to come before the removal.
  ASSERT_TRUE(run(ring().set_opted_in("t", "gone@x", true)));
  // The key was added as G and is removed as g: fingerprints match without regard to case.
  ASSERT_TRUE(run(ring().remove("t", "gone@x", "g")).value());
  auto refused = run(transform->transform("t", "gone@x", msg, {}));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().permanent());
  EXPECT_EQ(refused.error().text(), "recipient requires encryption and has no usable key");
  EXPECT_TRUE(run(transform->opaque_for("t", "gone@x")));

  // Opted in with a stored key that does not read: refused for now, never stored plain.
  ASSERT_TRUE(run(ring().add("t", "bad@x", key("B"))));
  ASSERT_TRUE(run(ring().set_opted_in("t", "bad@x", true)));
  auto failed = run(transform->transform("t", "bad@x", msg, {}));
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().permanent());
  EXPECT_EQ(failed.error().text(), "encryption failed, try again later");
}

TEST_F(P11StoreTest, TransformHoldsTheStoreWeakly) {
  // Declared outside the block so that the transform outlives the store it was made for.
  std::shared_ptr<P11AtRest> transform;
  {
    store::Store own(db_, nullptr);
    transform = std::make_shared<P11AtRest>(own);
    // From here the store owns the transform. A strong reference back would form a cycle, the
    // store would never go, and the lock below would still succeed.
    ASSERT_TRUE(own.install_at_rest(transform));
  }
  // The store (which owned the transform) is gone; the transform is not kept alive by it.
  auto r = run(transform->transform("t", "a@x", "Subject: s\r\n\r\nb", {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "encryption unavailable (shutting down)");
  EXPECT_FALSE(r.error().permanent());
  // With the store gone the policy cannot be read, so the mailbox counts as unsearchable.
  EXPECT_TRUE(run(transform->opaque_for("t", "a@x")));
}

TEST_F(P11StoreTest, ReadinessListsAccountsWithoutAnActiveKeyInOrder) {
  ASSERT_TRUE(run(ring().add("t", "ready@x", key("R"))));
  ASSERT_TRUE(run(ring().add("t", "retired@x", key("X"))));
  ASSERT_TRUE(run(ring().remove("t", "retired@x", "X")).value());
  const KeyReadiness readiness(store_);
  EXPECT_EQ(run(readiness.accounts_without_keys("t", {})), std::vector<std::string>{});
  // The answer keeps the order and the duplicates of the question: never@x is asked twice and
  // listed twice. An account with only a retired key is listed just like one that never had a key.
  EXPECT_EQ(run(readiness.accounts_without_keys("t", {"never@x", "ready@x", "retired@x", "never@x"})),
            (std::vector<std::string>{"never@x", "retired@x", "never@x"}));
}

}  // namespace
}  // namespace mirvak::p11
