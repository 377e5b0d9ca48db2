// Test helpers for lib/kv: run coroutines to completion, temporary stores.
#pragma once

#include "kv/database.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <filesystem>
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

}  // namespace mirvak::kv::testing
