#include "admin/dkimkeys/dkimkeys.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "admin/testing/registry_fixture.hpp"
#include "core/bytes.hpp"
#include "store/keys/keyspace.hpp"

namespace mirvak::admin::dkimkeys {
namespace {

using kv::testing::run_sync;

const MasterKey& master() {
  static const MasterKey k =
      MasterKey::from_hex("1f1e1d1c1b1a191817161514131211100f0e0d0c0b0a09080706050403020100").value();
  return k;
}

StoredDkimKey key(std::string selector, std::string state, std::uint64_t created = 100,
                  std::uint64_t since = 0) {
  return StoredDkimKey{std::move(selector), "rsa-sha256", created, std::move(state), since, "UFVC", "U0VBTA=="};
}

TEST(DkimKeys, MintedRecordEncodesOpensAndDecodesBack) {
  auto bytes = generate_record(master(), "t1", "ex.org");
  ASSERT_TRUE(bytes) << bytes.error().to_string();
  ASSERT_TRUE(bytes->starts_with(R"({"v":2,"keys":[{"selector":"qk1","algorithm":"rsa-sha256","created":)"));
  auto keys = decode_keys(*bytes);
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), 1u);
  const auto& k = (*keys)[0];
  EXPECT_EQ(k.state, "active");
  EXPECT_EQ(k.created, k.state_since);
  EXPECT_EQ(encode_keys(*keys).value(), *bytes);
  EXPECT_EQ(public_of(k).txt.size(), 410u);

  // The private half opens only under its own tenant, domain and selector.
  auto sealed = core::base64_decode(k.sealed_pkcs8_pem);
  ASSERT_TRUE(sealed);
  auto pem = master().open(aad_for("t1", "ex.org", "qk1"), *sealed);
  ASSERT_TRUE(pem);
  EXPECT_TRUE(pem->starts_with("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_FALSE(master().open(aad_for("t2", "ex.org", "qk1"), *sealed));
  EXPECT_FALSE(master().open(aad_for("t1", "ex.org", "qk2"), *sealed));
  EXPECT_EQ(aad_for("t", "d", "s"), std::string("mirvak-dkim-key\0t\0d\0s", 21));

  // Its public half is the private key's.
  BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(pkey, nullptr);
  unsigned char* der = nullptr;
  const int n = i2d_PUBKEY(pkey, &der);
  EXPECT_EQ(core::base64_encode(std::string(reinterpret_cast<char*>(der), static_cast<std::size_t>(n))), k.public_spki);
  OPENSSL_free(der);
  EVP_PKEY_free(pkey);
  // The published form of a PEM key is the same value.
  EXPECT_EQ(public_of_pem("qvl1", *pem), (DkimPublic{"qvl1", "v=DKIM1; k=rsa; p=" + k.public_spki}));
  EXPECT_FALSE(public_of_pem("qvl1", "-----BEGIN PRIVATE KEY-----\nnot a key\n-----END PRIVATE KEY-----\n"));
}

TEST(DkimKeys, DecodeRecords) {
  struct Case {
    std::string json;
    std::string error;  // empty: decodes
  };
  const std::string key_members = R"("selector":"qk1","algorithm":"rsa-sha256","created":5,"public_spki":"P","sealed_pkcs8_pem":"S")";
  const Case cases[] = {
      {R"({"v":2})", "stored zone-key record is not readable: v2 record holds no keys"},
      {R"({"v":2,"keys":[]})", "stored zone-key record is not readable: v2 record holds no keys"},
      {R"({"v":3})", "stored zone-key record is not readable: unknown dkim record version 3"},
      {R"({"keys":[]})", "missing field `v`"},
      {R"({"v":1,"selector":"s","public_spki":"P"})", "stored zone-key record is not readable: v1 record is missing its key"},
      {R"({"v":1,"selector":"s","public_spki":"P","sealed_pkcs8_pem":"S"})", ""},
      {R"({"v":2,"keys":[{)" + key_members + R"(}]})", ""},
      {R"({"v":2,"keys":[{"selector":"qk1","algorithm":"rsa-sha256","created":5,"public_spki":"P"}]})", "sealed_pkcs8_pem"},
      {R"({"v":2,"v":2,"keys":[{)" + key_members + R"(}]})", "duplicate"},
  };
  for (const auto& c : cases) {
    auto r = decode_keys(c.json);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.json << ": " << r.error().to_string();
    } else {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error().kind(), KeyError::Kind::Unreadable);
      EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << r.error().to_string();
    }
  }
  // A version 1 record reads as one active key; a stored key without state reads with the empty state.
  auto v1 = decode_keys(R"({"v":1,"selector":"s","public_spki":"P","sealed_pkcs8_pem":"S","created":7})").value();
  EXPECT_EQ(v1[0], (StoredDkimKey{"s", "rsa-sha256", 7, "active", 7, "P", "S"}));
  auto bare = decode_keys(R"({"v":2,"keys":[{)" + key_members + R"(}]})").value();
  EXPECT_EQ(bare[0].state, "");
  EXPECT_EQ(bare[0].state_since, 0u);
  EXPECT_EQ(active_of(bare).value().selector, "qk1");
  EXPECT_EQ(encode_keys({}).value(), R"({"v":2})");
}

