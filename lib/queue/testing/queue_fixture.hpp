// A queue on a fresh embedded database and a file object store, with helpers
// to build entries and read the queue's key families back.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "kv/database.hpp"
#include "kv/testing/kv_testing.hpp"
#include "net/blocking.hpp"
#include "queue/queue.hpp"
#include "store/blobs/blob.hpp"
#include "store/keys/keyspace.hpp"
#include "store/store.hpp"
#include "store/writefence.hpp"

namespace mirvak::queue::testing {

// Unwraps a result for test code: a failure becomes a std::runtime_error carrying the error's
// text, so helpers and the fixture constructor need no error path of their own. The result is
// taken by value and its content is moved out.
template <class T, class E>
T ok(std::expected<T, E> r) {
  if (!r) throw std::runtime_error("operation failed: " + r.error().to_string());
  // For std::expected<void, E> there is no value to move, so this branch is dropped at compile
  // time and the function simply ends.
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// Throws instead of returning an error because QueueTest calls it in its member initializer list,
// where a failed open has to stop the construction.
inline kv::Database open_db(const std::string& dir) {
  kv::EmbeddedOptions options;
  options.sync = false;
  auto db = kv::Database::open(dir, options);
  if (!db) throw std::runtime_error(db.error().message());
  return *db;
}

// An entry for one next hop with the given id; message id "acc-" + id.
inline QueueEntry make_entry(std::string id, std::string sender = "alice@example.org",
                             std::vector<std::string> rcpts = {"bob@remote.test"},
                             std::string tenant = "t1") {
  // The blob id is computed from text that contains the id, so two entries with different ids name
  // different content. No object is written here; the entry merely refers to one.
  QueueEntry e;
  e.id = id;
  e.message_id = "acc-" + id;
  e.tenant_id = std::move(tenant);
  e.sender = std::move(sender);
  e.next_hop_domain = "remote.test";
  e.recipients = std::move(rcpts);
  e.blob = store::BlobId::for_bytes("body of " + id);
  e.size = 7 + id.size();
  return e;
}

// The constructor's initializers depend on the order of the member declarations: dir_ and pool_
// come first because db_ and blobs_ are built from them, and store_ and queue_ follow because they
// use db_ and blobs_. Destruction runs the other way round.
class QueueTest : public ::testing::Test {
 protected:
  QueueTest()
      : db_(open_db(dir_.sub("db"))),
        blobs_(store::BlobStore::open_files(dir_.sub("blobs"), pool_)),
        store_(db_, blobs_),
        queue_(db_) {
    queue_.set_host("mx.example.org");
    // Runs in the constructor, so a test body starts with the object store already prepared.
    ok(kv::testing::run_sync(blobs_->ensure_bucket()));
  }

  template <class Awaitable>
  auto run(Awaitable a) {
    return kv::testing::run_sync(std::move(a));
  }

  // Every row of a key family.
  std::vector<kv::KeyValue> rows(std::string prefix) {
    // The lambda is a coroutine without captures; db and prefix are parameters, which are stored
    // in the coroutine frame. Captures would live in the temporary lambda object instead. The
    // inner lambda can capture by reference because the outer frame waits for it.
    auto r = run([](kv::Database db, std::string prefix) -> boost::asio::awaitable<kv::Result<kv::RangeResult>> {
      co_return co_await db.run([&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<kv::RangeResult>> {
        co_return co_await tr.get_range(prefix, store::Keyspace::prefix_end(prefix));
      });
    }(db_, std::move(prefix)));
    if (!r) throw std::runtime_error(r.error().message());
    return r->rows;
  }

  // A missing key gives nullopt, while a failed read throws, so a test can tell the two apart.
  std::optional<std::string> get(std::string key) {
    auto r = run([](kv::Database db, std::string key) -> boost::asio::awaitable<kv::Result<std::optional<std::string>>> {
      co_return co_await db.run(
          [&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<std::optional<std::string>>> {
            co_return co_await tr.get(key);
          });
    }(db_, std::move(key)));
    if (!r) throw std::runtime_error(r.error().message());
    return *r;
  }

  void put(std::string key, std::string value) {
    auto r = run([](kv::Database db, std::string key, std::string value) -> boost::asio::awaitable<kv::Result<void>> {
      co_return co_await db.run([&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<void>> {
        tr.set(key, value);
        co_return kv::Result<void>{};
      });
    }(db_, std::move(key), std::move(value)));
    if (!r) throw std::runtime_error(r.error().message());
  }

  void enqueue(const QueueEntry& e, std::uint64_t due) { ok(run(queue_.enqueue(e, due))); }

  // The audit state of a message, or -1 when there is none.
  int audit_of(const std::string& message_id) {
    // A record must be exactly 9 bytes long, and its first byte is the state. The cast to unsigned
    // char keeps the result within 0 to 255, so -1 cannot be mistaken for a stored state.
    auto v = get(store::Keyspace::audit(message_id));
    if (!v || v->size() != 9) return -1;
    return static_cast<unsigned char>((*v)[0]);
  }

  std::vector<std::string> scheduled_keys() {
    std::vector<std::string> out;
    for (auto& kv : rows(store::Keyspace::queue_prefix())) out.push_back(kv.key);
    return out;
  }

  kv::testing::TempDir dir_;
  net::BlockingPool pool_{2};
  kv::Database db_;
  std::shared_ptr<store::BlobStore> blobs_;
  store::Store store_;
  OutboundQueue queue_;
};

}  // namespace mirvak::queue::testing

namespace mirvak::queue::testing {

// A write fence that pauses exactly the tenants given.
class PausedTenants : public store::WriteFence {
 public:
  explicit PausedTenants(std::vector<std::string> paused) : paused_(std::move(paused)) {}
  // Compares whole names, so "t1" does not pause "t10"; an empty list pauses no tenant.
  bool paused(std::string_view tenant) const override {
    for (const auto& t : paused_)
      if (t == tenant) return true;
    return false;
  }
  std::string debug() const override { return "PausedTenants"; }

 private:
  std::vector<std::string> paused_;
};

}  // namespace mirvak::queue::testing
