#include "net/testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace mirvak::net::testing {
namespace {

namespace fs = std::filesystem;

// A private directory under the temporary directory, of a fresh name each
// time, removed with everything in it; temp_dir()'s stay until the end.
TEST(TempDir, PrivateFreshAndRemovedWithItsContents) {
  std::optional<TempDir> dir;
  dir.emplace("probe");
  const fs::path path = dir->path();
  EXPECT_EQ(path.parent_path(), fs::temp_directory_path());
  EXPECT_TRUE(path.filename().string().starts_with("mirvak-probe-")) << path;
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  fs::create_directories(path / "a" / "b");
  std::ofstream(dir->sub("a/b/file")) << "x";
  TempDir other("probe");
  EXPECT_NE(other.path(), path);
  dir.reset();
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::is_directory(other.path()));

  const fs::path kept = temp_dir("probe");
  const fs::path kept_too = temp_dir("probe");
  EXPECT_NE(kept, kept_too);
  EXPECT_TRUE(fs::is_directory(kept) && fs::is_empty(kept));
  ASSERT_EQ(::lstat(kept.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace mirvak::net::testing
