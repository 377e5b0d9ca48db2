/*
 * Runs the settings resolver against an embedded store and in-memory accounts, checking the value
 * in force, its origin and how often each source was asked. The fixture opens the store and builds
 * the sources and defaults; a test then writes records, makes a resolver, which also puts a new
 * cache in cache_, and asks it for settings of an address. Coroutines finish on the shared io_
 * inside run_sync, so the tests read as sequential code, except for one that drives io_ from two
 * threads. The counters in both sources tell a cached answer from a fresh read. The last test
 * checks the decoding of domain records without the fixture.
 */
#include "settings/resolver.hpp"

#include "kv/testing/kv_testing.hpp"
#include "settings/registry.hpp"
#include "settings/testing/stored_domains.hpp"
#include "store/keys/keyspace.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <future>
#include <chrono>
#include <map>
#include <random>
#include <thread>

// GCC 12 takes Asio's coroutine frames for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace mirvak::settings {
namespace {

namespace asio = boost::asio;
using store::Keyspace;
namespace reg = registry;
using testing::domain_record_settings;
using testing::StoredDomainSource;

// Accounts held in memory, with a switch that makes every lookup fail.
class Accounts : public AccountSource {
 public:
  asio::awaitable<std::expected<std::optional<AccountLayer>, std::string>> account(
      std::string address) const override {
    // Counted before the failure switch is looked at, so a failed lookup counts too; the retry
    // check in UnreadableLayersCountAsAbsent relies on this to reach 2.
    ++lookups;
    if (failing) co_return std::unexpected(std::string("fdb: unavailable"));
    auto it = by_address.find(address);
    // An unknown address is a successful empty answer, not an error. The two must stay distinct,
    // because the resolver caches the first as missing and does not cache the second.
    if (it == by_address.end()) co_return std::optional<AccountLayer>{};
    co_return std::optional<AccountLayer>(it->second);
  }
  std::map<std::string, AccountLayer> by_address;
  bool failing = false;
  // Mutable because account() is const, as its interface demands.
  mutable std::atomic<int> lookups{0};
};

// The store-backed domain source, counting its reads.
class CountingDomains : public DomainSource {
 public:
  explicit CountingDomains(kv::Database db) : inner_(std::move(db)) {}
  asio::awaitable<std::expected<std::optional<SettingsMap>, std::string>> domain_settings(
      std::string domain) const override {
    // Raised before the inner read, so a record that fails to decode still counts as one read.
    ++reads;
    co_return co_await inner_.domain_settings(std::move(domain));
  }
  mutable std::atomic<int> reads{0};

 private:
  StoredDomainSource inner_;
};

SettingsMap map_of(std::initializer_list<std::pair<const Setting*, Layer>> entries) {
  SettingsMap m;
  for (const auto& [s, l] : entries) m.set(*s, l);
  return m;
}

class Resolver : public ::testing::Test {
 protected:
  // Runs one coroutine to its end on the calling thread. io_.run() returns with the context
  // stopped once the work is used up, so without restart() every call after the first would return
  // at once and fut.get() would block forever. get() also rethrows whatever the coroutine threw.
  template <class Awaitable>
  auto run_sync(Awaitable a) {
    io_.restart();
    auto fut = asio::co_spawn(io_, std::move(a), asio::use_future);
    io_.run();
    return fut.get();
  }

  void SetUp() override {
    auto db = kv::Database::open(dir_.path(), kv::EmbeddedOptions{.sync = false});
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with an empty
    // db_.
    ASSERT_TRUE(db) << db.error().message();
    db_ = *db;
    accounts_ = std::make_shared<Accounts>();
    domains_ = std::make_shared<CountingDomains>(db_);
    auto defaults = std::make_shared<PlatformDefaults>();
    // Only these two rows get an environment default. Every other row without a stored value falls
    // through to its own default_value with Origin::Fallback, which is how the tests tell the two
    // sources apart.
    defaults->set(reg::LINKS_MAX_DOWNLOADS, Value::Int(10));
    defaults->set(reg::OUTBOUND_MSGS_PER_HOUR, Value::Int(100));
    defaults_ = defaults;
  }

