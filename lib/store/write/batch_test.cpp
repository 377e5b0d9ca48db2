#include "store/write/batch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <deque>
#include <future>
#include <limits>
#include <map>
#include <set>
#include <thread>

#include "core/bytes.hpp"
#include "core/env.hpp"
#include "core/metrics.hpp"
#include "net/runtime.hpp"
#include "store/fts/indexing.hpp"
#include "store/write/fts_indexer.hpp"
#include "store/ids/object_ids.hpp"
#include "store/records/meter.hpp"
#include "store/testing/write_fixture.hpp"
#include "store/write/threads.hpp"
#include "store/keys/values.hpp"

namespace mirvak::store::batch {
namespace {

namespace asio = boost::asio;
using store::testing::run_sync;

PlanItem item(std::string account, std::string mailbox, std::string body,
              std::vector<std::string> flags = {}, std::optional<std::string> audit = {}) {
  PlanItem it;
  it.tenant = "t1";
  it.account = std::move(account);
  it.mailbox = std::move(mailbox);
  it.flags = std::move(flags);
  it.audit_id = std::move(audit);
  it.blob = BlobId::for_bytes(body);
  it.size = body.size();
  it.inline_body = std::make_shared<const std::string>(std::move(body));
  return it;
}


// A part that counts in one shared record (a be64 counter at `key`), the
// way a sender domain's reputation is kept, or fails when told to.
class CountPart final : public TxnPart {
 public:
  explicit CountPart(std::string key, bool fail = false) : key_(std::move(key)), fail_(fail) {}
  asio::awaitable<std::expected<void, StoreError>> apply(kv::Transaction& tr) const override {
    ++applied_;
    if (fail_) co_return std::unexpected(StoreError::fdb("part refused"));
    auto got = co_await tr.get(key_);
    if (!got) co_return std::unexpected(StoreError(got.error()));
    const std::uint64_t n = *got ? core::get_be64(**got).value_or(0) : 0;
    tr.set(key_, core::be64(n + 1));
    co_return std::expected<void, StoreError>{};
  }
  void committed() const override { ++committed_; }
  int applied() const { return applied_.load(); }
  int committed_count() const { return committed_.load(); }

 private:
  std::string key_;
  bool fail_;
  mutable std::atomic<int> applied_{0};
  mutable std::atomic<int> committed_{0};
};

const std::string kCountKey = "test\0count";

class BatchTest : public store::testing::WriteFixture {
 protected:
  std::expected<std::vector<DeliveredMessage>, StoreError> commit(
      const std::vector<PlanItem>& plan, const std::vector<std::string>& clear = {}) {
    return run_sync([](Store s, const std::vector<PlanItem>& plan,
                       std::vector<std::string> clear)
                        -> asio::awaitable<std::expected<std::vector<DeliveredMessage>, StoreError>> {
      co_return co_await commit_plan(s, plan, new_group_marker(), clear);
    }(store_, plan, clear));
  }

  void set(std::string key, std::string value) {
    run_sync([](kv::Database db, std::string key, std::string value) -> asio::awaitable<void> {
      auto r = co_await db.run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<void>> {
        tr.set(key, value);
        co_return kv::Result<void>{};
      });
      EXPECT_TRUE(r);
    }(db_, std::move(key), std::move(value)));
  }
};

// ---- Grouping and cutting ------------------------------------------------------

TEST(BatchGroup, GroupsByMailboxAccountAndBlobInPlanOrder) {
  std::vector<PlanItem> plan = {item("x", "INBOX", "same"), item("y", "INBOX", "other"),
                                item("x", "Lists", "same"), item("x", "INBOX", "same")};
  plan[0].inline_body.reset();  // the first holder of "same" carries no inline body
  const Grouping g = group(plan);
  ASSERT_EQ(g.mailbox_groups.size(), 3u);
  EXPECT_EQ(g.mailbox_groups[0], (std::vector<std::size_t>{0, 3}));
  EXPECT_EQ(g.mailbox_groups[1], (std::vector<std::size_t>{1}));
  EXPECT_EQ(g.mailbox_groups[2], (std::vector<std::size_t>{2}));
  ASSERT_EQ(g.account_groups.size(), 2u);
  EXPECT_EQ(g.account_groups[0].items, (std::vector<std::size_t>{0, 2, 3}));
  EXPECT_EQ(g.account_groups[0].total, 12u);
  ASSERT_EQ(g.blob_groups.size(), 2u);
  EXPECT_EQ(g.blob_groups[0].count, 3u);
  EXPECT_TRUE(g.blob_groups[0].has_inline);
  EXPECT_EQ(g.blob_groups[0].inline_from, 2u);
}

TEST(BatchGroup, TakesAreCutAtFourMebibytesOfInlineBodies) {
  EXPECT_EQ(commit_group_sizes(std::vector<std::uint64_t>(64, 90000)),
            (std::vector<std::size_t>{46, 18}));
  EXPECT_EQ(commit_group_sizes(std::vector<std::uint64_t>(64, 0)), (std::vector<std::size_t>{64}));
  EXPECT_EQ(commit_group_sizes({5u << 20, 1, 5u << 20}), (std::vector<std::size_t>{1, 1, 1}));
  EXPECT_TRUE(commit_group_sizes({}).empty());
}

TEST(BatchGroup, GroupsFitOneMarkerAndOneTransaction) {
  struct Case {
    const char* name;
    std::vector<ItemCost> costs;
    std::vector<std::size_t> sizes;
  };
  const std::vector<Case> cases = {
      {"marker_holds_12500", std::vector<ItemCost>(30000, ItemCost{}), {12500, 12500, 5000}},
      {"records_cut_at_two_mebibytes", std::vector<ItemCost>(12, ItemCost{0, 768u << 10}), {2, 2, 2, 2, 2, 2}},
      {"inline_and_records_each_cut",
       {{3u << 20, 512u << 10}, {2u << 20, 512u << 10}, {0, 1536u << 10}, {0, 512u << 10}},
       {1, 2, 1}},
      {"one_oversized_item_goes_alone", {{0, 9u << 20}, {0, 1}}, {1, 1}},
      // The copies of one delivery are one entry: they count for the marker
      // each, and an entry is never cut.
      {"an_entry_of_copies_counts_each_copy", {{0, 1, 12499}, {0, 1, 2}, {0, 1, 1}}, {1, 2}},
      {"an_entry_of_copies_is_never_cut", {{0, 1, 1}, {0, 3u << 20, 40}, {0, 1, 1}}, {1, 1, 1}},
  };
  for (const Case& c : cases) EXPECT_EQ(cut_commit_groups(c.costs), c.sizes) << c.name;

  // The estimate grows with what a delivery writes.
  PlanItem plain = item("a", "INBOX", "x");
  PlanItem heavy = item("a", "INBOX", "x", std::vector<std::string>(64, std::string(64, 'f')), "accept-1");
  heavy.ids.message_id = "m@x";
  heavy.ids.parents = std::vector<std::string>(10, std::string(500, 'p'));
  EXPECT_EQ(cost_of(plain).inline_bytes, 1u);
  EXPECT_GT(cost_of(heavy).record_bytes, cost_of(plain).record_bytes + 64 * 64 + 10 * 500);
}

// The largest groups the cut allows commit: tiny deliveries (where the group
// is longest) and deliveries with many long flags and thread identifiers.
TEST_F(BatchTest, LargestGroupsOfTheCutCommit) {
  store_.set_threads(ThreadMode::On);
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    std::size_t parents;
  } cases[] = {
      {"tiny", {}, 0},
      {"heavy", std::vector<std::string>(64, std::string(63, 'f')), 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<PlanItem> plan;
    for (int i = 0; i < 20000; ++i) {
      PlanItem it = item(std::string("acct-") + c.name, "INBOX", "b" + std::to_string(i), c.flags);
      if (c.parents != 0) {
        it.ids.message_id = std::string(c.name) + std::to_string(i) + "@x";
        for (std::size_t p = 0; p < c.parents; ++p)
          it.ids.parents.push_back(std::string(400, 'r') + std::to_string(i) + "." + std::to_string(p));
      }
      plan.push_back(std::move(it));
    }
    std::vector<ItemCost> costs;
    for (const PlanItem& it : plan) costs.push_back(cost_of(it));
    const std::size_t first = cut_commit_groups(costs).front();
    EXPECT_LE(first, kMaxGroupDeliveries);
    plan.resize(first);
    // As a worker stores it: a group too large for a transaction is refused
    // (and fails here), one merely slow on a loaded machine is stored in
    // smaller groups.
    const GroupCommit r = run_sync(commit_group(store_, plan, {}));
    ASSERT_EQ(r.answers.size(), first);
    for (const auto& answer : r.answers) ASSERT_TRUE(answer) << answer.error().to_string();
  }
}

// A part that takes its time inside the transaction, as a slow store or a
// loaded machine makes every write take longer: each item's part waits
// `pause`, so a group's transaction lasts about its size times `pause`.
class SlowPart final : public TxnPart {
 public:
  explicit SlowPart(std::chrono::milliseconds pause) : pause_(pause) {}
  asio::awaitable<std::expected<void, StoreError>> apply(kv::Transaction&) const override {
    asio::steady_timer timer(co_await asio::this_coro::executor, pause_);
    co_await timer.async_wait(asio::use_awaitable);
    co_return std::expected<void, StoreError>{};
  }
  void committed() const override { ++committed_; }
  int committed_count() const { return committed_.load(); }

