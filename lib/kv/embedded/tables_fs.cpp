/*
 * Wraps the files RocksDB writes, so that a failed write has a consequence that depends on the
 * kind of file. The three methods that open a writable file pass their result to wrap, which picks
 * the wrapper by file name. Failures of tables and other files reach RocksDB, those of the info
 * log are dropped, and those of a write-ahead log are recorded and stop the log while RocksDB is
 * told all went well. The wrappers and the file system share one State, which carries the injected
 * fault, the log's failure and the counts gathered from info log lines. RocksDB's lock file is
 * opened and locked here too, with its own checks.
 */
#include "kv/embedded/tables_fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <charconv>
#include <filesystem>
#include <string_view>

namespace mirvak::kv::embedded {

namespace {

using rocksdb::DataVerificationInfo;
using rocksdb::FSWritableFile;
using rocksdb::IODebugContext;
using rocksdb::IOOptions;
using rocksdb::IOStatus;
using rocksdb::Slice;

enum class Kind { wal, info_log, other };

// Only the last path component counts. "000123.log" is a write-ahead log and "LOG" the info log,
// while "12a.log", "LOG.old" and a bare ".log" (no digits before the suffix) are other files.
Kind kind_of(const std::string& fname) {
  const std::string name = std::filesystem::path(fname).filename().string();
  if (name == "LOG") return Kind::info_log;
  if (name.size() > 4 && name.ends_with(".log") &&
      std::all_of(name.begin(), name.end() - 4, [](char c) { return c >= '0' && c <= '9'; }))
    return Kind::wal;
  return Kind::other;
}

// Read again at each append, so the fault can be switched while files are open. Without a faults
// object nothing is injected. Relaxed order is enough, as the flag announces no other data.
bool injected(const TablesFileSystem::State& state) {
  return state.faults && state.faults->fail_table_disk.load(std::memory_order_relaxed);
}

IOStatus injected_failure() { return IOStatus::NoSpace("injected: no space left on the tables' disk"); }

// A table, the manifest, any other file: its failures go to RocksDB.
class PlainFile : public rocksdb::FSWritableFileOwnerWrapper {
 public:
  PlainFile(std::unique_ptr<FSWritableFile> f, std::shared_ptr<TablesFileSystem::State> state)
      : FSWritableFileOwnerWrapper(std::move(f)), state_(std::move(state)) {}
  // An injected failure returns before the target is touched, so none of the data is written. The
  // appends are the only calls that can fail this way; syncs, flushes and closes go straight
  // through the base wrapper.
  IOStatus Append(const Slice& data, const IOOptions& o, IODebugContext* dbg) override {
    if (injected(*state_)) return injected_failure();
    return target()->Append(data, o, dbg);
  }
  IOStatus Append(const Slice& data, const IOOptions& o, const DataVerificationInfo& v, IODebugContext* dbg) override {
    if (injected(*state_)) return injected_failure();
    return target()->Append(data, o, v, dbg);
  }
  IOStatus PositionedAppend(const Slice& data, uint64_t offset, const IOOptions& o, IODebugContext* dbg) override {
    if (injected(*state_)) return injected_failure();
    return target()->PositionedAppend(data, offset, o, dbg);
  }
  IOStatus PositionedAppend(const Slice& data, uint64_t offset, const IOOptions& o, const DataVerificationInfo& v,
                            IODebugContext* dbg) override {
    if (injected(*state_)) return injected_failure();
    return target()->PositionedAppend(data, offset, o, v, dbg);
  }