  // Each call replaces cache_, so cache_ belongs to the resolver made last; a test that inspects
  // it must not make another resolver in between. A ttl_ms of 0 turns caching off.
  SettingsResolver resolver(std::uint64_t ttl_ms = 5000) {
    cache_ = std::make_shared<LayerCache>(ttl_ms, 1000);
    return SettingsResolver(db_, domains_, accounts_, defaults_).with_cache(cache_);
  }

  void put(const std::string& key, const std::string& value) {
    // The lambda may capture key and value by reference because run_sync blocks until the
    // transaction has finished.
    auto r = run_sync(db_.run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<void>> {
      tr.set(key, value);
      co_return kv::Result<void>{};
    }));
    // A fatal assertion in a helper leaves only the helper: the test is marked failed but carries
    // on after the call.
    ASSERT_TRUE(r) << r.error().message();
  }
  // Splices both arguments in as raw text, so name must need no JSON escaping and settings_json
  // must be a complete JSON value. With "x.test" and no settings the record is
  // {"domainId":"id-x.test","domain":"x.test","tenant":"t1"}, without a settings member at all.
  void put_domain(const std::string& name, const std::string& settings_json) {
    std::string record = R"({"domainId":"id-)" + name + R"(","domain":")" + name + R"(","tenant":"t1")";
    if (!settings_json.empty()) record += R"(,"settings":)" + settings_json;
    put(Keyspace::domain_index(name), record + "}");
  }

  std::vector<Resolved> many(const SettingsResolver& r, std::vector<const Setting*> settings,
                             const std::string& address) {
    return run_sync(r.for_account_many(settings, address));
  }
  Resolved one(const SettingsResolver& r, const Setting& s, const std::string& address) {
    // at() throws if the resolver returns no row, which fails the test instead of reading past the
    // end.
    return many(r, {&s}, address).at(0);
  }

  asio::io_context io_;  // declared first: outlives db_
  // Declared before db_ and domains_, so both database handles are destroyed ahead of the
  // directory they were opened in.
  kv::testing::TempDir dir_;
  kv::Database db_;
  std::shared_ptr<Accounts> accounts_;
  std::shared_ptr<CountingDomains> domains_;
  std::shared_ptr<const PlatformDefaults> defaults_;
  std::shared_ptr<LayerCache> cache_;
};

TEST_F(Resolver, LayersTakePrecedenceAndOnlyADomainLockWins) {
  struct Case {
    const char* name;
    std::string domain_settings;  // JSON of the domain record's map; "" for none
    std::optional<std::int64_t> account;
    std::optional<std::int64_t> stored_platform;
    std::int64_t want;
    Origin origin;
  };
  // Each row adds or changes a layer. In the last one -5 fails the range check and is dropped, so
  // the answer is the environment's 10 and not a clamped domain value.
  const Case cases[] = {
      {"environment default only", "", std::nullopt, std::nullopt, 10, Origin::Platform},
      {"stored platform over environment", "", std::nullopt, 20, 20, Origin::Platform},
      {"domain over platform", R"({"links.max_downloads":{"value":30}})", std::nullopt, 20, 30, Origin::Domain},
      {"account over unlocked domain", R"({"links.max_downloads":{"value":30}})", 40, 20, 40, Origin::Account},
      {"locked domain over account", R"({"links.max_downloads":{"value":30,"locked":true}})", 40, 20, 30,
       Origin::DomainLocked},
      {"out-of-range domain value skipped", R"({"links.max_downloads":{"value":-5}})", std::nullopt, std::nullopt,
       10, Origin::Platform},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put_domain("x.test", c.domain_settings);
    accounts_->by_address.clear();
    // The account exists in every case, with an empty map when the case has no account value, so
    // the domain is reached through the account's own domain name.
    AccountLayer a{"x.test", {}};
    // The account and platform layers are marked locked on purpose. Setting::resolve takes bare
    // values for these two, so the flag must have no effect: only the fifth case, with a locked
    // domain, may report locked.
    if (c.account) a.settings.set(reg::LINKS_MAX_DOWNLOADS, Layer{Value::Int(*c.account), true});
    accounts_->by_address["bob@x.test"] = a;
    SettingsResolver r = resolver();
    if (c.stored_platform)
      r.install_platform(map_of({{&reg::LINKS_MAX_DOWNLOADS, Layer{Value::Int(*c.stored_platform), true}}}), 1);
    Resolved got = one(r, reg::LINKS_MAX_DOWNLOADS, "bob@x.test");
    EXPECT_EQ(got.value, Value::Int(c.want));
    EXPECT_EQ(got.origin, c.origin);
    EXPECT_EQ(got.locked, c.origin == Origin::DomainLocked);
  }
}

