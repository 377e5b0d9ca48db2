#include "kv/embedded/engine.hpp"

#include "core/bytes.hpp"
#include "core/cores.hpp"
#include "core/log.hpp"
#include "core/metrics.hpp"
#include "kv/embedded/add_operator.hpp"
#include "kv/embedded/commit_log.hpp"
#include "kv/embedded/memtable_rep.hpp"
#include "kv/embedded/regular_files_fs.hpp"
#include "kv/embedded/tables_fs.hpp"
#include "kv/embedded/transaction.hpp"

#include <rocksdb/cache.h>
#include <rocksdb/db.h>
#include <rocksdb/env.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/iterator.h>
#include <rocksdb/listener.h>
#include <rocksdb/options.h>
#include <rocksdb/perf_level.h>
#include <rocksdb/sst_file_manager.h>
#include <rocksdb/table.h>
#include <rocksdb/write_batch.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>

namespace mirvak::kv::embedded {

namespace {

// A cleared range holding at most this many keys is cleared key by key.
constexpr std::size_t kPointClearLimit = 64;
// A group's RocksDB write is handed to the applier once it holds this much.
constexpr std::size_t kApplyPieceBytes = 64u << 10;
// A group whose log record is at least this large has its sync started as
// soon as the record is written, while RocksDB is still taking the group.
constexpr std::size_t kEarlySyncBytes = 16u << 10;
constexpr auto kPruneInterval = std::chrono::milliseconds(5);
// How long the committer watches for the next commit before it sleeps
// (await_commits), and a yield that shows the machine is busy.
constexpr auto kCommitterSpin = std::chrono::microseconds(100);
constexpr auto kCommitterSlowYield = std::chrono::microseconds(20);
// Finished groups of at most this many commits are freed by the thread
// that answers them (finish_groups).
constexpr std::size_t kFreeHereCommits = 4;
// Read-only view: catch up with the owner at most this often, and sooner
// only when no transaction uses the current state.
constexpr auto kCatchUpInterval = std::chrono::milliseconds(100);
// A read-only transaction older than this may be failed (too old) by a
// catch-up that cannot wait for it any longer.
constexpr auto kCatchUpPatience = std::chrono::milliseconds(1000);
// The store takes writes again after a failed one only with at least this
// much free space on its file system: a memtable flush and a log file need
// some 24 MB.
constexpr std::uint64_t kMinFreeBytes = 32u << 20;
// It opens only with the write floor (Engine::write_floor) left once the
// open has made its own files: RocksDB's write-ahead log is preallocated to
// 1.1 times the memtable (17.6 MiB of base_options' 16 MiB) and its
// manifest to 4 MiB, some 22.6 MB in all. A start on a full disk must not
// get as far as a write that fails half way, nor come up under its floor,
// refusing every write (Engine::open, open_needs).
constexpr std::uint64_t kOpenAllocates = 24u << 20;
// A store refusing writes at its floor takes them again only with this much
// above it: the probe's own file and write, and the block a memtable takes
// on its first write, must not take it back under the floor at the next
// look (a store that says it takes writes again and then refuses the next).
constexpr std::uint64_t kResumeMargin = 4u << 20;
// A merge of the tables starts only when its input, beside what the merges
// already running hold, fits into the free space above the floor (with the
// log files, Engine::merge_floor) and this headroom (flushes and the commit log go on while it runs). RocksDB's file
// manager cancels any other merge before it writes anything, and RocksDB
// tries it again a second later.
constexpr std::uint64_t kMergeHeadroom = 32u << 20;
// The file manager's limit on the tables is kept at their size plus the
// free space plus this slack, and its buffer for merges at the floor plus
// the headroom plus the slack: a merge must leave the floor and the headroom
// free, and only tables grown past all the free space and the slack (never,
// short of a disk that is full anyway) make a flush fail on the limit.
constexpr std::uint64_t kRoomSlack = 64u << 20;
// How often the space watch brings that limit up to date.
constexpr auto kSpaceWatchInterval = std::chrono::milliseconds(250);
// A postponed merge is tried again every second or so: with none cancelled
// for this long it has begun (or is no longer wanted).
constexpr auto kPostponedClears = std::chrono::seconds(3);
// While a merge stays postponed, the log line comes again at most this often.
constexpr auto kPostponedLogInterval = std::chrono::seconds(60);
// Universal compaction merges the newer sorted runs into the oldest once
// they hold this share of it (RocksDB's default is 200 %), in pieces of at
// most kUniversalMergeBytes: the tables stay within about 1.5 times the live
// data, plus the piece being merged.
constexpr unsigned kUniversalSizeAmplification = 50;
constexpr std::uint64_t kUniversalMergeBytes = 64u << 20;
constexpr std::uint64_t kUniversalFileBytes = 8u << 20;
// While writes are refused, a probe (EmbeddedOptions::probe_interval): a
// file of kProbeBytes written and synced beside the store.
constexpr std::size_t kProbeBytes = 1u << 20;
constexpr std::string_view kProbeFile = "write-probe";
constexpr std::string_view kLog = "mirvak_kv";

// Free space for an unprivileged writer on the file system holding `dir`.
std::optional<std::uint64_t> free_bytes(const std::string& dir) {
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

// The bytes of the table files in `dir`, as RocksDB's file manager counts
// them when the store opens.
std::uint64_t table_bytes(const std::string& dir) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.path().extension() != ".sst") continue;
    std::error_code size_ec;
    const auto size = entry.file_size(size_ec);
    if (!size_ec) total += size;
  }
  return total;
}

// While a merge waits for room, the flushed files pile up; RocksDB would
// slow writes down at 20 of them (ever more, as the merges it waits for make
// no progress) and stop them at 36, with space free: writes that neither
// commit nor fail, and a daemon that cannot stop. Meanwhile neither comes
// before the free space reaches the floor, where writes are refused.
// A store opens with them off as well (see Engine::open), and the space
// watch turns them on once merges run.
constexpr std::string_view kSlowdownFiles = "20", kStopFiles = "36";
constexpr std::string_view kPostponedFiles = "100000";
constexpr int kPostponedFileCount = 100000;
std::unordered_map<std::string, std::string> stall_options(bool postponed) {
  return {{"level0_slowdown_writes_trigger", std::string(postponed ? kPostponedFiles : kSlowdownFiles)},
          {"level0_stop_writes_trigger", std::string(postponed ? kPostponedFiles : kStopFiles)}};
}

// In levels, a merge takes the level-0 files with the part of the next
// level they overlap, or one file with the part of the level below it
// overlaps (about ten times the file).
//
// Small pieces, for a file system short of room: with RocksDB's defaults a
// store of less than some 2.5 GB lay in one level below level 0, so that
// every merge of level-0 files rewrote the whole store and needed its size
// again; a smaller level base, smaller files and merges of two level-0 files
// keep each merge to some 70 MB: two level-0 files (32 MB) and the base
// level (under 32 MB), or a 4 MB file and its overlap. A merge of level-0
// files that has to wait for room grows with every flush meanwhile; small
// ones seldom wait. The price is CPU time: each row is rewritten more often
// (under the SMTP load, the merges wrote 2-3 times the bytes flushed, and a
// delivery took some 10 % more CPU time than with the large pieces).
//
// Large pieces, while the file system has room to spare
// (EmbeddedOptions::large_merges_free_bytes): eight level-0 files into a
// base level of up to 256 MB, 64 MB files, some 400 MB (level-0 files and
// the base level) or 700 MB (a file and its overlap) a merge at most, far
// below the free space they are used with. The space watch changes to the
// small pieces once the free space falls under half of that setting, and
// back once it is over the whole (files written before keep their size
// until a merge takes them).
struct MergePieces {
  int level0_files;
  std::uint64_t base_level, file, merge_most;
};
constexpr MergePieces kSmallPieces{2, 32u << 20, 4u << 20, 64u << 20};
constexpr MergePieces kLargePieces{8, 256u << 20, 64u << 20, 1024u << 20};

void apply_pieces(rocksdb::Options& o, const MergePieces& p) {
  o.level0_file_num_compaction_trigger = p.level0_files;
  o.max_bytes_for_level_base = p.base_level;
  o.target_file_size_base = p.file;
  o.max_compaction_bytes = p.merge_most;
}

std::unordered_map<std::string, std::string> piece_options(const MergePieces& p) {
  return {{"level0_file_num_compaction_trigger", std::to_string(p.level0_files)},
          {"max_bytes_for_level_base", std::to_string(p.base_level)},
          {"target_file_size_base", std::to_string(p.file)},
          {"max_compaction_bytes", std::to_string(p.merge_most)}};
}

// The room merges may take: see kRoomSlack. `floor`: the write floor
// without the memtables and what the merges running still write (the file
// manager counts their input itself): 32 MiB and the log files, so that a
// merge let begin right after the store flushed what it held (as a store
// taking writes again has) leaves the write floor and the headroom free,
// and the store does not refuse writes for it at once.
void set_room(rocksdb::SstFileManager& files, std::uint64_t tables, std::uint64_t free, std::uint64_t floor) {
  files.SetCompactionBufferSize(floor + kMergeHeadroom + kRoomSlack);
  files.SetMaxAllowedSpaceUsage(tables + free + kRoomSlack);
}

std::string space_text(const std::string& dir, std::uint64_t free, std::uint64_t needed) {
  return dir + ": only " + std::to_string(free) + " bytes free on its file system (the store needs " +
         std::to_string(needed) + ")";
}

std::uint64_t initial_version() {
  // Versions only need to grow within one run; starting from the clock in
  // microseconds keeps them growing across restarts as well.
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now).count());
}

