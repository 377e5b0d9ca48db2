// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "admin/domains/registry.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <set>

#include "admin/testing/registry_fixture.hpp"
#include "core/time.hpp"
#include "settings/layer_cache.hpp"
#include "store/keys/keyspace.hpp"

namespace mirvak::admin {
namespace {

using kv::testing::run_sync;
using store::Keyspace;

// Tests of the registry against a real store. Rows are planted either through the registry's own
// writes or straight into the keyspace with `put`; the second way produces states that `upsert`
// refuses or would complete, such as damaged values, missing ids and missing keys.
class DomainRegistryTest : public testing::RegistryTest {
 protected:
  // Plants a domain under the two global indexes and leaves the tenant key out, so
  // `expect_three_keys` fails for it until a registry write has filled that key in. The id is
  // predictable: "ex.org" gets "id-ex.org". No name check runs here.
  void domain(const std::string& name, const std::string& tenant) {
    DomainRecord r;
    r.domain_id = "id-" + name;
    r.domain = name;
    r.tenant = tenant;
    put(Keyspace::domain_index(name), r.encode());
    put(Keyspace::domain_by_id(r.domain_id), r.encode());
  }
  // Without a webhook sink the writes queue no event, so a test can prepare data with this handle
  // and then count just the events of the `hooked()` calls.
  DomainRegistry domains() { return DomainRegistry(db_); }
  DomainRegistry hooked() { return DomainRegistry(db_).with_webhooks(hooks_->registry()); }
  // Builds a record in memory and stores nothing. The id and creation time stay unset because
  // `upsert` is expected to fill them in.
  DomainRecord fresh(const std::string& name, const std::string& tenant) {
    DomainRecord r;
    r.domain = name;
    r.tenant = tenant;
    r.selectors = {"qk1"};
    return r;
  }
  // The three keys of a record hold the same bytes.
  void expect_three_keys(const DomainRecord& r) {
    // The raw bytes are compared, not decoded records, so a difference in encoding between the
    // copies shows too. A failed ASSERT leaves this helper but not the calling test; it is here to
    // protect the dereference below.
    const auto by_name = get(Keyspace::domain_index(r.domain));
    ASSERT_TRUE(by_name);
    EXPECT_EQ(get(Keyspace::domain(r.tenant, r.domain)), by_name);
    EXPECT_EQ(get(Keyspace::domain_by_id(r.domain_id)), by_name);
    EXPECT_EQ(*by_name, r.encode());
  }
  // The initialiser uses `db_`, which works because the base class is constructed before the
  // members of this class.
  std::shared_ptr<testing::WebhookCapture> hooks_ = std::make_shared<testing::WebhookCapture>(db_);
};

// An unusable row and a missing row both read as a successful "none": `value()` would throw if the
// registry had answered an error. "EX.org" misses because the lookup does not fold case.
TEST_F(DomainRegistryTest, ReadsByNameAndIdByteForByte) {
  domain("ex.org", "t1");
  put(Keyspace::domain_index("empty.org"), "");
  put(Keyspace::domain_index("junk.org"), R"({"domain":"junk.org"})");
  auto byname = run_sync(domains().get_by_name("ex.org")).value();
  ASSERT_TRUE(byname);
  EXPECT_EQ(byname->tenant, "t1");
  // Both indexes hold the same bytes, so the two read paths must give equal records.
  EXPECT_EQ(run_sync(domains().get_by_id("id-ex.org")).value(), byname);
  EXPECT_EQ(run_sync(domains().get_by_name("EX.org")).value(), std::nullopt);
  EXPECT_EQ(run_sync(domains().get_by_name("empty.org")).value(), std::nullopt);
  EXPECT_EQ(run_sync(domains().get_by_name("junk.org")).value(), std::nullopt);
  EXPECT_EQ(run_sync(domains().get_by_id("nope")).value(), std::nullopt);
}

TEST_F(DomainRegistryTest, ScanLimitsCountsAndTruncation) {
  // With nothing stored, even a limit of 0 leaves no row unread, so the scan is not truncated. The
  // same limit further down, with rows present, is.
  auto empty = run_sync(domains().scan(0)).value();
  EXPECT_TRUE(empty.domains.empty());
  EXPECT_FALSE(empty.truncated);
  EXPECT_EQ(empty.undecodable, 0u);

  // Inserted out of order to show that the result follows the key order. With the two damaged rows
  // the walk meets a, b (bad), c, d (bad), e.
  for (const char* d : {"c.org", "a.org", "e.org"}) domain(d, "t");
  put(Keyspace::domain_index("b.org"), "not json");
  put(Keyspace::domain_index("d.org"), "{}");
  auto all = run_sync(domains().scan(10)).value();
  ASSERT_EQ(all.domains.size(), 3u);
  EXPECT_EQ(all.domains[0].domain, "a.org");
  EXPECT_EQ(all.domains[2].domain, "e.org");
  EXPECT_EQ(all.undecodable, 2u);
  EXPECT_FALSE(all.truncated);

  // The limit counts decoded records, not rows. With 3, the walk takes a, c and e, passes both bad
  // rows and ends at the last row, so nothing is left. With 2, it stops after c while d and e are
  // unread, which is a truncation.
  auto three = run_sync(domains().scan(3)).value();
  EXPECT_EQ(three.domains.size(), 3u);
  EXPECT_FALSE(three.truncated);
  auto two = run_sync(domains().scan(2)).value();
  EXPECT_EQ(two.domains.size(), 2u);
  EXPECT_TRUE(two.truncated);
  EXPECT_TRUE(run_sync(domains().scan(0)).value().truncated);

  // More rows than one page are all read.
  for (int i = 0; i < 600; ++i) domain("bulk" + std::to_string(1000 + i) + ".org", "t");
  // 600 bulk names plus a.org, c.org and e.org make 603; the two damaged rows are still there and
  // are not among the domains.
  EXPECT_EQ(run_sync(domains().scan(10000)).value().domains.size(), 603u);
}

TEST_F(DomainRegistryTest, UpsertCreatesThreeIdenticalKeysAndOneEvent) {
  // Taken before the write and in whole seconds, the unit of `created_at`, so the later comparison
  // holds even when both fall in the same second.
  const auto before = static_cast<std::uint64_t>(core::now_secs());
  auto r = testing::ok(run_sync(hooked().upsert(fresh("ex.org", "t1"))));
  // The id has the text form of a random UUID: 8-4-4-4-12 digits with four hyphens are 36
  // characters, and index 14, the first digit of the third group, is the version, 4.
  EXPECT_EQ(r.domain_id.size(), 36u);
  EXPECT_EQ(r.domain_id[14], '4');
  EXPECT_GE(r.created_at, before);
  expect_three_keys(r);
  auto events = hooks_->queued();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "domain.created");
  EXPECT_EQ(events[0].subject_kind, "tenant");
  EXPECT_EQ(events[0].subject_id, "t1");
  // Matches the data object as one piece of text, which fixes its member names and their order but
  // leaves the rest of the body open.
  EXPECT_NE(events[0].body.find(R"("data":{"domain":"ex.org","domainId":")" + r.domain_id + R"(","tenantId":"t1"})"),
            std::string::npos)
      << events[0].body;
  // No webhook registry: nothing queued.
  testing::ok(run_sync(domains().upsert(fresh("other.org", "t1"))));
  EXPECT_EQ(hooks_->queued().size(), 1u);
}

TEST_F(DomainRegistryTest, UpsertOfTheSameTenantKeepsIdAndStoredFields) {
  auto first = testing::ok(run_sync(hooked().upsert(fresh("ex.org", "t1"))));
  // The changed record is written back under the name index alone, so the other two keys are now
  // stale. The values can reach the result just by way of the name index, and `expect_three_keys`
  // at the end shows that the stale copies were replaced.
  DomainRecord stored = first;
  stored.at_rest = DomainAtRest::Required;
  stored.dns_mode = DnsMode::Internal;
  stored.status_override = OperatorStatus::Disabled;
  stored.dkim_published = DkimPublished{"qk1", 77};
  stored.settings.set("imap.enabled", settings::Layer{settings::Value::Bool(false), false});
  put(Keyspace::domain_index("ex.org"), stored.encode());

  // The caller's record decides the selectors, the active selector and a creation time that is
  // set. The list is stored as given, duplicates included, and 5 replaces the first creation time.
  // The id is left empty and comes from the stored record.
  DomainRecord again = fresh("ex.org", "t1");
  again.selectors = {"s2", "s2"};
  again.active_selector = "s2";
  again.created_at = 5;
  auto r = testing::ok(run_sync(hooked().upsert(again)));
  EXPECT_EQ(r.domain_id, first.domain_id);
  EXPECT_EQ(r.at_rest, DomainAtRest::Required);
  EXPECT_EQ(r.dns_mode, DnsMode::Internal);
  EXPECT_EQ(r.status_override, OperatorStatus::Disabled);
  // The evidence is carried over although its selector "qk1" is no longer in the new list.
  EXPECT_EQ(r.dkim_published, (DkimPublished{"qk1", 77}));
  EXPECT_EQ(r.settings, stored.settings);
  EXPECT_EQ(r.selectors, (std::vector<std::string>{"s2", "s2"}));
  EXPECT_EQ(r.active_selector, "s2");
  EXPECT_EQ(r.created_at, 5u);
  expect_three_keys(r);
  EXPECT_EQ(hooks_->queued().size(), 1u);  // only the creation
}

TEST_F(DomainRegistryTest, UpsertRefusesToReKeyAndNonCanonicalNames) {
  // This record has no ownership data at all, and it holds its name against another tenant just as
  // a proved one does.
  auto held = testing::ok(run_sync(domains().upsert(fresh("ex.org", "t1"))));
  auto moved = run_sync(hooked().upsert(fresh("ex.org", "t2")));
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().kind, AdminError::Kind::Fdb);
  EXPECT_EQ(moved.error().to_string(),
            "fdb: domain \"ex.org\" already belongs to tenant \"t1\"; refusing to re-key it under \"t2\" \u2014 a "
            "re-key mints a new domainId and drops the DNS mode, custom records, at-rest mandate and status override. "
            "Use mirvak-domain-reparent to move it.");
  // The refusal must leave both sides untouched: no tenant key for t2, and the three copies of t1
  // byte for byte as they were.
  EXPECT_FALSE(get(Keyspace::domain("t2", "ex.org")));
  expect_three_keys(held);
  EXPECT_TRUE(hooks_->queued().empty());

