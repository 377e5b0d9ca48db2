// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Deliveries to one account on FoundationDB while the cluster's server is
// killed and started again: every delivery that was acknowledged is stored
// exactly once, and no message is stored twice (a commit whose result the
// kill left unknown is recognised by its marker when it is run again).
//
// Runs in its own test entry (store_fdb_restart), on a test cluster started
// by scripts/fdb-test-cluster, which it restarts with that script.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kv/testing/kv_testing.hpp"
#include "store/store.hpp"
#include "store/testing/scratch_db.hpp"

namespace mirvak::store {
namespace {

namespace asio = boost::asio;

constexpr int kDeliverers = 32;
constexpr int kPerDeliverer = 30;
// The server is killed once this many deliveries were acknowledged.
constexpr int kKillAfter = kDeliverers * kPerDeliverer / 3;

std::string message(int deliverer, int i) {
  std::string m = "From: sender@example.org\r\nTo: rcpt@example.net\r\nSubject: restart\r\nMessage-ID: <" +
                  std::to_string(deliverer) + "." + std::to_string(i) + "@example.org>\r\n\r\n";
  while (m.size() < 2048) m += "The quick brown fox jumps over the lazy dog.\r\n";
  return m;
}

TEST(DeliveryRestart, foundationdb_AcknowledgedDeliveriesAreStoredOnce) {
  if (kv::testing::test_fdb_cluster_file().empty()) GTEST_SKIP() << kv::testing::kNoTestCluster;
  // Only its own entry kills the server; a skip here must not read as a
  // missing cluster, or the whole entry would be reported as skipped.
  const char* wanted = std::getenv("MIRVAK_TEST_FDB_RESTART");
  if (wanted == nullptr || std::string_view(wanted) != "1")
    GTEST_SKIP() << "the server is restarted only with MIRVAK_TEST_FDB_RESTART=1";
  const std::filesystem::path cluster_dir =
      std::filesystem::path(kv::testing::test_fdb_cluster_file()).parent_path();
  if (!std::filesystem::exists(cluster_dir / "fdbserver.pid"))
    GTEST_SKIP() << "the test cluster was not started by scripts/fdb-test-cluster, so it cannot be restarted";
  const char* source = std::getenv("MIRVAK_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  const std::string restart = std::string(source) + "/scripts/fdb-test-cluster restart '" + cluster_dir.string() +
                              "' >/dev/null";

  kv::testing::TempDir dir;
  auto db = testing::open_test_database(dir);
  ASSERT_TRUE(db) << db.error().message();
  Store store(*db, nullptr);
  store.with_inline_max(90000);

  std::mutex mu;
  std::map<BlobId, std::uint64_t> acknowledged;  // body -> UID it was given
  std::vector<std::string> failures;
  std::atomic<int> delivered{0};
  std::promise<void> kill_now;
  std::atomic<bool> kill_asked{false};

  asio::io_context io;
  std::vector<std::future<void>> done;
  for (int d = 0; d < kDeliverers; ++d) {
    done.push_back(asio::co_spawn(
        io,
        [&, d]() -> asio::awaitable<void> {
          for (int i = 0; i < kPerDeliverer; ++i) {
            const std::string raw = message(d, i);
            auto r = co_await store.deliver_flagged("t", "hot", "INBOX", raw, {}, std::nullopt);
            std::lock_guard lock(mu);
            if (!r) {
              failures.push_back(r.error().to_string());
              continue;
            }
            EXPECT_EQ(r->blob_id, BlobId::for_bytes(raw));
            EXPECT_TRUE(acknowledged.emplace(r->blob_id, r->uid).second) << "acknowledged twice: " << d << "." << i;
            if (++delivered == kKillAfter && !kill_asked.exchange(true)) kill_now.set_value();
          }
        },
        asio::use_future));
  }
  // The kill and the restart run beside the deliveries, which wait for the
  // cluster meanwhile (or fail, and then count as not acknowledged).
  std::thread killer([&, ready = kill_now.get_future()]() mutable {
    ready.wait();
    EXPECT_EQ(std::system(restart.c_str()), 0) << restart;
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  for (auto& f : done) f.get();
  if (!kill_asked.exchange(true)) kill_now.set_value();  // too few acknowledged: the kill still happens
  killer.join();

  // A delivery may fail while the server is away (it then counts as not
  // acknowledged); the kill came after a third of them were through.
  EXPECT_GE(static_cast<int>(acknowledged.size()), kKillAfter);
  for (const auto& f : failures) std::fprintf(stderr, "delivery failed during the restart: %s\n", f.c_str());

  auto stored = kv::testing::run_sync([&]() -> asio::awaitable<std::expected<std::map<BlobId, std::vector<std::uint64_t>>, StoreError>> {
    auto uids = co_await store.list_uids("t", "hot", "INBOX");
    if (!uids) co_return std::unexpected(uids.error());
    std::map<BlobId, std::vector<std::uint64_t>> by_body;
    for (std::uint64_t uid : *uids) {
      auto meta = co_await store.message_record("t", "hot", "INBOX", uid);
      if (!meta) co_return std::unexpected(meta.error());
      if (*meta) by_body[(*meta)->blob].push_back(uid);
    }
    co_return by_body;
  }());
  ASSERT_TRUE(stored) << stored.error().to_string();
  for (const auto& [blob, uids] : *stored) EXPECT_EQ(uids.size(), 1u) << "stored more than once: " << blob.hex();
  for (const auto& [blob, uid] : acknowledged) {
    auto it = stored->find(blob);
    ASSERT_NE(it, stored->end()) << "acknowledged but missing: " << blob.hex();
    EXPECT_EQ(it->second.front(), uid) << blob.hex();
  }
}

}  // namespace
}  // namespace mirvak::store