rocksdb::Options base_options(const EmbeddedOptions& options, std::shared_ptr<rocksdb::Cache>& cache) {
  rocksdb::Options o;
  o.create_if_missing = options.create_if_missing;
  // Flushes (a full memtable into a file) get a quarter of the background
  // jobs, compactions the rest. A delivery with its full-text postings
  // writes a few hundred keys, and under that load one flush thread falls
  // behind: writes stall ("Stalling writes because we have 3 immutable
  // memtables" in the LOG) at RocksDB's delayed-write rate of 16 MB/s. Where
  // the machine has the cores, two flush threads and compactions to match.
  o.max_background_jobs = core::usable_cores() >= 8 ? 8 : 4;
  o.bytes_per_sync = 1 << 20;
  o.max_total_wal_size = 256u << 20;
  // Every write of the store goes into the memtable on the one applier
  // thread, and an insert into a skip list of a million keys (a 64 MB
  // memtable of small keys) costs mostly cache misses: a quarter of that
  // size cuts the applier's time per key by about a third, for more and
  // smaller flushes on the background threads.
  o.write_buffer_size = options.memtable_bytes ? options.memtable_bytes : 16u << 20;
  // Room for memtables waiting for their flush (RocksDB slows writes down
  // once all but one are full).
  o.max_write_buffer_number = 6;
  // A point read first looks in every memtable (the active one and those
  // waiting for their flush): a skip-list search of comparisons over keys
  // with long common heads, most of the cost of a many-key read once the
  // memtables hold a few ten thousand recent writes (a STORE on 10,000
  // messages). A Bloom filter of whole keys per memtable (2 % of its size:
  // about 16 bits per key of 100 bytes) answers "not here" for nearly every
  // key that is in the files instead.
  o.memtable_whole_key_filtering = true;
  o.memtable_prefix_bloom_size_ratio = 0.02;
  // Atomic adds are merge records (add_operator.hpp). A key's run of
  // operands in the memtable is summed into a plain value once it is this
  // long, so reading a counter that many commits add to stays cheap.
  o.merge_operator = add_operator();
  o.max_successive_merges = 8;
  // Transaction::clear_once is a single delete, which drops itself and the
  // one set it meets. One that meets a plain delete instead (a key cleared
  // once after a plain clear in an earlier transaction, which its callers
  // never do) makes RocksDB fail the flush or merge by default, and the
  // store then takes no writes at all; without the check RocksDB logs the
  // case and the older value may come back, which for the one caller (the
  // full-text index's markers) means a message indexed once more.
  o.enforce_single_del_contracts = false;
  // Our skip list orders the keys without the comparator's virtual calls
  // (it is only right for the bytewise comparator: RocksDB's stays for any
  // other). It has one writer, so memtable inserts go one batch at a time:
  // the store writes one group at a time anyway (apply(), on the applier or
  // on the committer in its stead, never both at once: `applying_`), with
  // concurrent inserts off RocksDB has the leader of a write group insert
  // the whole group itself whatever the threads, and a secondary's catch-up
  // replays the log on the one thread that calls it.
  if (options.memtable == Memtable::ours) {
    if (auto factory = skip_list_rep_factory(o.comparator)) {
      o.memtable_factory = std::move(factory);
      o.allow_concurrent_memtable_write = false;
    }
  }
  // Levels by default: each merge takes a bounded piece (below), and under
  // a mail load (deliveries, expunges, the full-text index's hundred small
  // keys per message) the tables stayed within about 1.4 times the live
  // data. Universal compaction (MIRVAK_KV_COMPACTION=universal) forms
  // sorted runs and merges runs of about the same size, so a row is
  // rewritten a few times in the life of a store rather than once for each
  // level it moves down and each time newer rows land on its part of that
  // level: less CPU time per delivery (in levels, compactions took up to a
  // third of the daemon's CPU time per delivery with the index on, more the
  // larger the store). Its cost is disk space: under the same mail load its
  // tables reached three times the live data and its merges of the newer
  // runs, which are not split in pieces, grew to the store's whole size. A
  // store laid out in levels opens as it is in universal compaction (each
  // level counts as a sorted run) and the other way round.
  o.compaction_style = options.compaction == Compaction::level ? rocksdb::kCompactionStyleLevel
                                                               : rocksdb::kCompactionStyleUniversal;
  o.level_compaction_dynamic_level_bytes = true;
  // The footprint stays a bounded multiple of the live data whatever the
  // merges want (docs/operations.md, sizing): see kUniversalSizeAmplification.
  o.compaction_options_universal.max_size_amplification_percent = kUniversalSizeAmplification;
  if (options.compaction != Compaction::level) {
    // The merge of the newer runs into the oldest goes in pieces: a key
    // range of the run above the oldest with the files of the oldest it
    // overlaps, some 64 MB at most, written as files of 8 MB, so that it
    // needs that much free space and not the whole store's size again
    // (which a store of a third of its disk does not have: such merges
    // waited for room and the tables grew until writes were refused).
    // RocksDB splits only a run that lies in a level, not the flushed
    // level-0 files, so those are merged into a run of their own once there
    // are two beside it and the oldest (a trigger of three sorted runs;
    // RocksDB's default is 4): with more, they outgrew the share above
    // first and the whole store was merged in one piece. The cost, some
    // 10-20 % more CPU time a delivery under steady overwrites: each row is
    // rewritten once more, on its way through that run. Merging whole while
    // the disk has room and in pieces only once it is short does not work:
    // a run written by a merge of the whole store is one file, which no
    // piece can take, so the merges stayed whole.
    o.compaction_options_universal.incremental = true;
    o.max_compaction_bytes = kUniversalMergeBytes;
    o.target_file_size_base = kUniversalFileBytes;
    o.level0_file_num_compaction_trigger = 3;
  } else {
    // In levels: the small pieces (kSmallPieces) unless the open finds
    // the room for the large ones.
    apply_pieces(o, kSmallPieces);
  }
  // A merge larger than one output file is split by key range over up to
  // this many threads; smaller ones run whole on one. Universal compaction
  // merged the whole store each time it had about doubled (with the full-text index on, one of some 550 MB
  // after 100,000 deliveries of 2 KB), and on one thread that was a job of
  // 2.6-3.2 s that kept one core busy long after a burst while the others
  // idled; split in three it took 1.7-2 s (the merges of about 250 MB:
  // 0.5-0.75 s instead of 1.1-1.4 s). The cost: 5-25 % more CPU in those
  // merges, and some 4 % more of the daemon's CPU time a delivery beside
  // the build without (its threads share the cores with the merging ones).
  // (Keeping large values in RocksDB's blob files, so that merges move a
  // reference and not the body, would shrink those merges more, but
  // RocksDB 7.8's secondary instance, our read-only view, crashes reading
  // a blob value: its version set keeps a reference to a temporary
  // database id.)
  o.max_subcompactions = std::min(core::usable_cores(), 4u);
  o.compression = rocksdb::kNoCompression;
  o.keep_log_file_num = 5;
  o.max_log_file_size = 16u << 20;
  rocksdb::BlockBasedTableOptions t;
  cache = rocksdb::NewLRUCache(options.block_cache_bytes);
  t.block_cache = cache;
  t.filter_policy.reset(rocksdb::NewBloomFilterPolicy(10));
  t.cache_index_and_filter_blocks = true;
  t.pin_l0_filter_and_index_blocks_in_cache = true;
  t.format_version = 5;
  o.table_factory.reset(rocksdb::NewBlockBasedTableFactory(t));
  return o;
}

// Tells the commit log which of RocksDB's entries its flushes have put
// into tables. RocksDB reports a flush only once its result is installed,
// and installs them in the order of their memtables.
// (Flushes while the store opens, before the log is attached, need no
// report: every file of the log is emptied once the replay is flushed.)
class FlushListener : public rocksdb::EventListener {
 public:
  void attach(std::shared_ptr<CommitLog> log) {
    std::lock_guard lock(mutex_);
    log_ = std::move(log);
  }
  void OnFlushCompleted(rocksdb::DB*, const rocksdb::FlushJobInfo& info) override {
    std::shared_ptr<CommitLog> log;
    {
      std::lock_guard lock(mutex_);
      log = log_;
    }
    if (log) log->flushed(info.largest_seqno);
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<CommitLog> log_;
};

// RocksDB recovers from a background error (a failed flush, merge or
// manifest write) only when the engine's probe asks it to (Engine::probe):
// its own recovery would hold every resume back on headroom of its own (for
// a merge that failed, the size of that merge), whatever the free space the
// store needs.
class NoAutoRecovery : public rocksdb::EventListener {
 public:
  void OnErrorRecoveryBegin(rocksdb::BackgroundErrorReason, rocksdb::Status, bool* auto_recovery) override {
    *auto_recovery = false;
  }
};

// RocksDB's write-ahead log files in the store directory ("000123.log").
bool is_rocksdb_log(const std::string& name) {
  if (!name.ends_with(".log") || name.size() <= 4) return false;
  return std::all_of(name.begin(), name.end() - 4, [](char c) { return c >= '0' && c <= '9'; });
}

// Removes the table files in `dir` that the store no longer refers to (the
// output of merges cut short by the end of a run, which RocksDB itself
// removes only once the store is open), as a read-only open of the store
// lists the live ones; the bytes removed. The caller holds the store's lock:
// no other process writes it.
std::uint64_t remove_leftover_tables(const std::string& dir, const EmbeddedOptions& options, rocksdb::Env* env) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::exists(fs::path(dir) / "CURRENT", ec)) return 0;
  std::shared_ptr<rocksdb::Cache> cache;
  EmbeddedOptions ro_options = options;
  ro_options.create_if_missing = false;
  ro_options.block_cache_bytes = 1u << 20;
  rocksdb::Options o = base_options(ro_options, cache);
  o.env = env;
  rocksdb::DB* db = nullptr;
  if (!rocksdb::DB::OpenForReadOnly(o, dir, &db).ok() || db == nullptr) return 0;
  std::vector<rocksdb::LiveFileMetaData> live;
  db->GetLiveFilesMetaData(&live);
  db->Close().PermitUncheckedError();
  delete db;
  std::set<std::string> names;
  for (const auto& f : live) names.insert(fs::path(f.name).filename().string());
  // A store whose live files could not be listed keeps everything.
  if (names.empty()) return 0;
  std::uint64_t removed = 0;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() != ".sst" || names.contains(name)) continue;
    std::error_code size_ec, rm;
    const auto size = entry.file_size(size_ec);
    if (fs::remove(entry.path(), rm) && !size_ec) removed += size;
  }
  return removed;
}

}  // namespace

