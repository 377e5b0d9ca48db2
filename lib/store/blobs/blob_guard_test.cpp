// A body released by its last holder is deleted from the object store while
// a new holder of the same bytes is being written: the new holder must end
// up with a readable body on every road (single delivery, batched delivery,
// staged upload), on both object stores, whatever the interleaving of its
// object write and reference commit with the collector's mark and delete.
#include "store/testing/scratch_db.hpp"
#include "store/write/batch.hpp"
#include "store/store.hpp"

#include "core/bytes.hpp"
#include "kv/testing/kv_testing.hpp"
#include "net/runtime.hpp"
#include "store/keys/keyspace.hpp"
#include "store/testing/moto.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

namespace mirvak::store {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

net::Runtime& runtime() {
  static net::Runtime rt(4, 2);
  return rt;
}

template <class T>
T run(asio::awaitable<T> task) {
  return runtime().block_on(std::move(task));
}

template <class T>
std::future<T> spawn(asio::awaitable<T> task) {
  return asio::co_spawn(runtime().executor(), std::move(task), asio::use_future);
}

asio::awaitable<void> nap() {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(2ms);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Waits on the test thread until `flag` is set (fails after 20 s).
bool await_flag(const std::atomic<bool>& flag) {
  for (int i = 0; i < 10000 && !flag.load(); ++i) std::this_thread::sleep_for(2ms);
  return flag.load();
}

// An object store with two gates: the next put may be held after its bytes
// are stored, the next delete before it deletes.
class GatedBlobs final : public BlobStore {
 public:
  explicit GatedBlobs(std::shared_ptr<BlobStore> inner) : inner_(std::move(inner)) {}

  asio::awaitable<std::expected<void, StoreError>> ensure_bucket() override {
    co_return co_await inner_->ensure_bucket();
  }
  asio::awaitable<std::expected<BlobId, StoreError>> put(std::string bytes) override {
    auto r = co_await inner_->put(std::move(bytes));
    if (hold_put.exchange(false)) {
      put_held = true;
      while (!put_go) co_await nap();
    }
    co_return r;
  }
  asio::awaitable<std::expected<std::string, StoreError>> get(BlobId id) override {
    co_return co_await inner_->get(id);
  }
  asio::awaitable<std::expected<void, StoreError>> delete_object(BlobId id) override {
    if (hold_delete.exchange(false)) {
      delete_held = true;
      while (!delete_go) co_await nap();
    }
    ++deletes;
    co_return co_await inner_->delete_object(id);
  }

  std::atomic<bool> hold_put{false}, put_held{false}, put_go{false};
  std::atomic<bool> hold_delete{false}, delete_held{false}, delete_go{false};
  std::atomic<int> deletes{0};

 private:
  std::shared_ptr<BlobStore> inner_;
};

std::unique_ptr<testing::MotoServer> moto_server;
class MotoEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { moto_server.reset(); }
};
[[maybe_unused]] auto* const moto_environment =
    ::testing::AddGlobalTestEnvironment(new MotoEnvironment);

std::shared_ptr<BlobStore> open_backend(const std::string& name, const std::string& root) {
  if (name == "fs") return BlobStore::open_files(root, runtime().blocking_pool());
  if (!moto_server) moto_server = std::make_unique<testing::MotoServer>();
  return BlobStore::connect(BlobConfig{moto_server->endpoint, "us-east-1", "guard-blobs",
                                       moto_server->access_key, moto_server->secret_key});
}

// The roads of a new holder: each stores `body` and gives it back as read
// through what it now holds.
enum class Road { Deliver, Append, Batched, Upload };

struct Interleaving {
  const char* name;
  bool hold_put;     // the holder's object write lands, then waits
  bool hold_delete;  // the collector marks, then waits before deleting
};

class BlobGuard : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    kv::EmbeddedOptions options;
    options.sync = false;
    auto db = mirvak::store::testing::open_test_database(dir_, options);
    ASSERT_TRUE(db) << db.error().message();
    db_.emplace(*db);
    blobs_ = std::make_shared<GatedBlobs>(open_backend(GetParam(), dir_.sub("objects")));
    store_.emplace(*db_, blobs_);
    store_->with_inline_max(100);
    auto ready = run(blobs_->ensure_bucket());
    ASSERT_TRUE(ready) << ready.error().to_string();
    batcher_.emplace(batch::DeliveryBatcher::spawn_adaptive(runtime().executor(), *store_, 16, 4, 60));
  }
  // The batcher's tasks end with the test, not on the shared runtime later.
  void TearDown() override {
    if (batcher_) runtime().block_on(batcher_->shutdown());
  }

  asio::awaitable<std::expected<std::string, StoreError>> hold(Road road, std::string account,
                                                               std::string body) {
    const Store store = *store_;
    if (road == Road::Upload) {
      auto staged =
          co_await store.stage_upload("t1", account, "u1", body, "text/plain", 1, 1 << 20);
      if (!staged) co_return std::unexpected(staged.error());
      co_return co_await store.read_blob(BlobId::for_bytes(body));
    }
    std::uint64_t uid = 0;
    if (road == Road::Append) {
      auto appended = co_await store.append_message("t1", account, "INBOX", body, std::nullopt, {},
                                                    std::nullopt, std::nullopt);
      if (!appended) co_return std::unexpected(appended.error());
      uid = appended->appended()->uid;
    } else {
      auto delivered =
          road == Road::Deliver
              ? co_await store.deliver_accounted("t1", account, "INBOX", body, {})
              : co_await batcher_->deliver_flagged("t1", account, "INBOX", body, {}, {});
      if (!delivered) co_return std::unexpected(delivered.error());
      uid = delivered->uid;
    }
    auto fetched = co_await store.fetch("t1", account, "INBOX", uid);
    if (!fetched) co_return std::unexpected(fetched.error());
    if (!*fetched) co_return std::unexpected(StoreError::invalid("message vanished"));
    co_return std::move(**fetched);
  }

  kv::testing::TempDir dir_;
  std::optional<kv::Database> db_;
  std::shared_ptr<GatedBlobs> blobs_;
  std::optional<Store> store_;
  std::optional<batch::DeliveryBatcher> batcher_;
};

