// Listings read in pages of their own transactions: complete and in order
// across page boundaries, and never bound by one transaction's time limit.
#include "store/keys/scan.hpp"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kv/testing/kv_testing.hpp"
#include "store/keys/keyspace.hpp"
#include "store/testing/store_fixture.hpp"
#include "store/keys/values.hpp"

namespace mirvak::store {
namespace {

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

}  // namespace
}  // namespace mirvak::store