// The bytes the merges running are still to write, at most: each merge's
// input less the files it has finished so far. Writes are refused while the
// free space, less that and the memtables' flush, is under the floor
// (Engine::write_floor), so that neither takes the disk to 0.
class MergeListener : public rocksdb::EventListener {
 public:
  void OnCompactionBegin(rocksdb::DB*, const rocksdb::CompactionJobInfo& info) override {
    std::uint64_t input = 0;
    for (const auto& name : info.input_files) {
      std::error_code ec;
      const auto size = std::filesystem::file_size(name, ec);
      if (!ec) input += size;
    }
    std::lock_guard lock(mutex_);
    left_[info.job_id] += input;
  }
  void OnTableFileCreated(const rocksdb::TableFileCreationInfo& info) override {
    if (info.reason != rocksdb::TableFileCreationReason::kCompaction) return;
    std::lock_guard lock(mutex_);
    auto it = left_.find(info.job_id);
    if (it != left_.end()) it->second -= std::min(it->second, info.file_size);
  }
  void OnCompactionCompleted(rocksdb::DB*, const rocksdb::CompactionJobInfo& info) override {
    std::lock_guard lock(mutex_);
    left_.erase(info.job_id);
  }
  std::uint64_t left() {
    std::lock_guard lock(mutex_);
    std::uint64_t total = 0;
    for (const auto& [job, bytes] : left_) total += bytes;
    return total;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<int, std::uint64_t> left_;
};

void quiet_rocksdb_counters() {
  thread_local const bool quiet = [] {
    rocksdb::SetPerfLevel(rocksdb::PerfLevel::kDisable);
    return true;
  }();
  (void)quiet;
}

View::~View() {
  if (snapshot) db->ReleaseSnapshot(snapshot);
}

// --- EmbeddedWatch -----------------------------------------------------------

void EmbeddedWatch::release_slot() {
  if (holds_slot_.exchange(false)) {
    if (auto engine = engine_.lock()) engine->release_watch_slot();
  }
}

void EmbeddedWatch::on_cancel() {
  if (auto engine = engine_.lock()) engine->unregister_watch(this);
  release_slot();
}

// --- Engine ------------------------------------------------------------------

Result<std::shared_ptr<Engine>> Engine::open(const std::string& dir, const EmbeddedOptions& options,
                                             bool read_only) {
  std::shared_ptr<Engine> e(new Engine());
  e->dir_ = dir;
  e->read_only_ = read_only;
  e->sync_ = options.sync;
  if (options.max_transaction_age.count() > 0)
    e->max_age_ = std::min(options.max_transaction_age, kMaxTransactionAge);
  e->slow_writes_ = options.slow_writes;
  e->faults_ = options.faults;
  e->probe_interval_ = options.probe_interval;
  e->max_watches_.store(options.max_watches);
  namespace fs = std::filesystem;
  std::error_code ec;

  if (!read_only) {
    // Root writes no store another user owns: what it created there would be root's, and a link that user
    // planted would be followed (a tool run by root becomes the owner first, kv/store_owner.hpp).
    if (::geteuid() == 0) {
      struct stat st {};
      std::string at = dir;
      if (::lstat(at.c_str(), &st) != 0) at = fs::path(dir).parent_path().string();
      if (!at.empty() && ::lstat(at.c_str(), &st) == 0 && st.st_uid != 0)
        return std::unexpected(Error(Code::store_open_failed,
                                     at + " belongs to uid " + std::to_string(st.st_uid) +
                                         ": root does not write another user's store; run this as that user"));
    }
    if (options.create_if_missing) fs::create_directories(dir, ec);
    if (!fs::is_directory(dir, ec))
      return std::unexpected(Error(Code::store_open_failed, dir + ": no such directory"));
    const std::string lock_path = (fs::path(dir) / "mirvak.lock").string();
    // Never through a link, nor waiting on a FIFO planted at the name.
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
    if (fd < 0)
      return std::unexpected(Error(Code::store_open_failed,
                                   lock_path + ": " + std::strerror(errno) +
                                       (errno == ELOOP ? " (a symbolic link there is not followed)" : "")));
    if (struct stat lst {}; ::fstat(fd, &lst) != 0 || !S_ISREG(lst.st_mode)) {
      ::close(fd);
      return std::unexpected(Error(Code::store_open_failed, lock_path + ": not a regular file"));
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int err = errno;
      ::close(fd);
      if (err == EWOULDBLOCK)
        return std::unexpected(
            Error(Code::store_in_use, dir + " is opened by another process or handle"));
      return std::unexpected(Error(Code::store_open_failed, lock_path + ": " + std::strerror(err)));
    }
    e->lock_fd_ = fd;
    e->universal_ = options.compaction != Compaction::level;
    e->tables_fs_ = std::make_shared<TablesFileSystem>(options.faults);
    e->env_ = rocksdb::NewCompositeEnv(e->tables_fs_);
    // A start on a full disk ends here, before anything is written (after
    // the file of a probe cut short by the end of the last run, and the
    // output of merges cut short, which the store holds but no longer uses).
    fs::remove(fs::path(dir) / kProbeFile, ec);
    rocksdb::Options o = base_options(options, e->cache_);
    e->log_preallocation_ = o.write_buffer_size + o.write_buffer_size / 10;
    // What the open allocates, and the write floor once it is open and
    // written to (the next log file, and the first blocks of the memtable:
    // its Bloom filter and first arena block, under a quarter of it).
    const std::uint64_t open_needs =
        kMinFreeBytes + e->log_preallocation_ + kOpenAllocates + o.write_buffer_size / 4;
    auto free = free_bytes(dir);
    std::uint64_t removed = 0;
    if (free && *free < open_needs) {
      removed = remove_leftover_tables(dir, options, e->env_.get());
      free = free_bytes(dir);
    }
    if (free && *free < open_needs)
      return std::unexpected(Error(
          Code::store_open_failed,
          space_text(dir, *free, open_needs) +
              (removed ? " after removing " + std::to_string(removed) + " bytes of unused table files" : "") +
              "; free some space and start again"));
    if (removed)
      MIRVAK_WARN(kLog, "removed the unused output of merges cut short before the store opens", {"dir", dir},
                  {"bytes", removed});
    e->large_merges_free_ = options.large_merges_free_bytes;
    if (!e->universal_ && free && *free >= e->large_merges_free_) {
      e->large_merges_ = true;
      apply_pieces(o, kLargePieces);
    }
    // In a store that has the commit log, RocksDB's own log holds nothing
    // that counts: it is never synced, so after a crash it may lack a group
    // that was answered or hold one that was not. What RocksDB's tables
    // lack comes from the commit log alone.
    const std::string log_dir = (fs::path(dir) / "commit-log").string();
    const bool had_log = fs::is_directory(log_dir, ec);
    if (had_log) {
      for (const auto& entry : fs::directory_iterator(dir, ec)) {
        if (!is_rocksdb_log(entry.path().filename().string())) continue;
        std::error_code rm;
        fs::remove(entry.path(), rm);
        if (rm) return std::unexpected(Error(Code::store_open_failed, entry.path().string() + ": " + rm.message()));
      }
      if (ec) return std::unexpected(Error(Code::store_open_failed, dir + ": " + ec.message()));
    }
    auto listener = std::make_shared<FlushListener>();
    o.listeners.push_back(listener);
    o.listeners.push_back(std::make_shared<NoAutoRecovery>());
    e->merges_ = std::make_shared<MergeListener>();
    o.listeners.push_back(e->merges_);
    o.max_bgerror_resume_count = 0;
    o.env = e->env_.get();
    // The store opens as a running one whose merges wait: a store left with
    // merges postponed has more flushed files than RocksDB's stall triggers
    // allow, and with them on, the replay's writes and the open's flush
    // would wait for a merge that the room check never lets start. The
    // space watch turns them on once no merge has been postponed for a while.
    o.level0_slowdown_writes_trigger = kPostponedFileCount;
    o.level0_stop_writes_trigger = kPostponedFileCount;
    // Merges take only the room above the floor (kMergeHeadroom), also the
    // first ones of the store just opened. RocksDB schedules those before
    // its file manager has counted the tables it opened (DB::Open tells it
    // of them last), and the room check of a merge picked meanwhile counted
    // none of them, so that a merge of all the flushed files could begin
    // with less room than its output and run the disk to 0. No merge is
    // scheduled before the room is measured on the open store: they are
    // off until then (allow_merges).
    e->sst_files_.reset(rocksdb::NewSstFileManager(e->env_.get(), e->tables_fs_));
    set_room(*e->sst_files_, table_bytes(dir), free.value_or(0), kMinFreeBytes + e->log_preallocation_);
    o.sst_file_manager = e->sst_files_;
    o.disable_auto_compactions = true;
    rocksdb::DB* db = nullptr;
    auto s = rocksdb::DB::Open(o, dir, &db);
    if (!s.ok()) {
      auto text = s.ToString();
      Code code = text.find("lock") != std::string::npos && s.IsIOError() ? Code::store_in_use
                                                                          : Code::store_open_failed;
      return std::unexpected(Error(code, dir + ": " + text));
    }
    e->db_ = db;
    auto flush = [&]() -> Result<void> {
      rocksdb::FlushOptions fo;
      fo.wait = true;
      // The flush itself, not a wait for the merges after it.
      fo.allow_write_stall = true;
      auto st = db->Flush(fo);
      if (!st.ok()) return std::unexpected(Error(Code::store_open_failed, dir + ": flush: " + st.ToString()));
      return {};
    };
    // A store from before the commit log: what RocksDB replayed from its own
    // log goes into its tables before the commit log takes over.
    if (!had_log) {
      if (auto r = flush(); !r) return std::unexpected(r.error());
    }
    CommitLog::Options log_options{.faults = options.faults};
    if (options.commit_log_file_bytes) log_options.file_bytes = options.commit_log_file_bytes;
    auto log = CommitLog::open(log_dir, log_options);
    if (!log) return std::unexpected(log.error());
    listener->attach(*log);
    std::uint64_t marker = 0;
    {
      std::string value;
      auto got = db->Get(rocksdb::ReadOptions(), rocksdb::Slice(kLogMarkerKey.data(), kLogMarkerKey.size()), &value);
      if (got.ok()) marker = core::get_le64(value).value_or(0);
      else if (!got.IsNotFound())
        return std::unexpected(Error(Code::store_open_failed, dir + ": " + got.ToString()));
    }
    rocksdb::WriteOptions replay_options;
    replay_options.disableWAL = true;
    auto last = (*log)->replay(marker, [&](std::string_view payload) -> std::optional<std::string> {
      rocksdb::WriteBatch batch{std::string(payload)};
      auto w = db->Write(replay_options, &batch);
      if (!w.ok()) return w.ToString();
      return std::nullopt;
    });
    if (!last) return std::unexpected(last.error());
    if (*last > marker) {
      if (auto r = flush(); !r) return std::unexpected(r.error());
    }
    if (auto r = (*log)->start(); !r) return std::unexpected(r.error());
    e->log_ = std::move(*log);
    // Every record so far is in the flushed tables: durable, nothing to sync.
    e->log_seq_ = e->appended_log_seq_ = e->synced_log_seq_ = *last;
    e->applied_log_seq_.store(*last);
    e->last_version_ = initial_version();
    auto view = std::make_shared<View>();
    view->version = e->last_version_;
    view->db = db;
    view->snapshot = db->GetSnapshot();
    e->publish_view(std::move(view));
    e->last_prune_ = Clock::now();
    if (auto r = e->allow_merges(); !r) return std::unexpected(r.error());
    e->start_readers(options.reader_threads);
    e->committer_ = std::thread([raw = e.get()] { raw->committer_loop(); });
    e->applier_ = std::thread([raw = e.get()] { raw->applier_loop(); });
    if (e->sync_) e->syncer_ = std::thread([raw = e.get()] { raw->syncer_loop(); });
    e->space_watch_ = std::thread([raw = e.get()] { raw->space_watch_loop(); });
    return e;
  }

  if (!fs::exists(fs::path(dir) / "CURRENT", ec))
    return std::unexpected(Error(Code::store_open_failed, dir + ": no store here"));
  e->catch_up_pause_ = options.catch_up_pause;
  EmbeddedOptions ro_options = options;
  ro_options.create_if_missing = false;
  rocksdb::Options o = base_options(ro_options, e->cache_);
  o.max_open_files = -1;  // keeps files the owner deletes readable until the next catch-up
  // The owner's files are read only as regular files, and without waiting at an open (regular_files_fs.hpp).
  e->env_ = rocksdb::NewCompositeEnv(std::make_shared<RegularFilesFileSystem>());
  o.env = e->env_.get();
  for (int i = 0; i < 2; ++i) {
    std::string tmpl = (fs::temp_directory_path(ec) / "mirvak-kv-view-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr)
      return std::unexpected(Error(Code::store_open_failed, std::string("temporary directory: ") +
                                                                std::strerror(errno)));
    e->secondary_dirs_[i] = tmpl;
    rocksdb::DB* db = nullptr;
    auto s = rocksdb::DB::OpenAsSecondary(o, dir, tmpl, &db);
    if (!s.ok()) return std::unexpected(Error(Code::store_open_failed, dir + ": " + s.ToString()));
    e->replicas_[i] = std::make_unique<Replica>();
    e->replicas_[i]->db = db;
  }
  e->db_ = e->replicas_[0]->db;
  auto view = std::make_shared<View>();
  view->db = e->replicas_[0]->db;
  view->replica = e->replicas_[0].get();
  view->generation = e->replicas_[0]->generation.load();
  e->replicas_[0]->view = view;
  e->replicas_[0]->published = Clock::now();
  e->view_ = std::move(view);
  e->start_readers(options.reader_threads);
  e->catch_up_ = std::thread([raw = e.get()] { raw->catch_up_loop(); });
  return e;
}

void Engine::close() {
  std::call_once(closed_, [this] {
    if (space_watch_.joinable()) {
      {
        std::lock_guard lock(space_mutex_);
        space_stopping_ = true;
      }
      space_cv_.notify_all();
      space_watch_.join();
    }
    if (catch_up_.joinable()) {
      {
        std::lock_guard lock(catch_up_mutex_);
        catch_up_stopping_ = true;
      }
      catch_up_cv_.notify_all();
      catch_up_.join();
    }
    stop_readers();
    if (committer_.joinable()) {
      {
        std::lock_guard lock(queue_mutex_);
        stopping_ = true;
      }
      queue_cv_.notify_all();
      committer_.join();
    }
    // The committer has handed over everything it resolved.
    if (applier_.joinable()) {
      {
        std::lock_guard lock(apply_mutex_);
        apply_stopping_ = true;
      }
      apply_cv_.notify_all();
      applier_.join();
    }
    if (syncer_.joinable()) {
      {
        std::lock_guard lock(sync_mutex_);
        sync_stopping_ = true;
      }
      sync_cv_.notify_all();
      syncer_.join();
    }
    // Commits still in doubt after a failed write are answered now.
    if (write_failed_.load(std::memory_order_acquire)) {
      settle();
      core::metrics::STORE_REFUSING_WRITES.set(0);
    }
    if (log_) log_->close();
    decltype(watches_) armed;
    {
      std::lock_guard lock(watch_mutex_);
      watches_closed_ = true;
      armed.swap(watches_);
    }
    for (auto& [key, list] : armed)
      for (auto& w : list) {
        w->release_slot();
        w->complete(std::unexpected(Error(Code::operation_cancelled, "store closed")));
      }
  });
}

Engine::~Engine() {
  close();
  applied_view_.reset();
  view_.reset();
  if (replicas_[0]) {
    for (auto& r : replicas_) {
      if (!r) continue;
      r->db->Close();
      delete r->db;
    }
  } else if (db_) {
    db_->Close();
    delete db_;
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
  for (const auto& d : secondary_dirs_) {
    if (d.empty()) continue;
    std::error_code ec;
    std::filesystem::remove_all(d, ec);
  }
}

// --- Reader threads ----------------------------------------------------------

struct Engine::ReaderPool {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  bool stopping = false;
  std::vector<std::thread> threads;

  static void loop(std::shared_ptr<ReaderPool> pool) {
    ::pthread_setname_np(::pthread_self(), "kv-read");
    quiet_rocksdb_counters();
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(pool->mutex);
        pool->cv.wait(lock, [&] { return pool->stopping || !pool->jobs.empty(); });
        if (pool->jobs.empty()) return;
        job = std::move(pool->jobs.front());
        pool->jobs.pop_front();
      }
      job();
      // The job's captures (possibly the last hold on the engine) go here,
      // on this thread; the pool outlives the engine for that reason.
      job = nullptr;
    }
  }
};

void Engine::start_readers(int count) {
  readers_ = std::make_shared<ReaderPool>();
  for (int i = 0; i < std::max(count, 1); ++i)
    readers_->threads.emplace_back([pool = readers_] { ReaderPool::loop(pool); });
}

void Engine::stop_readers() {
  if (!readers_) return;
  {
    std::lock_guard lock(readers_->mutex);
    readers_->stopping = true;
  }
  readers_->cv.notify_all();
  for (auto& t : readers_->threads) {
    if (!t.joinable()) continue;
    // The engine may be closing on a reader thread, when a read it ran
    // held the last reference.
    if (t.get_id() == std::this_thread::get_id())
      t.detach();
    else
      t.join();
  }
}

std::size_t Engine::reader_count() const { return readers_ ? readers_->threads.size() : 0; }

void Engine::post_read(std::function<void()> job) {
  {
    std::lock_guard lock(readers_->mutex);
    if (!readers_->stopping) {
      readers_->jobs.push_back(std::move(job));
      readers_->cv.notify_one();
      return;
    }
  }
  // Closed: no reader thread is left, the caller's thread reads.
  job();
}

std::shared_ptr<TransactionBackend> Engine::create_transaction() {
  return std::make_shared<EmbeddedTransaction>(shared_from_this());
}

void Engine::inject_commit_fault(CommitFault fault) { fault_.store(fault); }

std::shared_ptr<const View> Engine::applied_view() {
  std::lock_guard lock(view_mutex_);
  if (applied_view_ && (!view_ || applied_view_->version > view_->version)) return applied_view_;
  return view_;
}

std::shared_ptr<const View> Engine::read_view() {
  std::lock_guard lock(view_mutex_);
  return view_;
}

Result<std::shared_lock<std::shared_mutex>> Engine::guard_read(const View& view) const {
  if (!view.replica) return std::shared_lock<std::shared_mutex>();
  std::shared_lock lock(view.replica->lock, std::try_to_lock);
  if (!lock.owns_lock() || view.replica->generation.load() != view.generation)
    return std::unexpected(Error(Code::transaction_too_old, "the read-only view caught up"));
  return lock;
}

// Read-only view: every interval, brings the replica that is not current up
// to date with the owner and makes it current. Transactions still reading
// that replica's older state get the time they need, up to the patience
// (counted from when that state became current); after it their reads fail
// as too old (retryable). Callers never wait for
// a catch-up: they read the current replica meanwhile.
void Engine::catch_up_loop() {
  ::pthread_setname_np(::pthread_self(), "kv-catch-up");
  quiet_rocksdb_counters();
  int current = 0;
  for (;;) {
    {
      std::unique_lock lock(catch_up_mutex_);
      if (catch_up_cv_.wait_for(lock, kCatchUpInterval, [&] { return catch_up_stopping_; }))
        return;
    }
    Replica& next = *replicas_[1 - current];
    const auto now = Clock::now();
    if (!next.view.expired() && now - next.published < kCatchUpPatience) continue;
    next.generation.fetch_add(1);
    {
      std::unique_lock exclusive(next.lock);
      next.db->TryCatchUpWithPrimary();
      if (catch_up_pause_.count() > 0) std::this_thread::sleep_for(catch_up_pause_);
    }
    auto view = std::make_shared<View>();
    view->db = next.db;
    view->replica = &next;
    view->generation = next.generation.load();
    next.view = view;
    next.published = Clock::now();
    std::shared_ptr<const View> previous;
    {
      std::lock_guard lock(view_mutex_);
      previous = std::move(view_);
      view_ = std::move(view);
    }
    current = 1 - current;
  }
}

void Engine::submit(std::shared_ptr<CommitRequest> request) {
  {
    std::lock_guard lock(queue_mutex_);
    if (!stopping_) {
      queue_.push_back(std::move(request));
      queued_.store(true, std::memory_order_release);
      if (committer_waiting_) queue_cv_.notify_one();
      return;
    }
  }
  // Closed: refused at once, with its watches.
  request->result = std::unexpected(Error(Code::operation_cancelled, "store closed"));
  if (request->applied) request->applied->notify();
  for (auto& w : request->watches) {
    w->release_slot();
    w->complete(std::unexpected(request->result.error()));
  }
  request->signal.notify();
}

void Engine::committer_loop() {
  ::pthread_setname_np(::pthread_self(), "kv-commit");
  quiet_rocksdb_counters();
  std::vector<std::shared_ptr<CommitRequest>> group;
  for (;;) {
    bool stop = false;
    {
      std::unique_lock lock(queue_mutex_);
      committer_waiting_ = true;
      const auto ready = [&] { return stopping_ || !queue_.empty() || settle_wanted_; };
      // While writes are refused, it wakes up to probe them.
      if (write_failed_.load(std::memory_order_acquire) && !broken_)
        queue_cv_.wait_until(lock, next_probe_, ready);
      else
        queue_cv_.wait(lock, ready);
      committer_waiting_ = false;
      settle_wanted_ = false;
      stop = stopping_ && queue_.empty();
      group.swap(queue_);
      queued_.store(false, std::memory_order_relaxed);
    }
    if (write_failed_.load(std::memory_order_acquire)) recover();
    if (stop) return;  // stopping, nothing left
    if (group.empty()) continue;
    process_group(group);
    // After a lone commit only: with many writers the next group is usually
    // queued by now, and a watch would only take a core from them.
    const bool lone = group.size() == 1;
    group.clear();
    if (lone) await_commits();
  }
}

// A writer that commits one transaction after another (one connection, one
// delivery shard) submits its next commit a few ten microseconds after the
// answer to its last: the time its coroutine takes to resume and run. Put
// to sleep at once, the committer would then need a wake-up, a futex call
// on the submitting side and a scheduling delay on this one, about as long
// again on a busy machine. So it first watches the queue for a while,
// pausing, then yielding its core; it gives up early when a yield took
// long (others want the core: sleeping costs them less).
void Engine::await_commits() {
  if (queued_.load(std::memory_order_acquire)) return;
  const auto start = Clock::now();
  auto now = start;
  for (int i = 0; now - start < kCommitterSpin; ++i) {
    if (i < 64) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    } else {
      std::this_thread::yield();
    }
    if (queued_.load(std::memory_order_acquire)) return;
    const auto before = now;
    now = Clock::now();
    if (i >= 64 && now - before > kCommitterSlowYield) return;
  }
}