  // Other spellings of a stored name are refused, so they never make a second record.
  for (const char* name : {"EX.org", " ex.org", "ex.org.", "b\xC3\xBC" "cher.de", "_x.ex.org"}) {
    // The names are given to t1, which holds ex.org, so it is their form that gets them refused
    // and not a conflict between tenants. The fourth one is split into two literals because "\xBC"
    // directly followed by "c" would be read as one longer hex escape.
    auto r = run_sync(domains().upsert(fresh(name, "t1")));
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().kind, AdminError::Kind::Invalid) << name;
  }
  EXPECT_EQ(run_sync(domains().scan(10)).value().domains.size(), 1u);
}

TEST_F(DomainRegistryTest, UpsertOverAnEmptyTenantOrJunkReplacesTheOldKeys) {
  // A stored record with an empty tenant belongs to nobody, so t1 may take the name. It is not
  // treated as the same tenant either: the at-rest mandate is not carried over and a new id is
  // made. The three old keys are planted because the old id and the empty tenant give two keys
  // that the new record does not overwrite; they have to be deleted.
  DomainRecord orphan = fresh("ex.org", "");
  orphan.domain_id = "old-id";
  orphan.at_rest = DomainAtRest::Required;
  put(Keyspace::domain("", "ex.org"), orphan.encode());
  put(Keyspace::domain_index("ex.org"), orphan.encode());
  put(Keyspace::domain_by_id("old-id"), orphan.encode());
  auto r = testing::ok(run_sync(hooked().upsert(fresh("ex.org", "t1"))));
  EXPECT_NE(r.domain_id, "old-id");
  EXPECT_EQ(r.at_rest, DomainAtRest::Optional);  // nothing taken over
  expect_three_keys(r);
  EXPECT_FALSE(get(Keyspace::domain_by_id("old-id")));
  EXPECT_FALSE(get(Keyspace::domain("", "ex.org")));
  EXPECT_TRUE(hooks_->queued().empty());  // not a creation

  // An undecodable value under the name does not block the upsert. As the name index already had a
  // row, this too counts as a replacement and queues no "domain.created".
  put(Keyspace::domain_index("junk.org"), "not a record");
  auto j = testing::ok(run_sync(hooked().upsert(fresh("junk.org", "t1"))));
  expect_three_keys(j);
  EXPECT_TRUE(hooks_->queued().empty());
}