 private:
  std::chrono::milliseconds pause_;
  mutable std::atomic<int> committed_{0};
};

// A group whose transaction outlives the time limit on every attempt is
// stored in smaller groups: every delivery is stored, once, and answered.
TEST(BatchSplit, AGroupTooSlowForOneTransactionIsStoredInSmallerGroups) {
  kv::testing::TempDir dir;
  net::BlockingPool pool(1);
  kv::EmbeddedOptions options;
  options.sync = false;
  options.max_transaction_age = std::chrono::milliseconds(100);
  auto db = kv::Database::open(dir.sub("kv"), options);
  ASSERT_TRUE(db) << db.error().message();
  Store store(*db, BlobStore::open_files(dir.sub("objects"), pool));
  ASSERT_TRUE(run_sync(store.blobs().ensure_bucket()));

  // 16 deliveries of 10 ms each cannot commit within 100 ms; 8 can.
  auto slow = std::make_shared<const SlowPart>(std::chrono::milliseconds(10));
  std::vector<PlanItem> plan;
  for (int i = 0; i < 16; ++i) {
    plan.push_back(item(i % 2 ? "x" : "y", "INBOX", "m" + std::to_string(i), {}, "acc-" + std::to_string(i)));
    plan.back().also = slow;
  }
  const std::vector<std::string> clear = {Keyspace::append_token("t1", "x", "\x01settled")};
  const std::uint64_t splits = core::metrics::BATCH_GROUP_SPLITS.value();
  const GroupCommit r = run_sync(commit_group(store, plan, clear));
  EXPECT_GT(core::metrics::BATCH_GROUP_SPLITS.value(), splits);
  ASSERT_EQ(r.answers.size(), plan.size());
  std::map<std::string, std::set<std::uint64_t>> uids;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    ASSERT_TRUE(r.answers[i]) << i << ": " << r.answers[i].error().to_string();
    uids[plan[i].account].insert(r.answers[i]->uid);
  }
  EXPECT_EQ(uids["x"], (std::set<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(uids["y"], (std::set<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(slow->committed_count(), 16);
  EXPECT_GE(r.markers.size(), 2u);
  EXPECT_TRUE(r.cleared);

  // Stored once each: the counts, and every delivery's audit record.
  auto count = run_sync([](kv::Database db) -> asio::awaitable<kv::Result<std::vector<std::optional<std::string>>>> {
    co_return co_await db.run([](kv::Transaction& tr) -> asio::awaitable<kv::Result<std::vector<std::optional<std::string>>>> {
      std::vector<std::string> keys = {Keyspace::message_count("t1", "x", "INBOX"),
                                       Keyspace::message_count("t1", "y", "INBOX")};
      for (int i = 0; i < 16; ++i) keys.push_back(Keyspace::audit("acc-" + std::to_string(i)));
      co_return co_await tr.get_many(std::move(keys));
    });
  }(*db));
  ASSERT_TRUE(count) << count.error().message();
  EXPECT_EQ(core::le_counter(*(*count)[0]), 8u);
  EXPECT_EQ(core::le_counter(*(*count)[1]), 8u);
  for (int i = 0; i < 16; ++i) EXPECT_TRUE((*count)[2 + i]) << i;
}

// A group too slow for one transaction parts between its entries, never
// inside one: the copies of one delivery that cannot commit within the limit
// fail together, nothing of them stored, and the deliveries beside them are
// stored.
TEST(BatchSplit, TheHalvesOfASlowGroupNeverPartTheCopiesOfOneDelivery) {
  kv::testing::TempDir dir;
  net::BlockingPool pool(1);
  kv::EmbeddedOptions options;
  options.sync = false;
  options.max_transaction_age = std::chrono::milliseconds(100);
  auto db = kv::Database::open(dir.sub("kv"), options);
  ASSERT_TRUE(db) << db.error().message();
  Store store(*db, BlobStore::open_files(dir.sub("objects"), pool));
  ASSERT_TRUE(run_sync(store.blobs().ensure_bucket()));

  // One single to y, twelve copies of one delivery to x (120 ms, beyond the
  // limit), three singles to y.
  auto slow = std::make_shared<const SlowPart>(std::chrono::milliseconds(10));
  std::vector<PlanItem> plan;
  for (int i = 0; i < 16; ++i) {
    const bool copy = i >= 1 && i <= 12;
    plan.push_back(item(copy ? "x" : "y", "INBOX", "m" + std::to_string(i), {}, "acc-" + std::to_string(i)));
    plan.back().also = slow;
  }
  const std::vector<std::size_t> entries = {1, 12, 1, 1, 1};
  const GroupCommit r = run_sync(commit_group(store, plan, {}, true, {}, entries));
  ASSERT_EQ(r.answers.size(), plan.size());
  for (std::size_t i = 0; i < plan.size(); ++i) EXPECT_EQ(r.answers[i].has_value(), plan[i].account == "y") << i;

  auto count = run_sync([](kv::Database db) -> asio::awaitable<kv::Result<std::vector<std::optional<std::string>>>> {
    co_return co_await db.run([](kv::Transaction& tr) -> asio::awaitable<kv::Result<std::vector<std::optional<std::string>>>> {
      std::vector<std::string> keys = {Keyspace::message_count("t1", "x", "INBOX"),
                                       Keyspace::message_count("t1", "y", "INBOX")};
      for (int i = 0; i < 16; ++i) keys.push_back(Keyspace::audit("acc-" + std::to_string(i)));
      co_return co_await tr.get_many(std::move(keys));
    });
  }(*db));
  ASSERT_TRUE(count) << count.error().message();
  EXPECT_FALSE((*count)[0] && core::le_counter(*(*count)[0]) != 0);
  EXPECT_EQ(core::le_counter(*(*count)[1]), 4u);
  for (int i = 0; i < 16; ++i) EXPECT_EQ((*count)[2 + i].has_value(), i < 1 || i > 12) << i;
}

// ---- The batch transaction -----------------------------------------------------

// A delivery whose derived id another message already holds takes a random
// id of its own, recorded at its place; the others keep their derived ids.
TEST_F(BatchTest, ADeliveryWhoseDerivedIdIsHeldTakesItsOwn) {
  set(ObjectIdKeys::email_id("t1", "x", email_id_at("INBOX", 2)), encode_place("Archive", 9));
  auto r = commit({item("x", "INBOX", "one"), item("x", "INBOX", "two"), item("x", "INBOX", "three")});
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ((*r)[1].uid, 2u);
  EXPECT_EQ(get(ObjectIdKeys::email_id("t1", "x", email_id_at("INBOX", 2))), encode_place("Archive", 9));
  const auto own = get(ObjectIdKeys::email_place("t1", "x", "INBOX", 2));
  ASSERT_TRUE(own && own->size() == kEmailIdBytes);
  EXPECT_EQ(get(ObjectIdKeys::email_id("t1", "x", *own)), encode_place("INBOX", 2));
  for (std::uint64_t uid : {1u, 3u}) {
    EXPECT_EQ(get(ObjectIdKeys::email_id("t1", "x", email_id_at("INBOX", uid))), encode_place("INBOX", uid)) << uid;
    EXPECT_FALSE(get(ObjectIdKeys::email_place("t1", "x", "INBOX", uid))) << uid;
  }
}

TEST_F(BatchTest, AssignsConsecutiveUidsAndModseqsPerGroup) {
  set(Keyspace::uid_counter("t1", "x", "INBOX"), core::be64(10));
  set(Keyspace::state("t1", "x", "Email"), core::le64(7));
  const std::vector<PlanItem> plan = {
      item("x", "INBOX", "same", {"\\Seen", "$Junk"}), item("y", "INBOX", "same"),
      item("x", "INBOX", "same", {}, "acc-1"), item("x", "INBOX", "", {}, "acc-2")};
  auto r = commit(plan);
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->size(), 4u);
  EXPECT_EQ((*r)[0].uid, 10u);
  EXPECT_EQ((*r)[2].uid, 11u);
  EXPECT_EQ((*r)[3].uid, 12u);
  EXPECT_EQ((*r)[1].uid, 1u);
  EXPECT_EQ((*r)[0].email_state, 8u);
  EXPECT_EQ((*r)[2].email_state, 9u);
  EXPECT_EQ((*r)[3].email_state, 10u);
  EXPECT_EQ((*r)[1].email_state, 1u);
  EXPECT_EQ((*r)[0].blob_id, BlobId::for_bytes("same"));

  EXPECT_EQ(get(Keyspace::uid_counter("t1", "x", "INBOX")), core::be64(13));
  EXPECT_EQ(le(Keyspace::state("t1", "x", "Email")), 10u);
  EXPECT_EQ(le(Keyspace::message_count("t1", "x", "INBOX")), 3u);
  EXPECT_EQ(le(Keyspace::quota("t1", "x")), 8u);
  EXPECT_EQ(le(Keyspace::quota("t1", "y")), 4u);
  EXPECT_EQ(le(Keyspace::blob(BlobId::for_bytes("same").bytes())), 3u);
  EXPECT_EQ(get(Keyspace::blob_data(BlobId::for_bytes("same").bytes())), "same");
  EXPECT_EQ(get(Keyspace::message_flags("t1", "x", "INBOX", 10)), "\\Seen $Junk");
  EXPECT_FALSE(get(Keyspace::message_flags("t1", "x", "INBOX", 11)));
  EXPECT_EQ(get(Keyspace::message_modseq("t1", "x", "INBOX", 11)), core::le64(9));
  EXPECT_EQ(get(Keyspace::email_change("t1", "x", 9, 0)),
            encode_email_change(kChangeCreated, "INBOX", 11));
  auto meta = decode_message_meta(*get(Keyspace::message("t1", "x", "INBOX", 12)));
  ASSERT_TRUE(meta && meta->internal_date);
  EXPECT_EQ(meta->size, 0u);
  // Each delivery's id entry, written by the same transaction.
  for (const auto& [account, uid] : std::vector<std::pair<std::string, std::uint64_t>>{
           {"x", 10}, {"x", 11}, {"x", 12}, {"y", 1}})
    EXPECT_EQ(get(ObjectIdKeys::email_id("t1", account, email_id_at("INBOX", uid))), encode_place("INBOX", uid))
        << account << uid;

  const std::uint64_t day = meter::today();
  EXPECT_EQ(le(Keyspace::meter("t1", "msgs_in", day)), 2u);
  EXPECT_EQ(le(Keyspace::meter("t1", "bytes_in", day)), 4u);
  auto ledger = decode_audit(*get(Keyspace::audit("acc-2")));
  ASSERT_TRUE(ledger);
  EXPECT_EQ(ledger->state, kAuditDelivered);
  EXPECT_EQ(ledger->number, *meta->internal_date);
  EXPECT_EQ(bus_->count(), 2u);  // one notice per account
}

TEST_F(BatchTest, ContinuesTheUidsOfAClearedMailbox) {
  // A mailbox of this name was cleared at next UID 40: a group into it
  // starts there and the mailbox's own counter takes over.
  set(Keyspace::retired_uid_counter("t1", "x", "Old"), core::be64(40));
  auto r = commit({item("x", "Old", "a"), item("x", "Old", "b")});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ((*r)[0].uid, 40u);
  EXPECT_EQ((*r)[1].uid, 41u);
  EXPECT_EQ(get(Keyspace::uid_counter("t1", "x", "Old")), core::be64(42));
  EXPECT_FALSE(get(Keyspace::retired_uid_counter("t1", "x", "Old")));
}

TEST_F(BatchTest, UnknownCommitResultNeverStoresTheGroupTwice) {
  const std::uint64_t batches = core::metrics::DELIVERY_BATCHES.value();
  for (kv::CommitFault fault :
       {kv::CommitFault::unknown_after_apply, kv::CommitFault::unknown_before_apply}) {
    db_.inject_commit_fault(fault);
    auto r = commit({item("x", "INBOX", "a"), item("x", "INBOX", "b"), item("y", "Sent", "c")});
    ASSERT_TRUE(r) << r.error().to_string();
  }
  // Two groups, each stored once: UIDs 1..4 in INBOX, 1..2 in y's Sent.
  EXPECT_EQ(le(Keyspace::message_count("t1", "x", "INBOX")), 4u);
  EXPECT_EQ(get(Keyspace::uid_counter("t1", "x", "INBOX")), core::be64(5));
  EXPECT_EQ(le(Keyspace::state("t1", "x", "Email")), 4u);
  EXPECT_EQ(le(Keyspace::quota("t1", "x")), 4u);
  EXPECT_EQ(le(Keyspace::message_count("t1", "y", "Sent")), 2u);
  EXPECT_EQ(range(Keyspace::email_change_prefix("t1", "x")).size(), 4u);
  EXPECT_EQ(le(Keyspace::blob(BlobId::for_bytes("a").bytes())), 2u);
  EXPECT_EQ(core::metrics::DELIVERY_BATCHES.value() - batches, 2u);
}

TEST_F(BatchTest, MarkersOfEarlierGroupsAreClearedByTheNextOne) {
  const std::vector<PlanItem> first = {item("x", "INBOX", "a"), item("y", "INBOX", "b"),
                                       item("x", "INBOX", "c")};
  const std::string marker = new_group_marker();
  auto r = run_sync(commit_plan(store_, first, marker, {}));
  ASSERT_TRUE(r);
  const std::string key = group_marker_key(first, marker);
  EXPECT_EQ(key, Keyspace::append_token("t1", "x", marker));
  EXPECT_EQ(get(key), core::be64(1) + core::be64(1) + core::be64(2));
  ASSERT_TRUE(commit({item("y", "INBOX", "b")}, {key}));
  EXPECT_FALSE(get(key));
}

TEST_F(BatchTest, SettledMarkersRideAlongWithTheNextGroupOfTheirTenant) {
  // A settled marker is cleared by the shard's next group of its tenant,
  // whatever the account, and never by another tenant's; none is left
  // once the batcher has stopped.
  const std::string internal("\x01", 1);
  const auto markers = [&](const std::string& tenant, const std::string& account) {
    return range(Keyspace::append_token(tenant, account, internal)).size();
  };
  net::Runtime& rt = runtime_;
  DeliveryBatcher batcher = DeliveryBatcher::spawn_adaptive(rt.executor(), store_, 8, 1, 60);
  ASSERT_TRUE(rt.block_on(batcher.deliver_flagged("t1", "x", "INBOX", "one", {}, {})));
  ASSERT_TRUE(rt.block_on(batcher.deliver_flagged("t1", "y", "INBOX", "two", {}, {})));
  EXPECT_EQ(markers("t1", "x"), 0u);
  EXPECT_EQ(markers("t1", "y"), 1u);
  ASSERT_TRUE(rt.block_on(batcher.deliver_flagged("t2", "z", "INBOX", "three", {}, {})));
  EXPECT_EQ(markers("t1", "y"), 1u);
  EXPECT_EQ(markers("t2", "z"), 1u);
  rt.block_on(batcher.shutdown());
  EXPECT_EQ(markers("t1", "y"), 0u);
  EXPECT_EQ(markers("t2", "z"), 0u);
}

TEST_F(BatchTest, FailingGroupFailsEveryDeliveryAndQueuesItsObjects) {
  const std::uint64_t batches = core::metrics::DELIVERY_BATCHES.value();
  std::vector<PlanItem> plan = {item("x", "INBOX", "ok"), item("x", std::string(10001, 'm'), "bad")};
  plan[1].inline_body.reset();  // as if written to the object store
  auto r = commit(plan);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), StoreError::Kind::Fdb);
  EXPECT_TRUE(r.error().text().starts_with("batched delivery failed: ")) << r.error().text();
  EXPECT_FALSE(get(Keyspace::uid_counter("t1", "x", "INBOX")));
  EXPECT_EQ(bus_->count(), 0u);
  EXPECT_EQ(core::metrics::DELIVERY_BATCHES.value(), batches);
  auto queued = range(Keyspace::blob_gc_prefix());
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_TRUE(queued[0].key.ends_with(BlobId::for_bytes("bad").raw()));
}

TEST_F(BatchTest, PartsCommitWithTheirDeliveriesExactlyOnce) {
  // Two of three deliveries carry a part; the second group's first
  // attempt commits with its result unknown, and its rerun must not count
  // again (the group's marker answers it).
  auto first = std::make_shared<CountPart>(kCountKey);
  auto second = std::make_shared<CountPart>(kCountKey);
  std::vector<PlanItem> plan = {item("x", "INBOX", "a"), item("y", "INBOX", "b"), item("x", "INBOX", "c")};
  plan[0].also = first;
  plan[2].also = second;
  ASSERT_TRUE(commit(plan));
  EXPECT_EQ(get(kCountKey), core::be64(2));
  EXPECT_EQ(first->committed_count(), 1);
  EXPECT_EQ(second->committed_count(), 1);

  auto third = std::make_shared<CountPart>(kCountKey);
  std::vector<PlanItem> again = {item("x", "INBOX", "d")};
  again[0].also = third;
  db_.inject_commit_fault(kv::CommitFault::unknown_after_apply);
  ASSERT_TRUE(commit(again));
  EXPECT_EQ(get(kCountKey), core::be64(3));
  EXPECT_EQ(third->committed_count(), 1);
  EXPECT_EQ(le(Keyspace::message_count("t1", "x", "INBOX")), 3u);
}

TEST_F(BatchTest, TraceNotesCommitWithTheirDeliveries) {
  // One note names an alias of its own and the reply alias of the copy it
  // is stored with; the other only a given alias. A rerun after an unknown
  // commit result lists every id once.
  auto own = std::make_shared<trace::Note>();
  own->aliases = {"mid:one@example"};
  own->of_stored_copy = true;
  own->ids = {"acc-1", "acc-2"};
  auto given = std::make_shared<trace::Note>();
  given->aliases = {"rid:0123456789ab-7"};
  given->ids = {"acc-3"};
  std::vector<PlanItem> plan = {item("x", "INBOX", "a"), item("y", "INBOX", "b"), item("x", "INBOX", "c")};
  plan[0].trace = own;
  plan[2].trace = given;
  db_.inject_commit_fault(kv::CommitFault::unknown_after_apply);
  auto stored = commit(plan);
  ASSERT_TRUE(stored) << stored.error().to_string();
  EXPECT_TRUE(own->written.load());
  EXPECT_TRUE(given->written.load());
  const std::string reply = trace::reply_id(BlobId::for_bytes("a").raw(), (*stored)[0].uid);
  EXPECT_EQ(get(Keyspace::trace_alias("rid:" + reply)), "acc-1\nacc-2\n");
  EXPECT_EQ(get(Keyspace::trace_alias("mid:one@example")), "acc-1\nacc-2\n");
  EXPECT_EQ(get(Keyspace::trace_alias("rid:0123456789ab-7")), "acc-3\n");

  // A failed group writes no alias and leaves its note unwritten.
  auto failed = std::make_shared<trace::Note>();
  failed->aliases = {"mid:two@example"};
  failed->ids = {"acc-4"};
  std::vector<PlanItem> refused = {item("x", "INBOX", "d")};
  refused[0].trace = failed;
  refused[0].also = std::make_shared<CountPart>(kCountKey, true);
  EXPECT_FALSE(commit(refused));
  EXPECT_FALSE(failed->written.load());
  EXPECT_EQ(get(Keyspace::trace_alias("mid:two@example")), std::nullopt);
}

TEST_F(BatchTest, AFailingPartFailsItsGroupAndStoresNothing) {
  auto counted = std::make_shared<CountPart>(kCountKey);
  auto failing = std::make_shared<CountPart>(kCountKey, true);
  std::vector<PlanItem> plan = {item("x", "INBOX", "a"), item("y", "INBOX", "b")};
  plan[0].also = counted;
  plan[1].also = failing;
  auto r = commit(plan);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("batched delivery failed: ")) << r.error().text();
  EXPECT_FALSE(get(kCountKey));
  EXPECT_FALSE(get(Keyspace::uid_counter("t1", "x", "INBOX")));
  EXPECT_EQ(counted->committed_count(), 0);
  EXPECT_EQ(failing->committed_count(), 0);
}

