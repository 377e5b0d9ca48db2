// The file system under the embedded engine's RocksDB instance: the
// machine's, with what a full disk does to RocksDB's own files kept from
// reaching RocksDB where RocksDB would not survive it.
//
// RocksDB's writer of a file, once a write into it has failed, takes no
// other call: with the assertions of the library in (Debian's build has
// them) the next one ends the process, and without them it fails for good.
// Two of its files are written again after a failure:
//   - its info log (LOG), written after every failure and at every resume:
//     a line it could not write is dropped and the next is tried;
//   - its write-ahead log, whose writer stays current after a resume that
//     had no memtable to switch away from. That log counts for nothing in
//     this store (the commit log makes commits durable, commit_log.hpp); the
//     read-only views follow the owner through it. The first write into it
//     that fails stops it: nothing more goes into that file nor into any
//     write-ahead log created while it is stopped, so a view sees a whole
//     prefix of the commits, never one with a gap. The engine sees
//     wal_stopped() after the write, refuses later commits like after any
//     failed write, and before it takes them again flushes the tables (a
//     fresh log file, everything before it in the tables) and calls
//     restart_wal().
// Every other file (tables, manifest) shows its failures to RocksDB, which
// never writes such a file again.
#pragma once

#include "kv/database.hpp"

#include <rocksdb/file_system.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace mirvak::kv::embedded {

class TablesFileSystem : public rocksdb::FileSystemWrapper {
 public:
  // `faults` (tests only, may be null): fail_table_disk makes every write
  // into RocksDB's files fail as on a full disk.
  explicit TablesFileSystem(std::shared_ptr<StorageFaults> faults);

  const char* Name() const override { return "MirvakTablesFileSystem"; }

  rocksdb::IOStatus NewWritableFile(const std::string& fname, const rocksdb::FileOptions& options,
                                    std::unique_ptr<rocksdb::FSWritableFile>* result,
                                    rocksdb::IODebugContext* dbg) override;
  rocksdb::IOStatus ReopenWritableFile(const std::string& fname, const rocksdb::FileOptions& options,
                                       std::unique_ptr<rocksdb::FSWritableFile>* result,
                                       rocksdb::IODebugContext* dbg) override;
  rocksdb::IOStatus ReuseWritableFile(const std::string& fname, const std::string& old_fname,
                                      const rocksdb::FileOptions& options,
                                      std::unique_ptr<rocksdb::FSWritableFile>* result,
                                      rocksdb::IODebugContext* dbg) override;
  // RocksDB's LOCK file: opened without following a link or waiting on a
  // FIFO at its name, locked as RocksDB locks it.
  rocksdb::IOStatus LockFile(const std::string& fname, const rocksdb::IOOptions& options, rocksdb::FileLock** lock,
                             rocksdb::IODebugContext* dbg) override;
  rocksdb::IOStatus UnlockFile(rocksdb::FileLock* lock, const rocksdb::IOOptions& options,
                               rocksdb::IODebugContext* dbg) override;
  // The info log's file is opened through this file system (the wrapped
  // one's would open it through its own).
  rocksdb::IOStatus NewLogger(const std::string& fname, const rocksdb::IOOptions& options,
                              std::shared_ptr<rocksdb::Logger>* result, rocksdb::IODebugContext* dbg) override;

  // A write into the write-ahead log failed since the last restart_wal().
  bool wal_stopped() const { return state_->wal_stopped.load(std::memory_order_acquire); }
  // The error of the write that stopped it.
  std::string wal_failure() const;
  // Once the tables hold everything and a fresh write-ahead log has been
  // begun that nothing has written to yet: later writes go into it.
  void restart_wal() { state_->wal_stopped.store(false, std::memory_order_release); }
  // How many merges RocksDB has cancelled for want of room (its file
  // manager's check, seen in the lines of its info log).
  std::uint64_t merges_cancelled() const { return state_->merges_cancelled.load(std::memory_order_relaxed); }
  // The input of the merge cancelled last, as universal compaction's picker
  // logs it file by file (0: not logged, as in levels).
  std::uint64_t cancelled_merge_bytes() const {
    return state_->cancelled_merge_bytes.load(std::memory_order_relaxed);
  }

  // The newest write-ahead log file has had no write yet: RocksDB begins
  // one at each flush, and its preallocation (1.1 times a memtable) is
  // taken at its first write.
  bool newest_wal_unwritten() const {
    return state_->wal_written.load(std::memory_order_acquire) < state_->wal_created.load(std::memory_order_acquire);
  }

  struct State {
    std::shared_ptr<StorageFaults> faults;
    std::atomic<bool> wal_stopped{false};
    // Write-ahead log files begun, and the newest of them written to (by
    // their number in that count).
    std::atomic<std::uint64_t> wal_created{0};
    std::atomic<std::uint64_t> wal_written{0};
    std::atomic<std::uint64_t> merges_cancelled{0};
    std::atomic<std::uint64_t> cancelled_merge_bytes{0};
    std::mutex picks_mutex;
    std::uint64_t picking = 0;  // under picks_mutex: the pick being logged
    std::mutex mutex;
    std::string failure;  // under mutex: what stopped the log last
  };

 private:
  rocksdb::IOStatus wrap(const std::string& fname, rocksdb::IOStatus s,
                         std::unique_ptr<rocksdb::FSWritableFile>* result);
  std::shared_ptr<State> state_;
};

}  // namespace mirvak::kv::embedded