 private:
  // Shared ownership: a file that outlives the file system object still has its state.
  std::shared_ptr<TablesFileSystem::State> state_;
};

// The line RocksDB logs when its file manager cancels a merge for want of
// room (DBImpl::EnoughRoomForCompaction); no other report of it exists
// without its statistics.
constexpr std::string_view kCancelledMerge = "Cancelled compaction because not enough room";
// Universal compaction's picker begins each pick with the first line and
// logs each file or level it takes ("picking", "Picking") with its size
// (the files it passes over, "Skipping", too).
constexpr std::string_view kMergePickBegins = "Universal: sorted runs:";
// The first letter is left out so that one search finds both "picking " and "Picking ". "Skipping
// " does not contain it, so the sizes of passed-over files are not added.
constexpr std::string_view kPicked = "icking ";
constexpr std::string_view kPickedWithSize = " with size ";

// The info log: a line that cannot be written is dropped; RocksDB never
// hears of it.
class InfoLogFile : public rocksdb::FSWritableFileOwnerWrapper {
 public:
  InfoLogFile(std::unique_ptr<FSWritableFile> f, std::shared_ptr<TablesFileSystem::State> state)
      : FSWritableFileOwnerWrapper(std::move(f)), state_(std::move(state)) {}
  // The text is scanned before the write and whatever becomes of it, so the counts stay right when
  // the disk is full and the line itself is lost. PermitUncheckedError marks the status as
  // deliberately ignored, for RocksDB builds that assert on statuses nobody looked at.
  IOStatus Append(const Slice& data, const IOOptions& o, IODebugContext* dbg) override {
    note(data);
    if (!injected(*state_)) target()->Append(data, o, dbg).PermitUncheckedError();
    return IOStatus::OK();
  }
  IOStatus Append(const Slice& data, const IOOptions& o, const DataVerificationInfo& v, IODebugContext* dbg) override {
    note(data);
    if (!injected(*state_)) target()->Append(data, o, v, dbg).PermitUncheckedError();
    return IOStatus::OK();
  }
  IOStatus PositionedAppend(const Slice& data, uint64_t offset, const IOOptions& o, IODebugContext* dbg) override {
    if (!injected(*state_)) target()->PositionedAppend(data, offset, o, dbg).PermitUncheckedError();
    return IOStatus::OK();
  }
  IOStatus PositionedAppend(const Slice& data, uint64_t offset, const IOOptions& o, const DataVerificationInfo& v,
                            IODebugContext* dbg) override {
    if (!injected(*state_)) target()->PositionedAppend(data, offset, o, v, dbg).PermitUncheckedError();
    return IOStatus::OK();
  }
  // From here on the calls are forwarded even while a fault is injected; only their status is
  // dropped.
  IOStatus Truncate(uint64_t size, const IOOptions& o, IODebugContext* dbg) override {
    target()->Truncate(size, o, dbg).PermitUncheckedError();
    return IOStatus::OK();
  }
  IOStatus Close(const IOOptions& o, IODebugContext* dbg) override {
    target()->Close(o, dbg).PermitUncheckedError();
    return IOStatus::OK();
  }
  IOStatus Flush(const IOOptions& o, IODebugContext* dbg) override {
    target()->Flush(o, dbg).PermitUncheckedError();
    return IOStatus::OK();
  }
  IOStatus Sync(const IOOptions& o, IODebugContext* dbg) override {
    target()->Sync(o, dbg).PermitUncheckedError();
    return IOStatus::OK();
  }
  IOStatus Fsync(const IOOptions& o, IODebugContext* dbg) override {
    target()->Fsync(o, dbg).PermitUncheckedError();
    return IOStatus::OK();
  }
  IOStatus RangeSync(uint64_t offset, uint64_t n, const IOOptions& o, IODebugContext* dbg) override {
    target()->RangeSync(offset, n, o, dbg).PermitUncheckedError();
    return IOStatus::OK();
  }