// Writers of one new name from two tenants at once: one record, one
// creation event; the losers either join the winner (same tenant, same id)
// or are refused with the re-key message.
TEST_F(DomainRegistryTest, ConcurrentUpsertsOfANewNameLeaveOneRecord) {
  // Four threads run six upserts per round, three for each tenant, so that transactions on the
  // same keys overlap and have to be retried.
  boost::asio::thread_pool pool(4);
  const DomainRegistry registry = hooked();  // outlives every operation on it
  for (int round = 0; round < 20; ++round) {
    const std::string name = "n" + std::to_string(round) + ".org";
    std::vector<std::future<std::expected<DomainRecord, AdminError>>> futures;
    for (int i = 0; i < 6; ++i)
      futures.push_back(boost::asio::co_spawn(pool, registry.upsert(fresh(name, i % 2 ? "t2" : "t1")),
                                              boost::asio::use_future));
    std::set<std::string> ids;
    // `get` blocks, so the round is complete before the store is examined. Which tenant wins is
    // open; the checks hold for either.
    for (auto& f : futures) {
      auto r = f.get();
      if (r)
        ids.insert(r->domain_id);
      else
        EXPECT_NE(r.error().text.find("refusing to re-key"), std::string::npos) << r.error().to_string();
    }
    // Each success must carry the same id: a writer of the winning tenant that comes second has to
    // take over the stored id and not make its own.
    ASSERT_EQ(ids.size(), 1u) << name;
    auto stored = run_sync(domains().get_by_name(name)).value();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->domain_id, *ids.begin());
    expect_three_keys(*stored);
    const std::string other = stored->tenant == "t1" ? "t2" : "t1";
    EXPECT_FALSE(get(Keyspace::domain(other, name))) << name;
  }
  pool.join();
  // Rerun attempts stage deliveries too; only the committed ones remain.
  EXPECT_EQ(hooks_->queued().size(), 20u);
  // Counts the whole id index by its prefix. One row for each of the 20 rounds means that no
  // losing or repeated attempt left a row under an id of its own.
  EXPECT_EQ(count_range(Keyspace::domain_by_id("")), 20u);
}