std::optional<std::string> Engine::value_at(const View& view, std::string_view key) const {
  rocksdb::ReadOptions ro;
  ro.snapshot = view.snapshot;
  std::string value;
  auto s = db_->Get(ro, rocksdb::Slice(key.data(), key.size()), &value);
  if (!s.ok()) return std::nullopt;
  return value;
}

void CommitRequest::encode() {
  // The blind sets merged in by key, after any indexed operation on the
  // same key: RocksDB takes a batch of ascending keys at less cost, each
  // insert starting next to the one before.
  const auto blind = writes.blind_count() ? writes.sorted_blind() : std::vector<WriteSet::BlindRecord>();
  auto next_blind = blind.begin();
  const auto blind_before = [&](std::string_view key) {
    for (; next_blind != blind.end() && next_blind->key < key; ++next_blind) records.append(next_blind->record);
  };
  for (const auto& [key, op] : writes.points()) {
    if (next_blind != blind.end()) blind_before(key);
    switch (op.kind) {
      case PointOp::Kind::set:
        if (op.once) {
          append_single_delete_record(records, key);
          ++record_count;
        }
        append_put_record(records, key, op.value);
        ++record_count;
        break;
      case PointOp::Kind::clear:
        if (op.once) append_single_delete_record(records, key);
        else append_delete_record(records, key);
        ++record_count;
        break;
      case PointOp::Kind::add:
        // (An add after a clear of the transaction's own is a set: never once.)
        for (const auto& operand : op.operands) append_merge_record(records, key, operand);
        record_count += static_cast<std::uint32_t>(op.operands.size());
        break;
    }
  }
  for (; next_blind != blind.end(); ++next_blind) records.append(next_blind->record);
  record_count += writes.blind_count();
}