 private:
  // The logger hands over its buffer: many lines at once.
  void note(const Slice& data) {
    // "a\nb" gives the lines "a" and "b": without a newline substr takes all that remains, and the
    // loop ends. Each append is scanned by itself, so a line is recognised only when its text
    // arrives in one piece.
    std::string_view rest(data.data(), data.size());
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      note_line(rest.substr(0, end));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  void note_line(std::string_view line) {
    // A pick that was not cancelled leaves its sum behind, so each new pick has to start again
    // from 0.
    if (line.find(kMergePickBegins) != std::string_view::npos) {
      std::lock_guard lock(state_->picks_mutex);
      state_->picking = 0;
    } else if (const auto at = line.find(kPickedWithSize);
               at != std::string_view::npos && line.find(kPicked) != std::string_view::npos) {
      // Stays 0 when no number follows or it does not fit, and the line then adds nothing.
      // from_chars stops at the first character that is not a digit.
      std::uint64_t bytes = 0;
      const auto digits = line.substr(at + kPickedWithSize.size());
      std::from_chars(digits.data(), digits.data() + digits.size(), bytes);
      std::lock_guard lock(state_->picks_mutex);
      // Picked files of 4096 and 1000 bytes bring the sum to 5096, which a cancellation line then
      // publishes as the size of the merge that found no room.
      state_->picking += bytes;
    } else if (line.find(kCancelledMerge) != std::string_view::npos) {
      {
        // Publishing the sum and resetting it happen under one lock, so no other line can add to
        // it in between and be lost.
        std::lock_guard lock(state_->picks_mutex);
        state_->cancelled_merge_bytes.store(state_->picking, std::memory_order_relaxed);
        state_->picking = 0;
      }
      state_->merges_cancelled.fetch_add(1, std::memory_order_relaxed);
    }
  }
  std::shared_ptr<TablesFileSystem::State> state_;
};

// A write-ahead log file (tables_fs.hpp): after a failed write it takes
// nothing more, and neither does one whose first write comes while the log
// is stopped. Only RocksDB's one writer thread calls it.
class WalFile : public rocksdb::FSWritableFileOwnerWrapper {
 public:
  // fetch_add returns the old count: if 5 files were made before, this one is number 6, which is
  // also what wal_created now holds. The initialiser reads the member state_, not the parameter,
  // which has been moved from by then; that relies on state_ being declared before number_.
  WalFile(std::unique_ptr<FSWritableFile> f, std::shared_ptr<TablesFileSystem::State> state)
      : FSWritableFileOwnerWrapper(std::move(f)),
        state_(std::move(state)),
        number_(state_->wal_created.fetch_add(1, std::memory_order_acq_rel) + 1) {}
  IOStatus Append(const Slice& data, const IOOptions& o, IODebugContext* dbg) override {
    // The order matters: a stopped file must neither write nor count as written. The OK given here
    // means only that RocksDB may go on, not that the data is in the log. An injected failure
    // takes the same path through keep as a real one.
    if (stopped()) return IOStatus::OK();
    written();
    return keep(injected(*state_) ? injected_failure() : target()->Append(data, o, dbg));
  }
  IOStatus Append(const Slice& data, const IOOptions& o, const DataVerificationInfo& v, IODebugContext* dbg) override {
    if (stopped()) return IOStatus::OK();
    written();
    return keep(injected(*state_) ? injected_failure() : target()->Append(data, o, v, dbg));
  }
  IOStatus PositionedAppend(const Slice& data, uint64_t offset, const IOOptions& o, IODebugContext* dbg) override {
    if (stopped()) return IOStatus::OK();
    written();
    return keep(injected(*state_) ? injected_failure() : target()->PositionedAppend(data, offset, o, dbg));
  }
  IOStatus PositionedAppend(const Slice& data, uint64_t offset, const IOOptions& o, const DataVerificationInfo& v,
                            IODebugContext* dbg) override {
    if (stopped()) return IOStatus::OK();
    written();
    return keep(injected(*state_) ? injected_failure() : target()->PositionedAppend(data, offset, o, v, dbg));
  }
  // Does not call written(): only an append counts as a file's first write. The same holds for the
  // flushes and syncs below.
  IOStatus Truncate(uint64_t size, const IOOptions& o, IODebugContext* dbg) override {
    if (stopped()) return IOStatus::OK();
    return keep(target()->Truncate(size, o, dbg));
  }
  IOStatus Flush(const IOOptions& o, IODebugContext* dbg) override {
    if (stopped()) return IOStatus::OK();
    return keep(target()->Flush(o, dbg));
  }
  // A failed sync stops the log just as a failed append does, since what was appended may not have
  // reached the disk.
  IOStatus Sync(const IOOptions& o, IODebugContext* dbg) override {
    if (stopped()) return IOStatus::OK();
    return keep(target()->Sync(o, dbg));
  }
  IOStatus Fsync(const IOOptions& o, IODebugContext* dbg) override {
    if (stopped()) return IOStatus::OK();
    return keep(target()->Fsync(o, dbg));
  }
  IOStatus RangeSync(uint64_t offset, uint64_t n, const IOOptions& o, IODebugContext* dbg) override {
    if (stopped()) return IOStatus::OK();
    return keep(target()->RangeSync(offset, n, o, dbg));
  }
  // Closing trims the file to what was written; a file that cannot be
  // trimmed only keeps some zeros at its end, which its readers skip.
  IOStatus Close(const IOOptions& o, IODebugContext* dbg) override {
    // Runs on a stopped file too, so that the file beneath is still closed. A failure here does
    // not go through keep and so does not stop the log.
    target()->Close(o, dbg).PermitUncheckedError();
    return IOStatus::OK();
  }