TEST_P(BlobGuard, NewHolderKeepsItsBodyAcrossTheLastHoldersDeletion) {
  const Interleaving interleavings[] = {
      // The holder's object lands, the whole deletion runs, then the holder
      // commits its reference.
      {"put, deletion, reference", true, false},
      // The holder's object lands, the collector marks, the holder tries to
      // commit while the delete is pending, then the delete runs.
      {"put, mark, reference, delete", true, true},
      // The collector marks; the holder stores and commits while the delete
      // is pending; then the delete runs.
      {"mark, put, reference, delete", false, true},
  };
  const std::pair<Road, const char*> roads[] = {
      {Road::Deliver, "deliver"}, {Road::Append, "append"}, {Road::Batched, "batched"},
      {Road::Upload, "upload"}};
  int n = 0;
  for (const auto& [road, road_name] : roads) {
    for (const Interleaving& il : interleavings) {
      SCOPED_TRACE(std::string(road_name) + ": " + il.name);
      const std::string account = "a" + std::to_string(++n);
      const std::string body = "Subject: shared\r\n\r\n" + std::string(2000, 'x') + account;

      // The last holder today: a message of another account.
      auto old = run(store_->deliver_accounted("t1", "old" + account, "INBOX", body, {}));
      ASSERT_TRUE(old) << old.error().to_string();
      blobs_->put_go = blobs_->delete_go = false;
      blobs_->put_held = blobs_->delete_held = false;

      std::future<std::expected<std::string, StoreError>> holder;
      std::future<std::expected<bool, StoreError>> purge;
      auto start_purge = [&] {
        purge = spawn(store_->purge("t1", "old" + account, "INBOX", old->uid));
      };
      auto start_holder = [&] { holder = spawn(hold(road, account, body)); };

      if (il.hold_put) {
        blobs_->hold_put = true;
        start_holder();
        ASSERT_TRUE(await_flag(blobs_->put_held));
        blobs_->hold_delete = il.hold_delete;
        start_purge();
        if (il.hold_delete) {
          ASSERT_TRUE(await_flag(blobs_->delete_held));
          blobs_->put_go = true;
          std::this_thread::sleep_for(100ms);  // the holder reaches its commit
          blobs_->delete_go = true;
        } else {
          ASSERT_TRUE(purge.get().value());
          blobs_->put_go = true;
        }
      } else {
        blobs_->hold_delete = true;
        start_purge();
        ASSERT_TRUE(await_flag(blobs_->delete_held));
        start_holder();
        std::this_thread::sleep_for(100ms);  // the holder waits for the delete
        blobs_->delete_go = true;
      }
      if (purge.valid()) {
        auto purged = purge.get();
        ASSERT_TRUE(purged) << purged.error().to_string();
      }
      auto read = holder.get();
      ASSERT_TRUE(read) << read.error().to_string();
      EXPECT_EQ(*read, body);
      // The object is there for any later reader, and counted once.
      auto direct = run(blobs_->get(BlobId::for_bytes(body)));
      ASSERT_TRUE(direct) << direct.error().to_string();
      auto counter = run(store_->db().run(
          [&](kv::Transaction& tr) -> asio::awaitable<kv::Result<std::optional<std::string>>> {
            co_return co_await tr.get(Keyspace::blob(BlobId::for_bytes(body).bytes()));
          }));
      ASSERT_TRUE(counter && *counter);
      EXPECT_EQ(core::le_counter(**counter), 1u);
    }
  }
}

