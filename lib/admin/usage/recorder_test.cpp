// The usage recorder on a real store: what a daily stock sample counts, that
// a day keeps its first complete sample and retakes an incomplete one, and
// that an ended month is frozen once, from its counters and samples, and
// never changes afterwards.
#include "admin/usage/recorder.hpp"

#include "admin/testing/registry_fixture.hpp"
#include "core/bytes.hpp"

#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace mirvak::admin::usage {
namespace {

namespace meter = store::meter;
using store::Keyspace;
using testing::ok;
using testing::run_sync;

// 2024-03-01 is day 19783; February 2024 is days 19754 to 19782.
constexpr std::uint64_t kMarch1 = 19783;

class Recorder : public testing::RegistryTest {
 protected:
  Recorder() : store_(db_, nullptr), domains_(db_), recorder_(reg(), domains_, store_) {}

  void tenant(const std::string& id, std::uint64_t created_at_secs = 0) {
    TenantRecord t;
    t.id = id;
    t.name = "name-" + id;
    t.plan_id = "plan";
    t.home_cell = "cell-1";
    t.created_at_secs = created_at_secs;
    put(Keyspace::prov_tenant(id), t.encode());
  }
  void domain(const std::string& name, const std::string& tenant) {
    DomainRecord r;
    r.domain = name;
    r.tenant = tenant;
    r.selectors = {"qk1"};
    ok(run_sync(domains_.upsert(r)));
  }
  void add(const std::string& key, std::int64_t amount) {
    auto r = run_sync(db_.run([&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<void>> {
      tr.atomic_add(key, amount);
      co_return kv::Result<void>{};
    }));
    if (!r) throw std::runtime_error(r.error().message());
  }
  static std::string sample_json(std::uint64_t mailboxes, std::uint64_t storage, bool complete = true) {
    meter::StockSample s;
    s.accounts = mailboxes;
    s.active_accounts = mailboxes;
    s.mailboxes = mailboxes;
    s.storage_logical_bytes = storage;
    s.domains = 1;
    s.complete = complete;
    return meter::encode_stock_sample(s);
  }
  std::optional<meter::StockSample> sample_of(const std::string& tenant, std::uint64_t day) {
    auto rows = run_sync(store_.list_stock_samples(tenant, day, day));
    if (!rows) throw std::runtime_error(rows.error().to_string());
    if (rows->empty()) return std::nullopt;
    return rows->front().second;
  }
  RecorderPass pass(std::uint64_t now) {
    auto r = run_sync(recorder_.run_once(now));
    if (!r) throw std::runtime_error(r.error());
    return *r;
  }

  store::Store store_;
  DomainRegistry domains_;
  UsageRecorder recorder_;
};

TEST_F(Recorder, DailySampleCountsAccountsMailboxesStorageAndDomains) {
  tenant("t1");
  tenant("t2");
  domain("a.example", "t1");
  domain("b.example", "t1");
  domain("c.example", "t2");
  const AccountRecord alice = create("t1", "alice", "a.example");
  const AccountRecord bob = create("t1", "bob", "a.example");
  const AccountRecord carol = create("t1", "carol", "b.example");
  create("t2", "dave", "c.example");
  ok(run_sync(reg().set_account_status(bob.id, AccountStatus::Suspended)));
  ok(run_sync(reg().set_account_status(carol.id, AccountStatus::Deleted)));
  add(Keyspace::quota("t1", alice.address), 1000);
  add(Keyspace::quota("t1", bob.address), 200);
  add(Keyspace::quota("t1", carol.address), 34);
  // An incomplete sample of today is taken again.
  const std::uint64_t day = kMarch1 + 10;
  put(Keyspace::meter_stock("t2", day), sample_json(9, 9, false));

  EXPECT_EQ(pass(day * 86400 + 5), (RecorderPass{.tenants = 2, .sampled = 2, .frozen = 2}));
  meter::StockSample want{.accounts = 3, .active_accounts = 1, .mailboxes = 2, .storage_logical_bytes = 1234,
                          .domains = 2, .complete = true};
  EXPECT_EQ(sample_of("t1", day), want);
  EXPECT_EQ(sample_of("t2", day),
            (meter::StockSample{.accounts = 1, .active_accounts = 1, .mailboxes = 1, .domains = 1, .complete = true}));

  // Later passes of the day keep the day's complete sample; the next day
  // gets its own.
  create("t1", "erin", "a.example");
  EXPECT_EQ(pass(day * 86400 + 7200), (RecorderPass{.tenants = 2}));
  EXPECT_EQ(sample_of("t1", day), want);
  EXPECT_EQ(pass((day + 1) * 86400), (RecorderPass{.tenants = 2, .sampled = 2}));
  EXPECT_EQ(sample_of("t1", day + 1)->accounts, 4u);
  EXPECT_EQ(sample_of("t1", day + 1)->mailboxes, 3u);
}

TEST_F(Recorder, EndedMonthIsFrozenOnceFromItsCountersAndSamples) {
  tenant("t1");
  tenant("late", kMarch1 * 86400 + 1);  // created after February ended: frozen empty
  add(Keyspace::meter("t1", "msgs_in", 19760), 5);
  add(Keyspace::meter("t1", "msgs_in", 19782), 7);
  add(Keyspace::meter("t1", "msgs_in", kMarch1), 100);  // March: not February's
  add(Keyspace::meter("t1", "bytes_out", 19770), -40);
  put(Keyspace::meter_stock("t1", 19760), sample_json(4, 100));
  put(Keyspace::meter_stock("t1", 19770), sample_json(6, 50));

  // Not before the grace after the month's end.
  EXPECT_EQ(pass(kMarch1 * 86400 + kFreezeGraceSecs - 1).frozen, 0u);
  EXPECT_EQ(run_sync(store_.get_period("t1", "2024-02")).value(), std::nullopt);

  const std::uint64_t now = kMarch1 * 86400 + kFreezeGraceSecs;
  EXPECT_EQ(pass(now), (RecorderPass{.tenants = 2, .frozen = 2}));
  auto frozen = run_sync(store_.get_period("t1", "2024-02")).value();
  ASSERT_TRUE(frozen);
  meter::PeriodUsage want{.period = "2024-02", .from_day = 19754, .to_day = 19782, .msgs_in = 12, .bytes_out = -40,
                          .mailboxes_peak = 6, .mailboxes_mean = 5, .active_mailboxes_peak = 6,
                          .storage_bytes_peak = 100, .storage_bytes_mean = 75, .domains_peak = 1,
                          .stock_samples = 2, .period_days = 29, .complete = true, .frozen_ms = now * 1000};
  EXPECT_EQ(*frozen, want);
  auto empty = run_sync(store_.get_period("late", "2024-02")).value();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->msgs_in, 0);
  EXPECT_EQ(empty->stock_samples, 0u);
  EXPECT_FALSE(empty->complete);