std::shared_ptr<const std::vector<std::string>> terms_of(std::vector<std::string> terms) {
  return std::make_shared<const std::vector<std::string>>(std::move(terms));
}

TEST_F(BatchTest, PostingsCommitWithTheirDeliveries) {
  std::vector<PlanItem> plan = {item("x", "INBOX", "a"), item("y", "INBOX", "b"), item("x", "INBOX", "c")};
  plan[0].fts_terms = terms_of({"okapi", "zebra"});
  plan[2].fts_terms = terms_of({"zebra"});
  ASSERT_TRUE(commit(plan));
  EXPECT_EQ(get(Keyspace::fts_forward("t1", "x", "INBOX", 1)), std::string("okapi\0zebra", 11));
  EXPECT_EQ(get(Keyspace::fts_forward("t1", "x", "INBOX", 2)), "zebra");
  EXPECT_FALSE(get(Keyspace::fts_forward("t1", "y", "INBOX", 1)));
  // The postings are owed to the background indexer: each indexed delivery
  // left its marker, and the account's mark.
  EXPECT_TRUE(get(Keyspace::fts_pending("t1", "x", "INBOX", 1)));
  EXPECT_TRUE(get(Keyspace::fts_pending("t1", "x", "INBOX", 2)));
  EXPECT_FALSE(get(Keyspace::fts_pending("t1", "y", "INBOX", 1)));
  EXPECT_TRUE(get(Keyspace::fts_pending_account("t1", "x")));
  EXPECT_TRUE(range(Keyspace::fts_term_prefix("t1", "x", "okapi")).empty());
  EXPECT_EQ(store_.fts_pending_board().total(), 2u);
  auto found = run_sync(store_.fts_search("t1", "x", "INBOX", {"zebra"}));
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (std::unordered_set<std::uint64_t>{1, 2}));
  // Terms count toward the group's record estimate.
  EXPECT_GT(cost_of(plan[0]).record_bytes, cost_of(plan[1]).record_bytes);
}