// The collector still deletes what nobody holds, and releasing the new
// holder afterwards deletes the body again.
TEST_P(BlobGuard, UnheldObjectsAreStillDeleted) {
  const std::string body = "Subject: alone\r\n\r\n" + std::string(3000, 'y');
  const BlobId id = BlobId::for_bytes(body);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto m = run(store_->deliver_accounted("t1", "solo", "INBOX", body, {}));
    ASSERT_TRUE(m) << m.error().to_string();
    ASSERT_TRUE(run(blobs_->get(id)));
    const int before = blobs_->deletes.load();
    auto purged = run(store_->purge("t1", "solo", "INBOX", m->uid));
    ASSERT_TRUE(purged && *purged);
    EXPECT_EQ(blobs_->deletes.load(), before + 1);
    auto gone = run(blobs_->get(id));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), StoreError::blob("service error"));
    auto read = run(store_->read_blob(id));
    EXPECT_FALSE(read);
  }
}

// A collector's mark holds only for its lease: a live mark of another
// collector keeps a second collector from deleting; a mark whose lease ran
// out (its collector died) neither holds a new holder back nor stops a
// later deletion.
TEST_P(BlobGuard, MarksHoldForTheirLeaseOnly) {
  const std::int64_t now = static_cast<std::int64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count());
  struct Case {
    const char* name;
    std::int64_t expiry;
    ObjectDeletion expected;
  };
  const Case cases[] = {{"live mark", now + 600000, ObjectDeletion::Busy},
                        {"lease ran out", now - 1, ObjectDeletion::Deleted}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = std::string("Subject: lease\r\n\r\n") + std::string(1000, 'l') + c.name;
    const BlobId id = BlobId::for_bytes(body);
    const std::string mark = core::be64(static_cast<std::uint64_t>(c.expiry)) + "other-collector!";
    auto planted = run(store_->db().run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<void>> {
      tr.set(Keyspace::blob_deleting(id.bytes()), mark);
      co_return kv::Result<void>{};
    }));
    ASSERT_TRUE(planted);
    if (c.expected == ObjectDeletion::Deleted) {
      // A holder is not held back by the dead collector's mark.
      auto m = run(store_->deliver_accounted("t1", "lease", "INBOX", body, {}));
      ASSERT_TRUE(m) << m.error().to_string();
      ASSERT_TRUE(run(store_->purge("t1", "lease", "INBOX", m->uid)).value());
    } else {
      ASSERT_TRUE(run(blobs_->put(body)));
      std::string error;
      EXPECT_EQ(run(delete_unheld_object(store_->db(), *blobs_, id, &error)), c.expected) << error;
    }
    EXPECT_EQ(run(blobs_->get(id)).has_value(), c.expected == ObjectDeletion::Busy);
  }
}

// A copy adds its reference only while its source still holds the body: a
// copy racing the expunge of its source either copies (and the body stays)
// or finds nothing to copy.
TEST_P(BlobGuard, CopyRacingTheExpungeOfItsSourceNeverLosesTheBody) {
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    const std::string body = "Subject: copy\r\n\r\n" + std::string(1500, 'c') + std::to_string(i);
    auto m = run(store_->deliver_accounted("t1", "copier", "INBOX", body, {}));
    ASSERT_TRUE(m) << m.error().to_string();
    auto copy = spawn(store_->copy_or_move("t1", "copier", "INBOX", "Archive", m->uid,
                                           FlagPolicy{}, false));
    auto purge = spawn(store_->purge("t1", "copier", "INBOX", m->uid));
    auto copied = copy.get();
    ASSERT_TRUE(copied) << copied.error().to_string();
    ASSERT_TRUE(purge.get().value());
    if (*copied) {
      auto read = run(store_->fetch("t1", "copier", "Archive", **copied));
      ASSERT_TRUE(read) << read.error().to_string();
      ASSERT_TRUE(*read);
      EXPECT_EQ(**read, body);
    } else {
      EXPECT_FALSE(run(blobs_->get(BlobId::for_bytes(body))));
    }
  }
}

// Digests of large bodies are taken on a pool thread: a task queued on the
// same one-thread context runs while the digest is taken, and the digest is
// the same either way.
TEST(BlobDigest, LargeBodiesAreHashedOffTheCallersThread) {
  const std::size_t sizes[] = {0, 64 * 1024, 64 * 1024 + 1, 8u << 20};
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string body(size, 'd');
    asio::io_context io;
    bool other_ran = false, ran_before_digest = false;
    std::thread::id before, after;
    BlobId got;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          before = std::this_thread::get_id();
          got = co_await digest_blob(body);
          after = std::this_thread::get_id();
          ran_before_digest = other_ran;
        },
        asio::detached);
    asio::post(io, [&] { other_ran = true; });
    io.run();
    EXPECT_EQ(got, BlobId::for_bytes(body));
    EXPECT_EQ(before, after);  // resumed on its own executor
    EXPECT_EQ(ran_before_digest, size > 64 * 1024);
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, BlobGuard, ::testing::Values("fs", "s3"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace mirvak::store