struct ApplyJob {
  std::uint64_t seq = 0;
  std::uint64_t version = 0;  // the group's last version
  // Room for a whole piece (see kApplyPieceBytes) from the start.
  BatchRecords batch{kApplyPieceBytes + kApplyPieceBytes / 2};
  std::vector<std::shared_ptr<CommitRequest>> applied;
  std::vector<CommitRequest*> unknown_after;  // injected faults
  std::vector<std::shared_ptr<const GroupWrites>> retired;  // see PendingGroup
  // Written to the commit log by the committer at hand-over (record
  // `log_seq`; none when the group writes nothing), or why that failed.
  std::string records;
  std::uint64_t log_seq = 0;
  std::uint64_t last_log_seq = 0;  // the last record written by then
  std::string log_failure;
};

namespace {

// Answers a request whose result is an error: its watches fail with it.
void answer_failed(CommitRequest& req) {
  if (req.applied) req.applied->notify();
  for (auto& w : req.watches) {
    w->release_slot();
    w->complete(std::unexpected(req.result.error()));
  }
  req.signal.notify();
}

}  // namespace

// Resolves one group of commits in queue order and builds the RocksDB write
// of the accepted ones, which the applier then writes; refused ones are
// answered at once. The keys of a cleared range come from RocksDB, this
// group's earlier commits and the groups still on their way to RocksDB.
void Engine::process_group(std::vector<std::shared_ptr<CommitRequest>>& group) {
  const auto now = Clock::now();
  if (now - last_prune_ >= kPruneInterval) prune_resolver(now);
  const std::uint64_t applied_through = applied_seq_.load(std::memory_order_acquire);
  while (!in_flight_.empty() && in_flight_.front().first <= applied_through) {
    retired_.push_back(std::move(in_flight_.front().second));
    in_flight_.pop_front();
  }

  if (write_failed_.load(std::memory_order_acquire)) {
    const std::string why = failure_text();
    for (auto& req : group) {
      req->result = std::unexpected(Error(Code::store_unavailable, why));
      answer_failed(*req);
    }
    return;
  }

  auto job = std::make_unique<ApplyJob>();
  auto writes = std::make_shared<GroupWrites>();
  // Hands what is resolved so far to the applier, which writes it while
  // the rest of the group is resolved; what it wrote stays visible here
  // through `in_flight_` until it is in RocksDB.
  // The group's last piece is written here, on this thread, when nothing
  // else waits to be resolved or written: a lone commit (one connection,
  // or one delivery shard) then goes from resolving through writing to its
  // sync (hand_to_syncer) without waking another thread, each wake-up
  // costing a scheduling delay on a busy machine.
  auto hand_over = [&](bool last) {
    log_group(*job);
    take_room(job->records.size());
    job->seq = ++next_seq_;
    job->version = last_version_;
    job->retired = std::move(retired_);
    retired_.clear();
    in_flight_.emplace_back(job->seq, std::move(writes));
    bool here = false;
    if (last) {
      std::lock_guard lock(queue_mutex_);
      here = queue_.empty();
    }
    {
      std::unique_lock lock(apply_mutex_);
      apply_room_cv_.wait(lock, [&] { return apply_queue_.size() < kMaxQueuedApplies; });
      here = here && apply_queue_.empty() && !applying_;
      if (here) applying_ = true;
      else apply_queue_.push_back(std::move(job));
    }
    if (here) {
      apply(*job);
      std::lock_guard lock(apply_mutex_);
      applying_ = false;
    } else {
      apply_cv_.notify_one();
    }
    job = std::make_unique<ApplyJob>();
    writes = std::make_shared<GroupWrites>();
  };
  std::vector<std::shared_ptr<CommitRequest>> refused;
  for (auto& req : group) {
    if (req->has_read_version) {
      if (req->read_version < resolver_.horizon() || now - req->read_time > max_age_) {
        req->result = std::unexpected(Error(Code::transaction_too_old));
        refused.push_back(req);
        continue;
      }
      if (resolver_.conflicts(req->read_ranges, req->read_version)) {
        req->result = std::unexpected(Error(Code::not_committed));
        refused.push_back(req);
        continue;
      }
    }
    const CommitFault fault = fault_.exchange(CommitFault::none);
    if (fault == CommitFault::unknown_before_apply) {
      req->result = std::unexpected(Error(Code::commit_unknown_result, "injected before apply"));
      refused.push_back(req);
      continue;
    }
    const std::uint64_t version = ++last_version_;
    for (const auto& [b, e] : req->writes.cleared()) clear_into(job->batch, b, e, *writes);
    // Its point writes come encoded (CommitRequest::encode); their order
    // among themselves does not matter (one key each, an add's operands in
    // order), only that they follow its clears. Its adds need no reading
    // here: RocksDB sums them onto whatever the key holds by then.
    job->batch.append(req->records, req->record_count);
    resolver_.add(req->write_ranges, version);
    req->result = version;
    writes->add(req);
    job->applied.push_back(req);
    if (fault == CommitFault::unknown_after_apply) job->unknown_after.push_back(req.get());
    // A large group goes to the applier in pieces (each a whole number of
    // commits), so writing overlaps resolving even when all of a group
    // arrives at once.
    if (job->batch.size() >= kApplyPieceBytes) hand_over(false);
  }

  for (auto& req : refused) answer_failed(*req);
  if (!job->applied.empty()) hand_over(true);
}

void Engine::clear_into(BatchRecords& batch, std::string_view begin, std::string_view end,
                        const GroupWrites& current) {
  // A few keys become point deletions: range tombstones slow down every
  // later read of the memtable they sit in. Many keys: one range deletion.
  rocksdb::ReadOptions ro;
  const rocksdb::Slice lower(begin.data(), begin.size()), upper(end.data(), end.size());
  ro.iterate_lower_bound = &lower;
  ro.iterate_upper_bound = &upper;
  std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(ro));
  std::vector<std::string> keys;
  for (it->Seek(lower); it->Valid() && keys.size() <= kPointClearLimit; it->Next())
    keys.push_back(it->key().ToString());
  if (!it->status().ok() || keys.size() > kPointClearLimit) {
    batch.erase_range(begin, end);
    return;
  }
  for (const auto& key : keys) batch.erase(key);
  // Keys that earlier commits of this group, or groups not in RocksDB yet,
  // put there.
  auto delete_written = [&](const GroupWrites& g) {
    g.each_set_in(begin, end,
                  [&](std::string_view key) { batch.erase(key); });
  };
  delete_written(current);
  for (const auto& [seq, g] : in_flight_) delete_written(*g);
}

// The group's record in the commit log, written here on the committer's
// thread, so the applier only hands groups to RocksDB, and a large group's
// sync runs while the group waits for the applier and while RocksDB takes
// it: the group is answered once both are done. The batch ends with the
// record's sequence number under the marker key, so that the tables of a
// flush tell which records they hold.
void Engine::log_group(ApplyJob& job) {
  if (job.batch.count() == 0 || write_failed_.load(std::memory_order_acquire)) {
    job.last_log_seq = log_seq_;
    return;
  }
  job.batch.put(kLogMarkerKey, core::le64(++log_seq_));
  job.log_seq = job.last_log_seq = log_seq_;
  job.records = job.batch.take();
  if (auto e = log_->append(log_seq_, job.records)) {
    // A write that fails may still have reached the log (a torn or unsynced
    // record can be replayed at the next open): its commits may have happened.
    job.log_failure = "writing the commit log: " + *e;
    return;
  }
  if (!sync_) return;
  {
    std::lock_guard lock(sync_mutex_);
    appended_log_seq_ = log_seq_;
  }
  if (job.records.size() >= kEarlySyncBytes) sync_cv_.notify_one();
}

void Engine::applier_loop() {
  ::pthread_setname_np(::pthread_self(), "kv-apply");
  quiet_rocksdb_counters();
  for (;;) {
    std::unique_ptr<ApplyJob> job;
    {
      std::unique_lock lock(apply_mutex_);
      apply_cv_.wait(lock, [&] { return apply_stopping_ || !apply_queue_.empty(); });
      if (apply_queue_.empty()) return;  // stopping, nothing left
      job = std::move(apply_queue_.front());
      apply_queue_.pop_front();
      applying_ = true;
    }
    apply_room_cv_.notify_one();
    apply(*job);
    {
      std::lock_guard lock(apply_mutex_);
      applying_ = false;
    }
  }
}