TEST_F(DomainRegistryTest, SetDkimPublishedWritesOnlyChanges) {
  auto r = testing::ok(run_sync(domains().upsert(fresh("ex.org", "t1"))));
  // Withdrawing evidence that is not there must leave these bytes as they are.
  const std::string plain = *get(Keyspace::domain_index("ex.org"));
  testing::ok(run_sync(domains().set_dkim_published("ex.org", std::nullopt)));
  EXPECT_EQ(get(Keyspace::domain_index("ex.org")), plain);

  testing::ok(run_sync(domains().set_dkim_published("ex.org", DkimPublished{"qk1", 100})));
  // `r` is kept as the expected record: each change made through the registry is repeated on it by
  // hand, then compared with all three keys.
  r.dkim_published = DkimPublished{"qk1", 100};
  expect_three_keys(r);
  // The same selector with a later time is a change and must be stored.
  testing::ok(run_sync(domains().set_dkim_published("ex.org", DkimPublished{"qk1", 200})));
  r.dkim_published = DkimPublished{"qk1", 200};
  expect_three_keys(r);
  testing::ok(run_sync(domains().set_dkim_published("ex.org", std::nullopt)));
  r.dkim_published.reset();
  expect_three_keys(r);

  // No record, or no readable one: success, nothing written.
  testing::ok(run_sync(domains().set_dkim_published("none.org", DkimPublished{"qk1", 1})));
  EXPECT_FALSE(get(Keyspace::domain_index("none.org")));
  put(Keyspace::domain_index("junk.org"), "{}");
  testing::ok(run_sync(domains().set_dkim_published("junk.org", DkimPublished{"qk1", 1})));
  EXPECT_EQ(get(Keyspace::domain_index("junk.org")), "{}");

  // An empty domainId: the id index is not written.
  domain("noid.org", "t1");
  // The record is planted again without its id. The tenant key did not exist before the call, so
  // finding it afterwards proves that the write took place. A row under the empty id would be
  // shared by all records without one, so none may appear.
  DomainRecord noid = *DomainRecord::decode(*get(Keyspace::domain_index("noid.org")));
  noid.domain_id = "";
  put(Keyspace::domain_index("noid.org"), noid.encode());
  testing::ok(run_sync(domains().set_dkim_published("noid.org", DkimPublished{"qk1", 1})));
  EXPECT_TRUE(get(Keyspace::domain("t1", "noid.org")));
  EXPECT_FALSE(get(Keyspace::domain_by_id("")));
}

