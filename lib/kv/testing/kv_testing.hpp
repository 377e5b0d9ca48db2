// Test helpers for lib/kv: run coroutines to completion, temporary stores.
#pragma once

#include "kv/database.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>

namespace mirvak::kv::testing {

// Runs one coroutine on a fresh single-threaded io_context and returns its
// result (exceptions propagate).
template <class Awaitable>
auto run_sync(Awaitable a) {
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(io, std::move(a), boost::asio::use_future);
  io.run();
  return fut.get();
}

// A directory under the system's temporary directory, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "mirvak-kv-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string sub(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The FoundationDB cluster tests may use (MIRVAK_TEST_FDB_CLUSTER_FILE), or
// empty when none is configured: the FoundationDB cases are then skipped.
inline std::string test_fdb_cluster_file() {
  const char* f = std::getenv("MIRVAK_TEST_FDB_CLUSTER_FILE");
  return f == nullptr ? std::string() : std::string(f);
}

// The message of a skipped FoundationDB case (ctest marks the run skipped
// when it sees it).
inline constexpr const char* kNoTestCluster = "FoundationDB cluster not configured";

// Opens the test cluster emptied of every key. Tests on the cluster run one
// at a time (ctest's RESOURCE_LOCK "fdb"), each on an empty database.
inline Database open_test_fdb() {
  FdbOptions options;
  options.cluster_file = test_fdb_cluster_file();
  if (const char* lib = std::getenv("MIRVAK_FDB_LIBRARY")) options.library = lib;
  auto db = Database::open_fdb(options);
  if (!db) throw std::runtime_error(to_string(db.error()));
  auto cleared = run_sync([](Database d) -> boost::asio::awaitable<Result<void>> {
    co_return co_await d.run([](Transaction& tr) -> boost::asio::awaitable<Result<void>> {
      tr.clear_range("", "\xff");
      co_return Result<void>{};
    });
  }(*db));
  if (!cleared) throw std::runtime_error(to_string(cleared.error()));
  return *db;
}

}  // namespace mirvak::kv::testing
