// The commit log's replay after what a crash leaves in its files: a torn
// tail, a hole, a damaged record, a reused file's old records, and a file a
// later run never wrote to.
#include "kv/embedded/commit_log.hpp"

#include "kv/database.hpp"
#include "kv/testing/kv_testing.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace mirvak::kv::embedded {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

std::string payload(std::uint64_t seq, std::size_t bytes) {
  std::string p(bytes, '\0');
  for (std::size_t i = 0; i < bytes; ++i) p[i] = static_cast<char>('a' + (seq * 7 + i) % 26);
  return p;
}

std::shared_ptr<CommitLog> open_log(const std::string& dir, std::size_t file_bytes = 8u << 20,
                                    bool spares = false) {
  auto log = CommitLog::open(dir, CommitLog::Options{.faults = nullptr, .file_bytes = file_bytes, .prepare_spares = spares});
  EXPECT_TRUE(log) << (log ? "" : log.error().message());
  return log ? *log : nullptr;
}

// A log opened on `dir` with nothing to replay, started.
std::shared_ptr<CommitLog> started_log(const std::string& dir, std::size_t file_bytes, bool spares = false) {
  auto log = open_log(dir, file_bytes, spares);
  EXPECT_TRUE(log->replay(0, [](std::string_view) { return std::optional<std::string>(); }));
  EXPECT_TRUE(log->start());
  return log;
}

// What a replay after `after` hands over, in order.
std::vector<std::string> replayed(const std::string& dir, std::uint64_t after, std::uint64_t* last = nullptr) {
  auto log = open_log(dir);
  std::vector<std::string> out;
  auto r = log->replay(after, [&](std::string_view p) -> std::optional<std::string> {
    out.emplace_back(p);
    return std::nullopt;
  });
  EXPECT_TRUE(r);
  if (last && r) *last = *r;
  return out;
}

// Writes records 1..count (record i of sizes[i % sizes.size()] bytes),
// synced, into a fresh log.
void write_records(const std::string& dir, std::uint64_t count, const std::vector<std::size_t>& sizes,
                   std::size_t file_bytes = 8u << 20) {
  auto log = started_log(dir, file_bytes);
  for (std::uint64_t seq = 1; seq <= count; ++seq) {
    ASSERT_EQ(log->append(seq, payload(seq, sizes[seq % sizes.size()])), std::nullopt);
    log->written(seq, seq);
  }
  ASSERT_EQ(log->sync(), std::nullopt);
}

std::vector<std::string> log_files(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().string());
  std::sort(out.begin(), out.end());
  return out;
}