TEST_F(DomainRegistryTest, FootprintCountsAndRemovalClearsOnlyThisDomain) {
  auto r = testing::ok(run_sync(hooked().upsert(fresh("ex.org", "t1"))));
  // The domain's own record is not part of the footprint: a domain just created counts zero
  // everywhere.
  EXPECT_EQ(testing::ok(run_sync(domains().zone_footprint("t1", "ex.org"))), ZoneFootprint{});
  put(Keyspace::dns_rrset("t1", "ex.org", "www", "A"), "x");
  put(Keyspace::dns_rrset("t1", "ex.org", "mail", "MX"), "x");
  // "ex.org.uk" begins with the text "ex.org". The ranges that are counted and cleared must end at
  // the name's boundary, or this row would raise the count to 3 and be lost in the removal.
  put(Keyspace::dns_rrset("t1", "ex.org.uk", "www", "A"), "other domain");
  put(Keyspace::dns_audit("t1", "ex.org", 1, 1), "{}");
  put(Keyspace::dns_zone("t1", "ex.org"), "serial");
  put(Keyspace::dns_key("t1", "ex.org"), "");  // empty still counts
  put(Keyspace::dkim_key("t1", "ex.org"), "k");
  // In member order: two record sets, one audit entry, a DNSSEC key, a DKIM key. The JSON form
  // sorts its members by name instead.
  const ZoneFootprint full{2, 1, true, true};
  EXPECT_EQ(testing::ok(run_sync(domains().zone_footprint("t1", "ex.org"))), full);
  EXPECT_EQ(full.to_json(), R"({"auditEntries":1,"hasDkimKey":true,"hasDnssecKey":true,"records":2})");

  // Another tenant may not remove it; nothing is cleared.
  auto foreign = run_sync(domains().remove("t2", "ex.org", true));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().to_string(), "invalid: domain ex.org belongs to tenant t1, not t2");
  EXPECT_EQ(testing::ok(run_sync(domains().zone_footprint("t1", "ex.org"))), full);

  // The answer describes the state before clearing, so it is still `full`. Read again, the record
  // sets are gone, while the audit entry stays and, without the purge, so do both keys.
  EXPECT_EQ(testing::ok(run_sync(hooked().remove("t1", "ex.org", false))), full);
  EXPECT_EQ(testing::ok(run_sync(domains().zone_footprint("t1", "ex.org"))), (ZoneFootprint{0, 1, true, true}));
  EXPECT_TRUE(get(Keyspace::dns_rrset("t1", "ex.org.uk", "www", "A")));
  // The zone serial state does not show in the footprint, so its removal is checked at the key.
  EXPECT_FALSE(get(Keyspace::dns_zone("t1", "ex.org")));
  EXPECT_FALSE(get(Keyspace::domain_index("ex.org")));
  EXPECT_FALSE(get(Keyspace::domain("t1", "ex.org")));
  EXPECT_FALSE(get(Keyspace::domain_by_id(r.domain_id)));
  auto events = hooks_->queued();
  ASSERT_EQ(events.size(), 2u);
  // Both may fall in one millisecond: find the removal's event by kind.
  const auto& deleted = events[0].event == "domain.deleted" ? events[0] : events[1];
  EXPECT_EQ(deleted.event, "domain.deleted");
  EXPECT_NE(deleted.body.find(R"("data":{"domain":"ex.org","domainId":")" + r.domain_id + R"(","tenantId":"t1"})"),
            std::string::npos);

  // A second removal finds no record: no event; with purge the keys go.
  EXPECT_EQ(testing::ok(run_sync(hooked().remove("t1", "ex.org", true))), (ZoneFootprint{0, 1, true, true}));
  EXPECT_EQ(hooks_->queued().size(), 2u);
  EXPECT_EQ(testing::ok(run_sync(domains().zone_footprint("t1", "ex.org"))), (ZoneFootprint{0, 1, false, false}));
  EXPECT_FALSE(testing::ok(run_sync(domains().delete_record("t1", "ex.org"))));
}

TEST_F(DomainRegistryTest, DeleteRefusesUnreadableRecordsAndRemainingAccounts) {
  // The text names the right tenant but does not decode as a record. A read would answer "none"
  // here; a deletion reports an error and leaves the row, because without a decoded record the id
  // key and the owner are not known.
  put(Keyspace::domain_index("junk.org"), R"({"domain":"junk.org","tenant":"t1","atRest":"Required"})");
  auto junk = run_sync(domains().delete_record("t1", "junk.org"));
  ASSERT_FALSE(junk);
  EXPECT_TRUE(junk.error().to_string().starts_with("invalid: stored domain record: ")) << junk.error().to_string();
  EXPECT_TRUE(get(Keyspace::domain_index("junk.org")));

  // An empty domainId: the tenant key and the name index go.
  DomainRecord noid = fresh("noid.org", "t1");
  put(Keyspace::domain("t1", "noid.org"), noid.encode());
  put(Keyspace::domain_index("noid.org"), noid.encode());
  EXPECT_TRUE(testing::ok(run_sync(domains().delete_record("t1", "noid.org"))));
  EXPECT_FALSE(get(Keyspace::domain("t1", "noid.org")));
  EXPECT_FALSE(get(Keyspace::domain_index("noid.org")));
}

