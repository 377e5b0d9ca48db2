// Listings read in pages of their own transactions: complete and in order
// across page boundaries, and never bound by one transaction's time limit.
#include "store/scan.hpp"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/bytes.hpp"
#include "kv/testing/kv_testing.hpp"
#include "store/keyspace.hpp"
#include "store/testing/store_fixture.hpp"
#include "store/values.hpp"

namespace mirvak::store {
namespace {

using testing::ok;
using testing::StoreTest;

class ScanTest : public StoreTest {};

// A mailbox bigger than several pages: the UID list and the expunge
// history come back whole, in order, whatever the page boundaries.
TEST_F(ScanTest, ListingsReadEveryPageOfABigMailbox) {
  const std::uint64_t n = 2 * kScanPageRows + 345;
  const auto blob = BlobId::for_bytes("body");
  std::vector<std::pair<std::string, std::string>> messages, expunged;
  std::vector<std::uint64_t> all_uids, odd_uids;
  for (std::uint64_t uid = 1; uid <= n; ++uid) {
    // Every other UID is a message; the others were expunged at modseq uid.
    if (uid % 2) {
      messages.emplace_back(Keyspace::message("t", "a", "Big", uid),
                            encode_message_meta(blob, 100, 1700000000));
      all_uids.push_back(uid);
    } else {
      expunged.emplace_back(Keyspace::expunge_log("t", "a", "Big", uid), core::be64(uid));
      odd_uids.push_back(uid);
    }
  }
  put(messages);
  put(expunged);
  // Rows of a neighbouring mailbox stay out.
  put({{Keyspace::message("t", "a", "Big2", 1), encode_message_meta(blob, 1, 1)},
       {Keyspace::expunge_log("t", "a", "Big2", 1), core::be64(1)}});

  EXPECT_EQ(ok(run(store_.list_uids("t", "a", "Big"))), all_uids);
  struct Case {
    std::uint64_t since;
    std::size_t skip;  // of the expunged UIDs, in order
  };
  for (const Case& c : {Case{0, 0}, Case{kScanPageRows, kScanPageRows / 2},
                        Case{kScanPageRows * 2 + 1, kScanPageRows}, Case{n, odd_uids.size()}}) {
    SCOPED_TRACE(c.since);
    std::vector<std::uint64_t> want(odd_uids.begin() + static_cast<std::ptrdiff_t>(c.skip),
                                    odd_uids.end());
    EXPECT_EQ(ok(run(store_.vanished_since("t", "a", "Big", c.since))), want);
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

}  // namespace
}  // namespace mirvak::store