void overwrite(const std::string& path, off_t offset, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// Where record `seq` starts in a one-file log of records of `size` bytes.
off_t record_offset(std::uint64_t seq, std::size_t size) {
  return static_cast<off_t>(4096 + (seq - 1) * (24 + size));
}

TEST(CommitLog, ReplayStopsAtTheFirstRecordThatIsNotTheNext) {
  constexpr std::size_t kSize = 1000;
  constexpr std::uint64_t kCount = 40;
  struct Case {
    const char* name;
    std::function<void(const std::string& file)> damage;
    std::uint64_t survivors;  // records 1..survivors replay
  };
  const Case cases[] = {
      {"intact", [](const std::string&) {}, kCount},
      {"torn tail", [](const std::string& f) { fs::resize_file(f, record_offset(kCount, kSize) + 500); },
       kCount - 1},
      // The page cache wrote a later page but not the one with record 20's
      // start: 21 and later are on the disk and must stay unapplied.
      {"hole", [](const std::string& f) {
         const off_t page = record_offset(20, kSize) / 4096 * 4096;
         overwrite(f, page, std::string(4096, '\0'));
       }, 0 /* set below */},
      {"damaged payload", [](const std::string& f) { overwrite(f, record_offset(30, kSize) + 24 + 10, "X"); },
       29},
      {"damaged length", [](const std::string& f) { overwrite(f, record_offset(12, kSize) + 4, "\x7f"); }, 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string log_dir = dir.sub("log");
    write_records(log_dir, kCount, {kSize});
    auto files = log_files(log_dir);
    ASSERT_EQ(files.size(), 1u);
    c.damage(files[0]);
    std::uint64_t survivors = c.survivors;
    if (std::string(c.name) == "hole") {
      // Every record that starts before the zeroed page.
      const off_t page = record_offset(20, kSize) / 4096 * 4096;
      survivors = 0;
      while (record_offset(survivors + 1, kSize) + 24 + static_cast<off_t>(kSize) <= page) ++survivors;
      ASSERT_LT(survivors, 20u);
    }
    std::uint64_t last = 0;
    auto got = replayed(log_dir, 0, &last);
    EXPECT_EQ(last, survivors);
    ASSERT_EQ(got.size(), survivors);
    for (std::uint64_t i = 0; i < survivors; ++i) EXPECT_EQ(got[i], payload(i + 1, kSize)) << i;
    // The records the tables already hold are skipped.
    auto tail = replayed(log_dir, 5, &last);
    EXPECT_EQ(last, survivors);
    EXPECT_EQ(tail.size(), survivors - 5);
  }
}

// Records spread over files; flushed files are reused, and a reused file's
// old records (another stamp) never follow its new ones, even where they
// line up exactly behind them.
TEST(CommitLog, AReusedFileReplaysOnlyItsNewRecords) {
  TempDir dir;
  const std::string log_dir = dir.sub("log");
  constexpr std::size_t kFile = 64u << 10;
  {
    auto log = started_log(log_dir, kFile);
    for (std::uint64_t seq = 1; seq <= 30; ++seq) {
      ASSERT_EQ(log->append(seq, payload(seq, 10'000)), std::nullopt);
      log->written(seq, seq);
    }
    const std::size_t files = log->file_count();
    EXPECT_GE(files, 5u);
    // RocksDB's tables hold everything through record 30.
    log->flushed(30);
    for (std::uint64_t seq = 31; seq <= 33; ++seq) {
      ASSERT_EQ(log->append(seq, payload(seq, 10'000)), std::nullopt);
      log->written(seq, seq);
    }
    // Record 33 no longer fits the reused file: the next one is reused too.
    for (std::uint64_t seq = 34; seq <= 40; ++seq) {
      ASSERT_EQ(log->append(seq, payload(seq, 10'000)), std::nullopt);
      log->written(seq, seq);
    }
    EXPECT_GE(log->reuses(), 1u);
    EXPECT_EQ(log->file_count(), files);
    ASSERT_EQ(log->sync(), std::nullopt);
  }
  std::uint64_t last = 0;
  auto got = replayed(log_dir, 30, &last);
  EXPECT_EQ(last, 40u);
  ASSERT_EQ(got.size(), 10u);
  for (std::uint64_t i = 0; i < 10; ++i) EXPECT_EQ(got[i], payload(31 + i, 10'000));
}

// The committer writes records ahead of the applier: a file is reused only
// once every record in it is reported written to RocksDB and flushed, and a
// record whose write is never reported (it failed) keeps its file for good.
TEST(CommitLog, AFileWaitsForItsRecordsToBeWrittenBeforeReuse) {
  TempDir dir;
  constexpr std::size_t kFile = 64u << 10;
  auto log = started_log(dir.sub("log"), kFile);
  // Each record fills a file: records 1, 2 and 3 go to three files.
  for (std::uint64_t seq = 1; seq <= 3; ++seq) ASSERT_EQ(log->append(seq, payload(seq, 40'000)), std::nullopt);
  ASSERT_EQ(log->file_count(), 3u);
  // Flushes cover everything, but nothing is reported written yet.
  log->flushed(1000);
  ASSERT_EQ(log->append(4, payload(4, 40'000)), std::nullopt);
  EXPECT_EQ(log->reuses(), 0u);
  EXPECT_EQ(log->file_count(), 4u);
  // Record 1's write failed (never reported); 2 and 3 reach RocksDB.
  log->written(2, 20);
  log->written(3, 30);
  log->flushed(1000);
  ASSERT_EQ(log->append(5, payload(5, 40'000)), std::nullopt);  // reuses record 2's file
  EXPECT_EQ(log->reuses(), 1u);
  log->written(4, 40);
  log->written(5, 50);
  log->flushed(1000);
  ASSERT_EQ(log->append(6, payload(6, 40'000)), std::nullopt);  // record 3's, then 4's
  ASSERT_EQ(log->append(7, payload(7, 40'000)), std::nullopt);
  EXPECT_EQ(log->reuses(), 3u);
  // Record 1's file never came back: a new file takes record 8.
  ASSERT_EQ(log->append(8, payload(8, 40'000)), std::nullopt);
  EXPECT_EQ(log->reuses(), 3u);
  EXPECT_EQ(log->file_count(), 5u);
}

// Records abandoned after a failed write never replay, however far they
// reached the file, also when later records of the same file are whole;
// the records written after, numbered from the abandoned one again, start
// a file of their own and replay after the earlier ones.
TEST(CommitLog, AbandonedRecordsNeverReplayAndTheNextOnesDo) {
  struct Case {
    const char* name;
    std::uint64_t abandon;  // the first abandoned record (after 1..4 and 5..6 appended)
  };
  const Case cases[] = {{"the last record", 6}, {"two records, the later one whole", 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string log_dir = dir.sub("log");
    {
      auto log = started_log(log_dir, 1u << 20);
      for (std::uint64_t seq = 1; seq <= 6; ++seq) {
        ASSERT_EQ(log->append(seq, payload(seq, 3000)), std::nullopt);
        if (seq < c.abandon) log->written(seq, seq);
      }
      ASSERT_EQ(log->sync(), std::nullopt);
      ASSERT_EQ(log->abandon_from(c.abandon), std::nullopt);
      const std::size_t files = log->file_count();
      for (std::uint64_t seq = c.abandon; seq < c.abandon + 3; ++seq) {
        ASSERT_EQ(log->append(seq, payload(seq + 100, 2000)), std::nullopt);
        log->written(seq, seq);
      }
      ASSERT_EQ(log->sync(), std::nullopt);
      EXPECT_EQ(log->file_count(), files + 1);
    }
    std::uint64_t last = 0;
    auto got = replayed(log_dir, 0, &last);
    EXPECT_EQ(last, c.abandon + 2);
    ASSERT_EQ(got.size(), c.abandon + 2);
    for (std::uint64_t seq = 1; seq < c.abandon; ++seq) EXPECT_EQ(got[seq - 1], payload(seq, 3000)) << seq;
    for (std::uint64_t seq = c.abandon; seq < c.abandon + 3; ++seq)
      EXPECT_EQ(got[seq - 1], payload(seq + 100, 2000)) << seq;
  }
}

// After a failed write the records from the first in doubt on are
// abandoned while later ones may already sit in later files (a rotation
// between them): none of them replays, whichever file holds it, before or
// after the records that take their numbers.
TEST(CommitLog, AbandonedRecordsInLaterFilesNeverReplay) {
  struct Case {
    const char* name;
    std::uint64_t appended;  // records 1..5 of 12,000 bytes fill the first file, later ones of 8,000
    std::uint64_t abandon;   // the first abandoned record; the ones before it are written
  };
  const Case cases[] = {
      {"a rotation inside the abandoned range", 12, 5},
      {"two rotations inside it", 16, 5},
      {"all of it in the second file", 12, 8},
  };
  constexpr std::size_t kFile = 64u << 10;
  const auto size_of = [](std::uint64_t seq) -> std::size_t { return seq <= 5 ? 12'000 : 8'000; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string log_dir = dir.sub("log");
    {
      auto log = started_log(log_dir, kFile);
      for (std::uint64_t seq = 1; seq <= c.appended; ++seq) {
        ASSERT_EQ(log->append(seq, payload(seq, size_of(seq))), std::nullopt);
        if (seq < c.abandon) log->written(seq, seq);
      }
      ASSERT_EQ(log->sync(), std::nullopt);
      ASSERT_GE(log->file_count(), c.appended > 12 ? 3u : 2u);
      ASSERT_EQ(log->abandon_from(c.abandon), std::nullopt);
      for (std::uint64_t seq = c.abandon; seq < c.abandon + 3; ++seq) {
        ASSERT_EQ(log->append(seq, payload(seq + 100, 500)), std::nullopt);
        log->written(seq, seq);
      }
      ASSERT_EQ(log->sync(), std::nullopt);
    }
    std::vector<std::string> want;
    for (std::uint64_t seq = 1; seq < c.abandon; ++seq) want.push_back(payload(seq, size_of(seq)));
    for (std::uint64_t seq = c.abandon; seq < c.abandon + 3; ++seq) want.push_back(payload(seq + 100, 500));
    std::uint64_t last = 0;
    EXPECT_EQ(replayed(log_dir, 0, &last), want);
    EXPECT_EQ(last, c.abandon + 2);
    // The tables already hold everything up to the new records' last.
    EXPECT_TRUE(replayed(log_dir, c.abandon + 2, &last).empty());
    EXPECT_EQ(last, c.abandon + 2);
  }
}

// A file a run rotated away from whose tail never reached the disk, and a
// later file of the same run that did: the later records follow a gap and
// were never answered, so they stay out.
TEST(CommitLog, ReplayEndsAtAGapBetweenFiles) {
  TempDir dir;
  const std::string log_dir = dir.sub("log");
  write_records(log_dir, 20, {10'000}, 64u << 10);
  auto files = log_files(log_dir);
  ASSERT_GE(files.size(), 3u);
  // The first file's last records are gone.
  fs::resize_file(files[0], 4096 + 2 * (24 + 10'000));
  std::uint64_t last = 0;
  auto got = replayed(log_dir, 0, &last);
  EXPECT_EQ(last, 2u);
  EXPECT_EQ(got.size(), 2u);
}

// What one run left is emptied once the replay is in the tables: none of
// its records may join the chain of a later run that crashes in turn.
TEST(CommitLog, StartEmptiesWhatTheLastRunLeft) {
  TempDir dir;
  const std::string log_dir = dir.sub("log");
  write_records(log_dir, 10, {3000, 17, 9000});
  std::uint64_t last = 0;
  {
    auto log = open_log(log_dir);
    auto r = log->replay(0, [](std::string_view) { return std::optional<std::string>(); });
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 10u);
    ASSERT_TRUE(log->start());
  }
  EXPECT_TRUE(replayed(log_dir, 0, &last).empty());
  EXPECT_EQ(last, 0u);
  // The next run writes after 10; a crash before its first sync leaves
  // nothing of the first run to replay after 10 either.
  EXPECT_TRUE(replayed(log_dir, 10, &last).empty());
  EXPECT_EQ(last, 10u);
}

// Half way through its first file the log has a spare of zeros made, and
// the next file is that spare, written in place; a log that never gets
// that far makes none.
TEST(CommitLog, ABusyLogWritesItsNextFileInPlace) {
  TempDir dir;
  constexpr std::size_t kFile = 256u << 10;
  auto log = started_log(dir.sub("log"), kFile, /*spares=*/true);
  std::uint64_t seq = 0;
  for (; seq < 10; ++seq) ASSERT_EQ(log->append(seq + 1, payload(seq + 1, 10'000)), std::nullopt);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(log->file_count(), 1u);
  for (; seq < 15; ++seq) ASSERT_EQ(log->append(seq + 1, payload(seq + 1, 10'000)), std::nullopt);
  for (int i = 0; i < 500 && log->file_count() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(log->file_count(), 2u);
  for (; seq < 30; ++seq) ASSERT_EQ(log->append(seq + 1, payload(seq + 1, 10'000)), std::nullopt);
  EXPECT_EQ(log->reuses(), 1u);
  ASSERT_EQ(log->sync(), std::nullopt);
  log.reset();
  std::uint64_t last = 0;
  EXPECT_EQ(replayed(dir.sub("log"), 0, &last).size(), 30u);
  EXPECT_EQ(last, 30u);
}

TEST(CommitLog, Crc32cKnownValues) {
  // RFC 3720, B.4.
  EXPECT_EQ(crc32c(0, std::string(32, '\0').data(), 32), 0x8A9136AAu);
  EXPECT_EQ(crc32c(0, std::string(32, '\xff').data(), 32), 0x62A8AB43u);
  EXPECT_EQ(crc32c(0, "123456789", 9), 0xE3069283u);
  // In pieces, as the records are checked.
  const std::string s = "the quick brown fox jumps over the lazy dog";
  EXPECT_EQ(crc32c(crc32c(0, s.data(), 7), s.data() + 7, s.size() - 7), crc32c(0, s.data(), s.size()));
}

}  // namespace
}  // namespace mirvak::kv::embedded