TEST_F(DomainRegistryTest, SetSettingWritesAllThreeCopiesAndDropsTheCachedLayer) {
  // Built by hand so that the id and the creation time are known, and planted under all three
  // keys. `r` itself is not changed afterwards and serves as the expected final state.
  DomainRecord r;
  r.domain_id = "id-ex.org";
  r.domain = "ex.org";
  r.tenant = "t1";
  r.created_at = 7;
  put(Keyspace::domain(r.tenant, r.domain), r.encode());
  put(Keyspace::domain_index(r.domain), r.encode());
  put(Keyspace::domain_by_id(r.domain_id), r.encode());
  // A cached (empty) layer of the domain is dropped by the write.
  settings::LayerCache& cache = settings::layer_cache();
  const std::string cache_key = settings::domain_key("ex.org");
  settings::CachedLayer entry;
  entry.at_ms = settings::now_ms();
  cache.put(cache_key, entry);
  // The entry must be a hit before the write, otherwise the miss checked after it would prove
  // nothing. That is why it is stamped with the current time.
  ASSERT_TRUE(cache.get(cache_key, settings::now_ms()));

  const settings::Layer locked{settings::Value::Int(60), true};
  auto written = run_sync(domains().set_setting("id-ex.org", "spam.threshold", locked)).value();
  ASSERT_TRUE(written);
  EXPECT_EQ(written->settings.get("spam.threshold"), std::optional<settings::Layer>(locked));
  EXPECT_EQ(written->created_at, 7u) << "the other members are written back as read";
  EXPECT_FALSE(cache.get(cache_key, settings::now_ms()));
  const auto by_id = get(Keyspace::domain_by_id("id-ex.org"));
  ASSERT_TRUE(by_id);
  EXPECT_EQ(get(Keyspace::domain("t1", "ex.org")), by_id);
  EXPECT_EQ(get(Keyspace::domain_index("ex.org")), by_id);
  // The answered record is the one that was stored, not the one that was read before the change.
  EXPECT_EQ(DomainRecord::decode(*by_id), written);

  // Clearing an absent key rewrites the record; clearing the last key drops the member.
  ASSERT_TRUE(run_sync(domains().set_setting("id-ex.org", "links.ttl_days", std::nullopt)).value());
  auto cleared = run_sync(domains().set_setting("id-ex.org", "spam.threshold", std::nullopt)).value();
  ASSERT_TRUE(cleared);
  EXPECT_TRUE(cleared->settings.empty());
  // After the last key is cleared the bytes equal the encoding of `r`, which had no settings: no
  // empty settings object stays behind.
  EXPECT_EQ(get(Keyspace::domain_by_id("id-ex.org")), std::optional<std::string>(r.encode()));

  // Unknown or damaged: none, nothing written.
  EXPECT_EQ(run_sync(domains().set_setting("nope", "spam.threshold", locked)).value(), std::nullopt);
  EXPECT_FALSE(get(Keyspace::domain_by_id("nope")));
  // A damaged record is not repaired or replaced by a settings write; its bytes stay as found.
  put(Keyspace::domain_by_id("id-bad"), "{broken");
  EXPECT_EQ(run_sync(domains().set_setting("id-bad", "spam.threshold", locked)).value(), std::nullopt);
  EXPECT_EQ(get(Keyspace::domain_by_id("id-bad")), std::optional<std::string>("{broken"));
}


}  // namespace
}  // namespace mirvak::admin

