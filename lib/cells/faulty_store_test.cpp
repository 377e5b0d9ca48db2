// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Store failures: a database wrapper whose reads of chosen keys fail, or
// stall until the transaction's deadline, in front of a real store.
#include "cells/feed.hpp"
#include "cells/registry.hpp"

#include "core/log.hpp"
#include "http/testing/harness.hpp"
#include "kv/backend.hpp"
#include "kv/testing/kv_testing.hpp"
#include "store/keys/keyspace.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>

namespace mirvak::cells {
namespace {

using kv::testing::run_sync;
using store::Keyspace;
namespace asio = boost::asio;

// What a matching read does: None passes it on to the real store, Fail answers io_error at once,
// Stall waits for the transaction's deadline and then answers transaction_timed_out.
enum class Fault { None, Fail, Stall };

// One object shared by the fixture and every transaction of the wrapper. Both fields change
// together under mu, so a read never pairs a new prefix with an old fault.
struct Faults {
  std::mutex mu;
  std::string key_prefix;  // reads of keys (or ranges) beginning with this
  Fault fault = Fault::None;
  // None is tested first, so the prefix plays no part while no fault is set. substr stops at the
  // end of the key, so a key shorter than the prefix cannot match: with prefix "ab", "abc" matches
  // and "a" does not.
  Fault match(std::string_view key) {
    std::lock_guard lock(mu);
    if (fault == Fault::None || key.substr(0, key_prefix.size()) != key_prefix) return Fault::None;
    return fault;
  }
};

// Asks fault() before each read and hands the read to the real transaction only when no fault
// applies. Writes, conflict ranges, watches and the commit pass straight through, so only reads
// can be made to fail.
class FaultyTransaction final : public kv::TransactionBackend {
 public:
  FaultyTransaction(kv::Database db, std::shared_ptr<Faults> faults)
      : db_(std::move(db)), tr_(db_.create_transaction()), faults_(std::move(faults)) {}

  asio::awaitable<kv::Result<std::optional<std::string>>> get(std::string key, bool snapshot) override {
    if (auto f = co_await fault(key); !f) co_return std::unexpected(f.error());
    co_return co_await tr_.get(std::move(key), snapshot);
  }
  // Checks the keys in order, and the first one that matches ends the whole batch: no partial
  // result is returned and the real store is not asked.
  asio::awaitable<kv::Result<std::vector<std::optional<std::string>>>> get_many(std::vector<std::string> keys,
                                                                                bool snapshot) override {
    for (const auto& k : keys)
      if (auto f = co_await fault(k); !f) co_return std::unexpected(f.error());
    co_return co_await tr_.get_many(std::move(keys), snapshot);
  }
  asio::awaitable<kv::Result<kv::RangeResult>> get_range(std::string begin, std::string end, std::size_t limit,
                                                         bool reverse, bool snapshot) override {
    // Only the begin key is matched, for reverse reads too. With prefix "b", a range from "b1"
    // fails, while one from "a" to "c" goes through although it covers keys under "b".
    if (auto f = co_await fault(begin); !f) co_return std::unexpected(f.error());
    co_return co_await tr_.get_range(std::move(begin), std::move(end), limit, reverse, snapshot);
  }
  void set(std::string_view k, std::string_view v) override { tr_.set(k, v); }
  void clear(std::string_view k) override { tr_.clear(k); }
  void clear_range(std::string_view b, std::string_view e) override { tr_.clear_range(b, e); }
  void atomic_add(std::string_view k, std::string_view o) override { tr_.atomic_add(k, o); }
  void add_read_conflict_range(std::string_view b, std::string_view e) override { tr_.add_read_conflict_range(b, e); }
  void add_write_conflict_range(std::string_view b, std::string_view e) override { tr_.add_write_conflict_range(b, e); }
  void set_next_write_no_write_conflict_range() override { tr_.set_next_write_no_write_conflict_range(); }
  kv::Watch watch(std::string_view k) override { return tr_.watch(k); }
  asio::awaitable<kv::Result<void>> commit() override { co_return co_await tr_.commit(); }
  std::int64_t committed_version() const override { return tr_.committed_version(); }
  void set_deadline(std::chrono::steady_clock::time_point d) override {
    // Kept here as well as passed on, because a stalled read never reaches the real transaction
    // and has to time itself.
    deadline_ = d;
    tr_.set_deadline(d);
  }
  std::size_t approximate_size() const override { return tr_.approximate_size(); }
  std::optional<kv::Error> last_error() const override {
    // The real transaction was never asked for the injected read, so it has no record of that
    // failure; the injected error therefore goes first.
    if (injected_) return injected_;
    return tr_.last_error();
  }
  void reset() override { tr_.reset(); }
  void cancel() override { tr_.cancel(); }

