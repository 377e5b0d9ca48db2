/*
 * Checks the zone-key store at two levels: first the pure functions on records held in memory,
 * then the asynchronous store operations against a database. The in-memory tests mint one real
 * record and tamper with copies of it, or hand hand-built keys straight to the rollover planner
 * with explicit times. The database test runs one domain through its first keys and a full ZSK
 * rollover, so its statements depend on their order. Errors are mostly compared by their exact
 * text, so rewording a KeyError message breaks these tests.
 */
#include "admin/dnskeys/dnskeys.hpp"

#include <gtest/gtest.h>

#include "admin/testing/registry_fixture.hpp"
#include "store/keys/keyspace.hpp"

namespace mirvak::admin::dnskeys {
namespace {

using kv::testing::run_sync;

// One key for every test, since a record sealed in one call must open in a later one. A
// function-local static is built once, on first use.
const MasterKey& master() {
  static const MasterKey k =
      MasterKey::from_hex("000819304d06603ce44daf5fc05ed62e689b1ee62bc7f7831c7e8cec6557a7c0").value();
  return k;
}

// A ZSK for plan_roll and apply_roll, which are tested here on states and times; keys built this
// way are not passed to open_record. With `since` left at 0, the state has no recorded start.
StoredKey zsk(std::string state, std::uint64_t created, std::uint64_t since = 0) {
  return StoredKey{"zsk", 13, created, "cHVi", "c2Vh", std::move(state), since};
}
StoredKey ksk() { return StoredKey{"ksk", 13, 1, "cHVi", "c2Vh", "active", 1}; }

TEST(ZoneKeys, MintedRecordOpensOnlyInItsOwnPlace) {
  auto bytes = generate_record(master(), "t1", "ex.org");
  ASSERT_TRUE(bytes) << bytes.error().to_string();
  // The match stops at "created" because generate_record takes no time argument, so that value
  // differs from run to run.
  EXPECT_TRUE(bytes->starts_with(R"({"v":1,"keys":[{"role":"ksk","algorithm":13,"created":)")) << *bytes;
  EXPECT_NE(bytes->find(R"(,"ds_published":[]})"), std::string::npos);
  auto rec = decode_record(*bytes).value();
  // Decoding and encoding again must give the same bytes, field order included.
  EXPECT_EQ(encode_record(rec).value(), *bytes);

  auto set = open_record(master(), "t1", "ex.org", *bytes);
  ASSERT_TRUE(set) << set.error().to_string();
  auto dnskeys = set->dnskey_rdatas();
  ASSERT_EQ(dnskeys.size(), 2u);
  EXPECT_EQ(dnskeys[0].get<dns::Rdata::Dnskey>()->flags, 257);
  EXPECT_EQ(dnskeys[1].get<dns::Rdata::Dnskey>()->flags, 256);

  // Other tenant, other domain, or a ZSK's sealed key moved into the KSK slot.
  const std::string aead = "AEAD open failed (wrong master key, or a ciphertext moved between slots)";
  // The bytes are unchanged in these two calls; only the tenant or domain in the associated data
  // differs, and that alone must make decryption fail.
  EXPECT_EQ(open_record(master(), "t2", "ex.org", *bytes).error().text(), aead);
  EXPECT_EQ(open_record(master(), "t1", "ex.net", *bytes).error().text(), aead);
  // Both sealed keys share master key, tenant and domain, so the role is the only part of the
  // associated data that can tell them apart.
  KeyRecord moved = rec;
  moved.keys[0].sealed_pkcs8 = moved.keys[1].sealed_pkcs8;
  EXPECT_EQ(open_record(master(), "t1", "ex.org", encode_record(moved).value()).error().text(), aead);
  // The length is given because the text contains zero bytes, at which a plain string literal
  // would end: 14 for the label, 3 separators, 1 + 1 for tenant and domain, 3 for the role.
  EXPECT_EQ(aad_for("t", "d", "zsk"), std::string("mirvak-zonekey\0t\0d\0zsk", 22));
}

TEST(ZoneKeys, RecordsThatDoNotOpen) {
  auto good = decode_record(generate_record(master(), "t1", "ex.org").value()).value();
  const auto open_text = [](KeyRecord r) {
    auto o = open_record(master(), "t1", "ex.org", encode_record(r).value());
    return o ? std::string("opened") : o.error().text();
  };
  struct Case {
    const char* what;
    std::function<void(KeyRecord&)> change;
    std::string text;
  };
  // The changes rely on the minted order: keys[0] is the KSK, keys[1] the ZSK. In the mismatched
  // public key case the sealed document still decrypts under its own role, so the error comes from
  // comparing the public halves.
  const std::vector<Case> cases = {
      {"no states at all", [](KeyRecord& r) { for (auto& k : r.keys) k.state.clear(), k.state_since = 0; }, "opened"},
      {"staged ksk beside the active one", [&](KeyRecord& r) { auto k = r.keys[0]; k.state = "staged"; r.keys.push_back(k); }, "opened"},
      {"staged zsk", [](KeyRecord& r) { r.keys[1].state = "staged"; }, R"(unknown role/state "zsk"/"staged")"},
      {"two active zsks", [](KeyRecord& r) { r.keys.push_back(r.keys[1]); },
       "two active ZSKs \u2014 which one signs would be a guess"},
      {"two active ksks", [](KeyRecord& r) { r.keys.push_back(r.keys[0]); }, "two active KSKs"},
      {"no ksk", [](KeyRecord& r) { r.keys.erase(r.keys.begin()); }, "record is missing a signing role"},
      {"sealed key not base64", [](KeyRecord& r) { r.keys[0].sealed_pkcs8 = "!!"; }, "sealed key is not base64"},
      {"public key of another key", [](KeyRecord& r) { r.keys[0].public_key = r.keys[1].public_key; },
       "ksk public key does not match its private document"},
      {"published zsk public not base64", [](KeyRecord& r) { auto k = r.keys[1]; k.state = "published"; k.public_key = "!"; r.keys.push_back(k); },
       "public key is not base64"},
  };
  for (const auto& c : cases) {
    // A fresh copy per case, so that one change does not carry into the next.
    KeyRecord r = good;
    c.change(r);
    EXPECT_EQ(open_text(r), c.text) << c.what;
  }
  // Decoding checks the form only: a missing version is an error and an unknown field is
  // tolerated, while an empty key list passes here and is refused only when the record is opened.
  EXPECT_EQ(decode_record(R"({"v":2,"keys":[]})").error().text(), "unknown record version 2");
  EXPECT_EQ(decode_record(R"({"keys":[]})").error().kind(), KeyError::Kind::Unreadable);
  EXPECT_TRUE(decode_record(R"({"v":1,"keys":[],"other":1})"));
}

TEST(ZoneKeys, RolloverPlan) {
  const RollPolicy p{1000, 100};
  struct Case {
    std::vector<StoredKey> keys;
    std::uint64_t now;
    RollStep step;
  };
  // Limits are inclusive: created 50 plus lifetime 1000 gives 1050, so 1049 waits and 1050 acts. A
  // published key with state_since 0 holds from its creation: 1050 + 100 = 1150. In the last case
  // that sum would overflow, and it must stop at the 64-bit maximum instead of wrapping to 99.
  // Where both holds have run out at 103 (1 + 100 and 3 + 100), the switch comes first.
  const std::vector<Case> cases = {
      {{ksk(), zsk("active", 50)}, 1049, RollStep::nothing("active zsk within lifetime until 1050")},
      {{ksk(), zsk("active", 50)}, 1050, {RollStep::Kind::PrePublish, {}}},
      {{ksk(), zsk("", 50, 900)}, 1050, {RollStep::Kind::PrePublish, {}}},  // lifetime counts from created
      {{ksk(), zsk("active", 50), zsk("published", 1050, 1050)}, 1149,
       RollStep::nothing("incoming zsk published, holding until 1150")},
      {{ksk(), zsk("active", 50), zsk("published", 1050, 0)}, 1150, {RollStep::Kind::Switch, {}}},
      {{ksk(), zsk("retiring", 50, 1150), zsk("active", 1050, 1150)}, 1249,
       RollStep::nothing("outgoing zsk retiring, holding until 1250")},
      {{ksk(), zsk("retiring", 50, 1150), zsk("active", 1050, 1150)}, 1250, {RollStep::Kind::Retire, {}}},
      // The published key decides before the retiring one.
      {{ksk(), zsk("retiring", 1, 1), zsk("active", 2), zsk("published", 3, 3)}, 103, {RollStep::Kind::Switch, {}}},
      {{ksk(), zsk("active", 1), zsk("published", std::numeric_limits<std::uint64_t>::max())}, 5,
       RollStep::nothing("incoming zsk published, holding until 18446744073709551615")},
  };
  for (const auto& c : cases) {
    auto step = plan_roll(c.keys, c.now, p);
    ASSERT_TRUE(step) << step.error().to_string();
    EXPECT_EQ(*step, c.step) << c.now;
  }
  EXPECT_EQ(plan_roll({ksk(), zsk("active", 1), zsk("active", 2)}, 0, p).error().text(),
            "zsk states out of shape: 2 active, 0 published, 0 retiring");
  EXPECT_EQ(plan_roll({ksk()}, 0, p).error().text(), "zsk states out of shape: 0 active, 0 published, 0 retiring");

  KeyRecord r{1, {ksk(), zsk("active", 1), zsk("published", 2)}, {7}};
  // apply_roll gets no policy, so it does not check any hold; the timing is decided by plan_roll
  // alone. A switch changes both ZSKs in place and stamps them with the same time, from which the
  // retiring hold then runs.
  auto switched = apply_roll(r, {RollStep::Kind::Switch, {}}, std::nullopt, 500).value();
  EXPECT_EQ(switched.keys[0], ksk());
  EXPECT_EQ(switched.keys[1].state, "retiring");
  EXPECT_EQ(switched.keys[2].state, "active");
  EXPECT_EQ(switched.keys[1].state_since, 500u);
  EXPECT_EQ(switched.keys[2].state_since, 500u);
  auto retired = apply_roll(switched, {RollStep::Kind::Retire, {}}, std::nullopt, 600).value();
  ASSERT_EQ(retired.keys.size(), 2u);
  // Dropping a ZSK leaves the recorded DS tags alone, as those belong to the KSK.
  EXPECT_EQ(retired.ds_published, std::vector<std::uint16_t>{7});
  EXPECT_EQ(apply_roll(retired, {RollStep::Kind::PrePublish, {}}, std::nullopt, 1).error().text(),
            "no candidate for pre-publish");
}

// The fixture supplies db_ and the raw get and put, with which the test reads or plants record
// bytes without going through the store operations.
class ZoneKeyStore : public testing::RegistryTest {};

TEST_F(ZoneKeyStore, FirstKeysRolloverAndDelegation) {
  // These must run before zone_keys, which creates the record. A rollover reports a missing record
  // as an error, whereas the two DS queries answer with an empty list.
  EXPECT_EQ(run_sync(advance_zsk_rollover(db_, master(), "t1", "ex.org", {}, 100)).error().text(), "no key record");
  EXPECT_TRUE(run_sync(delegation_ds(db_, "t1", "ex.org")).value().empty());
  EXPECT_TRUE(run_sync(ds_published_tags(db_, "t1", "ex.org")).value().empty());

  // No cache is passed, so each zone_keys call in this test opens what is stored at that moment.
  auto first = run_sync(zone_keys(db_, master(), "t1", "ex.org"));
  ASSERT_TRUE(first) << first.error().to_string();
  const std::string stored = get(store::Keyspace::dns_key("t1", "ex.org")).value();
  auto again = run_sync(zone_keys(db_, master(), "t1", "ex.org")).value();  // the stored record wins
  EXPECT_EQ(again.ksk->public_key(), first->ksk->public_key());
  EXPECT_EQ(get(store::Keyspace::dns_key("t1", "ex.org")).value(), stored);

  // Lifetime 0 and hold 10 walk the three steps as time passes.
  const std::uint64_t t = decode_record(stored).value().keys[1].created;
  // Published at t, the new key holds until t + 10, so t + 9 does nothing. The switch at t + 10
  // starts the old key's own hold, which ends at t + 20.
  const RollPolicy fast{0, 10};
  EXPECT_EQ(run_sync(advance_zsk_rollover(db_, master(), "t1", "ex.org", fast, t)).value().kind,
            RollStep::Kind::PrePublish);
  auto during = run_sync(zone_keys(db_, master(), "t1", "ex.org")).value();
  // KSK, signing ZSK and the published one; the old ZSK still signs.
  EXPECT_EQ(during.dnskey_rdatas().size(), 3u);
  EXPECT_EQ(during.zsk->public_key(), first->zsk->public_key());
  EXPECT_EQ(run_sync(advance_zsk_rollover(db_, master(), "t1", "ex.org", fast, t + 9)).value().kind,
            RollStep::Kind::Nothing);
  EXPECT_EQ(run_sync(advance_zsk_rollover(db_, master(), "t1", "ex.org", fast, t + 10)).value().kind,
            RollStep::Kind::Switch);
  auto switched = run_sync(zone_keys(db_, master(), "t1", "ex.org")).value();
  EXPECT_NE(switched.zsk->public_key(), first->zsk->public_key());
  // Still three: the old ZSK stays in the set so that signatures it made, which resolvers may have
  // cached, can still be verified.
  EXPECT_EQ(switched.dnskey_rdatas().size(), 3u);
  EXPECT_EQ(run_sync(advance_zsk_rollover(db_, master(), "t1", "ex.org", fast, t + 20)).value().kind,
            RollStep::Kind::Retire);
  auto after = run_sync(zone_keys(db_, master(), "t1", "ex.org")).value();
  EXPECT_EQ(after.dnskey_rdatas().size(), 2u);
  EXPECT_EQ(after.ksk->public_key(), first->ksk->public_key());

  // The DS of the child's KSK, whatever became of its ZSKs.
  auto ds = run_sync(delegation_ds(db_, "t1", "ex.org")).value();
  ASSERT_EQ(ds.size(), 1u);
  // The DS digest covers the owner name and the whole DNSKEY data, so the expected value must be
  // built with the KSK's flags, 257.
  EXPECT_EQ(ds[0], dns::dnssec::ds_for(dns::Name::make("ex.org"), dns::dnssec::dnskey(257, *first->ksk)).value());

  // A record that does not open is never replaced.
  put(store::Keyspace::dns_key("t1", "bad.org"), R"({"v":1,"keys":[]})");
  EXPECT_EQ(run_sync(zone_keys(db_, master(), "t1", "bad.org")).error().text(), "record is missing a signing role");
  EXPECT_EQ(get(store::Keyspace::dns_key("t1", "bad.org")), R"({"v":1,"keys":[]})");
  // Reading the tags takes no master key and does not open the record, so they come back even
  // though this one holds no keys.
  put(store::Keyspace::dns_key("t1", "pub.org"), R"({"v":1,"keys":[],"ds_published":[12345]})");
  EXPECT_EQ(run_sync(ds_published_tags(db_, "t1", "pub.org")).value(), std::vector<std::uint16_t>{12345});
}

}  // namespace
}  // namespace mirvak::admin::dnskeys