TEST_F(Resolver, OutboundCapsAreNotSettableForOneAccount) {
  // The two cap settings exist at the platform and domain layers only: an
  // account-layer value is skipped, the domain's applies.
  put_domain("x.test", R"({"outbound.msgs_per_hour":{"value":1},"outbound.rcpts_per_day":{"value":7}})");
  accounts_->by_address["bob@x.test"] =
      AccountLayer{"x.test", map_of({{&reg::OUTBOUND_MSGS_PER_HOUR, Layer{Value::Int(500), false}}})};
  auto got = many(resolver(), {&reg::OUTBOUND_MSGS_PER_HOUR, &reg::OUTBOUND_RCPTS_PER_DAY}, "bob@x.test");
  ASSERT_EQ(got.size(), 2u);
  // The account's 500 is refused by scope, whatever its range, and sets ignored_invalid. The
  // domain's 1 then wins over the environment's 100.
  EXPECT_EQ(got[0].value, Value::Int(1));
  EXPECT_EQ(got[0].origin, Origin::Domain);
  EXPECT_TRUE(got[0].ignored_invalid);
  EXPECT_EQ(got[1].value, Value::Int(7));
}

TEST_F(Resolver, ManySettingsFromOneSetOfLayers) {
  put_domain("x.test", R"({"links.ttl_days":{"value":3},"spam.trap":{"value":true}})");
  accounts_->by_address["bob@x.test"] = AccountLayer{"x.test", {}};
  SettingsResolver r = resolver();
  auto got = many(r, {&reg::LINKS_TTL_DAYS, &reg::AT_REST_REQUIRED, &reg::LINKS_MAX_DOWNLOADS, &reg::SPAM_TRAP},
                  "bob@x.test");
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].value, Value::Int(3));
  EXPECT_EQ(got[1].value, Value::Bool(false)) << "kept in records of its own: the fallback";
  EXPECT_EQ(got[1].origin, Origin::Fallback);
  EXPECT_EQ(got[2].value, Value::Int(10));
  // A protective row reports Union whichever layer switched it on, so the origin does not show
  // that the domain did.
  EXPECT_EQ(got[3].origin, Origin::Union);
  // Four settings cost one account lookup and one domain read, because the layers are fetched per
  // address and not per setting.
  EXPECT_EQ(accounts_->lookups, 1);
  EXPECT_EQ(domains_->reads, 1);

  // A second call, in another letter case and with no settings at all, is
  // answered from the cache.
  EXPECT_TRUE(many(r, {}, "BOB@X.test").empty());
  EXPECT_EQ(accounts_->lookups, 1);
  EXPECT_EQ(domains_->reads, 1);
}