 private:
  // Gives success when the read may go on. Otherwise it stores the error in injected_ before
  // returning it, so that last_error() agrees with what the read answered.
  asio::awaitable<kv::Result<void>> fault(std::string_view key) {
    switch (faults_->match(key)) {
      case Fault::None: co_return kv::Result<void>{};
      case Fault::Fail:
        injected_ = kv::Error(kv::Code::io_error, "injected");
        co_return std::unexpected(*injected_);
      case Fault::Stall: {
        // A store that answers nothing until the transaction's time is up.
        asio::steady_timer t(co_await asio::this_coro::executor);
        // time_point::max() means that no deadline was set. The wait is then one hour from now, so
        // a test that stalls reads must see to it that a deadline is set.
        t.expires_at(deadline_ == std::chrono::steady_clock::time_point::max()
                         ? std::chrono::steady_clock::now() + std::chrono::hours(1)
                         : deadline_);
        // With use_awaitable a cancelled wait throws, so the timeout error is recorded only when
        // the timer has really run out.
        co_await t.async_wait(asio::use_awaitable);
        injected_ = kv::Error(kv::Code::transaction_timed_out);
        co_return std::unexpected(*injected_);
      }
    }
    co_return kv::Result<void>{};
  }

  // Must stay declared before tr_: members are initialised in this order, and tr_ is created from
  // db_ after the parameter has been moved into it.
  kv::Database db_;
  kv::Transaction tr_;
  std::shared_ptr<Faults> faults_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  std::optional<kv::Error> injected_;
};

// Gives every transaction the same Faults object. Faults are looked up at each read, so a change
// also reaches transactions that are already open.
class FaultyDatabase final : public kv::DatabaseBackend {
 public:
  FaultyDatabase(kv::Database db, std::shared_ptr<Faults> faults) : db_(std::move(db)), faults_(std::move(faults)) {}
  std::shared_ptr<kv::TransactionBackend> create_transaction() override {
    return std::make_shared<FaultyTransaction>(db_, faults_);
  }
  void set_max_watches(std::size_t limit) override { db_.set_max_watches(limit); }
  void inject_commit_fault(kv::CommitFault f) override { db_.inject_commit_fault(f); }

 private:
  kv::Database db_;
  std::shared_ptr<Faults> faults_;
};

// Holds two handles on one store: put() writes through real_, which no fault touches, while the
// registry under test reads through db_, the faulty wrapper.
class FaultyStoreTest : public ::testing::Test {
 protected:
  FaultyStoreTest() {
    kv::EmbeddedOptions o;
    o.sync = false;
    real_ = *kv::Database::open(dir_.sub("db"), o);
    db_ = kv::Database(std::make_shared<FaultyDatabase>(real_, faults_));
    cells_ = std::make_unique<CellRegistry>(db_, "cell-a");
  }
  void put(const std::string& key, const std::string& value) {
    auto r = run_sync(real_.run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<void>> {
      tr.set(key, value);
      co_return kv::Result<void>{};
    }));
    ASSERT_TRUE(r);
  }
  void inject(std::string prefix, Fault f) {
    std::lock_guard lock(faults_->mu);
    faults_->key_prefix = std::move(prefix);
    faults_->fault = f;
  }
  // A domain's binding carries the domain name in the field that tenant bindings use for the
  // tenant. This one has epoch 1 and is not deleted.
  void bind_domain(const std::string& d, const std::string& cell) {
    put(Keyspace::cell_domain(d), Binding{d, cell, 1, 0, false}.encode());
  }

