// The embedded store on a small file system of its own (a loop-mounted ext4
// image; needs root, skipped elsewhere): merges of its tables take only the
// room above the write floor, so that writes go on while more than the floor
// is free, and a start with little room first removes the table files merges
// cut short left behind.
#include "kv/database.hpp"
#include "kv/testing/kv_testing.hpp"

#include "core/metrics.hpp"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <string>
#include <thread>

namespace mirvak::kv {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing::run_sync;

constexpr std::uint64_t kFloor = 32u << 20;
constexpr std::uint64_t kMiB = 1u << 20;

std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    if (::pclose(p) != 0) return {};
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

std::uint64_t free_bytes(const fs::path& dir) {
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

// A fresh ext4 file system of `mib` MiB mounted on a private directory.
class LoopFs {
 public:
  explicit LoopFs(unsigned mib) {
    if (::geteuid() != 0) {
      why_ = "mounting a loop file system needs root";
      return;
    }
    char tmpl[] = "/tmp/mirvak-kv-space-XXXXXX";  // mkdtemp: 0700
    if (!::mkdtemp(tmpl)) return;
    top_ = tmpl;
    const fs::path image = top_ / "fs.img";
    mnt_ = top_ / "mnt";
    fs::create_directory(mnt_);
    std::ofstream(image.string()).close();
    fs::resize_file(image, static_cast<std::uintmax_t>(mib) * kMiB);
    if (run("mkfs.ext4 -q -F -m 0 " + image.string() + " && echo ok") != "ok") {
      why_ = "mkfs.ext4 is not usable here";
      return;
    }
    loop_ = run("losetup --find --show " + image.string());
    if (loop_.empty()) {
      why_ = "loop devices are not available here";
      return;
    }
    if (run("mount " + loop_ + " " + mnt_.string() + " && echo ok") != "ok") {
      why_ = "mounting is not allowed here";
      return;
    }
    mounted_ = true;
  }
  ~LoopFs() {
    if (mounted_) run("umount " + mnt_.string());
    if (!loop_.empty()) run("losetup -d " + loop_);
    std::error_code ec;
    if (!top_.empty()) fs::remove_all(top_, ec);
  }
  bool ok() const { return mounted_; }
  const std::string& why() const { return why_; }
  const fs::path& mnt() const { return mnt_; }

  // Fills the file system up to `leave` bytes free (a preallocated file).
  void fill(std::uint64_t leave) {
    const int fd = ::open((mnt_ / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::uint64_t free = free_bytes(mnt_);
    if (free > leave) {
      ASSERT_EQ(::posix_fallocate(fd, 0, static_cast<off_t>(free - leave)), 0);
    }
    ::close(fd);
  }
  void unfill() { fs::remove(mnt_ / "filler"); }
  // Grows or shrinks the filler so that `leave` bytes are free, without
  // freeing it first (a look of the store's at that moment would see room
  // that is not there).
  void leave(std::uint64_t leave) {
    const int fd = ::open((mnt_ / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    const std::uint64_t free = free_bytes(mnt_), size = static_cast<std::uint64_t>(st.st_size);
    if (free > leave) {
      ASSERT_EQ(::posix_fallocate(fd, 0, static_cast<off_t>(size + (free - leave))), 0);
    } else if (free < leave) {
      ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size - std::min(size, leave - free))), 0);
    }
    ::close(fd);
  }

 private:
  fs::path top_, mnt_;
  std::string loop_, why_;
  bool mounted_ = false;
};

std::string key_of(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "k%06d", i);
  return buf;
}

// Sets `count` keys from `first` (modulo `keys`) to 1.5 KB values of `fill`.
Result<void> write_keys(Database& db, int first, int count, int keys, char fill) {
  return run_sync(db.run([=](Transaction& tr) -> asio::awaitable<Result<void>> {
    const std::string value(1536, fill);
    for (int i = 0; i < count; ++i) tr.set(key_of((first + i) % keys), value);
    co_return Result<void>{};
  }));
}

// write_keys, with a write the store refuses near its floor tried again
// until it is taken (the store's probe takes writes again once its flushes
// have freed the room), for at most 20 s.
Result<void> write_keys_until_taken(Database& db, int first, int count, int keys, char fill) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    auto r = write_keys(db, first, count, keys, fill);
    if (r || r.error().code() != Code::store_unavailable || std::chrono::steady_clock::now() >= until) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

EmbeddedOptions small_options(Compaction compaction) {
  EmbeddedOptions o;
  o.compaction = compaction;
  o.memtable_bytes = 1u << 20;
  o.commit_log_file_bytes = 1u << 20;
  o.block_cache_bytes = 8u << 20;
  o.probe_interval = std::chrono::milliseconds(100);
  // The small pieces throughout, whatever the file system.
  o.large_merges_free_bytes = std::numeric_limits<std::uint64_t>::max();
  return o;
}

// Whether the postponed merges ran (the metric back at 0) within `limit`,
// looked at every 100 ms.
bool merges_run_within(std::chrono::milliseconds limit) {
  for (auto waited = std::chrono::milliseconds(0); waited < limit; waited += std::chrono::milliseconds(100)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (core::metrics::STORE_MERGE_POSTPONED_BYTES.value() == 0) return true;
  }
  return false;
}

class KvSpace : public ::testing::TestWithParam<Compaction> {};

// The bytes of the store's table files.
std::uint64_t table_bytes(const fs::path& dir) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().extension() == ".sst") {
      total += e.file_size(ec);
    }
  return total;
}