TEST_F(Resolver, CachedLayersLastUntilInvalidatedOrAged) {
  put_domain("x.test", R"({"links.ttl_days":{"value":3}})");
  accounts_->by_address["bob@x.test"] = AccountLayer{"x.test", {}};
  SettingsResolver r = resolver();
  EXPECT_EQ(one(r, reg::LINKS_TTL_DAYS, "bob@x.test").value, Value::Int(3));
  put_domain("x.test", R"({"links.ttl_days":{"value":4}})");
  // put_domain writes straight to the store and tells the cache nothing, so the entry holding 3
  // keeps answering within its 5000 ms.
  EXPECT_EQ(one(r, reg::LINKS_TTL_DAYS, "bob@x.test").value, Value::Int(3)) << "written by another process";
  cache_->invalidate(domain_key("x.test"));
  cache_->clear();  // what a domain settings write through this process does
  EXPECT_EQ(one(r, reg::LINKS_TTL_DAYS, "bob@x.test").value, Value::Int(4));

  // With a 1 ms age limit the next read after that goes to the store.
  SettingsResolver quick = resolver(1);
  // The new resolver starts with an empty cache, so this first read already comes from the store.
  EXPECT_EQ(one(quick, reg::LINKS_TTL_DAYS, "bob@x.test").value, Value::Int(4));
  put_domain("x.test", R"({"links.ttl_days":{"value":5}})");
  // Sleeping 20 ms leaves a wide margin over the 1 ms limit; the entry expires by age alone, with
  // no invalidation.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(one(quick, reg::LINKS_TTL_DAYS, "bob@x.test").value, Value::Int(5));

  // With the cache off every call reads both layers.
  SettingsResolver off = resolver(0);
  // accounts_ is shared by all three resolvers and its counter already holds their lookups, so
  // only the difference is meaningful.
  const int before = accounts_->lookups;
  one(off, reg::LINKS_TTL_DAYS, "bob@x.test");
  one(off, reg::LINKS_TTL_DAYS, "bob@x.test");
  EXPECT_EQ(accounts_->lookups, before + 2);
}

TEST_F(Resolver, AddressesWithoutAnAccount) {
  put_domain("hosted.test", R"({"links.ttl_days":{"value":9}})");
  SettingsResolver r = resolver();
  // No account exists, so the domain comes from the part after the at sign, in lower case: the
  // record is stored under hosted.test.
  EXPECT_EQ(one(r, reg::LINKS_TTL_DAYS, "Nobody@Hosted.TEST").value, Value::Int(9));
  auto acc = cache_->get(account_key("nobody@hosted.test"), now_ms());
  ASSERT_TRUE(acc);
  EXPECT_TRUE(acc->missing);
  // The missing entry still carries the domain name, so the domain layer can be found from the
  // cached entry alone.
  EXPECT_EQ(acc->domain_name, "hosted.test");
  auto dom = cache_->get(domain_key("hosted.test"), now_ms());
  ASSERT_TRUE(dom);
  EXPECT_FALSE(dom->missing);

  // No at sign: the platform layer alone; both entries cached as missing.
  Resolved bare = one(r, reg::LINKS_TTL_DAYS, "postmaster");
  // The 30 is the row's own default; defaults_ has no links.ttl_days, hence Fallback and not
  // Platform.
  EXPECT_EQ(bare.value, Value::Int(30));
  EXPECT_EQ(bare.origin, Origin::Fallback);
  auto bare_acc = cache_->get(account_key("postmaster"), now_ms());
  ASSERT_TRUE(bare_acc);
  EXPECT_TRUE(bare_acc->missing);
  EXPECT_EQ(bare_acc->domain_name, "");
  auto empty_dom = cache_->get(domain_key(""), now_ms());
  ASSERT_TRUE(empty_dom);
  EXPECT_TRUE(empty_dom->missing);
}

