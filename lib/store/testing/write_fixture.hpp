// A fresh embedded store with a file object store and a recording push
// bus, for the tests of the message write path.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "store/testing/scratch_db.hpp"
#include "core/bytes.hpp"
#include "kv/testing/kv_testing.hpp"
#include "net/blocking.hpp"
#include "net/runtime.hpp"
#include "store/keys/keyspace.hpp"
#include "store/store.hpp"
#include "store/testing/recording_bus.hpp"

namespace mirvak::store::testing {

namespace asio = boost::asio;

// Runs one coroutine to completion on an io_context that lives as long as
// the process, so that nothing the kv engine's threads still hold after a
// commit (its reply channel) outlives the context it belongs to.
template <class Awaitable>
auto run_sync(Awaitable a) {
  static asio::io_context* io = new asio::io_context;  // never destroyed
  auto fut = asio::co_spawn(*io, std::move(a), asio::use_future);
  io->restart();
  io->run();
  return fut.get();
}

class WriteFixture : public ::testing::Test {
 protected:
  WriteFixture()
      : pool_(2),
        runtime_(4),
        db_(open()),
        blobs_(BlobStore::open_files(dir_.sub("objects"), pool_)),
        bus_(std::make_shared<RecordingBus>()),
        store_(db_, blobs_) {
    store_.with_inline_max(90000).with_push_bus(bus_);
    auto ok = run_sync(blobs_->ensure_bucket());
    if (!ok) throw std::runtime_error(ok.error().to_string());
  }

  kv::Database open() {
    kv::EmbeddedOptions options;
    options.sync = false;
    auto db = mirvak::store::testing::open_test_database(dir_, options);
    if (!db) throw std::runtime_error(db.error().message());
    return *db;
  }

  std::optional<std::string> get(std::string key) {
    auto r = run_sync([](kv::Database db, std::string key)
                          -> asio::awaitable<kv::Result<std::optional<std::string>>> {
      co_return co_await db.run(
          [&](kv::Transaction& tr) -> asio::awaitable<kv::Result<std::optional<std::string>>> {
            co_return co_await tr.get(key);
          });
    }(db_, std::move(key)));
    if (!r) throw std::runtime_error(r.error().message());
    return *r;
  }

  std::vector<kv::KeyValue> range(std::string prefix) {
    auto r = run_sync([](kv::Database db, std::string prefix)
                          -> asio::awaitable<kv::Result<std::vector<kv::KeyValue>>> {
      co_return co_await db.run(
          [&](kv::Transaction& tr) -> asio::awaitable<kv::Result<std::vector<kv::KeyValue>>> {
            auto got = co_await tr.get_range(prefix, Keyspace::prefix_end(prefix));
            if (!got) co_return std::unexpected(got.error());
            co_return std::move(got->rows);
          });
    }(db_, std::move(prefix)));
    if (!r) throw std::runtime_error(r.error().message());
    return *r;
  }

  std::uint64_t le(const std::string& key) {
    auto v = get(key);
    return v ? core::le_counter(*v) : 0;
  }

  std::string token_prefix() { return Keyspace::append_token("t1", "a1", ""); }

  kv::testing::TempDir dir_;
  net::BlockingPool pool_;
  // Multi-threaded runtime for concurrency tests; outlives the database.
  net::Runtime runtime_;
  kv::Database db_;
  std::shared_ptr<BlobStore> blobs_;
  std::shared_ptr<RecordingBus> bus_;
  Store store_;
};

}  // namespace mirvak::store::testing