 private:
  // Latches for this file: after one skipped write, a later one would leave a gap in the log, so
  // the file stays silent even if the shared flag should read false again. The acquire load pairs
  // with the release store in keep.
  bool stopped() {
    if (!stopped_ && state_->wal_stopped.load(std::memory_order_acquire)) stopped_ = true;
    return stopped_;
  }
  // Its first write takes its preallocation (TablesFileSystem::newest_wal_unwritten).
  void written() {
    if (written_) return;
    written_ = true;
    auto seen = state_->wal_written.load(std::memory_order_acquire);
    // Raises wal_written to this file's number and never lowers it. From 3, file 5 stores 5; if 6
    // is there already, the loop ends without a store. A failed exchange reloads seen, so the
    // comparison is made afresh on each turn.
    while (seen < number_ && !state_->wal_written.compare_exchange_weak(seen, number_, std::memory_order_acq_rel)) {
    }
  }
  // Every write, flush and sync result passes through here, and a failure becomes OK after it is
  // recorded. A later failure replaces the recorded text.
  IOStatus keep(IOStatus s) {
    if (s.ok()) return s;
    stopped_ = true;
    {
      std::lock_guard lock(state_->mutex);
      state_->failure = s.ToString();
    }
    // Set after the text is stored, so a thread that sees the flag with an acquire load also finds
    // a failure to report. The other log files notice the flag at their next call.
    state_->wal_stopped.store(true, std::memory_order_release);
    s.PermitUncheckedError();
    return IOStatus::OK();
  }

