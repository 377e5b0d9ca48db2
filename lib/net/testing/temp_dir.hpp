// Private temporary directories for tests.
//
//   TempDir dir("jwks");                 // <tmp>/mirvak-jwks-XXXXXX, mode 0700
//   write(dir.path() / "keys.json");     // removed with the directory
//
//   auto kept = temp_dir("imap-proxy");  // removed when the test program ends
//
// Made by mkdtemp under the system temporary directory (TMPDIR), so the
// name cannot be taken beforehand by someone else and nobody else can write
// into it. Removed, with everything in it, by the process that made it: a
// forked child that ends does not remove its parent's directories.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace mirvak::net::testing {

class TempDir {
 public:
  // Throws std::runtime_error when the directory cannot be made.
  explicit TempDir(std::string_view label = "test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // `path()/name` as text.
  std::string sub(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
  pid_t owner_;
};

// A fresh empty private directory, removed when the test program ends.
std::filesystem::path temp_dir(const std::string& label);

}  // namespace mirvak::net::testing
