// Listings read in pages of their own transactions: complete and in order
// across page boundaries, and never bound by one transaction's time limit.
#include "store/keys/scan.hpp"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/expected.hpp"
#include "kv/testing/kv_testing.hpp"
#include "store/keys/keyspace.hpp"
#include "store/testing/store_fixture.hpp"
#include "store/keys/values.hpp"

namespace mirvak::store {
namespace {

namespace asio = boost::asio;
using kv::testing::run_sync;
using testing::ok;
using testing::StoreTest;

class ScanTest : public StoreTest {};

// A mailbox bigger than several pages: the UID list comes back whole and
// in order, whatever the page boundaries, without the neighbour's UIDs.
TEST_F(ScanTest, UidListReadsEveryPageOfABigMailbox) {
  const auto blob = BlobId::for_bytes("body");
  for (std::uint64_t n : {std::uint64_t{kScanPageRows}, 2 * kScanPageRows + 345}) {
    SCOPED_TRACE(n);
    const std::string mailbox = "Big" + std::to_string(n);
    std::vector<std::pair<std::string, std::string>> messages;
    std::vector<std::uint64_t> uids;
    // Every other UID: gaps as expunges leave them.
    for (std::uint64_t uid = 1; uid <= 2 * n; uid += 2) {
      messages.emplace_back(Keyspace::message("t", "a", mailbox, uid),
                            encode_message_meta(blob, 100, 1700000000));
      uids.push_back(uid);
    }
    put(messages);
    put({{Keyspace::message("t", "a", mailbox + "x", 1), encode_message_meta(blob, 1, 1)}});
    EXPECT_EQ(ok(run(store_.list_uids("t", "a", mailbox))), uids);
  }
}

// A listing that takes far longer than one transaction may live still
// completes: every page is read in a transaction of its own.
TEST(ScanPages, OutlastsTheTransactionTimeLimit) {
  kv::testing::TempDir dir;
  kv::EmbeddedOptions options;
  options.sync = false;
  options.max_transaction_age = std::chrono::milliseconds(50);
  auto db = kv::Database::open(dir.sub("db"), options).value();
  std::vector<std::string> keys;
  for (int i = 0; i < 3000; ++i) keys.push_back("k/" + std::to_string(10000 + i));
  auto filled = kv::testing::run_sync(db.run([&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<void>> {
    for (const auto& k : keys) tr.set(k, "v");
    tr.set("l", "outside");
    co_return kv::Result<void>{};
  }));
  ASSERT_TRUE(filled);

  for (std::size_t page : {std::size_t{0}, std::size_t{100}, std::size_t{2999}, std::size_t{3000}}) {
    SCOPED_TRACE(page);
    std::vector<std::string> seen;
    std::size_t pages = 0;
    const auto start = std::chrono::steady_clock::now();
    // A slow consumer of the first pages: the whole listing outlives any
    // one transaction. (A page size of 0 reads one row per page.)
    auto r = kv::testing::run_sync(
        scan_pages(db, "k/", "k0", page, [&](std::vector<kv::KeyValue>& rows) {
          ++pages;
          for (auto& row : rows) seen.push_back(row.key);
          if (pages <= 3) std::this_thread::sleep_for(std::chrono::milliseconds(60));
        }));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(seen, keys);
    EXPECT_GT(std::chrono::steady_clock::now() - start, options.max_transaction_age);
  }
}

// ---- Range scans inside a caller's transaction ---------------------------------------

class RangeScanTest : public StoreTest {};

TEST_F(RangeScanTest, RangeScans) {
  std::vector<std::pair<std::string, std::string>> rows;
  for (int i = 0; i < 10; ++i) rows.emplace_back("k" + std::to_string(i), "v" + std::to_string(i));
  rows.emplace_back("l0", "outside");
  put(rows);
  auto r = run_sync([](kv::Database db) -> asio::awaitable<kv::Result<void>> {
    co_return co_await db.run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<void>> {
      auto try_6 = co_await range_keys(tr, "k", "l", false);
      auto keys = MIRVAK_CO_TRY(std::move(try_6));
      EXPECT_EQ(keys.size(), 10u);
      EXPECT_EQ(keys.front(), "k0");
      EXPECT_EQ(keys.back(), "k9");
      auto try_7 = co_await range_kv(tr, "k", "l", 3, true);
      auto three = MIRVAK_CO_TRY(std::move(try_7));
      EXPECT_EQ(three, (std::vector<kv::KeyValue>{{"k0", "v0"}, {"k1", "v1"}, {"k2", "v2"}}));
      auto try_8 = co_await range_kv(tr, "k", "l", 100, false);
      auto all = MIRVAK_CO_TRY(std::move(try_8));
      EXPECT_EQ(all.size(), 10u);
      auto try_9 = co_await range_keys(tr, "x", "y", false);
      auto none = MIRVAK_CO_TRY(std::move(try_9));
      EXPECT_TRUE(none.empty());
      auto try_10 = co_await range_keys(tr, "l", "k", false);
      auto inverted = MIRVAK_CO_TRY(std::move(try_10));
      EXPECT_TRUE(inverted.empty());
      co_return kv::Result<void>{};
    });
  }(db_));
  ASSERT_TRUE(r) << r.error().message();
}

// A plain scan joins the read conflict set, a snapshot scan does not: a
// write into the range between scan and commit fails only the plain one.
TEST_F(RangeScanTest, PlainScansConflictSnapshotScansDoNot) {
  put({{"k1", "v"}});
  auto attempt = [&](bool snapshot) {
    return run_sync([](kv::Database db, bool snapshot) -> asio::awaitable<kv::Result<void>> {
      kv::Transaction tr = db.create_transaction();
      auto keys = co_await range_keys(tr, "k", "l", snapshot);
      if (!keys) co_return std::unexpected(keys.error());
      tr.set("elsewhere", "x");
      auto other = co_await db.run([](kv::Transaction& t2) -> asio::awaitable<kv::Result<void>> {
        t2.set("k5", "new");
        co_return kv::Result<void>{};
      });
      if (!other) co_return std::unexpected(other.error());
      co_return co_await tr.commit();
    }(db_, snapshot));
  };
  auto plain = attempt(false);
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().retryable());
  EXPECT_TRUE(attempt(true));
}

}  // namespace
}  // namespace mirvak::store