  // Declared first and so destroyed last, after the registry and both database handles that use
  // the directory.
  kv::testing::TempDir dir_;
  kv::Database real_;
  kv::Database db_;
  std::shared_ptr<Faults> faults_ = std::make_shared<Faults>();
  std::unique_ptr<CellRegistry> cells_;
};

// The domain is bound to cell-a, the registry's own cell, so taking a failed pause read for "no
// pause" would route it locally. The first check shows that the pause is seen while reads work;
// after that only an error is acceptable.
TEST_F(FaultyStoreTest, AFailedOrSlowPauseReadNeverAnswersLocal) {
  bind_domain("home.com", "cell-a");
  put(Keyspace::domain_pause("home.com"), PauseRecord{"home.com", ~0ull, 1, "moving"}.encode());
  EXPECT_TRUE(std::holds_alternative<RoutePaused>(run_sync(cells_->route_for_domain("home.com")).value()));

  inject(Keyspace::domain_pause_prefix(), Fault::Fail);
  auto r = run_sync(cells_->route_for_domain("home.com"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, admin::AdminError::Kind::Fdb);
  EXPECT_FALSE(run_sync(cells_->list_pauses(1)));

  inject(Keyspace::domain_pause_prefix(), Fault::Stall);
  // A stalled read with no deadline would wait an hour, so the store timeout is shortened before
  // the call.
  cells_->set_store_timeout(std::chrono::milliseconds(300));
  r = run_sync(cells_->route_for_domain("home.com"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, admin::AdminError::Kind::Fdb);
  EXPECT_FALSE(run_sync(cells_->list_pauses(1)));
}

// The failing key is the third of five, so a registry that published its findings as it went would
// show up here: the fence state must still be unknown, with no peers.
TEST_F(FaultyStoreTest, AFailedAuditLeavesTheFenceStateAlone) {
  put(Keyspace::cell_record("cell-b"), R"({"id":"cell-b","status":"active"})");
  for (const char* d : {"d1.com", "d2.com", "d3.com", "d4.com", "d5.com"}) bind_domain(d, "cell-b");
  inject(Keyspace::cell_domain("d3.com"), Fault::Fail);
  auto r = run_sync(cells_->audit_local_ownership({"d1.com", "d2.com", "d3.com", "d4.com", "d5.com"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, admin::AdminError::Kind::Fdb);
  EXPECT_FALSE(cells_->fence_state().known());
  EXPECT_EQ(cells_->fence_state().peers(), 0u);

  // The same audit with the fault lifted: all five domains are bound to cell-b, not to this cell,
  // so all five are fenced, and the fence state becomes known.
  inject("", Fault::None);
  auto report = run_sync(cells_->audit_local_ownership({"d1.com", "d2.com", "d3.com", "d4.com", "d5.com"}));
  ASSERT_TRUE(report);
  EXPECT_EQ(report->fenced.size(), 5u);
  EXPECT_TRUE(cells_->fence_state().known());
}

TEST_F(FaultyStoreTest, FeedAnswers503WhenTheMapCannotBeRead) {
  // snapshot() reads the cell records before the tenant bindings, so the fault strikes after one
  // family was read. The answer must be an error and not a map with a family left out.
  inject(Keyspace::cell_binding_prefix(), Fault::Fail);
  core::log::Capture capture(core::log::Level::warn);
  auto router = cellfeed::router(db_, std::make_shared<const std::string>("cell-a"));
  auto res = http::testing::call(router, "GET", "/cellmap");
  EXPECT_EQ(res.status, 503u);
  EXPECT_EQ(res.body, "could not read the cell map");
  EXPECT_EQ(res.headers.get("content-type"), "text/plain; charset=utf-8");
  auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "cell map feed could not read the map");
  ASSERT_NE(events[0].field("error"), nullptr);

  // The same router object now answers 200, which shows that an earlier failure is not remembered.
  inject("", Fault::None);
  res = http::testing::call(router, "GET", "/cellmap");
  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(res.headers.get("content-type"), "application/json");
}

}  // namespace
}  // namespace mirvak::cells