// Writes one group, unsynced: the syncer makes whole runs of groups durable
// with one sync while this thread goes on with the next group.
void Engine::apply(ApplyJob& job) {
  if (slow_writes_.count() > 0) std::this_thread::sleep_for(slow_writes_);
  if (!write_failed_.load(std::memory_order_acquire)) {
    // A write that fails may still have reached the log (a torn or unsynced
    // record can be replayed at the next open, and a record whose RocksDB
    // write failed is): its commits are in doubt until settle().
    std::string failure = job.log_failure;
    if (failure.empty() && job.log_seq != 0) {
      if (faults_ && faults_->fail_store_writes.load()) {
        failure = "writing into the tables: injected failure";
      } else {
        rocksdb::WriteOptions wo;
        wo.sync = false;
        rocksdb::WriteBatch batch(std::move(job.records));
        auto s = db_->Write(wo, &batch);
        if (!s.ok()) {
          failure = "writing into the tables: " + s.ToString();
        } else {
          log_->written(job.log_seq, db_->GetLatestSequenceNumber());
          applied_log_seq_.store(job.log_seq, std::memory_order_relaxed);
          // The tables took the group, but their own log stopped taking
          // writes (tables_fs.hpp): this group goes on as usual, later ones
          // are refused until the probe has begun a fresh one.
          if (tables_fs_->wal_stopped())
            fail_writes("writing the tables' own log: " + tables_fs_->wal_failure());
        }
      }
    }
    if (!failure.empty()) {
      fail_writes(failure);
      applied_seq_.store(job.seq, std::memory_order_release);
      hold_in_doubt(job.applied);
      return;
    }
  } else {
    // Resolved on top of a write that failed: never handed to RocksDB. Its
    // record, when the log took one, is in doubt until settle().
    applied_seq_.store(job.seq, std::memory_order_release);
    if (job.log_seq != 0) {
      hold_in_doubt(job.applied);
      return;
    }
    const std::string why = failure_text();
    for (auto& req : job.applied) {
      req->result = std::unexpected(Error(Code::store_unavailable, why));
      answer_failed(*req);
    }
    return;
  }
  for (auto* req : job.unknown_after)
    req->result = std::unexpected(Error(Code::commit_unknown_result, "injected after apply"));
  // RocksDB has it now: the committer reads it from there.
  applied_seq_.store(job.seq, std::memory_order_release);

  // The state right after this group, published once it is durable;
  // readable before by transactions that read applied state, whose commits
  // come after this group's in the log.
  auto view = std::make_shared<View>();
  view->version = job.version;
  view->db = db_;
  view->snapshot = db_->GetSnapshot();
  {
    std::lock_guard lock(view_mutex_);
    applied_view_ = view;
  }
  bool follows = false;
  for (auto& req : job.applied) {
    follows = follows || req->follows;
    if (req->applied) req->applied->notify();
  }
  hand_to_syncer(PendingGroup{.version = job.version,
                              .log_seq = job.last_log_seq,
                              .view = std::move(view),
                              .requests = std::move(job.applied),
                              .follows = follows,
                              .retired = std::move(job.retired)});
}

void Engine::fail_writes(std::string why) {
  {
    std::lock_guard lock(failure_mutex_);
    if (write_failed_.load(std::memory_order_relaxed)) return;
    write_failure_ = why;
    write_failed_.store(true, std::memory_order_release);
  }
  core::metrics::STORE_REFUSING_WRITES.set(1);
  MIRVAK_ERROR(kLog, "a write to the store failed; it refuses writes until a probe write succeeds",
               {"dir", dir_}, {"error", why});
  want_settle();
}

void Engine::refuse_writes(std::string why) {
  {
    std::lock_guard lock(failure_mutex_);
    if (write_failed_.load(std::memory_order_relaxed)) return;
    write_failure_ = why;
    write_failed_.store(true, std::memory_order_release);
  }
  core::metrics::STORE_REFUSING_WRITES.set(1);
  MIRVAK_ERROR(kLog, "the store refuses writes near a full disk until a probe write succeeds", {"dir", dir_},
               {"reason", why});
  want_settle();
}

std::optional<Error> Engine::refusing_writes() const {
  if (read_only_ || !write_failed_.load(std::memory_order_acquire)) return std::nullopt;
  std::lock_guard lock(failure_mutex_);
  if (!write_failed_.load(std::memory_order_relaxed)) return std::nullopt;
  return Error(Code::store_unavailable, write_failure_);
}

std::string Engine::failure_text() {
  std::lock_guard lock(failure_mutex_);
  return write_failure_;
}

void Engine::want_settle() {
  {
    std::lock_guard lock(queue_mutex_);
    settle_wanted_ = true;
  }
  queue_cv_.notify_one();
}

void Engine::hold_in_doubt(std::vector<std::shared_ptr<CommitRequest>>& requests) {
  {
    std::lock_guard lock(failure_mutex_);
    for (auto& req : requests) in_doubt_.push_back(std::move(req));
  }
  requests.clear();
  want_settle();
}

void Engine::hold_unsynced(std::vector<PendingGroup>& groups) {
  if (groups.empty()) return;
  {
    std::lock_guard lock(failure_mutex_);
    for (auto& g : groups) unsynced_.push_back(std::move(g));
  }
  groups.clear();
  want_settle();
}

