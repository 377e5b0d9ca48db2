/*
 * Exercises guarded reading on real files in a per-process tree with two directories: "own", which
 * only the caller can write, and "shared", which everyone can. The fixture builds the tree before
 * each test and removes it afterwards, so the tests can add links and a FIFO without affecting one
 * another.
 */
#include "core/guarded_open.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace mirvak::core {
namespace {

namespace fs = std::filesystem;

class GuardedOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    // Under the working directory (the build tree), not /tmp: below a
    // directory every user can change no link is followed at all.
    root_ = fs::current_path() / ("guarded-open-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "own");
    ::chmod(root_.c_str(), 0700);
    ::chmod((root_ / "own").c_str(), 0700);
    // The umask limits the mode a new directory gets, so the chmod after it is what makes this one
    // writable by all.
    fs::create_directories(root_ / "shared");
    ::chmod((root_ / "shared").c_str(), 0777);  // another user can change it
    std::ofstream(root_ / "own" / "key.pem") << "KEY";
    std::ofstream(root_ / "shared" / "cert.pem") << "CERT";
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

// Every directory from / down to path is the caller's or root's and writable by no one else.
bool trusted_chain(fs::path path) {
  // The parent of "/" is "/" itself, so the loop needs the break at the root to end.
  for (; !path.empty(); path = path.parent_path()) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || (st.st_uid != 0 && st.st_uid != ::geteuid()) ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
      return false;
    if (path == path.root_path()) break;
  }
  return true;
}

TEST_F(GuardedOpen, ARegularFileIsReadAndALinkWhereOnlyTheCallerWritesIsFollowed) {
  EXPECT_EQ(read_guarded((root_ / "shared" / "cert.pem").string(), 100).value_or("?"), "CERT");
  fs::create_symlink(root_ / "own" / "key.pem", root_ / "own" / "link.pem");
  // The tree may lie below a directory that others can write, where the link would rightly be
  // refused, so this check runs only when the whole chain qualifies.
  if (trusted_chain(root_ / "own")) {
    EXPECT_EQ(read_guarded((root_ / "own" / "link.pem").string(), 100).value_or("?"), "KEY");
  }
  EXPECT_EQ(read_guarded((root_ / "own" / "key.pem").string(), 2).value_or("?"), "KE");
}

TEST_F(GuardedOpen, NoLinkIsFollowedPastADirectoryAnotherUserCanChange) {
  // The target lies in "own", but what counts is where the link itself lies.
  fs::create_symlink(root_ / "own" / "key.pem", root_ / "shared" / "key.pem");
  auto got = read_guarded((root_ / "shared" / "key.pem").string(), 100);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "is a symbolic link in " + (root_ / "shared").string() +
                             ", a directory another user can change: not followed");
  // Nor a directory link below it.
  fs::create_directories(root_ / "shared" / "sub");
  fs::create_directory_symlink(root_ / "own", root_ / "shared" / "sub" / "dir");
  got = read_guarded((root_ / "shared" / "sub" / "dir" / "key.pem").string(), 100);
  ASSERT_FALSE(got);
  // The message names the directory holding the link, so it stops before "dir". "shared" had
  // already ended link following, whatever the mode of "sub".
  EXPECT_NE(got.error().find("is a symbolic link in " + (root_ / "shared" / "sub").string()), std::string::npos);
}

TEST_F(GuardedOpen, AFifoOrADirectoryIsRefusedWithoutWaiting) {
  // Nothing ever writes to this FIFO, so a blocking open for reading would hang the test here.
  ASSERT_EQ(::mkfifo((root_ / "shared" / "tls.key").c_str(), 0600), 0);
  auto got = read_guarded((root_ / "shared" / "tls.key").string(), 100);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "is not a regular file");
  // A directory can be opened read-only, so the refusal comes from the file type check, not from
  // the open.
  got = read_guarded(root_.string(), 100);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "is not a regular file");
  EXPECT_FALSE(read_guarded((root_ / "missing").string(), 100));
}

}  // namespace
}  // namespace mirvak::core
