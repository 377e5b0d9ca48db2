// The store's commit log: what a commit's acknowledgement waits for.
//
// Every group of commits is written here as one record (the group's RocksDB
// write batch) by the committer before the applier hands it to RocksDB, and
// a group is durable once this log is synced. RocksDB's own write-ahead log is still
// written, never synced: the read-only view's secondaries read the owner's
// latest writes from it, nothing else does, and the owner discards it when
// it opens the store (this log replays what the last flush does not hold).
//
// Why a log of our own: its files are written in place. A file, once
// written to its full length, is reused for later records when everything
// in it has been flushed into RocksDB's tables, and a sync after
// overwriting blocks a file already has only writes those blocks; after
// an append it also has to record the file's new size and blocks, which on
// a busy disk costs about twice as much and far more at the tail.
//
// Files: <store>/commit-log/NNNNNN. A file starts with a header page
// (magic, a random stamp drawn for this use of the file, the sequence
// number of its first record, checksum); records follow it back to back:
// checksum (CRC-32C of the rest), payload length, the file's stamp, the
// record's sequence number, payload. Writes cover whole pages (the last
// partial page is rewritten with the same bytes in front of the new ones
// and zeros after them), so a write never reads a page from the disk.
//
// Replay reads the files in order of their first sequence number and
// stops at the first record that is not the next one: a zeroed or torn
// tail, a record left from an earlier use of the file (another stamp), or
// a hole a crash left (the page cache may have written a later page and not
// an earlier one). Nothing after such a point was acknowledged, since a
// commit is answered only after a sync that covers every record before it.
// Which records RocksDB already holds comes from the sequence number the
// last group in a flushed table wrote under `kLogMarkerKey`.
#pragma once

#include "kv/database.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace mirvak::kv::embedded {

// Where each group writes the sequence number of its log record (outside
// the keys a transaction may read or write).
inline constexpr std::string_view kLogMarkerKey = "\xff\xff" "commit-log";

// CRC-32C (Castagnoli) of `n` bytes, continuing from `crc` (0 to start).
std::uint32_t crc32c(std::uint32_t crc, const void* data, std::size_t n);

class CommitLog {
 public:
  struct Options {
    // Tests only: faults to inject into writes and syncs.
    std::shared_ptr<StorageFaults> faults;
    // A file takes records until the next one would take it past this.
    std::size_t file_bytes = 8u << 20;
    // Once the log has filled half a file, a spare file of `file_bytes`
    // zeros is kept ready (written off the write path) whenever no flushed
    // file is free for reuse.
    bool prepare_spares = true;
  };

  // Opens (creating it when missing) the log in `dir` and reads the
  // files' headers. Nothing is written until start().
  static Result<std::shared_ptr<CommitLog>> open(const std::string& dir, Options options);
  ~CommitLog();
  CommitLog(const CommitLog&) = delete;
  CommitLog& operator=(const CommitLog&) = delete;

  // Calls `apply` with the payload of every record after sequence number
  // `after`, in order, up to the first that is missing or damaged; returns
  // the sequence number of the last record applied (`after` when none).
  // An error `apply` returns ends the replay with it.
  using Apply = std::function<std::optional<std::string>(std::string_view payload)>;
  Result<std::uint64_t> replay(std::uint64_t after, const Apply& apply);

  // Every record replayed is in RocksDB and flushed: empties the files
  // (their headers go, the files stay for reuse) and starts writing.
  Result<void> start();

  // The writer (one thread at a time). Writes record `seq`, unsynced.
  std::optional<std::string> append(std::uint64_t seq, std::string_view payload);
  // Record `seq` is in RocksDB, its last entry at `rocks_seq`. Records are
  // reported in the order they were appended, possibly after later records
  // were appended, from any one thread at a time. A file holding a record
  // never reported (its RocksDB write failed) is never reused.
  void written(std::uint64_t seq, std::uint64_t rocks_seq);

  // Makes every record appended before the call durable. Not concurrent
  // with itself.
  std::optional<std::string> sync();

  // The writer, after a failed write: records `seq` and later (appended, or
  // whose append failed part way) never count. In every file holding any of
  // them the start of the first is zeroed where it was written, and that is
  // synced, so no replay reads one of them, whichever file holds it (a
  // rotation may have put the later ones in a file of their own); the next
  // record (numbered `seq` again) starts a file of its own. Records before
  // `seq` are untouched. Fails when a zeroing or its sync fails (the
  // records may then still replay).
  std::optional<std::string> abandon_from(std::uint64_t seq);
  // Spare files are prepared again (their thread stops at a failed write).
  void resume_spares();

  // RocksDB has flushed every entry up to `rocks_seq` into its tables:
  // files holding nothing newer may be reused.
  void flushed(std::uint64_t rocks_seq);

  // Stops the spare-file thread. Idempotent.
  void close();

  // For tests: the log's files, and how many were reused in place.
  std::size_t file_count() const;
  std::uint64_t reuses() const { return reuses_.load(); }

 private:
  struct File;
  CommitLog() = default;
  std::optional<std::string> rotate(std::uint64_t first_seq);
  Result<std::shared_ptr<File>> new_file();
  void spare_loop();

  std::string dir_;
  Options options_;
  int dir_fd_ = -1;

  mutable std::mutex mutex_;
  std::condition_variable spare_cv_;
  std::vector<std::shared_ptr<File>> files_;      // every file
  std::shared_ptr<File> current_;                 // taking records
  std::vector<std::shared_ptr<File>> full_;       // waiting for a flush
  std::deque<std::shared_ptr<File>> free_;        // ready for reuse
  std::vector<std::shared_ptr<File>> unsynced_;   // rotated, not synced since
  // Records appended and not yet reported written, with their files and
  // where each begins.
  struct Appended {
    std::uint64_t seq;
    std::shared_ptr<File> file;
    std::uint64_t offset;
  };
  std::deque<Appended> awaiting_;
  std::uint64_t flushed_rocks_seq_ = 0;
  std::uint64_t next_number_ = 1;
  bool busy_ = false;  // a spare is wanted whenever none is free
  bool stopping_ = false;
  bool spares_resumed_ = false;
  std::thread spare_;

  // Writer only.
  std::string tail_;  // the bytes of the current file's last partial page
  // The next append starts a new file (after abandon_from).
  bool rotate_next_ = false;
  // The last append that failed after its write began: where it began.
  std::optional<Appended> failed_;
  std::atomic<std::uint64_t> reuses_{0};
};

}  // namespace mirvak::kv::embedded