namespace mirvak::admin {
namespace {

// Tests of the single-field writes on a record made by `upsert`. Several of them follow each other
// on the same record, to show that each one starts from what the last one stored.
class DomainFieldWriteTest : public testing::RegistryTest {
 protected:
  DomainRegistry domains() { return DomainRegistry(db_); }
};

TEST_F(DomainFieldWriteTest, SettingWritesKeepThreeCopiesAndDropTheCachedLayer) {
  DomainRecord fresh;
  fresh.domain = "set.org";
  fresh.tenant = "t1";
  fresh.selectors = {"qk1"};
  // `value()` throws when the upsert fails, which ends the test here. The copy is used for its id;
  // it does not follow the later writes.
  const DomainRecord rec = run_sync(domains().upsert(fresh)).value();

  settings::CachedLayer cached;
  cached.at_ms = static_cast<std::uint64_t>(core::now_ms());
  settings::layer_cache().put(settings::domain_key("set.org"), cached);
  auto stored = run_sync(domains().set_setting(rec.domain_id, "links.ttl_days",
                                               settings::Layer{settings::Value::Int(3), true}))
                    .value();
  ASSERT_TRUE(stored);
  EXPECT_FALSE(settings::layer_cache().get(settings::domain_key("set.org"), static_cast<std::uint64_t>(core::now_ms())));
  const auto by_id = get(store::Keyspace::domain_by_id(rec.domain_id));
  ASSERT_TRUE(by_id);
  EXPECT_EQ(get(store::Keyspace::domain_index("set.org")), by_id);
  EXPECT_EQ(get(store::Keyspace::domain("t1", "set.org")), by_id);
  EXPECT_EQ(*by_id, stored->encode());
  EXPECT_FALSE(stored->settings.empty());

  // Clearing the last key empties the map; the other members are kept.
  run_sync(domains().set_status(rec.domain_id, OperatorStatus::Disabled)).value();
  auto cleared = run_sync(domains().set_setting(rec.domain_id, "links.ttl_days", std::nullopt)).value();
  ASSERT_TRUE(cleared);
  EXPECT_TRUE(cleared->settings.empty());
  EXPECT_EQ(cleared->status_override, OperatorStatus::Disabled);
  auto policy = run_sync(domains().set_at_rest(rec.domain_id, DomainAtRest::Required)).value();
  ASSERT_TRUE(policy);
  EXPECT_EQ(policy->status_override, OperatorStatus::Disabled);
  // `set_at_rest` must also reach the tenant key, not just the id index it starts from.
  EXPECT_EQ(*get(store::Keyspace::domain("t1", "set.org")), policy->encode());

  // An unknown id changes nothing.
  EXPECT_FALSE(run_sync(domains().set_setting("ghost", "links.ttl_days", std::nullopt)).value());
  EXPECT_FALSE(run_sync(domains().set_status("ghost", std::nullopt)).value());
}

TEST_F(DomainRegistryTest, UpsertRefusesANameBelowOrAboveAnotherTenantsDomain) {
  testing::ok(run_sync(domains().upsert(fresh("victim.example", "t1"))));
  // Unlike the first domain this one has no tenant key, and it must protect the names below it all
  // the same.
  domain("legacy.example", "t1");  // written as stored records were before
  struct Case {
    std::string name;
    std::string tenant;
    std::string refusal;  // empty: accepted
  };
  const std::string below = "subdomain of another tenant's domain", above = "parent of another tenant's domain";
  // The cases share one store and run in order, so accepted names stay for the later ones. The
  // last case needs this: "example" is refused to t1 because t2 was given notvictim.example and
  // tim.example before. "a.b.victim.example" has no hosted direct parent, so the check has to
  // climb more than one label.
  const Case cases[] = {
      {"mail.victim.example", "t2", below},
      {"a.b.victim.example", "t2", below},
      {"x.legacy.example", "t2", below},
      {"mail.victim.example", "t1", ""},  // the holder's own subdomain
      {"victimexample.org", "t2", ""},
      {"notvictim.example", "t2", ""},
      {"tim.example", "t2", ""},  // victim.example ends in its text but is not below it
      {"example", "t2", above},  // above t1's domains
      {"example", "t1", above},  // above t2's
  };
  for (const auto& c : cases) {
    auto r = run_sync(domains().upsert(fresh(c.name, c.tenant)));
    EXPECT_EQ(!r.has_value(), !c.refusal.empty()) << c.name << " for " << c.tenant;
    if (!r) {
      // A name above or below a foreign domain is a Conflict, while the very same name held by
      // another tenant is reported as Fdb in the re-key test.
      EXPECT_EQ(r.error().kind, AdminError::Kind::Conflict) << c.name;
      EXPECT_NE(r.error().to_string().find(c.refusal), std::string::npos) << r.error().to_string();
      EXPECT_EQ(r.error().to_string().find("t1"), std::string::npos) << "the holder is not named";
      EXPECT_FALSE(get(Keyspace::domain_index(c.name))) << c.name;
    }
  }
}

// A claim not proved yet blocks no other tenant's name above or below it,
// and yields its own name to a proved claim of another tenant (the
// operator's word or a proof in DNS); a proved holder blocks both.
TEST_F(DomainRegistryTest, AnUnprovedClaimBlocksNothingAndYieldsToAProof) {
  // A claim is a record whose ownership has a token but no proof. The token follows from the
  // tenant, "tok-t2" for t2, which the DNS proof further down relies on.
  const auto pending = [&](const std::string& name, const std::string& tenant) {
    DomainRecord r = fresh(name, tenant);
    r.ownership = DomainOwnership{"tok-" + tenant, std::nullopt, 0};
    return r;
  };
  const auto proved = [&](const std::string& name, const std::string& tenant) {
    DomainRecord r = fresh(name, tenant);
    r.ownership = DomainOwnership{"tok-" + tenant, OwnershipProof::Operator, 1};
    return r;
  };
  auto claim = testing::ok(run_sync(domains().upsert(pending("claimed.example", "t1"))));
  EXPECT_TRUE(run_sync(domains().upsert(pending("mail.claimed.example", "t2"))));  // below it
  EXPECT_TRUE(run_sync(domains().upsert(pending("example", "t2"))));               // above it

  // Another tenant's claim without a proof is refused; the name stays.
  auto unproved = run_sync(hooked().upsert(pending("claimed.example", "t2")));
  ASSERT_FALSE(unproved);
  EXPECT_EQ(unproved.error().kind, AdminError::Kind::Conflict);
  EXPECT_NE(unproved.error().to_string().find("has not proved its ownership"), std::string::npos);
  EXPECT_EQ(testing::ok(run_sync(domains().get_by_name("claimed.example")))->tenant, "t1");

  // With a proof it moves, under a new id; the old claim's keys and zone go.
  put(Keyspace::dns_rrset_prefix("t1", "claimed.example") + "www", "rr");
  auto moved = testing::ok(run_sync(hooked().upsert(proved("claimed.example", "t2"))));
  EXPECT_EQ(moved.tenant, "t2");
  EXPECT_NE(moved.domain_id, claim.domain_id);
  EXPECT_TRUE(moved.ownership_verified());
  expect_three_keys(moved);
  EXPECT_FALSE(get(Keyspace::domain_by_id(claim.domain_id)));
  EXPECT_FALSE(get(Keyspace::domain("t1", "claimed.example")));
  EXPECT_FALSE(get(Keyspace::dns_rrset_prefix("t1", "claimed.example") + "www"));
  // The setup above used handles without a sink and the refused upsert queued nothing, so both
  // events come from the one move.
  EXPECT_EQ(hooks_->queued().size(), 2u);  // deleted for t1, created for t2

  // A proved holder keeps its name, and blocks the names above and below it.
  auto back = run_sync(domains().upsert(proved("claimed.example", "t1")));
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().kind, AdminError::Kind::Fdb);
  auto below = run_sync(domains().upsert(pending("x.claimed.example", "t1")));
  ASSERT_FALSE(below);
  EXPECT_NE(below.error().to_string().find("lies below"), std::string::npos);