void Engine::settle() {
  // The applier finishes what it was handed (the committer hands nothing
  // more meanwhile: this is its thread, or it has stopped).
  for (;;) {
    {
      std::lock_guard lock(apply_mutex_);
      if (apply_queue_.empty() && !applying_) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The syncer's part, taken over: groups applied before the failure are
  // synced and answered as usual (a sync that fails holds them).
  std::vector<PendingGroup> mine;
  for (;;) {
    {
      std::lock_guard lock(sync_mutex_);
      if (!syncing_) {
        syncing_ = true;
        mine.swap(pending_);
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!mine.empty()) sync_and_finish(std::move(mine));
  std::vector<std::shared_ptr<CommitRequest>> doubtful;
  std::vector<PendingGroup> unsynced;
  {
    std::lock_guard lock(failure_mutex_);
    doubtful.swap(in_doubt_);
    unsynced.swap(unsynced_);
  }
  std::string failed;  // why the commits in doubt stay so
  if (!broken_ && sync_failed_.load(std::memory_order_acquire)) {
    // RocksDB has the groups whose sync failed: its tables, once flushed
    // (and synced by the flush), make them and every group before them
    // durable, and the log no longer counts for them.
    auto st = db_->Resume();
    if (st.ok()) {
      rocksdb::FlushOptions fo;
      fo.wait = true;
      fo.allow_write_stall = true;
      st = db_->Flush(fo);
    }
    if (!st.ok()) {
      failed = "flushing the tables after a failed sync: " + st.ToString();
    } else {
      {
        std::lock_guard lock(sync_mutex_);
        synced_log_seq_ = std::max(synced_log_seq_, applied_log_seq_.load());
      }
      sync_failed_.store(false, std::memory_order_release);
      if (!unsynced.empty()) {
        PendingGroup last = std::move(unsynced.back());
        unsynced.pop_back();
        finish_groups(std::move(unsynced), std::move(last));
        unsynced.clear();
      }
    }
  }
  if (failed.empty() && !broken_ && log_seq_ > applied_log_seq_.load()) {
    if (auto e = log_->abandon_from(applied_log_seq_.load() + 1)) failed = "abandoning the failed records: " + *e;
  }
  if (failed.empty() && !broken_) {
    log_seq_ = applied_log_seq_.load();
    {
      std::lock_guard lock(sync_mutex_);
      appended_log_seq_ = std::min(appended_log_seq_, log_seq_);
      synced_log_seq_ = std::min(synced_log_seq_, log_seq_);
    }
    // The state now (every group RocksDB took is durable) as of the last
    // version given out: the versions of the commits that were not made
    // lie below it, so the resolver's record of their writes fails no
    // transaction that reads it (one reading an older view would conflict
    // with them for as long as no later commit is published).
    auto view = std::make_shared<View>();
    view->version = last_version_;
    view->db = db_;
    view->snapshot = db_->GetSnapshot();
    publish_view(std::move(view));
  } else if (!broken_) {
    broken_ = true;
    MIRVAK_ERROR(kLog,
                 "commits of a failed write could not be settled; the store takes no writes until it is "
                 "opened again",
                 {"dir", dir_}, {"error", failed});
  }
  {
    std::lock_guard lock(sync_mutex_);
    syncing_ = false;
  }
  sync_cv_.notify_one();
  // Not made (the log no longer holds them), or, when that could not be
  // made sure of, of unknown result.
  const std::string why = failure_text();
  for (auto& req : doubtful) {
    req->result = broken_ ? std::unexpected(Error(Code::commit_unknown_result, "a write failed: " + why))
                          : std::unexpected(Error(Code::store_unavailable, why));
    answer_failed(*req);
  }
  if (!unsynced.empty()) answer_unknown(unsynced, why);
}

std::optional<std::string> Engine::probe() {
  if (faults_ && (faults_->fail_log_writes.load() || faults_->fail_log_syncs.load() ||
                  faults_->fail_store_writes.load() || faults_->fail_table_disk.load()))
    return std::string("injected failures");
  if (auto free = free_bytes(dir_)) {
    auto floor = write_floor();
    // Under the floor for what the memtables hold: with writes refused
    // nothing else flushes them, and the store would refuse with that room
    // free until space is freed. The floor keeps the room for their flush,
    // which writes at most what they hold, a fresh log file and the
    // manifest; once they are in the tables their log files go and the
    // floor comes down by what they held. (Not while their own log is
    // stopped after a failed write: that flush is made below.)
    // The store takes writes again only with kResumeMargin above the floor.
    std::uint64_t memtables = 0;
    if (*free < floor + kResumeMargin && *free >= kMinFreeBytes + merges_->left() && !tables_fs_->wal_stopped() &&
        db_->GetIntProperty("rocksdb.cur-size-all-mem-tables", &memtables) && memtables > 0 &&
        *free >= memtables + kOpenAllocates) {
      rocksdb::FlushOptions fo;
      fo.wait = true;
      fo.allow_write_stall = true;
      // RocksDB's own error (a flush of theirs that failed) holds them: a
      // resume clears it and flushes them.
      if (const auto st = db_->Flush(fo); !st.ok() && !db_->Resume().ok())
        return space_text(dir_, *free, floor) + "; flushing the memtables: " + st.ToString();
      free = free_bytes(dir_);
      floor = write_floor();
    }
    if (free && *free < floor + kResumeMargin) return space_text(dir_, *free, floor + kResumeMargin);
  }
  if (auto why = probe_file()) return why;
  // A write into the tables (the marker as it stands, which changes
  // nothing) shows whether RocksDB takes writes. When its own error (a
  // failed flush or manifest write) stops them, it is cleared here and only
  // here (NoAutoRecovery): a resume flushes the memtables into new tables.
  // A merge that failed for want of space holds no write back; RocksDB
  // tries it again as space allows.
  const auto touch = [&] {
    rocksdb::WriteBatch batch;
    batch.Put(rocksdb::Slice(kLogMarkerKey.data(), kLogMarkerKey.size()), core::le64(applied_log_seq_.load()));
    return db_->Write(rocksdb::WriteOptions(), &batch);
  };
  auto st = touch();
  if (!st.ok()) {
    st = db_->Resume();
    if (!st.ok()) return "the tables: " + st.ToString();
    st = touch();
    if (!st.ok()) return "the tables: " + st.ToString();
  }
  if (tables_fs_->wal_stopped()) {
    // Their own log stopped (tables_fs.hpp): the memtable holds a write,
    // so the flush begins a fresh log file and puts everything before it
    // into the tables; nothing is written between that and restart_wal()
    // (writes are refused, the applier is idle).
    rocksdb::FlushOptions fo;
    fo.wait = true;
    fo.allow_write_stall = true;
    st = db_->Flush(fo);
    if (!st.ok()) return "flushing the tables for a fresh log: " + st.ToString();
    tables_fs_->restart_wal();
  }
  return std::nullopt;
}

// A file of kProbeBytes written and synced beside the store.
std::optional<std::string> Engine::probe_file() {
  const std::string path = (std::filesystem::path(dir_) / kProbeFile).string();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return path + ": " + std::strerror(errno);
  static const std::string zeros(kProbeBytes, '\0');
  std::optional<std::string> why;
  std::size_t done = 0;
  while (!why && done < zeros.size()) {
    const ssize_t n = ::write(fd, zeros.data() + done, zeros.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) why = path + ": " + std::strerror(errno);
    else done += static_cast<std::size_t>(n);
  }
  if (!why && ::fdatasync(fd) != 0) why = path + ": " + std::strerror(errno);
  ::close(fd);
  ::unlink(path.c_str());
  return why;
}

std::uint64_t Engine::write_floor() {
  std::uint64_t memtables = 0;
  if (!db_->GetIntProperty("rocksdb.cur-size-all-mem-tables", &memtables)) memtables = 0;
  return merge_floor() + memtables + merges_->left();
}

std::uint64_t Engine::merge_floor() {
  // A log file RocksDB began at a flush takes its preallocation at its
  // first write: until then the floor counts it beside the next one.
  const std::uint64_t logs = tables_fs_->newest_wal_unwritten() ? 2 * log_preallocation_ : log_preallocation_;
  return kMinFreeBytes + logs;
}

Result<void> Engine::allow_merges() {
  const auto free = free_bytes(dir_).value_or(0);
  set_room(*sst_files_, sst_files_->GetTotalSize(), free, merge_floor());
  check_room(free);
  const auto s = db_->SetOptions({{"disable_auto_compactions", "false"}});
  if (!s.ok()) return std::unexpected(Error(Code::store_open_failed, dir_ + ": turning merges on: " + s.ToString()));
  return {};
}

// Between the space watch's looks, each group written takes kRoomPerByte
// times its bytes from the room it measured (the memtable, and its flush,
// the logs): once that is spent the free space is measured again at once,
// so that a burst of writes cannot take the disk past the floor before the
// next look.
constexpr std::int64_t kRoomPerByte = 3;

void Engine::take_room(std::size_t bytes) {
  const auto cost = kRoomPerByte * static_cast<std::int64_t>(bytes);
  if (room_.fetch_sub(cost, std::memory_order_relaxed) >= cost) return;
  if (auto free = free_bytes(dir_)) check_room(*free);
}

void Engine::check_room(std::uint64_t free) {
  const auto floor = write_floor();
  room_.store(static_cast<std::int64_t>(free) - static_cast<std::int64_t>(floor), std::memory_order_relaxed);
  if (free < floor && !write_failed_.load(std::memory_order_acquire))
    refuse_writes(space_text(dir_, free, floor) +
                  "; the floor counts what its memtables and the merges running have still to write");
}

void Engine::set_stalls(bool postponed) {
  const auto s = db_->SetOptions(stall_options(postponed));
  if (!s.ok()) MIRVAK_WARN(kLog, "the store's write stall options could not be changed", {"dir", dir_}, {"error", s.ToString()});
}

void Engine::set_merge_pieces(bool large, std::uint64_t free) {
  const auto s = db_->SetOptions(piece_options(large ? kLargePieces : kSmallPieces));
  if (!s.ok()) {
    MIRVAK_WARN(kLog, "the store's merge options could not be changed", {"dir", dir_}, {"error", s.ToString()});
    return;
  }
  large_merges_ = large;
  if (large)
    MIRVAK_INFO(kLog, "the store's merges take large pieces again: its file system has room", {"dir", dir_},
                {"free", free});
  else
    MIRVAK_INFO(kLog, "the store's merges take small pieces: its file system is short of room", {"dir", dir_},
                {"free", free});
}

void Engine::space_watch_loop() {
  ::pthread_setname_np(::pthread_self(), "kv-space");
  std::uint64_t seen = tables_fs_->merges_cancelled();
  // The store opened with the stalls off (Engine::open): they come on once
  // no merge has been cancelled for kPostponedClears.
  Clock::time_point last_cancel = Clock::now(), last_log{};
  bool postponed = false, stalls_off = true;
  for (;;) {
    {
      std::unique_lock lock(space_mutex_);
      if (space_cv_.wait_for(lock, kSpaceWatchInterval, [&] { return space_stopping_; })) break;
    }
    const std::uint64_t tables = sst_files_->GetTotalSize();
    const auto free = free_bytes(dir_);
    if (!free) continue;
    set_room(*sst_files_, tables, *free, merge_floor());
    // Writes stop while what is in memory and what the merges running
    // still write would take the free space under the floor; the probe
    // takes them again once it fits (probe()).
    check_room(*free);
    if (!universal_) {
      if (large_merges_ && *free < large_merges_free_ / 2) set_merge_pieces(false, *free);
      else if (!large_merges_ && *free >= large_merges_free_) set_merge_pieces(true, *free);
    }
    const auto now = Clock::now();
    const std::uint64_t cancelled = tables_fs_->merges_cancelled();
    if (cancelled != seen) {
      seen = cancelled;
      last_cancel = now;
      // What the merge takes: in universal compaction the files its picker
      // logged for the merge cancelled last, or, where it logged none (a
      // piece of the merge into the oldest run), a piece's most; in levels
      // RocksDB's estimate of the bytes its merges still have to take.
      std::uint64_t input = tables;
      if (universal_) {
        const std::uint64_t picked = tables_fs_->cancelled_merge_bytes();
        input = std::min(input, picked > 0 ? picked : kUniversalMergeBytes + kUniversalFileBytes);
      } else {
        std::uint64_t pending = 0;
        if (db_->GetIntProperty("rocksdb.estimate-pending-compaction-bytes", &pending) && pending > 0)
          input = std::min(input, pending);
      }
      const std::uint64_t floor = merge_floor();
      const std::uint64_t needs = input + floor + kMergeHeadroom;
      core::metrics::STORE_MERGE_POSTPONED_BYTES.set(needs);
      if (!stalls_off) set_stalls(true);
      stalls_off = true;
      if (!postponed || now - last_log >= kPostponedLogInterval) {
        last_log = now;
        MIRVAK_WARN(kLog,
                    "a merge of the store's tables is postponed for lack of room; writes go on while more than "
                    "the floor is free",
                    {"dir", dir_}, {"free", *free}, {"needs_free", needs}, {"tables", tables},
                    {"floor", floor});
      }
      postponed = true;
    } else if (stalls_off && now - last_cancel >= kPostponedClears) {
      stalls_off = false;
      set_stalls(false);
      if (postponed) {
        postponed = false;
        core::metrics::STORE_MERGE_POSTPONED_BYTES.set(0);
        MIRVAK_INFO(kLog, "the store's tables are merged again", {"dir", dir_}, {"free", *free});
      }
    }
  }
  if (postponed) core::metrics::STORE_MERGE_POSTPONED_BYTES.set(0);
}

void Engine::recover() {
  bool wanted;
  {
    std::lock_guard lock(failure_mutex_);
    wanted = !in_doubt_.empty() || !unsynced_.empty();
  }
  const auto now = Clock::now();
  // A probe runs only with the applier idle and nothing in doubt (it may
  // write into the tables itself).
  const bool due = now >= next_probe_;
  if (wanted || due || sync_failed_.load(std::memory_order_acquire) || log_seq_ > applied_log_seq_.load())
    settle();
  if (broken_) return;
  if (!due) return;
  next_probe_ = now + probe_interval_;
  if (auto why = probe()) {
    MIRVAK_DEBUG(kLog, "the store still refuses writes", {"dir", dir_}, {"reason", *why});
    return;
  }
  // Everything in doubt is settled and the applier and syncer are idle:
  // what RocksDB holds is what the log holds.
  std::string was;
  {
    std::lock_guard lock(failure_mutex_);
    was.swap(write_failure_);
    write_failed_.store(false, std::memory_order_release);
  }
  log_->resume_spares();
  core::metrics::STORE_REFUSING_WRITES.set(0);
  MIRVAK_WARN(kLog, "the store takes writes again", {"dir", dir_}, {"after", was});
}

void Engine::hand_to_syncer(PendingGroup pending) {
  if (!sync_) {
    finish_groups({}, std::move(pending));
    return;
  }
  bool idle;
  {
    std::lock_guard lock(queue_mutex_);
    idle = queue_.empty();
  }
  if (idle) {
    std::lock_guard lock(apply_mutex_);
    idle = apply_queue_.empty();
  }
  std::vector<PendingGroup> mine;
  {
    std::lock_guard lock(sync_mutex_);
    pending_.push_back(std::move(pending));
    // No sync running, and the group durable already (a sync started while
    // RocksDB took it) or nothing else to write: finish or sync here,
    // saving the hand-over to the syncer (a lone writer's latency). Commits
    // that arrive meanwhile would have waited for this sync anyway, unless
    // the group's writer is about to send its next one (`follows`): that
    // one is resolved and written while the syncer syncs.
    const bool lone = idle && !pending_.back().follows;
    if (!syncing_ && (lone || pending_.back().log_seq <= synced_log_seq_)) {
      syncing_ = true;
      mine.swap(pending_);
    }
  }
  if (mine.empty()) {
    sync_cv_.notify_one();
    return;
  }
  sync_and_finish(std::move(mine));
  bool more;
  {
    std::lock_guard lock(sync_mutex_);
    syncing_ = false;
    more = !pending_.empty() || appended_log_seq_ > synced_log_seq_;
  }
  if (more) sync_cv_.notify_one();
}

void Engine::syncer_loop() {
  ::pthread_setname_np(::pthread_self(), "kv-sync");
  quiet_rocksdb_counters();
  for (;;) {
    std::vector<PendingGroup> groups;
    {
      std::unique_lock lock(sync_mutex_);
      // Applied groups to make durable, or records written ahead of their
      // groups (a large group's sync starts before RocksDB has taken it).
      const auto work = [&] {
        return !pending_.empty() ||
               (appended_log_seq_ > synced_log_seq_ && !sync_failed_.load(std::memory_order_acquire));
      };
      sync_cv_.wait(lock, [&] { return (sync_stopping_ || work()) && !syncing_; });
      if (!work()) return;  // stopping, nothing left
      syncing_ = true;
      groups.swap(pending_);
    }
    sync_and_finish(std::move(groups));
    {
      std::lock_guard lock(sync_mutex_);
      syncing_ = false;
    }
  }
}

// One sync covers every record written before it started, and so every
// group handed over by then; syncs never overlap (`syncing_`), so groups
// are published in version order. No group (`groups` empty) syncs the
// records written so far, whose groups RocksDB is still taking.
void Engine::sync_and_finish(std::vector<PendingGroup> groups) {
  // After a failed sync nothing is answered as durable again: the disk may
  // have dropped the failed pages while a later sync succeeds, leaving a
  // hole in the log that ends its replay before the later groups.
  if (sync_failed_.load(std::memory_order_acquire)) {
    hold_unsynced(groups);
    return;
  }
  std::uint64_t target, synced;
  {
    std::lock_guard lock(sync_mutex_);
    target = appended_log_seq_;
    synced = synced_log_seq_;
  }
  const std::uint64_t needed = groups.empty() ? target : groups.back().log_seq;
  if (needed > synced) {
    if (auto e = log_->sync()) {
      sync_failed_.store(true, std::memory_order_release);
      fail_writes("syncing the commit log failed: " + *e);
      hold_unsynced(groups);
      return;
    }
    std::lock_guard lock(sync_mutex_);
    synced_log_seq_ = std::max(synced_log_seq_, target);
  }
  if (groups.empty()) return;
  PendingGroup last = std::move(groups.back());
  groups.pop_back();
  finish_groups(std::move(groups), std::move(last));
}

// The groups are in RocksDB (later groups read their writes, and a later
// sync may make them durable) but their sync failed: whether they survive
// is not known, so their commits are answered as possibly committed.
void Engine::answer_unknown(std::vector<PendingGroup>& groups, const std::string& why) {
  // Later reads may see these writes: counted as if they had been made.
  if (has_prefix_counts_.load(std::memory_order_acquire)) count_prefix_writes(groups);
  for (auto& g : groups)
    for (auto& req : g.requests) {
      req->result = std::unexpected(
          Error(Code::commit_unknown_result, "written, but syncing the log failed: " + why));
      answer_failed(*req);
    }
}

// Durable now: publish the newest state, then wake watches and committers.
void Engine::finish_groups(std::vector<PendingGroup> earlier, PendingGroup last) {
  publish_view(last.view);
  earlier.push_back(std::move(last));
  // Published first, then counted, then answered: whoever sees a count
  // grown reads the writes it counts.
  if (has_prefix_counts_.load(std::memory_order_acquire)) count_prefix_writes(earlier);
  for (auto& g : earlier) {
    fire_watches_after(*g.view, g.requests);
    for (auto& req : g.requests) arm_watches(req->watches);
  }
  for (auto& g : earlier)
    for (auto& req : g.requests) req->signal.notify();
  // The groups (their commits' write sets) are freed on a reader thread:
  // thousands of small frees here would hold up this thread's next write or
  // sync. A few commits are freed here: waking a reader costs more.
  std::size_t commits = 0;
  for (const auto& g : earlier) {
    commits += g.requests.size();
    for (const auto& r : g.retired) commits += r->size();
  }
  if (commits <= kFreeHereCommits) return;
  post_read([finished = std::make_shared<std::vector<PendingGroup>>(std::move(earlier))] {});
}

std::shared_ptr<const std::atomic<std::uint64_t>> Engine::writes_under(std::string prefix) {
  // Another process may write the store this one only reads.
  if (read_only_) return nullptr;
  std::lock_guard lock(prefix_counts_mutex_);
  for (const auto& p : prefix_counts_)
    if (p.prefix == prefix) return p.count;
  auto count = std::make_shared<std::atomic<std::uint64_t>>(0);
  prefix_counts_.push_back({std::move(prefix), count});
  has_prefix_counts_.store(true, std::memory_order_release);
  return count;
}

namespace {

// Whether the write set writes a key that begins with `prefix`.
bool writes_prefix(const WriteSet& writes, std::string_view prefix) {
  const auto begins = [&](std::string_view key) { return key.starts_with(prefix); };
  const auto& points = writes.points();
  if (auto it = points.lower_bound(prefix); it != points.end() && begins(it->first)) return true;
  // A range [b, e) holds such a key when it begins inside the prefix's
  // keys or begins before them and ends after the prefix itself.
  for (const auto& [b, e] : writes.cleared())
    if (begins(b) || (std::string_view(b) < prefix && std::string_view(e) > prefix)) return true;
  for (const auto& [first, last] : writes.blind_spans())
    if (begins(first) || begins(last) || (std::string_view(first) < prefix && std::string_view(last) > prefix))
      return true;
  return false;
}

}  // namespace

void Engine::count_prefix_writes(const std::vector<PendingGroup>& groups) {
  std::lock_guard lock(prefix_counts_mutex_);
  for (const auto& p : prefix_counts_) {
    bool wrote = false;
    for (const auto& g : groups) {
      for (const auto& req : g.requests)
        if (writes_prefix(req->writes, p.prefix)) {
          wrote = true;
          break;
        }
      if (wrote) break;
    }
    if (wrote) p.count->fetch_add(1, std::memory_order_acq_rel);
  }
}

void Engine::publish_view(std::shared_ptr<const View> view) {
  Published entry{Clock::now(), view->version, view};
  {
    std::lock_guard lock(published_mutex_);
    published_.push_back(std::move(entry));
  }
  std::lock_guard lock(view_mutex_);
  view_.swap(view);
  // `view` (the previous one) is released on return, outside the locks.
}

// A view nobody holds can never be read from again (transactions only take
// the current one, or a newer one not yet published), so no commit can
// arrive with its version: the resolver may forget every write at or below
// it. Views still held keep their writes until they are older than any
// transaction may be.
void Engine::prune_resolver(Clock::time_point now) {
  last_prune_ = now;
  std::uint64_t through = 0;
  {
    std::lock_guard lock(published_mutex_);
    while (published_.size() > 1 && (published_.front().view.expired() ||
                                      now - published_.front().when > max_age_)) {
      through = published_.front().version;
      published_.pop_front();
    }
  }
  if (through) resolver_.forget_through(through);
}

// Watches are compared with the state right after the group (`view`), not
// with the newest state, which may hold later groups that are not durable
// yet.
void Engine::fire_watches_after(const View& view,
                                const std::vector<std::shared_ptr<CommitRequest>>& applied) {
  std::vector<std::shared_ptr<EmbeddedWatch>> fired;
  {
    std::lock_guard lock(watch_mutex_);
    if (watches_.empty()) return;
    std::set<std::string, std::less<>> keys;
    for (const auto& req : applied) {
      for (const auto& [b, e] : req->writes.cleared())
        for (auto it = watches_.lower_bound(b); it != watches_.end() && it->first < e; ++it)
          keys.insert(it->first);
      for (const auto& [key, op] : req->writes.points())
        if (watches_.contains(key)) keys.insert(key);
      // Watched keys in a run of blind sets: each is compared below, so a
      // key the run skipped costs a read, never a wrong wake-up.
      for (const auto& [first, last] : req->writes.blind_spans())
        for (auto it = watches_.lower_bound(first); it != watches_.end() && it->first <= last; ++it)
          keys.insert(it->first);
    }
    for (const auto& key : keys) {
      auto it = watches_.find(key);
      if (it == watches_.end()) continue;
      auto value = value_at(view, key);
      auto& list = it->second;
      for (std::size_t i = 0; i < list.size();) {
        if (list[i]->expected != value) {
          fired.push_back(std::move(list[i]));
          list[i] = std::move(list.back());
          list.pop_back();
          armed_watches_.fetch_sub(1);
        } else {
          ++i;
        }
      }
      if (list.empty()) watches_.erase(it);
    }
  }
  // Woken outside the lock: a woken waiter may drop its watch at once.
  for (auto& w : fired) {
    w->release_slot();
    w->complete({});
  }
}

std::shared_ptr<EmbeddedWatch> Engine::new_watch(std::string key) {
  auto w = std::make_shared<EmbeddedWatch>(weak_from_this(), std::move(key));
  if (read_only_) {
    w->complete(std::unexpected(Error(Code::watches_disabled, "the store is open read-only")));
    return w;
  }
  const std::size_t limit = max_watches_.load();
  if (outstanding_watches_.fetch_add(1) >= limit) {
    outstanding_watches_.fetch_sub(1);
    w->complete(std::unexpected(Error(Code::too_many_watches)));
    return w;
  }
  w->take_slot();
  return w;
}

void Engine::arm_watches(const std::vector<std::shared_ptr<EmbeddedWatch>>& list) {
  if (list.empty()) return;
  std::vector<std::shared_ptr<EmbeddedWatch>> fired;
  std::vector<std::shared_ptr<EmbeddedWatch>> refused;
  {
    std::lock_guard lock(watch_mutex_);
    // Compared with the durable state; a change that is still on its way to
    // the disk fires the watch when its group is finished.
    const auto published = read_view();
    for (const auto& w : list) {
      if (w->closed()) continue;
      if (watches_closed_) {
        refused.push_back(w);
        continue;
      }
      // Changed since the transaction read it: fire at once.
      if (value_at(*published, w->key()) != w->expected) {
        fired.push_back(w);
        continue;
      }
      watches_[w->key()].push_back(w);
      armed_watches_.fetch_add(1);
    }
  }
  for (auto& w : fired) {
    w->release_slot();
    w->complete({});
  }
  for (auto& w : refused) {
    w->release_slot();
    w->complete(std::unexpected(Error(Code::operation_cancelled, "store closed")));
  }
}

void Engine::unregister_watch(EmbeddedWatch* watch) {
  std::lock_guard lock(watch_mutex_);
  auto it = watches_.find(watch->key());
  if (it == watches_.end()) return;
  auto& list = it->second;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].get() == watch) {
      list[i] = std::move(list.back());
      list.pop_back();
      armed_watches_.fetch_sub(1);
      break;
    }
  }
  if (list.empty()) watches_.erase(it);
}

}  // namespace mirvak::kv::embedded