TEST_F(Resolver, UnreadableLayersCountAsAbsent) {
  put_domain("x.test", R"({"links.max_downloads":{"value":30}})");
  accounts_->by_address["bob@x.test"] =
      AccountLayer{"x.test", map_of({{&reg::LINKS_MAX_DOWNLOADS, Layer{Value::Int(40), false}}})};
  SettingsResolver r = resolver();

  // The account lookup fails: platform only, nothing cached, asked again.
  accounts_->failing = true;
  // The result is 10, not the domain's 30. The domain is learned through the account layer, so
  // when that lookup fails the domain is not read either and the read counter stays at 0.
  EXPECT_EQ(one(r, reg::LINKS_MAX_DOWNLOADS, "bob@x.test").value, Value::Int(10));
  EXPECT_EQ(cache_->size(), 0u);
  EXPECT_EQ(domains_->reads, 0);
  accounts_->failing = false;
  // Nothing was cached for the failure, so this call asks again and finds the account's 40, which
  // beats the unlocked 30 of the domain.
  EXPECT_EQ(one(r, reg::LINKS_MAX_DOWNLOADS, "bob@x.test").value, Value::Int(40));
  EXPECT_EQ(accounts_->lookups, 2);

  // A domain record that does not decode: the account layer still applies,
  // the domain layer is absent and remembered as missing.
  put_domain("broken.test", R"({"links.max_downloads":{"value":"yes"}})");
  accounts_->by_address["eve@broken.test"] = AccountLayer{"broken.test", {}};
  const int reads = domains_->reads;
  Resolved got = one(r, reg::LINKS_MAX_DOWNLOADS, "eve@broken.test");
  EXPECT_EQ(got.value, Value::Int(10));
  EXPECT_EQ(got.origin, Origin::Platform);
  auto dom = cache_->get(domain_key("broken.test"), now_ms());
  ASSERT_TRUE(dom);
  EXPECT_TRUE(dom->missing);
  // The second resolution only serves the count: both calls together may add a single read.
  one(r, reg::LINKS_MAX_DOWNLOADS, "eve@broken.test");
  EXPECT_EQ(domains_->reads, reads + 1) << "the failed read is not repeated while the entry is fresh";

  // domain_layer is uncached and gives the stored entry with its lock.
  put_domain("x.test", R"({"links.max_downloads":{"value":31,"locked":true}})");
  auto layer = run_sync(r.domain_layer("x.test", reg::LINKS_MAX_DOWNLOADS));
  ASSERT_TRUE(layer);
  EXPECT_EQ(*layer, (Layer{Value::Int(31), true}));
  // An undecodable record and an absent one give the same empty answer.
  EXPECT_FALSE(run_sync(r.domain_layer("broken.test", reg::LINKS_MAX_DOWNLOADS)));
  EXPECT_FALSE(run_sync(r.domain_layer("absent.test", reg::LINKS_MAX_DOWNLOADS)));
}

TEST_F(Resolver, PlatformCopyAndRecord) {
  SettingsResolver r = resolver();
  auto [empty, at] = r.platform_snapshot();
  EXPECT_TRUE(empty->empty());
  // No install has happened yet, so the snapshot is an empty map without a time.
  EXPECT_FALSE(at);
  // platform_layer falls back to the environment default when nothing is installed, but it does
  // not report a row's built-in default, so links.ttl_days gives nothing.
  EXPECT_EQ(r.platform_layer(reg::LINKS_MAX_DOWNLOADS), Value::Int(10));
  EXPECT_FALSE(r.platform_layer(reg::LINKS_TTL_DAYS));

  auto read = run_sync(r.read_platform_settings());
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->empty());
  put(Keyspace::platform_settings(), R"({"links.max_downloads":{"value":99},"spam.threshold":{"value":70}})");
  read = run_sync(r.read_platform_settings());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size(), 2u);
  EXPECT_EQ(r.platform_layer(reg::LINKS_MAX_DOWNLOADS), Value::Int(10)) << "a read installs nothing";

  SettingsResolver clone = r;
  r.install_platform(*read, 1234);
  EXPECT_EQ(clone.platform_layer(reg::LINKS_MAX_DOWNLOADS), Value::Int(99)) << "clones share the copy";
  EXPECT_EQ(clone.platform_snapshot().second, 1234u);
  Switches sw = Switches::from_fallbacks();
  clone.publish_spam_policy(sw);
  // 70 comes from the installed record. Neither that record nor defaults_ holds a minimum corpus,
  // so it stays at its fallback of 50.
  EXPECT_EQ(sw.spam_threshold(), 70u);
  EXPECT_EQ(sw.spam_min_corpus(), 50u);

  put(Keyspace::platform_settings(), R"({"links.max_downloads":"many"})");
  read = run_sync(r.read_platform_settings());
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->empty()) << "an undecodable record reads as empty";
}

