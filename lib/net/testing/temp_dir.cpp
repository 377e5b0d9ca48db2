/*
 * Makes uniquely named private directories and removes them, either when the owning object goes
 * or, for those handed out as bare paths, at static destruction.
 */
#include "net/testing/temp_dir.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace mirvak::net::testing {

TempDir::TempDir(std::string_view label) : owner_(::getpid()) {
  std::string name = (std::filesystem::temp_directory_path() / ("mirvak-" + std::string(label) + "-XXXXXX")).string();
  // mkdtemp replaces the six X characters in place, so name holds the real path only once the call
  // has succeeded.
  if (::mkdtemp(name.data()) == nullptr)
    throw std::runtime_error("cannot make a temporary directory " + name + ": " + std::strerror(errno));
  path_ = name;
}

TempDir::~TempDir() {
  // A forked child inherits a copy of this object and of kept(); the pid check stops it from
  // deleting directories its parent still uses.
  if (::getpid() != owner_) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

namespace {

// The directories of temp_dir(), removed when the program ends (static
// destruction, after the tests and their global environments).
struct Kept {
  std::mutex mutex;
  std::vector<std::unique_ptr<TempDir>> dirs;
};

Kept& kept() {
  static Kept k;
  return k;
}

}  // namespace

std::filesystem::path temp_dir(const std::string& label) {
  auto dir = std::make_unique<TempDir>(label);
  std::filesystem::path path = dir->path();
  auto& k = kept();
  std::lock_guard lock(k.mutex);
  k.dirs.push_back(std::move(dir));
  return path;
}

}  // namespace mirvak::net::testing