TEST(DkimKeys, ActiveOfAndNextSelector) {
  EXPECT_EQ(active_of({key("qk1", "retiring"), key("qk2", "active")}).value().selector, "qk2");
  EXPECT_EQ(active_of({key("qk1", "active"), key("qk2", "")}).error().to_string(),
            "stored zone-key record is not readable: dkim record has two active keys");
  EXPECT_EQ(active_of({key("qk1", "published")}).error().to_string(),
            "stored zone-key record is not readable: dkim record has no active key");

  const auto sel = [](std::vector<std::string> names) {
    std::vector<StoredDkimKey> keys;
    for (auto& n : names) keys.push_back(key(n, "active"));
    return next_selector(keys);
  };
  EXPECT_EQ(sel({}), "qk1");
  EXPECT_EQ(sel({"qk1"}), "qk2");
  EXPECT_EQ(sel({"qk1", "qk7", "other"}), "qk8");
  EXPECT_EQ(sel({"qk007"}), "qk8");
  EXPECT_EQ(sel({"qk+3"}), "qk4");
  EXPECT_EQ(sel({"QK9", "qk", "qk-2", "qkA", "qk4294967296"}), "qk1");
}

TEST(DkimKeys, PlanAndApplyRotation) {
  const RotatePolicy policy{1000, 50};
  const auto plan = [&](std::vector<StoredDkimKey> keys, std::uint64_t now) { return plan_rotate(keys, now, policy); };
  EXPECT_EQ(plan({key("qk1", "active", 100)}, 1099).value(),
            RotateStep::nothing("selector qk1 within lifetime until 1100"));
  EXPECT_EQ(plan({key("qk1", "active", 100)}, 1100).value().kind, RotateStep::Kind::PrePublish);
  EXPECT_EQ(plan({key("qk1", "active", 100), key("qk2", "published", 200, 0)}, 249).value(),
            RotateStep::nothing("incoming selector qk2 published, holding until 250"));
  EXPECT_EQ(plan({key("qk1", "active", 100), key("qk2", "published", 200, 0)}, 250).value().kind,
            RotateStep::Kind::Switch);
  EXPECT_EQ(plan({key("qk1", "retiring", 100, 300), key("qk2", "active", 200)}, 300).value(),
            RotateStep::nothing("outgoing selector qk1 retiring, holding until 350"));
  EXPECT_EQ(plan({key("qk1", "active"), key("qk2", "active")}, 0).error().to_string(),
            "stored zone-key record is not readable: dkim key states out of shape: 2 active, 0 published, 0 retiring");
  EXPECT_EQ(plan_rotate({key("qk1", "active"), key("qk2", "published", 1, ~std::uint64_t{0} - 1)}, ~std::uint64_t{0} - 1,
                        RotatePolicy{0, 10})
                .value()
                .kind,
            RotateStep::Kind::Nothing);

  auto switched = apply_rotate({key("qk1", "active"), key("qk2", "published")}, {RotateStep::Kind::Switch, {}}, 900, {});
  EXPECT_EQ(switched[0].state, "retiring");
  EXPECT_EQ(switched[1].state, "active");
  EXPECT_EQ(switched[0].state_since, 900u);
  EXPECT_EQ(switched[1].state_since, 900u);
  auto retired = apply_rotate(switched, {RotateStep::Kind::Retire, {}}, 950, {});
  ASSERT_EQ(retired.size(), 1u);
  EXPECT_EQ(retired[0].selector, "qk2");
  EXPECT_EQ(apply_rotate(retired, {RotateStep::Kind::PrePublish, {}}, 960, std::nullopt), retired);
}

class DkimKeyStore : public testing::RegistryTest {};

TEST_F(DkimKeyStore, EnsureMintsOnceAndRotationAdvances) {
  EXPECT_EQ(run_sync(read_raw(db_, "t1", "ex.org")).value(), std::nullopt);
  EXPECT_TRUE(run_sync(public_all(db_, "t1", "ex.org")).value().empty());
  EXPECT_EQ(run_sync(advance_rotation(db_, master(), "t1", "ex.org", {0, 7200})).value(),
            RotateStep::nothing("no dkim key yet"));

  auto first = run_sync(ensure(db_, master(), "t1", "ex.org"));
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(first->selector, "qk1");
  EXPECT_EQ(run_sync(ensure(db_, master(), "t1", "ex.org")).value(), *first);  // no second key
  ASSERT_TRUE(get(store::Keyspace::dkim_key("t1", "ex.org")));

  // Lifetime 0: the successor is pre-published at once, then holds.
  EXPECT_EQ(run_sync(advance_rotation(db_, master(), "t1", "ex.org", {0, 7200})).value().kind,
            RotateStep::Kind::PrePublish);
  auto all = run_sync(public_all(db_, "t1", "ex.org")).value();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], *first);
  EXPECT_EQ(all[1].selector, "qk2");
  auto held = run_sync(advance_rotation(db_, master(), "t1", "ex.org", {0, 7200})).value();
  EXPECT_EQ(held.kind, RotateStep::Kind::Nothing);
  EXPECT_TRUE(held.reason.starts_with("incoming selector qk2 published, holding until ")) << held.reason;

  // An unreadable record is never replaced.
  put(store::Keyspace::dkim_key("t1", "bad.org"), R"({"v":9})");
  auto bad = run_sync(ensure(db_, master(), "t1", "bad.org"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), KeyError::Kind::Unreadable);
  EXPECT_EQ(get(store::Keyspace::dkim_key("t1", "bad.org")), R"({"v":9})");
}

}  // namespace
}  // namespace mirvak::admin::dkimkeys