// Waits until no merge writes: the table files unchanged for half a second.
void settle(const fs::path& dir) {
  std::uint64_t last = table_bytes(dir);
  int still = 0;
  for (int i = 0; i < 300 && still < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::uint64_t now = table_bytes(dir);
    still = now == last ? still + 1 : 0;
    last = now;
  }
}

// 24 MB of live data on 320 MB, filled to the floor and 48 MB free (the
// headroom and 16 MB for merges), then overwritten by 16 MB: two thirds of
// the live data, past the half of the oldest sorted run at which universal
// compaction merges the newer runs into it (36 MB and more), which does not
// fit.
// The overwrites, with the logs they pass through, stay within the
// headroom, so that no merge that was let start can take the free space
// under the floor. Writes go on, the merge
// waits (named by the metric), and it runs once there is room again.
TEST_P(KvSpace, MergesThatDoNotFitWaitAndWritesGoOn) {
  LoopFs disk(320);
  if (!disk.ok()) GTEST_SKIP() << disk.why();
  const auto dir = disk.mnt() / "kv";
  auto db = Database::open(dir.string(), small_options(GetParam())).value();
  constexpr int kKeys = 16000;  // 24 MB live
  for (int i = 0; i < kKeys; i += 100) ASSERT_TRUE(write_keys(db, i, 100, kKeys, 'a'));
  // A merge still running when the room shrinks was let start with more.
  settle(dir);

  disk.fill(kFloor + (48u << 20));
  const std::uint64_t at_fill = free_bytes(disk.mnt());
  // The free space, sampled every 5 ms while the overwrites run.
  std::atomic<std::uint64_t> least{at_fill};
  std::atomic<bool> postponed{false}, done{false};
  std::thread sampler([&] {
    while (!done.load()) {
      least.store(std::min(least.load(), free_bytes(disk.mnt())));
      if (core::metrics::STORE_MERGE_POSTPONED_BYTES.value() > 0) postponed.store(true);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  for (int commit = 0; commit < 107; ++commit) {
    auto r = write_keys(db, commit * 977, 100, kKeys, static_cast<char>('b' + commit % 20));
    EXPECT_TRUE(r) << "commit " << commit << " refused with " << free_bytes(disk.mnt()) << " bytes free: "
                   << to_string(r.error());
    if (!r) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (int i = 0; i < 40 && GetParam() == Compaction::universal && !postponed.load(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  done.store(true);
  sampler.join();
  EXPECT_GE(least.load(), kFloor) << "free space at the fill: " << at_fill;
  // That merge of universal compaction is the one that cannot fit; merges
  // in levels are small enough to run.
  if (GetParam() == Compaction::universal) {
    EXPECT_TRUE(postponed.load());
  }

  // Room again: the merge runs, and the metric says so.
  disk.unfill();
  const bool merged = merges_run_within(std::chrono::milliseconds(15000));
  EXPECT_TRUE(merged) << free_bytes(disk.mnt()) << " bytes free";
  EXPECT_TRUE(write_keys(db, 0, 100, kKeys, 'z'));
}

// With no room for any merge (less free space than the floor and its
// headroom, more than the floor), every flush adds a file that no merge
// takes. RocksDB would stop writes at 36 such files with space free, and the
// commits would neither be taken nor refused: they are taken until the floor.
TEST_P(KvSpace, FlushedFilesThatPileUpWhileMergesWaitNeverStopWrites) {
  LoopFs disk(256);
  if (!disk.ok()) GTEST_SKIP() << disk.why();
  const auto dir = disk.mnt() / "kv";
  auto o = small_options(GetParam());
  o.memtable_bytes = 64u << 10;  // a flush about every commit below
  auto db = Database::open(dir.string(), o).value();
  constexpr int kKeys = 4000;  // 6 MB live
  for (int i = 0; i < kKeys; i += 100) ASSERT_TRUE(write_keys(db, i, 100, kKeys, 'a'));
  settle(dir);
  disk.fill(kFloor + (20u << 20));
  // The space watch's next look (every 250 ms) sets merges to the room left.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  // 160 commits of 45 KB: some 80 flushed files, 7 MB. A commit that
  // stalls ends the run (the writer cannot be taken back).
  std::promise<int> done;
  auto finished = done.get_future();
  std::thread writer([&db, &done] {
    int taken = 0;
    for (int commit = 0; commit < 160; ++commit) {
      if (!write_keys(db, commit * 97, 30, kKeys, static_cast<char>('b' + commit % 20))) break;
      ++taken;
    }
    done.set_value(taken);
  });
  if (finished.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    std::fprintf(stderr, "commits stalled with %llu bytes free\n",
                 static_cast<unsigned long long>(free_bytes(disk.mnt())));
    std::abort();
  }
  writer.join();
  EXPECT_EQ(finished.get(), 160) << free_bytes(disk.mnt()) << " bytes free";
  // The merge is tried again every second or so (later on a loaded machine).
  for (int i = 0; i < 100 && core::metrics::STORE_MERGE_POSTPONED_BYTES.value() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_GT(core::metrics::STORE_MERGE_POSTPONED_BYTES.value(), 0u);
  // Room again: the files are merged and writes go on.
  disk.unfill();
  const bool merged = merges_run_within(std::chrono::milliseconds(15000));
  EXPECT_TRUE(merged);
  EXPECT_TRUE(write_keys(db, 0, 100, kKeys, 'z'));
}

// Overwrites without end into 8 MB memtables with 40 MB above the floor
// free: the writes are refused before the memtables' flushes and the merges
// could take the disk to 0 (a flush that fails there leaves a store that
// no probe takes back under the floor), and taken again once there is room.
TEST_P(KvSpace, WritesStopBeforeFlushesAndMergesFillTheDisk) {
  LoopFs disk(256);
  if (!disk.ok()) GTEST_SKIP() << disk.why();
  const auto dir = disk.mnt() / "kv";
  auto o = small_options(GetParam());
  o.memtable_bytes = 8u << 20;
  auto db = Database::open(dir.string(), o).value();
  constexpr int kKeys = 8000;  // 12 MB live
  for (int i = 0; i < kKeys; i += 100) ASSERT_TRUE(write_keys(db, i, 100, kKeys, 'a'));
  settle(dir);
  disk.fill(kFloor + (40u << 20));
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  std::atomic<std::uint64_t> least{free_bytes(disk.mnt())};
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done.load()) {
      least.store(std::min(least.load(), free_bytes(disk.mnt())));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  // Up to 90 MB of overwrites, more than the free space.
  int taken = 0;
  std::optional<Error> refusal;
  for (int commit = 0; commit < 600 && !refusal; ++commit) {
    auto r = write_keys(db, commit * 97, 100, kKeys, static_cast<char>('b' + commit % 20));
    if (r) ++taken;
    else refusal = r.error();
  }
  // What the memtables and merges of those writes still have to write.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  done.store(true);
  sampler.join();
  ASSERT_TRUE(refusal) << taken << " commits taken, " << free_bytes(disk.mnt()) << " bytes free";
  EXPECT_EQ(refusal->code(), Code::store_unavailable) << to_string(*refusal);
  EXPECT_GT(taken, 20);
  EXPECT_GE(least.load(), 8u << 20) << "after " << taken << " commits";
  disk.unfill();
  bool again = false;
  for (int i = 0; i < 100 && !again; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    again = static_cast<bool>(write_keys(db, i, 10, kKeys, 'z'));
  }
  EXPECT_TRUE(again);
}

// A store left with merges waiting (some 80 flushed files that no merge took,
// more than RocksDB's slowing and stopping of writes allow) and commits past
// its flushed tables, started again and again with free space above the
// start's floor and below what any merge needs: each open replays the log,
// flushes and comes up with its merges postponed, and takes writes.
TEST_P(KvSpace, StartsWithMergesWaitingComeUp) {
  LoopFs disk(256);
  if (!disk.ok()) GTEST_SKIP() << disk.why();
  const auto dir = disk.mnt() / "kv";
  auto o = small_options(GetParam());
  o.memtable_bytes = 64u << 10;  // a flush about every commit below
  constexpr int kKeys = 4000;    // 6 MB live
  // Free space for each start: above the 56 MiB the open needs (its 64 KiB
  // memtable), some 40 MB
  // below what a merge needs beside the floor and its headroom.
  constexpr std::uint64_t kLeave = 62u * 1000 * 1000;
  {
    auto db = Database::open(dir.string(), o).value();
    for (int i = 0; i < kKeys; i += 100) ASSERT_TRUE(write_keys(db, i, 100, kKeys, 'a'));
    settle(dir);
    disk.fill(kLeave);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    for (int commit = 0; commit < 160; ++commit)
      ASSERT_TRUE(write_keys(db, commit * 97, 30, kKeys, static_cast<char>('b' + commit % 20)));
    ASSERT_TRUE(write_keys(db, 0, 1, kKeys, 'y'));  // stays in the memtable: replayed by the next open
  }
  for (int start = 0; start < 8; ++start) {
    disk.unfill();
    disk.fill(kLeave);
    std::promise<Result<Database>> opened;
    auto result = opened.get_future();
    std::thread opener([&] { opened.set_value(Database::open(dir.string(), o)); });
    if (result.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      std::fprintf(stderr, "start %d did not come up in 60 s with %llu bytes free\n", start,
                   static_cast<unsigned long long>(free_bytes(disk.mnt())));
      std::abort();
    }
    opener.join();
    auto db = result.get();
    ASSERT_TRUE(db) << "start " << start << ": " << to_string(db.error());
    for (int i = 0; i < 3; ++i)
      EXPECT_TRUE(write_keys(*db, start * 300 + i * 100, 30, kKeys, 'c')) << "start " << start;
    EXPECT_TRUE(write_keys(*db, 1, 1, kKeys, 'y')) << "start " << start;
    db->close();
  }
  // Room again: the files are merged and the store takes writes as before.
  disk.unfill();
  auto db = Database::open(dir.string(), o).value();
  const bool merged = merges_run_within(std::chrono::milliseconds(15000));
  EXPECT_TRUE(merged);
  EXPECT_TRUE(write_keys(db, 0, 100, kKeys, 'z'));
}

// A store whose merges have waited while some 40 flushed files of 2 MB
// piled up (80 MB, more than the free space each start leaves), started
// again and again: the first merges of an open, picked before the engine
// had counted its tables, began with the room of an empty store and wrote
// until the disk was full. No merge may begin before it fits above the
// floor and its headroom, so the free space, sampled every 5 ms through
// the starts, never falls under the floor.
TEST_P(KvSpace, StartsOfAStoreWhoseMergesWaitNeverTakeTheDiskUnderItsFloor) {
  LoopFs disk(256);
  if (!disk.ok()) GTEST_SKIP() << disk.why();
  const auto dir = disk.mnt() / "kv";
  auto o = small_options(GetParam());
  o.memtable_bytes = 2u << 20;
  // Writes go on above the floor (some 40 MB here), merges need 64 MB
  // beside their input: none fits.
  constexpr std::uint64_t kSqueeze = 62u * 1000 * 1000;
  constexpr int kKeys = 60000;  // 90 MB of keys written once each
  {
    auto db = Database::open(dir.string(), o).value();
    disk.leave(kSqueeze);
    // Whether the merges were postponed, sampled while the keys go in: a
    // merge the store tries again on a loaded machine may not be tried
    // within the metric's three seconds right when the writes end.
    std::atomic<bool> postponed{false}, written{false};
    std::thread watch([&] {
      while (!written.load() && !postponed.load()) {
        if (core::metrics::STORE_MERGE_POSTPONED_BYTES.value() > 0) postponed.store(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    for (int i = 0; i < kKeys; i += 100) {
      // Memtables still being flushed on a slow disk, with their logs, may
      // take the store to its floor for a moment: writes are refused until
      // the flushes have freed the room, then taken again.
      auto r = write_keys_until_taken(db, i, 100, kKeys, 'a');
      if (!r) {
        written.store(true);
        watch.join();
        FAIL() << "key " << i << ", " << free_bytes(disk.mnt()) << " free: " << to_string(r.error());
      }
      if (i % 1400 == 0) disk.leave(kSqueeze);
    }
    for (int i = 0; i < 100 && !postponed.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    written.store(true);
    watch.join();
    ASSERT_TRUE(postponed.load()) << free_bytes(disk.mnt()) << " bytes free, tables " << table_bytes(dir);
    ASSERT_GT(table_bytes(dir), 60u << 20);
  }
  std::atomic<std::uint64_t> least{std::numeric_limits<std::uint64_t>::max()};
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done.load()) {
      least.store(std::min(least.load(), free_bytes(disk.mnt())));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  // Each start with 70 MB free: above what a start needs, under what the
  // waiting merges need.
  for (int start = 0; start < 8; ++start) {
    disk.leave(70u * 1000 * 1000);
    auto db = Database::open(dir.string(), o);
    ASSERT_TRUE(db) << "start " << start << ": " << to_string(db.error());
    EXPECT_TRUE(write_keys(*db, start * 100, 100, kKeys, 'b')) << "start " << start;
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    db->close();
  }
  done.store(true);
  sampler.join();
  EXPECT_GE(least.load(), kFloor);
  // Room again: the merges run.
  disk.unfill();
  auto db = Database::open(dir.string(), o).value();
  const bool merged = merges_run_within(std::chrono::milliseconds(30000));
  EXPECT_TRUE(merged);
  EXPECT_TRUE(write_keys(db, 0, 100, kKeys, 'z'));
}

// The least free space a start opens with is where it could take writes:
// with less it ends with its message, with a little more it takes them.
TEST(KvSpaceStart, AStartOpensOnlyWhereItTakesWrites) {
  LoopFs disk(160);
  if (!disk.ok()) GTEST_SKIP() << disk.why();
  const auto dir = disk.mnt() / "kv";
  auto o = small_options(Compaction::level);
  o.memtable_bytes = 16u << 20;  // the daemon's
  {
    auto db = Database::open(dir.string(), o).value();
    ASSERT_TRUE(write_keys(db, 0, 100, 4000, 'a'));
  }
  // The floor (32 MiB and the next log file, 1.1 memtables), what the open
  // allocates (its log file and manifest, 24 MiB) and the memtable's first
  // blocks.
  const std::uint64_t needs = kFloor + (16u << 20) + (16u << 20) / 10 + (24u << 20) + (4u << 20);
  struct Case {
    std::int64_t beside;  // free space at the start, less `needs`
    bool opens;
  };
  for (const Case c : {Case{-(2 << 20), false}, Case{2 << 20, true}}) {
    disk.fill(needs + c.beside);
    auto db = Database::open(dir.string(), o);
    ASSERT_EQ(static_cast<bool>(db), c.opens) << c.beside << ": " << (db ? "" : to_string(db.error()));
    if (!db) {
      EXPECT_NE(db.error().message().find("(the store needs " + std::to_string(needs) + ")"), std::string::npos)
          << db.error().message();
      continue;
    }
    // Taken, and still taken after the space watch's next looks.
    for (int i = 0; i < 5; ++i) {
      EXPECT_TRUE(write_keys(*db, i * 10, 10, 4000, 'b')) << i << ": " << free_bytes(disk.mnt()) << " free";
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  }
}

// A start with too little free space counts the table files no version of
// the store refers to (the output of merges cut short) as free: it removes
// them and opens.
TEST_P(KvSpace, StartRemovesTheOutputOfMergesCutShort) {
  LoopFs disk(160);
  if (!disk.ok()) GTEST_SKIP() << disk.why();
  const auto dir = disk.mnt() / "kv";
  {
    auto db = Database::open(dir.string(), small_options(GetParam())).value();
    for (int i = 0; i < 4000; i += 100) ASSERT_TRUE(write_keys(db, i, 100, 4000, 'a'));
  }
  // What a merge cut short by the end of the run leaves: a table file of
  // 24 MiB that the store does not list.
  const auto leftover = dir / "900000.sst";
  {
    const int fd = ::open(leftover.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::posix_fallocate(fd, 0, 24 * kMiB), 0);
    ::close(fd);
  }
  disk.fill(48 * kMiB);  // under the 57 MiB a start needs; 72 with the leftover
  auto db = Database::open(dir.string(), small_options(GetParam()));
  ASSERT_TRUE(db) << to_string(db.error());
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_TRUE(write_keys(*db, 0, 100, 4000, 'b'));
  *db = Database();

  // Without such files to remove, the start still refuses as before.
  disk.unfill();
  disk.fill(40 * kMiB);
  auto refused = Database::open(dir.string(), small_options(GetParam()));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("bytes free on its file system"), std::string::npos)
      << refused.error().message();
}

// A start that fails after the open (a port taken) closes the store while
// the merge its open began runs: a store of many level-0 files opened in
// levels and closed at once, again and again, with a read still running.
TEST(KvSpaceStart, ClosingRightAfterTheOpenWhileItsMergeBeginsIsClean) {
  testing::TempDir tmp;
  const std::string dir = tmp.sub("kv");
  {
    auto o = small_options(Compaction::universal);
    auto db = Database::open(dir, o).value();
    for (int i = 0; i < 6000; i += 100) ASSERT_TRUE(write_keys(db, i, 100, 6000, 'a'));
  }
  for (int round = 0; round < 12; ++round) {
    auto o = small_options(round % 2 ? Compaction::level : Compaction::universal);
    auto db = Database::open(dir, o);
    ASSERT_TRUE(db) << to_string(db.error());
    // New level-0 files for the next open's merge.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(write_keys(*db, round * 500 + i * 100, 100, 6000, 'b'));
    std::thread reader([d = *db] {
      auto got = run_sync(d.run([](Transaction& tr) -> asio::awaitable<Result<std::optional<std::string>>> {
        co_return co_await tr.get(key_of(7));
      }));
      (void)got;
    });
    reader.join();
    db->close();
    *db = Database();
  }
  auto db = Database::open(dir, small_options(Compaction::level)).value();
  auto got = run_sync(db.run([](Transaction& tr) -> asio::awaitable<Result<std::optional<std::string>>> {
    co_return co_await tr.get(key_of(7));
  }));
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->has_value());
}

// The level-0 files a merge in levels waits for, as the store's newest
// options file has them (RocksDB writes one at the open and at each change).
int level0_files_a_merge(const fs::path& dir) {
  fs::path newest;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const auto name = e.path().filename().string();
    if (name.starts_with("OPTIONS-") && (newest.empty() || name > newest.filename().string())) newest = e.path();
  }
  std::ifstream in(newest);
  std::string line;
  while (std::getline(in, line)) {
    const auto at = line.find("level0_file_num_compaction_trigger=");
    if (at != std::string::npos) return std::stoi(line.substr(at + 35));
  }
  return -1;
}

// Merges in levels take large pieces while the file system has room to
// spare, small ones once it is short of it, and large ones again when the
// room comes back; writes go on throughout.
TEST(KvSpaceLevels, MergePiecesFollowTheFreeSpace) {
  LoopFs disk(256);
  if (!disk.ok()) GTEST_SKIP() << disk.why();
  const auto dir = disk.mnt() / "kv";
  auto o = small_options(Compaction::level);
  o.large_merges_free_bytes = 160u << 20;
  auto db = Database::open(dir.string(), o).value();
  EXPECT_EQ(level0_files_a_merge(dir), 8);
  const auto wait_for = [&](int files) {
    for (int i = 0; i < 100 && level0_files_a_merge(dir) != files; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return level0_files_a_merge(dir);
  };
  ASSERT_TRUE(write_keys(db, 0, 100, 4000, 'a'));
  disk.fill(60u << 20);
  EXPECT_EQ(wait_for(2), 2) << free_bytes(disk.mnt()) << " bytes free";
  ASSERT_TRUE(write_keys(db, 100, 100, 4000, 'b'));
  disk.unfill();
  EXPECT_EQ(wait_for(8), 8) << free_bytes(disk.mnt()) << " bytes free";
  ASSERT_TRUE(write_keys(db, 200, 100, 4000, 'c'));
  db.close();
  db = Database();
  // A store opened short of room begins with the small pieces.
  disk.fill(120u << 20);
  auto again = Database::open(dir.string(), o);
  ASSERT_TRUE(again) << to_string(again.error());
  db = std::move(*again);
  EXPECT_EQ(level0_files_a_merge(dir), 2);
  ASSERT_TRUE(write_keys(db, 300, 100, 4000, 'd'));
}

INSTANTIATE_TEST_SUITE_P(Styles, KvSpace, ::testing::Values(Compaction::universal, Compaction::level),
                         [](const auto& info) { return info.param == Compaction::level ? "level" : "universal"; });

}  // namespace
}  // namespace mirvak::kv