TEST_F(Resolver, PlatformWritesRewriteTheWholeRecord) {
  SettingsResolver r = resolver();
  // Reads the raw text past the resolver, which reports both an absent and an undecodable record
  // as an empty map. The comparisons below therefore also fix the member order and the omission of
  // "locked" when it is false.
  auto stored = [&] {
    return run_sync(db_.run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<std::optional<std::string>>> {
      co_return co_await tr.get(Keyspace::platform_settings());
    })).value();
  };
  // Removing from an absent record leaves it absent.
  auto w = run_sync(r.write_platform_setting(reg::LINKS_TTL_DAYS, std::nullopt));
  ASSERT_TRUE(w) << w.error();
  EXPECT_TRUE(w->empty());
  EXPECT_FALSE(stored());

  // A value into an absent record creates it with one unlocked member.
  w = run_sync(r.write_platform_setting(reg::LINKS_TTL_DAYS, Value::Int(30)));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->size(), 1u);
  EXPECT_EQ(stored(), std::optional<std::string>(R"({"links.ttl_days":{"value":30}})"));
  w = run_sync(r.write_platform_setting(reg::SPAM_ENABLED, Value::Bool(false)));
  ASSERT_TRUE(w);
  EXPECT_EQ(stored(),
            std::optional<std::string>(R"({"links.ttl_days":{"value":30},"spam.enabled":{"value":false}})"));
  // The writing process keeps its installed copy until the next refresh.
  EXPECT_FALSE(r.platform_layer(reg::LINKS_TTL_DAYS));
  EXPECT_EQ(run_sync(r.read_platform_settings()).value().get(reg::LINKS_TTL_DAYS),
            (std::optional<Layer>(Layer{Value::Int(30), false})));

  // Removing a member that is not there rewrites the same record.
  w = run_sync(r.write_platform_setting(reg::SPAM_TRAP, std::nullopt));
  ASSERT_TRUE(w);
  // Still links.ttl_days and spam.enabled: the removal touched neither.
  EXPECT_EQ(w->size(), 2u);
  // Removing the last member removes the record.
  ASSERT_TRUE(run_sync(r.write_platform_setting(reg::LINKS_TTL_DAYS, std::nullopt)));
  ASSERT_TRUE(run_sync(r.write_platform_setting(reg::SPAM_ENABLED, std::nullopt)));
  EXPECT_FALSE(stored());

  // A record that does not decode is replaced by the written entry alone.
  put(Keyspace::platform_settings(), R"({"links.ttl_days":"many"})");
  ASSERT_TRUE(run_sync(r.write_platform_setting(reg::LINKS_MAX_DOWNLOADS, Value::Int(5))));
  EXPECT_EQ(stored(), std::optional<std::string>(R"({"links.max_downloads":{"value":5}})"));
  put(Keyspace::platform_settings(), "not json");
  // The text decodes as empty, and removing from an empty map leaves it empty, so the record is
  // deleted and the unreadable text does not stay behind.
  ASSERT_TRUE(run_sync(r.write_platform_setting(reg::LINKS_MAX_DOWNLOADS, std::nullopt)));
  EXPECT_FALSE(stored());
}

