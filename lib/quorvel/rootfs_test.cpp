/*
 * Runs the directory and file operations against a real temporary tree and checks results, exact
 * messages and what was left untouched. The fixture makes a fresh directory for each test and
 * removes it afterwards. Since that tree lies below /tmp, which others can write to, the walk
 * treats it as changeable by others whoever runs the tests. The ownership calls ask for the
 * process's own uid and gid, so they need no root rights. Following a link is tested on /proc
 * instead, where root alone holds the directories.
 */
#include "quorvel/rootfs.hpp"

#include "quorvel/util.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace mirvak::quorvel::rootfs {
namespace {

namespace fs = std::filesystem;

// A private directory under /tmp: a tree root does not hold alone, as a
// service's data root is.
class RootFs : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = util::make_private_dir("quorvel-rootfs");
    ASSERT_TRUE(d) << d.error();
    dir_ = *d;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // A failed open is recorded and yields an empty Dir with descriptor -1, so the test goes on and
  // its later calls fail too.
  Dir open() {
    auto d = open_dir(dir_);
    EXPECT_TRUE(d) << d.error();
    return d ? std::move(*d) : Dir();
  }
  // lstat reads the entry itself, so a link is never mistaken for its target. The mask keeps the
  // permission bits together with setuid, setgid and sticky.
  static mode_t mode_of(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  std::string dir_;
};

TEST_F(RootFs, APlantedLinkWhereADirectoryBelongsIsRefusedAndItsTargetLeftAlone) {
  // The service's user plants backup -> a directory of root's; root then makes and re-owns the tree.
  const std::string target = dir_ + "/target";
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  fs::create_directory_symlink(target, dir_ + "/backup");
  std::ofstream(dir_ + "/file") << "x";
  fs::create_symlink(dir_ + "/nowhere", dir_ + "/dangling");
  Dir d = open();
  struct Case {
    std::string name;
    std::string error;
  };
  const std::string link = " is a symbolic link where a directory belongs: root does not follow it — move it away and "
                           "re-run";
  // mkdirat finds each of these names taken, and the open that follows then fails. The dangling
  // link gets the link message too, because the entry is examined without following it.
  for (const Case& c : {Case{"backup", dir_ + "/backup" + link}, Case{"dangling", dir_ + "/dangling" + link},
                        Case{"file", dir_ + "/file is not a directory — move it away and re-run"}}) {
    auto e = ensure_dir(d, c.name, ::getuid(), ::getgid(), 0750);
    ASSERT_FALSE(e) << c.name;
    EXPECT_EQ(e.error(), c.error);
  }
  // Had the link been followed, the target would now have mode 0750, and a mkdir through the
  // dangling one would have created nowhere.
  EXPECT_EQ(mode_of(target), 0700u);
  EXPECT_FALSE(fs::exists(dir_ + "/nowhere"));
  // Nor is a path through the link walked, to make or to open what lies beyond it.
  for (bool make : {false, true}) {
    auto through = open_dir(dir_ + "/backup/fdb", make);
    ASSERT_FALSE(through);
    EXPECT_EQ(through.error(), dir_ + "/backup" + link);
    // The parent here is the link itself, so the refusal comes from open_dir and the text is the
    // same as above.
    auto at = ensure_dir_at(dir_ + "/backup/fdb", ::getuid(), ::getgid(), 0750);
    ASSERT_FALSE(at);
    EXPECT_EQ(at.error(), through.error());
  }
  EXPECT_TRUE(fs::is_empty(target));
}

TEST_F(RootFs, ADirectoryIsMadeOrGivenExactlyItsOwnerAndMode) {
  Dir d = open();
  auto made = ensure_dir(d, "minio", ::getuid(), ::getgid(), 0750);
  ASSERT_TRUE(made) << made.error();
  EXPECT_TRUE(made->made);
  EXPECT_EQ(mode_of(dir_ + "/minio"), 0750u);
  EXPECT_EQ(made->dir.path(), dir_ + "/minio");
  // A setgid, group-writable directory loses both bits.
  ASSERT_EQ(::mkdir((dir_ + "/old").c_str(), 0700), 0);
  // Set by a separate chmod, because the umask applies to the mode given to mkdir.
  ASSERT_EQ(::chmod((dir_ + "/old").c_str(), 02770), 0);
  auto fixed = ensure_dir(d, "old", ::getuid(), ::getgid(), 0750);
  ASSERT_TRUE(fixed) << fixed.error();
  EXPECT_FALSE(fixed->made);
  EXPECT_TRUE(fixed->changed);
  // was keeps the state from before the change, while the directory on disk already has the new
  // mode.
  EXPECT_EQ(fixed->was.st_mode & 07777, 02770u);
  EXPECT_EQ(mode_of(dir_ + "/old"), 0750u);
  // Without a mode an existing directory keeps its own, and a new one is 0755.
  auto kept = ensure_dir(d, "old", ::getuid(), ::getgid(), std::nullopt);
  ASSERT_TRUE(kept);
  // With the owner unchanged and no mode given, the wanted bits equal the present 0750, so neither
  // fchown nor fchmod runs.
  EXPECT_FALSE(kept->made || kept->changed);
  // The Dir returned by one call serves as the parent of the next, so the path is not walked
  // again.
  auto fresh = ensure_dir(fixed->dir, "fdb", ::getuid(), ::getgid(), std::nullopt);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(mode_of(dir_ + "/old/fdb"), 0755u);
  // Names are single components.
  for (const char* bad : {"", ".", "..", "a/b"}) EXPECT_FALSE(ensure_dir(d, bad, ::getuid(), ::getgid(), 0750)) << bad;
}

TEST_F(RootFs, MissingDirectoriesAreMadeOnlyWhereRootAloneCanChangeTheTree) {
  // /tmp is everyone's: nothing is made below it on the way to a directory.
  auto far = ensure_dir_at(dir_ + "/a/b", ::getuid(), ::getgid(), 0750);
  ASSERT_FALSE(far);
  // The error names the first missing component, a, and not the b that was asked for.
  EXPECT_EQ(far.error(), dir_ + "/a: No such file or directory");
  EXPECT_FALSE(fs::exists(dir_ + "/a"));
  // Here a is the last component, which ensure_dir makes even in a directory others can change;
  // only missing parents are refused. The trailing slash is cut before the path is split.
  auto near = ensure_dir_at(dir_ + "/a/", ::getuid(), ::getgid(), 0750);
  ASSERT_TRUE(near) << near.error();
  EXPECT_EQ(near->dir.path(), dir_ + "/a");
  EXPECT_FALSE(open_dir("relative/path"));
}

TEST(RootFsWalk, ALinkInADirectoryOnlyRootCanChangeIsFollowed) {
  // /proc/self is the kernel's link in a directory of root's.
  struct stat want {}, got {};
  ASSERT_EQ(::stat("/proc/self", &want), 0);
  auto d = open_dir("/proc/self");
  ASSERT_TRUE(d) << d.error();
  ASSERT_EQ(::fstat(d->fd(), &got), 0);
  // The same inode shows that the walk reached the directory behind the link, though the Dir still
  // carries the path as it was asked for.
  EXPECT_EQ(got.st_ino, want.st_ino);
  EXPECT_EQ(d->path(), "/proc/self");
  struct stat tmp {};
  ASSERT_EQ(::stat("/tmp", &tmp), 0);
  EXPECT_FALSE(root_held(tmp));  // 1777
}

TEST_F(RootFs, FilesAreReOwnedAndMovedWithoutFollowingALink) {
  Dir d = open();
  const std::string secret = dir_ + "/secret";
  std::ofstream(secret) << "root's";
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  fs::create_symlink(secret, dir_ + "/env");
  auto linked = own_file(d, "env", ::getuid(), ::getgid(), 0644);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), dir_ + "/env is a symbolic link, not a file root wrote — move it away and re-run");
  EXPECT_EQ(mode_of(secret), 0600u);
  ASSERT_EQ(::mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  // Nothing ever opens this FIFO for writing, so an open that waited for a writer would hang the
  // test here.
  auto fifo = own_file(d, "fifo", ::getuid(), ::getgid(), 0644);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error(), dir_ + "/fifo is not a regular file — move it away and re-run");
  ASSERT_TRUE(own_file(d, "secret", ::getuid(), ::getgid(), 0640));
  EXPECT_EQ(mode_of(secret), 0640u);

  // The link moves as the link; an existing name is never replaced.
  ASSERT_EQ(::mkdir((dir_ + "/aside").c_str(), 0700), 0);
  auto aside = open_dir(dir_ + "/aside");
  ASSERT_TRUE(aside);
  ASSERT_TRUE(move(d, "env", *aside, "env"));
  EXPECT_TRUE(fs::is_symlink(dir_ + "/aside/env"));
  EXPECT_TRUE(fs::is_regular_file(secret));
  // The name in aside is taken by a link. The link itself counts as existing, whatever it points
  // to.
  auto taken = move(d, "secret", *aside, "env");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "rename " + secret + " to " + dir_ + "/aside/env: File exists");
  auto st = stat_entry(*aside, "env");
  // The first test is for a lookup that worked, the second for an entry that was found.
  ASSERT_TRUE(st && *st);
  EXPECT_TRUE(S_ISLNK((*st)->st_mode));
  ASSERT_TRUE(remove(*aside, "env"));
  EXPECT_TRUE(fs::is_regular_file(secret));
  auto gone = stat_entry(*aside, "env");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);

  auto list = entries(d);
  ASSERT_TRUE(list) << list.error();
  std::vector<std::string> names;
  for (const Entry& e : *list) names.push_back(e.name);
  // Directory order is not defined, so the names are sorted before they are compared. env is
  // missing from the list because it was moved to aside and removed there.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"aside", "fifo", "secret"}));
}

}  // namespace
}  // namespace mirvak::quorvel::rootfs