TEST_F(BatchTest, AFailedGroupLeavesNoPostings) {
  auto failing = std::make_shared<CountPart>(kCountKey, true);
  std::vector<PlanItem> plan = {item("x", "INBOX", "a"), item("y", "INBOX", "b")};
  plan[0].fts_terms = terms_of({"okapi"});
  plan[1].also = failing;
  ASSERT_FALSE(commit(plan));
  EXPECT_TRUE(range(Keyspace::fts_term_prefix("t1", "x", "okapi")).empty());
  EXPECT_FALSE(get(Keyspace::fts_forward("t1", "x", "INBOX", 1)));
  EXPECT_FALSE(get(Keyspace::fts_pending("t1", "x", "INBOX", 1)));
  EXPECT_EQ(store_.fts_pending_board().total(), 0u);
}

TEST_F(BatchTest, MessageWritesIndexWithTheStoresAnalyserWhenTheModeIsNotOff) {
  store_.with_fts_analyser(std::make_shared<const fts::Analyser>([](std::string_view raw) {
    std::vector<std::string> out;
    if (raw.find("okapi") != std::string_view::npos) out.push_back("okapi");
    return out;
  }));
  // Mode off: nothing indexed.
  auto off = run_sync(store_.append_message("t1", "x", "INBOX", "an okapi", std::nullopt, {}, std::nullopt,
                                                 std::nullopt));
  ASSERT_TRUE(off) << off.error().to_string();
  EXPECT_FALSE(get(Keyspace::fts_forward("t1", "x", "INBOX", 1)));
  store_.set_fts(FtsMode::Index);
  auto on = run_sync(store_.append_message("t1", "x", "INBOX", "another okapi", std::nullopt, {}, std::nullopt,
                                                std::nullopt));
  ASSERT_TRUE(on) << on.error().to_string();
  auto delivered = run_sync(store_.deliver_flagged("t1", "x", "INBOX", "okapi mail", {}, std::nullopt));
  ASSERT_TRUE(delivered) << delivered.error().to_string();
  // Each write leaves a marker; the indexer analyses the stored bytes and
  // writes the postings, and an empty entry as the mark of a message it
  // analysed.
  for (std::uint64_t uid : {std::uint64_t{2}, delivered->uid}) {
    EXPECT_FALSE(get(Keyspace::fts_forward("t1", "x", "INBOX", uid)));
    EXPECT_TRUE(get(Keyspace::fts_pending("t1", "x", "INBOX", uid)));
  }
  auto indexed = run_sync(fts_index_all_pending(store_));
  ASSERT_TRUE(indexed) << indexed.error().to_string();
  EXPECT_EQ(*indexed, 2u);
  for (std::uint64_t uid : {std::uint64_t{2}, delivered->uid}) {
    EXPECT_EQ(get(Keyspace::fts_forward("t1", "x", "INBOX", uid)), std::string());
    EXPECT_FALSE(get(Keyspace::fts_pending("t1", "x", "INBOX", uid)));
  }
  auto narrowed = run_sync(store_.fts_narrow("t1", "x", {"okapi"}));
  ASSERT_TRUE(narrowed) << narrowed.error().to_string();
  EXPECT_EQ(narrowed->hits, (std::set<std::pair<std::string, std::uint64_t>>{{"INBOX", 2}, {"INBOX", delivered->uid}}));
  store_.with_fts_analyser(nullptr);
  store_.set_fts(FtsMode::Off);
}