  std::shared_ptr<TablesFileSystem::State> state_;
  const std::uint64_t number_;
  bool stopped_ = false;
  bool written_ = false;
};

}  // namespace

TablesFileSystem::TablesFileSystem(std::shared_ptr<StorageFaults> faults)
    : FileSystemWrapper(rocksdb::FileSystem::Default()), state_(std::make_shared<State>()) {
  state_->faults = std::move(faults);
}

// Returns a copy made under the lock, because the writer thread may be replacing the text
// meanwhile.
std::string TablesFileSystem::wal_failure() const {
  std::lock_guard lock(state_->mutex);
  return state_->failure;
}

// A failed open, or one that gave no file, is returned as it came. Otherwise the wrapper takes
// ownership of the file and replaces it in result. Each log file that passes here takes a new
// number, reopened and reused ones included.
IOStatus TablesFileSystem::wrap(const std::string& fname, IOStatus s, std::unique_ptr<FSWritableFile>* result) {
  if (!s.ok() || !*result) return s;
  switch (kind_of(fname)) {
    case Kind::wal:
      *result = std::make_unique<WalFile>(std::move(*result), state_);
      break;
    case Kind::info_log:
      *result = std::make_unique<InfoLogFile>(std::move(*result), state_);
      break;
    case Kind::other:
      *result = std::make_unique<PlainFile>(std::move(*result), state_);
      break;
  }
  return s;
}

IOStatus TablesFileSystem::NewWritableFile(const std::string& fname, const rocksdb::FileOptions& options,
                                           std::unique_ptr<FSWritableFile>* result, IODebugContext* dbg) {
  // The open call is an argument, so it has finished before wrap's body looks at the file in
  // result.
  return wrap(fname, target()->NewWritableFile(fname, options, result, dbg), result);
}

IOStatus TablesFileSystem::ReopenWritableFile(const std::string& fname, const rocksdb::FileOptions& options,
                                              std::unique_ptr<FSWritableFile>* result, IODebugContext* dbg) {
  return wrap(fname, target()->ReopenWritableFile(fname, options, result, dbg), result);
}

// The new name decides the wrapper, not the old one: a recycled log file becomes a fresh WalFile,
// with its own number and not yet written.
IOStatus TablesFileSystem::ReuseWritableFile(const std::string& fname, const std::string& old_fname,
                                             const rocksdb::FileOptions& options,
                                             std::unique_ptr<FSWritableFile>* result, IODebugContext* dbg) {
  return wrap(fname, target()->ReuseWritableFile(fname, old_fname, options, result, dbg), result);
}

// The call names FileSystem to step over FileSystemWrapper, whose version asks the wrapped file
// system for the logger. That logger would open its own file, and InfoLogFile would never see the
// lines.
IOStatus TablesFileSystem::NewLogger(const std::string& fname, const IOOptions& options,
                                     std::shared_ptr<rocksdb::Logger>* result, IODebugContext* dbg) {
  // The base class's: the logger's file from this->NewWritableFile.
  return FileSystem::NewLogger(fname, options, result, dbg);
}

namespace {

// RocksDB's LOCK file, opened by this file system.
class HeldLock final : public rocksdb::FileLock {
 public:
  // Owns the descriptor. Closing it also releases the lock, so the object must live as long as the
  // lock is to be held.
  explicit HeldLock(int fd) : fd_(fd) {}
  ~HeldLock() override { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

IOStatus TablesFileSystem::LockFile(const std::string& fname, const IOOptions&, rocksdb::FileLock** lock,
                                    IODebugContext*) {
  *lock = nullptr;
  // As RocksDB's own (a write lock on the whole file), except that a link or a FIFO at the name is refused, never
  // followed nor waited on. (The engine's own lock, mirvak.lock, keeps a second opener out before this.)
  const int fd = ::open(fname.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
  if (fd < 0)
    return IOStatus::IOError("while opening the lock file " + fname,
                             std::string(std::strerror(errno)) +
                                 (errno == ELOOP ? " (a symbolic link there is not followed)" : ""));
  struct stat st {};
  // Checked on the descriptor before locking. The open may just have created the file, in which
  // case it is a regular one and passes.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return IOStatus::IOError("while opening the lock file " + fname, "not a regular file");
  }
  // Zeroed, so start and length are both 0; a length of 0 reaches to the end of the file however
  // far it grows, which makes this a lock on the whole file.
  struct flock f {};
  f.l_type = F_WRLCK;
  f.l_whence = SEEK_SET;
  // F_SETLK does not wait: a lock held by another process is an error at once. Such locks belong
  // to the process, and closing any descriptor of the file drops them, so nothing else in this
  // process may open and close it while the lock is held.
  if (::fcntl(fd, F_SETLK, &f) != 0) {
    const int err = errno;
    ::close(fd);
    return IOStatus::IOError("while locking " + fname, std::strerror(err));
  }
  *lock = new HeldLock(fd);
  return IOStatus::OK();
}

IOStatus TablesFileSystem::UnlockFile(rocksdb::FileLock* lock, const IOOptions&, IODebugContext*) {
  // Gives null for a null pointer as well as for a lock of another type; neither is unlocked or
  // deleted.
  auto* held = dynamic_cast<HeldLock*>(lock);
  if (held == nullptr) return IOStatus::InvalidArgument("not a lock of this file system");
  struct flock f {};
  f.l_type = F_UNLCK;
  f.l_whence = SEEK_SET;
  ::fcntl(held->fd(), F_SETLK, &f);
  // Closes the descriptor, which would drop the lock even if the explicit unlock had failed; hence
  // its result is not checked. The caller's pointer is invalid from here on.
  delete held;
  return IOStatus::OK();
}

}  // namespace mirvak::kv::embedded