namespace mirvak::kv {

namespace {
std::atomic<Memtable> default_memtable_{Memtable::ours};
}  // namespace

Memtable default_memtable() { return default_memtable_.load(std::memory_order_relaxed); }
void set_default_memtable(Memtable memtable) { default_memtable_.store(memtable, std::memory_order_relaxed); }

std::optional<Memtable> memtable_named(std::string_view name) {
  if (name == "ours") return Memtable::ours;
  if (name == "rocksdb") return Memtable::rocksdb;
  return std::nullopt;
}

std::optional<Compaction> compaction_named(std::string_view name) {
  if (name == "universal") return Compaction::universal;
  if (name == "level") return Compaction::level;
  return std::nullopt;
}

Result<Database> Database::open(const std::string& dir, EmbeddedOptions options) {
  auto engine = embedded::Engine::open(dir, options, /*read_only=*/false);
  if (!engine) return std::unexpected(std::move(engine).error());
  return Database(std::move(*engine));
}

Result<Database> Database::open_read_only(const std::string& dir, EmbeddedOptions options) {
  auto engine = embedded::Engine::open(dir, options, /*read_only=*/true);
  if (!engine) return std::unexpected(std::move(engine).error());
  return Database(std::move(*engine));
}

}  // namespace mirvak::kv