TEST_F(BatchTest, ThreadLinksCoverEveryDeliveryOfTheGroup) {
  store_.set_threads(ThreadMode::Index);
  std::vector<PlanItem> plan = {
      item("x", "INBOX", "Message-ID: <p@example.org>\r\n\r\nparent\r\n"),
      item("y", "INBOX", "Message-ID: <p@example.org>\r\n\r\nparent\r\n"),
      item("x", "INBOX", "Message-ID: <q@example.org>\r\nReferences: <p@example.org>\r\n\r\nchild\r\n")};
  for (PlanItem& it : plan) it.ids = thread::extract_ids(*it.inline_body);
  auto r = commit(plan);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(get(Keyspace::message_thread("t1", "x", "INBOX", 1)), "TINBOX:1");
  EXPECT_EQ(get(Keyspace::message_thread("t1", "x", "INBOX", 2)), "TINBOX:1");
  EXPECT_EQ(get(Keyspace::message_thread("t1", "y", "INBOX", 1)), "TINBOX:1");
}

// ---- Control -------------------------------------------------------------------

TEST(BatchControl, DecideFollowsTheRules) {
  struct Case {
    const char* what;
    ControlState prev;
    ControlSample sample;
    ControlState expect;
  };
  // W = 8 shards, B = 64, T = 60.
  const std::vector<Case> cases = {
      {"start, low rate: all shards active, hold", {8, 0, 0, Move::Hold}, {10, 100, 10, 0},
       {8, 100, 0, Move::Hold}},
      {"rate above 1.2 T halves", {8, 0, 0, Move::Hold}, {80, 800, 10, 0}, {4, 800, 0, Move::Shrink}},
      {"half-full batches grow", {2, 0, 0, Move::Hold}, {30, 960, 32, 0}, {4, 960, 0, Move::Grow}},
      {"queue beyond c x B grows", {2, 0, 5, Move::Hold}, {70, 100, 1, 129}, {4, 100, 0, Move::Grow}},
      {"near target holds", {4, 0, 0, Move::Hold}, {55, 100, 2, 0}, {4, 100, 0, Move::Hold}},
      {"cooldown counts down", {4, 0, 5, Move::Hold}, {80, 100, 2, 0}, {4, 100, 4, Move::Hold}},
      {"probe from hold doubles", {2, 0, 0, Move::Hold}, {10, 100, 2, 0}, {4, 100, 0, Move::Grow}},
      {"grow that paid keeps growing", {2, 100, 0, Move::Grow}, {10, 120, 2, 0},
       {4, 120, 0, Move::Grow}},
      {"grow that paid at the top holds", {8, 100, 0, Move::Grow}, {10, 120, 2, 0},
       {8, 120, 0, Move::Hold}},
      {"grow that did not pay is undone", {4, 100, 0, Move::Grow}, {10, 115, 2, 0},
       {2, 115, 30, Move::Hold}},
      {"undo never goes below one", {1, 100, 0, Move::Grow}, {10, 100, 2, 0},
       {1, 100, 30, Move::Hold}},
      {"shrink that paid keeps shrinking", {4, 100, 0, Move::Shrink}, {10, 200, 2, 0},
       {2, 200, 0, Move::Shrink}},
      {"shrink that paid at one holds", {1, 100, 0, Move::Shrink}, {10, 200, 2, 0},
       {1, 200, 0, Move::Hold}},
      {"shrink that did not pay is undone", {2, 100, 0, Move::Shrink}, {10, 100, 2, 0},
       {4, 100, 30, Move::Hold}},
      {"no previous rate: no gain", {4, 0, 0, Move::Grow}, {10, 100, 2, 0},
       {2, 100, 30, Move::Hold}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decide(c.prev, c.sample, 8, 64, 60), c.expect) << c.what;
  }
  // c x B overflowing the counter: only the batch-size test can grow.
  const ControlState huge{2, 0, 0, Move::Hold};
  EXPECT_EQ(decide(huge, {100, 0, 0, std::numeric_limits<std::uint64_t>::max()}, 8,
                   std::numeric_limits<std::size_t>::max(), 60)
                .active,
            1u);
}

