// Test helpers: a scratch embedded database and one-transaction writes and
// reads on it, for tests that set up or inspect records directly.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kv/database.hpp"
#include "kv/testing/kv_testing.hpp"

namespace mirvak::store::testing {

// A fresh embedded database in `dir`/db, without syncing to disk. Throws
// when it cannot be opened, so the test fails.
kv::Database open_scratch_database(const kv::testing::TempDir& dir);

// The database of a store test: the embedded engine in `dir`/db with
// `options`, or, when MIRVAK_STORE_TEST_BACKEND is "foundationdb", the test
// cluster emptied of every key (the store's tests then run on FoundationDB).
inline kv::Result<kv::Database> open_test_database(const kv::testing::TempDir& dir, kv::EmbeddedOptions options = {}) {
  const char* backend = std::getenv("MIRVAK_STORE_TEST_BACKEND");
  if (backend != nullptr && std::string_view(backend) == "foundationdb") return kv::testing::open_test_fdb();
  return kv::Database::open(dir.sub("db"), options);
}

// Sets every (key, value) row in one transaction.
boost::asio::awaitable<kv::Result<void>> write_rows(
    kv::Database db, std::vector<std::pair<std::string, std::string>> rows);

// Clears one key in a transaction of its own.
boost::asio::awaitable<kv::Result<void>> clear_key(kv::Database db, std::string key);

// The value of one key, read in a transaction of its own.
boost::asio::awaitable<kv::Result<std::optional<std::string>>> read_key(kv::Database db,
                                                                       std::string key);

}  // namespace mirvak::store::testing
