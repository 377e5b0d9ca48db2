/*
 * Opens a database for a test and wraps single writes, clears and reads in one transaction each.
 * Failure to open throws, while the coroutines hand errors back in their result.
 */
#include "store/testing/scratch_db.hpp"

#include <cstdlib>
#include <stdexcept>
#include <string_view>

namespace mirvak::store::testing {

namespace asio = boost::asio;

kv::Database open_scratch_database(const kv::testing::TempDir& dir) {
  kv::EmbeddedOptions options;
  // This reaches the embedded engine only; open_test_database does not pass the options on to
  // FoundationDB.
  options.sync = false;
  auto db = open_test_database(dir, options);
  if (!db) throw std::runtime_error(db.error().message());
  return *db;
}

// The arguments are taken by value and so live in the coroutine frame, which keeps the lambda's
// references valid across suspensions.
asio::awaitable<kv::Result<void>> write_rows(kv::Database db,
                                             std::vector<std::pair<std::string, std::string>> rows) {
  co_return co_await db.run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<void>> {
    for (const auto& [k, v] : rows) tr.set(k, v);
    co_return kv::Result<void>{};
  });
}

asio::awaitable<kv::Result<void>> clear_key(kv::Database db, std::string key) {
  co_return co_await db.run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<void>> {
    tr.clear(key);
    co_return kv::Result<void>{};
  });
}

asio::awaitable<kv::Result<std::optional<std::string>>> read_key(kv::Database db, std::string key) {
  co_return co_await db.run(
      [&](kv::Transaction& tr) -> asio::awaitable<kv::Result<std::optional<std::string>>> {
        co_return co_await tr.get(key);
      });
}

}  // namespace mirvak::store::testing