// ---- Shard hash ----------------------------------------------------------------

TEST(BatchHash, SipHashMatchesTheReferenceVectors) {
  // SipHash-2-4 with key 00..0f (the reference paper's vectors); the 1-3
  // variant differs only in the round counts.
  const std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  std::string msg;
  EXPECT_EQ(siphash(msg, k0, k1, 2, 4), 0x726fdb47dd0e0e31ULL);
  for (int i = 0; i < 15; ++i) msg.push_back(static_cast<char>(i));
  EXPECT_EQ(siphash(msg, k0, k1, 2, 4), 0xa129ca6149be45e5ULL);
  EXPECT_EQ(siphash13("t1\xff" "a1\xff"), siphash("t1\xff" "a1\xff", 0, 0, 1, 3));
}

// ---- Start-up settings ---------------------------------------------------------

TEST(BatchConfig, ReadsTheThreeVariables) {
  using Source = core::env::Source;
  struct Case {
    Source env;
    std::optional<BatcherConfig> expect;
  };
  const std::vector<Case> cases = {
      {Source{}, BatcherConfig{64, 8, 60}},
      {Source{{"MIRVAK_DELIVER_BATCH", "off"}}, std::nullopt},
      {Source{{"MIRVAK_DELIVER_BATCH", "0"}}, std::nullopt},
      {Source{{"MIRVAK_DELIVER_BATCH", "00"}}, BatcherConfig{0, 8, 60}},
      {Source{{"MIRVAK_DELIVER_BATCH", "abc"}}, std::nullopt},
      {Source{{"MIRVAK_DELIVER_BATCH", ""}}, std::nullopt},
      {Source{{"MIRVAK_DELIVER_BATCH", "16777216"}}, BatcherConfig{kMaxGroupDeliveries, 8, 60}},
      {Source{{"MIRVAK_DELIVER_BATCH", "128"}, {"MIRVAK_DELIVER_WORKERS", "x"},
              {"MIRVAK_DELIVER_TARGET_COMMITS", "30"}},
       BatcherConfig{128, 8, 30}},
  };
  for (const Case& c : cases) {
    auto got = batcher_config(c.env);
    ASSERT_EQ(got.has_value(), c.expect.has_value());
    if (got) {
      EXPECT_EQ(got->max_batch, c.expect->max_batch);
      EXPECT_EQ(got->max_workers, c.expect->max_workers);
      EXPECT_EQ(got->target_commits, c.expect->target_commits);
    }
  }
}

// ---- The batcher end to end ----------------------------------------------------