  // A tenant's own name below its domain is proved; a claim above another
  // tenant's proved domain is not, and stays a claim.
  const auto sub = testing::ok(run_sync(domains().get_by_name("mail.claimed.example")));
  ASSERT_TRUE(sub);
  // Passes because claimed.example, the domain above it, now belongs to t2 as well. While t1 had
  // it proved, the name would have lain below a foreign domain.
  auto own = run_sync(domains().prove_ownership(sub->domain_id, OwnershipProof::Dns, "tok-t2"));
  ASSERT_TRUE(own) << own.error().to_string();
  EXPECT_TRUE((*own)->ownership_verified());
  testing::ok(run_sync(domains().upsert(proved("t1.example", "t1"))));  // "example" is only claimed
  const auto top = testing::ok(run_sync(domains().get_by_name("example")));
  ASSERT_TRUE(top);
  // The check against other tenants' proved domains runs again when a claim is proved, since the
  // claim was let in without it. Even the operator's word does not get past t1.example;
  // claimed.example, also below, belongs to t2 itself and is no obstacle.
  auto over = run_sync(domains().prove_ownership(top->domain_id, OwnershipProof::Operator, std::nullopt));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, AdminError::Kind::Conflict);
  EXPECT_NE(over.error().to_string().find("lies above \"t1.example\""), std::string::npos);
  EXPECT_FALSE(testing::ok(run_sync(domains().get_by_name("example")))->ownership_verified());
}

TEST_F(DomainRegistryTest, OwnershipIsCarriedOverAndProvedOnce) {
  DomainRecord pending = fresh("ex.org", "t1");
  pending.ownership = DomainOwnership{"tok1", std::nullopt, 0};
  auto first = testing::ok(run_sync(domains().upsert(pending)));
  // Adding it again with another token keeps the stored proof state.
  DomainRecord again = fresh("ex.org", "t1");
  again.ownership = DomainOwnership{"tok2", std::nullopt, 0};
  // Keeping the first token means that a value already published in DNS for this domain still
  // matches after the domain is added again.
  EXPECT_EQ(testing::ok(run_sync(domains().upsert(again))).ownership->token, "tok1");

  // A DNS proof of another token changes nothing; of the stored one, proves it.
  auto wrong = testing::ok(run_sync(domains().prove_ownership(first.domain_id, OwnershipProof::Dns, "tok2")));
  ASSERT_TRUE(wrong);
  EXPECT_FALSE(wrong->ownership_verified());
  auto proved = testing::ok(run_sync(domains().prove_ownership(first.domain_id, OwnershipProof::Dns, "tok1")));
  ASSERT_TRUE(proved);
  EXPECT_EQ(proved->ownership->verified_by, OwnershipProof::Dns);
  // The claim was stored with time 0, so a value above it shows that the proof was stamped when it
  // was made.
  EXPECT_GT(proved->ownership->verified_at, 0u);
  expect_three_keys(*proved);
  // The operator's word does not overwrite a proof already made.
  auto vouched = testing::ok(run_sync(domains().prove_ownership(first.domain_id, OwnershipProof::Operator, std::nullopt)));
  EXPECT_EQ(vouched->ownership->verified_by, OwnershipProof::Dns);
  EXPECT_EQ(testing::ok(run_sync(domains().prove_ownership("nope", OwnershipProof::Operator, std::nullopt))),
            std::nullopt);

  // The operator vouches for a pending domain, which keeps its token.
  DomainRecord other = fresh("other.org", "t1");
  other.ownership = DomainOwnership{"tok3", std::nullopt, 0};
  auto o = testing::ok(run_sync(domains().upsert(other)));
  // Without a DNS token there is nothing to compare, so the stored "tok3" does not stand in the
  // way and is kept.
  auto op = testing::ok(run_sync(domains().prove_ownership(o.domain_id, OwnershipProof::Operator, std::nullopt)));
  EXPECT_EQ(op->ownership->verified_by, OwnershipProof::Operator);
  EXPECT_EQ(op->ownership->token, "tok3");
}

}  // namespace
}  // namespace mirvak::admin