// Each write reads the record, changes one member and stores the whole text. If two writes started
// from the same old text and both committed, the later would drop the earlier one's member and the
// final count would be below 6.
TEST_F(Resolver, ConcurrentPlatformWritesKeepEachOther) {
  SettingsResolver r = resolver();
  std::vector<const Setting*> rows = {&reg::LINKS_TTL_DAYS, &reg::LINKS_MAX_DOWNLOADS, &reg::SPAM_THRESHOLD,
                                      &reg::SPAM_MIN_CORPUS, &reg::HYGIENE_ENABLED, &reg::RBL_ENABLED};
  io_.restart();
  std::vector<std::future<std::expected<SettingsMap, std::string>>> futs;
  // The rows are distinct and each gets its own default. Spawning before the threads start gives
  // both run() calls work to share.
  for (const Setting* s : rows)
    futs.push_back(asio::co_spawn(io_, r.write_platform_setting(*s, s->default_value), asio::use_future));
  std::thread a([&] { io_.run(); });
  std::thread b([&] { io_.run(); });
  // Both threads must have left run() before run_sync below, since restart() may not be called
  // while a run() is in progress.
  a.join();
  b.join();
  for (auto& f : futs) ASSERT_TRUE(f.get());
  auto read = run_sync(r.read_platform_settings()).value();
  EXPECT_EQ(read.size(), rows.size());
}

// Resolution after random sequences of writes at the three layers equals a
// brute-force reading of the layers: for an operational row the first valid
// value among locked domain, account, domain, platform, else the default;
// for a protective row the union of every valid layer's truth (the default
// standing in for an absent platform value).
TEST_F(Resolver, RandomWriteSequencesResolveLikeBruteForce) {
  SettingsResolver r = resolver(0);  // no cache: every resolution reads the layers
  // The fixed seed repeats the same sequence with the same standard library, so a reported step
  // can be reached again.
  std::mt19937 rng(20261217);
  // The expected state of each layer, carried over from step to step so that combinations build
  // up.
  SettingsMap platform, domain, account;
  auto valid = [](const Setting& s, SettingScope scope, const Value& v) {
    if (!s.scopes.contains(scope)) return false;
    // Protective rows skip the type check because only the truth of the value is used; an integer
    // is accepted for them.
    if (s.protective()) return true;
    if (s.value_type.is_int()) return v.is_int() && v.as_int() >= s.value_type.min && v.as_int() <= s.value_type.max;
    return v.is_bool();
  };
  auto brute = [&](const Setting& s) -> std::pair<Value, Origin> {
    // A stored platform value hides the environment default even when it is invalid. With true
    // stored for links.max_downloads, pv is false and the result is the row's default with
    // Fallback, not the environment's 10.
    std::optional<Value> p = platform.get(s) ? std::optional<Value>(platform.get(s)->value) : defaults_->get(s);
    auto d = domain.get(s);
    auto a = account.get(s);
    const bool pv = p && valid(s, SettingScope::Platform, *p);
    const bool dv = d && valid(s, SettingScope::Domain, d->value);
    const bool av = a && valid(s, SettingScope::Account, a->value);
    if (s.protective()) {
      // An admitted platform value replaces the default, so a stored false switches off a default
      // of true; domain and account can then only add.
      bool on = pv ? p->truth() : s.default_value.truth();
      on = on || (dv && d->value.truth()) || (av && a->value.truth());
      return {Value::Bool(on), Origin::Union};
    }
    // The lock counts only on a valid value; an invalid locked one lets the account value through.
    if (dv && d->locked) return {d->value, Origin::DomainLocked};
    if (av) return {a->value, Origin::Account};
    if (dv) return {d->value, Origin::Domain};
    if (pv) return {*p, Origin::Platform};
    return {s.default_value, Origin::Fallback};
  };
  // For integer rows, k of 0 or 1 gives a boolean of the wrong type, 2 to 7 a value in range, and
  // 8 or 9 an integer that may fall outside it. Boolean rows get an integer for every k from 2 up,
  // which operational ones must refuse and protective ones read as truth.
  auto random_value = [&](const Setting& s) {
    std::uniform_int_distribution<int> pick(0, 9);
    const int k = pick(rng);
    if (k < 2) return Value::Bool(k == 1);
    if (s.value_type.is_int() && k < 8) {
      std::uniform_int_distribution<std::int64_t> in(s.value_type.min, std::min<std::int64_t>(s.value_type.max, s.value_type.min + 1000));
      return Value::Int(in(rng));
    }
    std::uniform_int_distribution<std::int64_t> any(-3, 500);
    return Value::Int(any(rng));
  };
  std::uniform_int_distribution<std::size_t> row_of(0, reg::ALL.size() - 1);
  // coin is 0 in one draw out of four: that is how often a step clears its row, and how often a
  // domain value is locked.
  std::uniform_int_distribution<int> layer_of(0, 2), coin(0, 3);
  for (int step = 0; step < 300; ++step) {
    const Setting& s = *reg::ALL[row_of(rng)];
    const bool clear = coin(rng) == 0;
    const Value v = random_value(s);
    switch (layer_of(rng)) {
      case 0: {  // platform: the stored write, then what the refresh installs
        // The write must succeed for invalid draws as well; they are refused at resolution, not
        // here.
        ASSERT_TRUE(run_sync(r.write_platform_setting(s, clear ? std::nullopt : std::optional<Value>(v))));
        platform = run_sync(r.read_platform_settings()).value();
        r.install_platform(platform, 1000 + step);
        break;
      }
      case 1: {
        if (clear)
          domain.clear(s);
        else
          domain.set(s, Layer{v, coin(rng) == 0});
        core::JsonWriter w;
        write_json(w, domain);
        // An emptied map is stored as a record without a settings member.
        put_domain("ex.org", domain.empty() ? std::string() : w.take());
        break;
      }
      default:
        if (clear)
          account.clear(s);
        else
          account.set(s, Layer{v, false});
        accounts_->by_address["a@ex.org"] = AccountLayer{"ex.org", account};
    }
    std::vector<const Setting*> all(reg::ALL.begin(), reg::ALL.end());
    auto got = many(r, all, "a@ex.org");
    ASSERT_EQ(got.size(), all.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
      // The resolver answers these rows with their fallback even though random values were stored
      // for them, so brute does not apply.
      if (all[i]->managed_by) continue;  // kept in a record of its own
      auto [value, origin] = brute(*all[i]);
      ASSERT_EQ(got[i].value, value) << "step " << step << " key " << all[i]->key;
      ASSERT_EQ(got[i].origin, origin) << "step " << step << " key " << all[i]->key;
    }
  }
}