  // A frozen month does not change, whatever is added to its days later.
  add(Keyspace::meter("t1", "msgs_in", 19770), 50);
  EXPECT_EQ(pass(now + 3600).frozen, 0u);
  EXPECT_EQ(run_sync(store_.get_period("t1", "2024-02")).value(), want);
  // A record already there, even one that does not decode, is left alone.
  put(Keyspace::usage_period("t1", "2024-03"), "{not a record");
  EXPECT_EQ(pass((kMarch1 + 31) * 86400 + kFreezeGraceSecs).frozen, 1u);  // only "late"'s March
  EXPECT_EQ(get(Keyspace::usage_period("t1", "2024-03")), "{not a record");
  EXPECT_TRUE(run_sync(store_.get_period("late", "2024-03")).value());
}

class PausedTenant : public store::WriteFence {
 public:
  explicit PausedTenant(std::string tenant) : tenant_(std::move(tenant)) {}
  bool paused(std::string_view tenant) const override { return tenant == tenant_; }
  std::string debug() const override { return "PausedTenant"; }

 private:
  std::string tenant_;
};

// A tenant under a write pause gets neither a sample nor a frozen month until
// a pass after the pause; the others are recorded as usual.
TEST_F(Recorder, PausedTenantIsLeftToALaterPass) {
  tenant("t1");
  tenant("moving");
  // The store's fence, which every store write consults.
  store::Store fenced_store(db_, nullptr);
  auto fence = std::make_shared<PausedTenant>("moving");
  ASSERT_TRUE(fenced_store.install_write_fence(fence));
  const UsageRecorder fenced(reg(), domains_, fenced_store);
  const std::uint64_t day = kMarch1 + 3;
  auto r = run_sync(fenced.run_once(day * 86400));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (RecorderPass{.tenants = 2, .sampled = 1, .frozen = 1, .paused = 1}));
  EXPECT_TRUE(sample_of("t1", day));
  EXPECT_FALSE(sample_of("moving", day));
  EXPECT_EQ(run_sync(store_.get_period("moving", "2024-02")).value(), std::nullopt);
  // The pause is over: the same store without a fence.
  EXPECT_EQ(pass(day * 86400 + 3600), (RecorderPass{.tenants = 2, .sampled = 1, .frozen = 1}));
  EXPECT_TRUE(sample_of("moving", day));
}

}  // namespace
}  // namespace mirvak::admin::usage
