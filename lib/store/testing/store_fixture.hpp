// A Store on a fresh embedded database in a temporary directory, for the
// mailbox, ACL, flag and message tests (StoreTest), and one on a scratch
// database for the tests of the handle and of the records kept beside mail
// (ScratchStoreTest).
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "store/testing/scratch_db.hpp"
#include "core/bytes.hpp"
#include "kv/testing/kv_testing.hpp"
#include "store/keys/keyspace.hpp"
#include "store/store.hpp"
#include "store/testing/recording_bus.hpp"
#include "store/writefence.hpp"

namespace mirvak::store::testing {

// A fence that pauses exactly the tenants given.
class TenantFence : public WriteFence {
 public:
  explicit TenantFence(std::vector<std::string> paused) : paused_(std::move(paused)) {}
  bool paused(std::string_view tenant) const override {
    for (const auto& t : paused_)
      if (t == tenant) return true;
    return false;
  }
  std::string debug() const override { return "TenantFence"; }

 private:
  std::vector<std::string> paused_;
};

// The value of a successful result; a failure fails the test.
template <class T, class E>
T ok(std::expected<T, E> r) {
  if (!r) throw std::runtime_error("operation failed: " + r.error().to_string());
  return std::move(*r);
}

// A Store on a fresh scratch database, with no object store (nothing here
// touches bodies) and no push bus, and one-transaction writes and reads of
// keys beside it.
class ScratchStoreTest : public ::testing::Test {
 protected:
  ScratchStoreTest() : db_(open_scratch_database(dir_)), store_(db_, nullptr) {}

  // Writes key/value pairs in one transaction.
  void put(std::vector<std::pair<std::string, std::string>> rows) {
    auto r = kv::testing::run_sync(write_rows(db_, std::move(rows)));
    ASSERT_TRUE(r) << r.error().message();
  }

  std::optional<std::string> get(std::string key) {
    auto r = kv::testing::run_sync(read_key(db_, std::move(key)));
    if (!r) throw std::runtime_error(r.error().message());
    return *r;
  }

  kv::testing::TempDir dir_;
  kv::Database db_;
  Store store_;
};

class StoreTest : public ::testing::Test {
 protected:
  StoreTest() : db_(open()), store_(db_, nullptr), bus_(std::make_shared<RecordingBus>()) {
    store_.with_push_bus(bus_);
  }

  kv::Database open() {
    kv::EmbeddedOptions options;
    options.sync = false;
    auto db = mirvak::store::testing::open_test_database(dir_, options);
    if (!db) throw std::runtime_error(db.error().message());
    return *db;
  }

  // Runs a store operation to completion on this thread.
  template <class Awaitable>
  auto run(Awaitable a) {
    return kv::testing::run_sync(std::move(a));
  }

  // Writes key/value pairs in one transaction.
  void put(std::vector<std::pair<std::string, std::string>> rows) {
    auto r = run([](kv::Database db, std::vector<std::pair<std::string, std::string>> rows)
                     -> boost::asio::awaitable<kv::Result<void>> {
      co_return co_await db.run(
          [&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<void>> {
            for (const auto& [k, v] : rows) tr.set(k, v);
            co_return kv::Result<void>{};
          });
    }(db_, std::move(rows)));
    ASSERT_TRUE(r) << r.error().message();
  }

  std::optional<std::string> get(std::string key) {
    auto r = run([](kv::Database db, std::string key)
                     -> boost::asio::awaitable<kv::Result<std::optional<std::string>>> {
      co_return co_await db.run([&](kv::Transaction& tr)
                                    -> boost::asio::awaitable<kv::Result<std::optional<std::string>>> {
        co_return co_await tr.get(key);
      });
    }(db_, std::move(key)));
    if (!r) throw std::runtime_error(r.error().message());
    return *r;
  }

  // Every key/value pair of [begin, end).
  std::vector<kv::KeyValue> range(std::string begin, std::string end) {
    auto r = run([](kv::Database db, std::string b, std::string e)
                     -> boost::asio::awaitable<kv::Result<kv::RangeResult>> {
      co_return co_await db.run([&](kv::Transaction& tr)
                                    -> boost::asio::awaitable<kv::Result<kv::RangeResult>> {
        co_return co_await tr.get_range(b, e);
      });
    }(db_, std::move(begin), std::move(end)));
    if (!r) throw std::runtime_error(r.error().message());
    return r->rows;
  }

  std::vector<kv::KeyValue> below(const std::string& prefix) {
    return range(prefix, Keyspace::prefix_end(prefix));
  }

  std::uint64_t state(const std::string& tenant, const std::string& account) {
    auto v = get(Keyspace::state(tenant, account, "Email"));
    return v ? core::le_counter(*v) : 0;
  }

  kv::testing::TempDir dir_;
  kv::Database db_;
  Store store_;
  std::shared_ptr<RecordingBus> bus_;
};

}  // namespace mirvak::store::testing