TEST_F(BatchTest, ConcurrentBatchedDeliveriesStayExactAcrossAccounts) {
  constexpr int kAccounts = 20;
  constexpr int kTasks = 8;
  constexpr int kPerTask = 40;
  {
    net::Runtime& rt = runtime_;
    DeliveryBatcher batcher = DeliveryBatcher::spawn_adaptive(rt.executor(), store_, 16, 1000, 60);
    EXPECT_EQ(batcher.shards(), 64u);
    EXPECT_LT(batcher.shard_of("t1", "a1"), 64u);

    std::atomic<int> failures{0};
    std::vector<std::future<void>> done;
    for (int t = 0; t < kTasks; ++t) {
      done.push_back(asio::co_spawn(
          rt.executor(),
          [](DeliveryBatcher b, int t, std::atomic<int>& failures) -> asio::awaitable<void> {
            for (int i = 0; i < kPerTask; ++i) {
              // Half of everything goes to one busy account.
              const std::string account =
                  i % 2 == 0 ? "busy" : "acct" + std::to_string((t * kPerTask + i) % kAccounts);
              auto r = co_await b.deliver_flagged("t1", account, i % 3 == 0 ? "Lists" : "INBOX",
                                                  "body " + std::to_string(t) + "." + std::to_string(i),
                                                  std::vector<std::string>(1, "\\Seen"), "acc-" + std::to_string(t) + "." +
                                                                  std::to_string(i));
              if (!r) failures++;
            }
          }(batcher, t, failures),
          asio::use_future));
    }
    for (auto& f : done) f.get();
    EXPECT_EQ(failures.load(), 0);

    // Flags are checked as on the single road; fenced tenants are refused.
    auto bad = rt.block_on(batcher.deliver_flagged("t1", "busy", "INBOX", "x", {"a b"}, {}));
    EXPECT_FALSE(bad);
    if (!bad) {
      EXPECT_EQ(bad.error().kind(), StoreError::Kind::Invalid);
    }
    rt.block_on(batcher.shutdown());
  }

  std::vector<std::string> accounts = {"busy"};
  for (int a = 0; a < kAccounts; ++a) accounts.push_back("acct" + std::to_string(a));
  std::uint64_t total = 0;
  for (const std::string& account : accounts) {
    std::uint64_t in_account = 0;
    for (const std::string box : {"INBOX", "Lists"}) {
      auto rows = range(Keyspace::message_uid_prefix("t1", account, box));
      EXPECT_EQ(rows.size(), le(Keyspace::message_count("t1", account, box)));
      for (std::size_t k = 0; k < rows.size(); ++k)
        EXPECT_EQ(rows[k].key, Keyspace::message("t1", account, box, k + 1)) << account << box;
      in_account += rows.size();
    }
    EXPECT_EQ(le(Keyspace::state("t1", account, "Email")), in_account) << account;
    std::set<std::pair<std::string, std::uint64_t>> seen;
    auto log = range(Keyspace::email_change_prefix("t1", account));
    EXPECT_EQ(log.size(), in_account);
    for (const auto& row : log) {
      auto c = decode_email_change(row.value);
      ASSERT_TRUE(c);
      EXPECT_TRUE(seen.insert({c->mailbox, c->uid}).second);
    }
    total += in_account;
  }
  EXPECT_EQ(total, static_cast<std::uint64_t>(kTasks * kPerTask));
  EXPECT_EQ(le(Keyspace::meter("t1", "msgs_in", meter::today())), total);
}