TEST(DomainRecordSettings, Table) {
  struct Case {
    const char* json;
    bool ok;
    std::optional<std::size_t> entries;  // none: no settings member
  };
  // There are three outcomes: an error, a record without settings (absent or null), and a map. The
  // key a.b is accepted though it has the shape of no row used here, while one value of the wrong
  // JSON type, or a missing domain or tenant, fails the whole record.
  const Case cases[] = {
      {R"({"domain":"x.test","tenant":"t"})", true, std::nullopt},
      {R"({"domain":"x.test","tenant":"t","settings":null})", true, std::nullopt},
      {R"({"domain":"x.test","tenant":"t","settings":{"a.b":{"value":1}}})", true, 1},
      {R"({"domain":"x.test","tenant":"t","settings":{"a.b":{"value":"1"}}})", false, std::nullopt},
      {R"({"domain":"x.test","settings":{}})", false, std::nullopt},
      {R"({"tenant":"t"})", false, std::nullopt},
      {R"([1])", false, std::nullopt},
      {R"({"domain":"x.test","tenant":"t")", false, std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = domain_record_settings(c.json);
    EXPECT_EQ(got.has_value(), c.ok) << c.json;
    if (got && c.entries) {
      // The outer level says whether the record decoded, the inner one whether it had settings, so
      // the inner must be checked before size() is read through it.
      ASSERT_TRUE(*got) << c.json;
      EXPECT_EQ((*got)->size(), *c.entries);
    } else if (got) {
      EXPECT_FALSE(*got) << c.json;
    }
  }
}

}  // namespace
}  // namespace mirvak::settings