TEST_F(BatchTest, ADeliveryToAnIdleShardCommitsOnItsOwnAndANewTokenIsStoredOnce) {
  net::Runtime& rt = runtime_;
  DeliveryBatcher batcher = DeliveryBatcher::spawn_adaptive(rt.executor(), store_, 8, 4, 60);
  // Nothing else queued: the worker takes nothing, the delivery's own task
  // stores it.
  const std::uint64_t cycles = core::metrics::BATCH_CYCLES.value();
  auto first = rt.block_on(batcher.deliver_flagged("t1", "solo", "INBOX", "first copy", {}, std::nullopt,
                                                   "acc-1", nullptr, nullptr, TokenUse::New));
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(core::metrics::BATCH_CYCLES.value(), cycles);
  EXPECT_EQ(first->uid, 1u);
  EXPECT_EQ(first->email_state, 1u);
  // A later attempt under the same token finds the copy (email_state 0)
  // and stores nothing.
  auto again = rt.block_on(batcher.deliver_flagged("t1", "solo", "INBOX", "first copy", {}, std::nullopt, "acc-1"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->uid, 1u);
  EXPECT_EQ(again->email_state, 0u);
  EXPECT_EQ(range(Keyspace::message_uid_prefix("t1", "solo", "INBOX")).size(), 1u);
  // A token marked new is still checked as one.
  auto bad = rt.block_on(batcher.deliver_flagged("t1", "solo", "INBOX", "x", {}, std::nullopt,
                                                 std::string("bad\ntoken"), nullptr, nullptr, TokenUse::New));
  EXPECT_FALSE(bad);
  rt.block_on(batcher.shutdown());
}

// A part that fills the disk under the log as its transaction is about to
// commit: that commit fails as on a full disk.
class FillsTheDisk final : public TxnPart {
 public:
  explicit FillsTheDisk(std::shared_ptr<kv::StorageFaults> faults) : faults_(std::move(faults)) {}
  asio::awaitable<std::expected<void, StoreError>> apply(kv::Transaction&) const override {
    faults_->fail_log_writes = true;
    co_return std::expected<void, StoreError>{};
  }

 private:
  std::shared_ptr<kv::StorageFaults> faults_;
};

// The copies of one delivery are one commit, on both roads: when the disk
// fills under the second copy's records, the first copy is not stored
// either (its answer is the store's temporary refusal); once writes are
// taken again the delivery stores each copy once, and a repeat with the
// same tokens stores nothing twice.
TEST_F(BatchTest, TheCopiesOfOneDeliveryCommitTogetherOrNotAtAll) {
  for (const bool batched : {false, true}) {
    SCOPED_TRACE(batched ? "through the batcher" : "without a batcher");
    auto faults = std::make_shared<kv::StorageFaults>();
    auto db = kv::Database::open(dir_.sub(batched ? "unit-batched" : "unit-direct"),
                                 kv::EmbeddedOptions{.faults = faults, .probe_interval = std::chrono::milliseconds(20)});
    ASSERT_TRUE(db) << db.error().message();
    Store store(*db, blobs_);
    store.with_inline_max(90000);
    net::Runtime& rt = runtime_;
    std::optional<DeliveryBatcher> batcher;
    if (batched) batcher = DeliveryBatcher::spawn_adaptive(rt.executor(), store, 64, 2, 60);
    const std::string body = "Subject: two\r\n\r\nfor ann and bob\r\n";
    auto deliver = [&](std::shared_ptr<const TxnPart> part) {
      std::vector<Copy> copies(2);
      for (std::size_t i = 0; i < copies.size(); ++i) {
        copies[i].tenant = "t1";
        copies[i].account = i == 0 ? "ann" : "bob";
        copies[i].mailbox = "INBOX";
        copies[i].raw = body;
        copies[i].token = "acc-" + std::to_string(i);
      }
      copies[1].also = std::move(part);
      if (batcher) return rt.block_on(batcher->deliver_together(std::move(copies)));
      return rt.block_on(deliver_together(store, std::move(copies)));
    };
    auto stored = [&](const char* account) {
      auto uids = rt.block_on(store.list_uids("t1", account, "INBOX"));
      EXPECT_TRUE(uids) << uids.error().to_string();
      return uids ? uids->size() : 0u;
    };

    auto refused = deliver(std::make_shared<FillsTheDisk>(faults));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().unavailable()) << refused.error().to_string();
    EXPECT_EQ(stored("ann"), 0u);
    EXPECT_EQ(stored("bob"), 0u);

    faults->fail_log_writes = false;
    std::expected<std::vector<DeliveredMessage>, StoreError> again = std::unexpected(StoreError::fdb("not yet"));
    for (int i = 0; i < 500 && !again; ++i) {
      again = deliver(nullptr);
      if (!again) {
        EXPECT_TRUE(again.error().unavailable()) << again.error().to_string();
        EXPECT_EQ(stored("ann"), 0u);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    ASSERT_TRUE(again) << again.error().to_string();
    ASSERT_EQ(again->size(), 2u);
    EXPECT_EQ(stored("ann"), 1u);
    EXPECT_EQ(stored("bob"), 1u);
    auto repeated = deliver(nullptr);
    ASSERT_TRUE(repeated) << repeated.error().to_string();
    EXPECT_EQ((*repeated)[0].uid, (*again)[0].uid);
    EXPECT_EQ((*repeated)[1].uid, (*again)[1].uid);
    EXPECT_EQ(stored("ann"), 1u);
    EXPECT_EQ(stored("bob"), 1u);
    if (batcher) rt.block_on(batcher->shutdown());
  }
}

// On a store that syncs, a shard's next take is resolved and written while
// the last one's sync runs (it reads the state that take left), and no
// delivery is answered before the sync that covers it: with every sync held,
// two takes are in the store (a third waits), none answered; once the syncs
// go on, every delivery is answered, each with its own UID.
TEST_F(BatchTest, AShardsNextTakeIsWrittenWhileTheLastSyncsAndAnsweredAfterIt) {
  auto faults = std::make_shared<kv::StorageFaults>();
  auto db = kv::Database::open(dir_.sub("synced"), kv::EmbeddedOptions{.faults = faults});
  ASSERT_TRUE(db) << db.error().message();
  ASSERT_TRUE(db->reads_applied());
  Store store(*db, blobs_);
  store.with_inline_max(90000);
  const std::string count_key = Keyspace::message_count("t1", "one", "INBOX");
  // The count as a transaction reading applied state sees it, and as a
  // plain one does (what is durable).
  auto counted = [&](bool applied) {
    auto r = run_sync([](kv::Database db, std::string key, bool applied) -> asio::awaitable<kv::Result<std::uint64_t>> {
      kv::Transaction tr = db.create_transaction();
      if (applied) tr.set_read_applied();
      auto got = co_await tr.get(key);
      if (!got) co_return std::unexpected(got.error());
      co_return *got ? core::le_counter(**got) : 0;
    }(*db, count_key, applied));
    return r.value_or(~0ull);
  };
  auto wait_for_applied = [&](std::uint64_t n) {
    for (int i = 0; i < 5000 && counted(true) < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return counted(true);
  };

  net::Runtime& rt = runtime_;
  DeliveryBatcher batcher = DeliveryBatcher::spawn_adaptive(rt.executor(), store, 64, 1, 60);
  faults->hold_log_syncs = true;
  // The batcher reads a body where its caller keeps it, until the answer.
  std::deque<std::string> bodies;
  std::vector<std::future<std::expected<DeliveredMessage, StoreError>>> answers;
  // Each with a part (counting in one record), so that each goes to the
  // worker, never committing on its own.
  auto part = std::make_shared<CountPart>(kCountKey);
  auto deliver = [&](int i) {
    const std::string& body = bodies.emplace_back("body " + std::to_string(i));
    answers.push_back(asio::co_spawn(
        rt.executor(), batcher.deliver_flagged("t1", "one", "INBOX", body, {}, {}, std::nullopt, part),
        asio::use_future));
  };
  // The first is the worker's first take, the second its second, written
  // while the first still syncs; the third waits, as at most two takes of
  // a shard are on their way.
  deliver(0);
  EXPECT_EQ(wait_for_applied(1), 1u);
  deliver(1);
  EXPECT_EQ(wait_for_applied(2), 2u);
  deliver(2);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(counted(true), 2u);
  EXPECT_EQ(counted(false), 0u);
  for (auto& a : answers) EXPECT_EQ(a.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  faults->hold_log_syncs = false;
  std::set<std::uint64_t> uids;
  for (auto& a : answers) {
    auto r = a.get();
    ASSERT_TRUE(r) << r.error().to_string();
    uids.insert(r->uid);
  }
  EXPECT_EQ(uids, (std::set<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(counted(false), 3u);
  EXPECT_EQ(part->committed_count(), 3);
  rt.block_on(batcher.shutdown());
}

TEST_F(BatchTest, AShutdownAmongDeliveriesAnswersEachAndStoresWhatItAnswered) {
  // Deliveries committing on their own tasks, in the worker's groups and
  // refused after the stop: each is answered once, and exactly the ones
  // answered as stored are stored.
  constexpr int kTasks = 16;
  net::Runtime& rt = runtime_;
  std::atomic<int> stored{0};
  {
    DeliveryBatcher batcher = DeliveryBatcher::spawn_adaptive(rt.executor(), store_, 4, 8, 60);
    std::vector<std::future<void>> done;
    for (int t = 0; t < kTasks; ++t)
      done.push_back(asio::co_spawn(
          rt.executor(),
          [](DeliveryBatcher b, int t, std::atomic<int>& stored) -> asio::awaitable<void> {
            for (int i = 0; i < 5; ++i) {
              auto r = co_await b.deliver_flagged("t1", "acct" + std::to_string(t % 6), "INBOX",
                                                  "body " + std::to_string(t) + "." + std::to_string(i), {}, {});
              if (r) stored++;
            }
          }(batcher, t, stored),
          asio::use_future));
    rt.block_on(batcher.shutdown());
    for (auto& f : done) f.get();
  }
  std::size_t in_store = 0;
  for (int a = 0; a < 6; ++a) in_store += range(Keyspace::message_uid_prefix("t1", "acct" + std::to_string(a), "INBOX")).size();
  EXPECT_EQ(in_store, static_cast<std::size_t>(stored.load()));
}

TEST_F(BatchTest, ConcurrentDeliveriesWithPartsOnOneRecordCountEachOnce) {
  // Every task's deliveries go to many accounts (so to several shards),
  // two of three carrying a part that counts in the same record: none of
  // them is lost or counted twice, and each part hears of its commit.
  constexpr int kTasks = 12;
  constexpr int kPerTask = 30;
  std::vector<std::shared_ptr<CountPart>> parts;
  for (int i = 0; i < kTasks * kPerTask; ++i)
    parts.push_back(i % 3 == 2 ? nullptr : std::make_shared<CountPart>(kCountKey));
  {
    net::Runtime& rt = runtime_;
    DeliveryBatcher batcher = DeliveryBatcher::spawn_adaptive(rt.executor(), store_, 8, 8, 60);
    std::atomic<int> failures{0};
    std::vector<std::future<void>> done;
    for (int t = 0; t < kTasks; ++t) {
      done.push_back(asio::co_spawn(
          rt.executor(),
          [](DeliveryBatcher b, int t, const std::vector<std::shared_ptr<CountPart>>& parts,
             std::atomic<int>& failures) -> asio::awaitable<void> {
            for (int i = 0; i < kPerTask; ++i) {
              const int n = t * kPerTask + i;
              auto r = co_await b.deliver_flagged("t1", "acct" + std::to_string(n % 17), "INBOX",
                                                  "body " + std::to_string(n), {}, std::nullopt,
                                                  "tok-" + std::to_string(n), parts[n]);
              if (!r) failures++;
            }
          }(batcher, t, parts, failures),
          asio::use_future));
    }
    for (auto& f : done) f.get();
    EXPECT_EQ(failures.load(), 0);
    rt.block_on(batcher.shutdown());
  }
  std::uint64_t with_parts = 0;
  for (const auto& part : parts) {
    if (!part) continue;
    ++with_parts;
    EXPECT_EQ(part->committed_count(), 1);
  }
  EXPECT_EQ(get(kCountKey), core::be64(with_parts));
  std::uint64_t stored = 0;
  for (int a = 0; a < 17; ++a) stored += le(Keyspace::message_count("t1", "acct" + std::to_string(a), "INBOX"));
  EXPECT_EQ(stored, static_cast<std::uint64_t>(kTasks * kPerTask));
}

}  // namespace
}  // namespace mirvak::store::batch
