// The embedded engine: RocksDB underneath, our resolver and group committer
// on top. Private to lib/kv (database.hpp is the public face).
//
// Versions: every commit with writes gets the next version; commits are
// applied strictly in version order, one RocksDB write per group of commits
// that queued up while the previous group was being resolved, and one sync
// of the commit log (commit_log.hpp) per run of groups. After each group is
// durable a new read view (a RocksDB snapshot tagged with the group's last
// version) is published; a transaction's read version is the view current
// at its first read.
//
// Threads, a pipeline per open store: the committer resolves a group and
// builds its RocksDB write, the applier writes it (its commit-log record,
// then RocksDB's write) while the committer goes on with the next group,
// and the syncer makes runs of written groups durable. Short reads (a point read, the
// first slice of a range read) run inline on the caller's thread; the rest
// of a long read runs on the engine's reader threads, and the reading
// coroutine is resumed through its executor, as commits are.
//
// A failed write (a log record, RocksDB's write, a sync; a full disk) makes
// the store refuse commits (`store_unavailable`) until a probe finds that
// writes succeed again; the commits caught in it are first made definite
// (settle()): committed, or not made and never replayed.
//
// The read-only view keeps two secondary RocksDB instances of the owner's
// store: transactions read the current one while a background thread
// brings the other up to date with the owner, then makes it current. A
// catch-up never runs on a caller's thread nor waits for one.
#pragma once

#include "kv/backend.hpp"
#include "kv/embedded/batch_records.hpp"
#include "kv/embedded/resolver.hpp"
#include "kv/embedded/write_set.hpp"

#include <atomic>
#include <limits>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace rocksdb {
class DB;
class WriteBatch;
class Snapshot;
class Cache;
class Env;
class SstFileManager;
}  // namespace rocksdb

namespace mirvak::kv::embedded {

class Engine;
class CommitLog;
class MergeListener;
class TablesFileSystem;

// RocksDB counts internal statistics per thread unless told not to; we
// never read them. Cheap after the first call on a thread.
void quiet_rocksdb_counters();

using Clock = std::chrono::steady_clock;

struct View;

// Read-only view: one secondary instance of the owner's store. Reads hold
// `lock` shared; a catch-up bumps `generation` (views of the older one fail
// as too old from then on) and then holds it exclusively.
struct Replica {
  rocksdb::DB* db = nullptr;
  std::shared_mutex lock;
  std::atomic<std::uint64_t> generation{1};
  std::weak_ptr<const View> view;    // the last view made of it
  Clock::time_point published;            // when that view became current
};

// One read version: a consistent state of the store.
struct View {
  std::uint64_t version = 0;
  rocksdb::DB* db = nullptr;
  const rocksdb::Snapshot* snapshot = nullptr;  // null for the read-only view
  Replica* replica = nullptr;                   // read-only view only
  std::uint64_t generation = 0;                 // read-only view: the replica's generation
  View() = default;
  View(const View&) = delete;
  View& operator=(const View&) = delete;
  ~View();
};

class EmbeddedWatch : public WatchState {
 public:
  EmbeddedWatch(std::weak_ptr<Engine> engine, std::string key)
      : engine_(std::move(engine)), key_(std::move(key)) {}
  const std::string& key() const { return key_; }
  // The value the watching transaction saw; set before registration.
  std::optional<std::string> expected;
  // Releases the watch's slot of the outstanding-watch limit (once).
  void release_slot();
  void take_slot() { holds_slot_ = true; }

 protected:
  void on_cancel() override;

 private:
  std::weak_ptr<Engine> engine_;
  std::string key_;
  std::atomic<bool> holds_slot_{false};
};

struct CommitRequest {
  bool has_read_version = false;
  std::uint64_t read_version = 0;
  Clock::time_point read_time;
  std::vector<KeyRange> read_ranges;
  std::vector<KeyRange> write_ranges;
  WriteSet writes;
  std::vector<std::shared_ptr<EmbeddedWatch>> watches;
  // Made by `encode` on the committing caller's thread, so that the
  // committer does no work per key: the write-batch records of every set,
  // clear and add in `writes` (batch_records.hpp; an add is a merge record
  // per operand, summed by RocksDB's merge operator, add_operator.hpp), and
  // how many.
  std::string records;
  std::uint32_t record_count = 0;
  void encode();
  // Set by the committer before `signal` is notified.
  Result<std::uint64_t> result{0};
  core::Wakeup signal;
  // Transaction::notify_when_applied: notified once the commit is in
  // RocksDB (and in the applied view) or failed, before `signal`.
  std::shared_ptr<core::Wakeup> applied;
  // Its writer commits again soon (it reads applied state, or is told when
  // this commit is applied): the group's sync is left to the syncer's
  // thread, so that the committer and the applier resolve and write the
  // writer's next commit meanwhile instead of waiting for the sync.
  bool follows = false;
};

// What one resolved group writes, as the committer must see it while the
// group is still on its way into RocksDB: the group's commits in order, each
// with its write set. Nothing is copied per key.
struct GroupWrites {
  // Adds a commit the group now holds.
  void add(std::shared_ptr<CommitRequest> request) { requests_.push_back(std::move(request)); }
  std::size_t size() const { return requests_.size(); }
  // Calls `fn` with every key in [begin, end) that a commit of the group set
  // (a key set by several commits, or set and then cleared, may come more
  // than once).
  template <class Fn>
  void each_set_in(std::string_view begin, std::string_view end, Fn&& fn) const {
    for (const auto& req : requests_) {
      const auto& points = req->writes.points();
      for (auto it = points.lower_bound(begin); it != points.end() && std::string_view(it->first) < end;
           ++it)
        if (it->second.kind != PointOp::Kind::clear) fn(std::string_view(it->first));
      req->writes.each_blind_in(begin, end, fn);
    }
  }

 private:
  std::vector<std::shared_ptr<CommitRequest>> requests_;
};

// A resolved group on its way from the committer to the applier.
struct ApplyJob;

// Commits applied to RocksDB but not yet synced.
struct PendingGroup {
  std::uint64_t version = 0;
  // The group's commit-log record: durable once a sync covers it.
  std::uint64_t log_seq = 0;
  std::shared_ptr<const View> view;  // the state right after the group
  std::vector<std::shared_ptr<CommitRequest>> requests;
  // A commit of the group `follows` (see CommitRequest).
  bool follows = false;
  // Groups the committer no longer needs, released with this one, off the
  // committer's thread (they may hold the last hold on their commits).
  std::vector<std::shared_ptr<const GroupWrites>> retired;
};

class Engine : public DatabaseBackend, public std::enable_shared_from_this<Engine> {
 public:
  static Result<std::shared_ptr<Engine>> open(const std::string& dir, const EmbeddedOptions& options,
                                              bool read_only);
  // Reads of a long read beyond its first slice run on the reader threads.
  static constexpr std::size_t kInlineReadSteps = 1024;
  static constexpr std::size_t kInlineReadBytes = 256u << 10;
  static constexpr std::size_t kInlinePointReads = 64;
  // A point read of at least twice this many keys is split over the reader
  // threads and the caller's, in pieces of at least this many keys each
  // (up to two per thread): 1,000 scattered keys (a FETCH of structures)
  // are read in seven pieces.
  static constexpr std::size_t kSplitPointReads = 128;
  ~Engine() override;

  // DatabaseBackend
  std::shared_ptr<TransactionBackend> create_transaction() override;
  void set_max_watches(std::size_t limit) override { max_watches_.store(limit); }
  void inject_commit_fault(CommitFault fault) override;
  // Stops the catch-up, reader, commit, apply and sync threads (the commits
  // handed over are finished first) and ends the armed watches. Once only.
  void close() override;
  std::shared_ptr<const std::atomic<std::uint64_t>> writes_under(std::string prefix) override;
  std::size_t inline_point_reads() const override { return kInlinePointReads; }

  bool read_only() const { return read_only_; }
  // The time a transaction may take from its read version to its commit.
  std::chrono::milliseconds max_age() const { return max_age_; }
  rocksdb::DB* db() const { return db_; }
  // The current read view: the newest durable state.
  std::shared_ptr<const View> read_view();
  // The newest state written to RocksDB, durable or not yet
  // (Transaction::set_read_applied); the read view when it is newer.
  std::shared_ptr<const View> applied_view();
  bool reads_applied() const override { return !read_only_; }
  std::optional<Error> refusing_writes() const override;
  // Holds what a read of `view` needs while it reads: nothing for the
  // owner's store; for the read-only view, its replica (shared), unless a
  // catch-up of that replica has begun (`transaction_too_old`). Never waits.
  Result<std::shared_lock<std::shared_mutex>> guard_read(const View& view) const;
  // Runs `job` on a reader thread.
  void post_read(std::function<void()> job);
  // How many reader threads run the jobs.
  std::size_t reader_count() const;

  void submit(std::shared_ptr<CommitRequest> request);

  // Watches.
  std::shared_ptr<EmbeddedWatch> new_watch(std::string key);
  // Arms watches whose `expected` is set, after the commit that made them
  // (or at once for a transaction that wrote nothing).
  void arm_watches(const std::vector<std::shared_ptr<EmbeddedWatch>>& watches);
  void unregister_watch(EmbeddedWatch* watch);
  void release_watch_slot() { outstanding_watches_.fetch_sub(1); }

 private:
  Engine() = default;
  void committer_loop();
  void await_commits();
  void process_group(std::vector<std::shared_ptr<CommitRequest>>& group);
  void clear_into(BatchRecords& batch, std::string_view begin, std::string_view end,
                  const GroupWrites& current);
  void applier_loop();
  void log_group(ApplyJob& job);
  void apply(ApplyJob& job);
  // The store refuses every later commit (`store_unavailable`) from now on,
  // with `why` (the first reason stays), until recover() finds that writes
  // succeed again.
  void fail_writes(std::string why);
  // The same, before a write failed: too little free space (the space watch).
  void refuse_writes(std::string why);
  // Commits that may be in the log but not in RocksDB (their write, or an
  // earlier one, failed), and groups in RocksDB whose sync failed: answered
  // by settle().
  // Wakes the committer to settle what a failed write caught.
  void want_settle();
  void hold_in_doubt(std::vector<std::shared_ptr<CommitRequest>>& requests);
  void hold_unsynced(std::vector<PendingGroup>& groups);
  // On the committer's thread (or at close, alone) while writes are
  // refused: settles what is in doubt, then, when due, probes whether
  // writes succeed again and takes them again if so.
  void recover();
  // Waits for the applier and the syncer to finish what they have, then
  // makes every commit in doubt definite: groups whose sync failed become
  // durable by a flush of RocksDB's tables, and the log records after the
  // last group RocksDB took are abandoned (commit_log.hpp), so that those
  // commits are answered as not made. When that fails the commits are
  // answered as of unknown result and the store takes no writes until it
  // is opened again.
  void settle();
  // Why writes cannot be taken yet, or nothing when a probe succeeds.
  std::optional<std::string> probe();
  std::optional<std::string> probe_file();
  // The space watch (owner only): keeps the room RocksDB's file manager
  // gives merges of the tables at the free space above the floor, and
  // names a merge it postponed for want of room (metric, log line).
  void space_watch_loop();
  // RocksDB's write stalls on flushed files: off while a merge waits for
  // room (engine.cpp, stall_options), back once merges run.
  void set_stalls(bool postponed);
  std::string failure_text();
  void hand_to_syncer(PendingGroup pending);
  void syncer_loop();
  void sync_and_finish(std::vector<PendingGroup> groups);
  void answer_unknown(std::vector<PendingGroup>& groups, const std::string& why);
  void finish_groups(std::vector<PendingGroup> earlier, PendingGroup last);
  void publish_view(std::shared_ptr<const View> view);
  void catch_up_loop();
  void start_readers(int count);
  void stop_readers();
  void prune_resolver(Clock::time_point now);
  void fire_watches_after(const View& view,
                          const std::vector<std::shared_ptr<CommitRequest>>& applied);
  std::optional<std::string> value_at(const View& view, std::string_view key) const;

  std::once_flag closed_;
  std::string dir_;
  bool read_only_ = false;
  // Database::writes_under: the prefixes asked for and their counts, grown
  // in finish_groups once a group is published.
  struct PrefixCount {
    std::string prefix;
    std::shared_ptr<std::atomic<std::uint64_t>> count;
  };
  std::mutex prefix_counts_mutex_;
  std::vector<PrefixCount> prefix_counts_;
  std::atomic<bool> has_prefix_counts_{false};
  void count_prefix_writes(const std::vector<PendingGroup>& groups);
  bool sync_ = true;
  std::chrono::milliseconds max_age_ = kMaxTransactionAge;
  std::chrono::microseconds slow_writes_{0};
  int lock_fd_ = -1;
  // The owner's file system under RocksDB (tables_fs.hpp) and the Env that
  // carries it; both outlive db_.
  std::shared_ptr<TablesFileSystem> tables_fs_;
  std::unique_ptr<rocksdb::Env> env_;
  rocksdb::DB* db_ = nullptr;
  std::shared_ptr<rocksdb::Cache> cache_;
  // The tables' files as RocksDB's file manager counts them, and the room
  // it lets merges take (kept by the space watch; outlives db_).
  std::shared_ptr<rocksdb::SstFileManager> sst_files_;
  bool universal_ = true;
  // Merges in levels take large pieces (engine.cpp, kLargePieces) while the
  // file system has room to spare; the space watch alone changes them.
  bool large_merges_ = false;
  std::uint64_t large_merges_free_ = 0;
  void set_merge_pieces(bool large, std::uint64_t free);
  // What the merges running are still to write (engine.cpp).
  std::shared_ptr<MergeListener> merges_;
  // The free space below which writes are refused: the floor, beside what
  // the memtables and the merges running are still to write.
  std::uint64_t write_floor();
  // The floor without the memtables and the merges running: 32 MiB and
  // the log files (what a merge must leave free beside the headroom).
  std::uint64_t merge_floor();
  // At the end of the open: the room merges may take, measured on the open
  // store, and then RocksDB's merges turned on (they are off until then).
  Result<void> allow_merges();
  // What a new write-ahead log of the table engine allocates at once when a
  // memtable is switched (1.1 times a memtable), counted in the floor.
  std::uint64_t log_preallocation_ = 0;
  // The bytes the store may still write before the floor, as last
  // measured, less what groups have written since (take_room); writes are
  // refused once the free space, measured again, is under the floor.
  std::atomic<std::int64_t> room_{std::numeric_limits<std::int64_t>::max()};
  void take_room(std::size_t bytes);
  void check_room(std::uint64_t free);
  std::mutex space_mutex_;
  std::condition_variable space_cv_;
  bool space_stopping_ = false;
  std::thread space_watch_;

  // Current view, and the newest one applied (not yet durable while its
  // sync runs; published as `view_` after it).
  std::mutex view_mutex_;
  std::shared_ptr<const View> view_;
  std::shared_ptr<const View> applied_view_;
  // Read-only: the two replicas and the thread that catches them up.
  std::unique_ptr<Replica> replicas_[2];
  std::string secondary_dirs_[2];
  std::chrono::milliseconds catch_up_pause_{0};
  std::mutex catch_up_mutex_;
  std::condition_variable catch_up_cv_;
  bool catch_up_stopping_ = false;
  std::thread catch_up_;

  // Reader threads (shared with them, so that the last owner of the engine
  // may be one of them).
  struct ReaderPool;
  std::shared_ptr<ReaderPool> readers_;

  // Commit queue.
  std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::vector<std::shared_ptr<CommitRequest>> queue_;
  bool stopping_ = false;
  bool committer_waiting_ = false;  // under queue_mutex_: asleep on queue_cv_
  std::atomic<bool> queued_{false};  // queue_ may hold commits
  std::thread committer_;
  std::atomic<CommitFault> fault_{CommitFault::none};

  // Applier: writes resolved groups in order. The committer waits when
  // kMaxQueuedApplies groups are already waiting for it.
  static constexpr std::size_t kMaxQueuedApplies = 4;
  std::mutex apply_mutex_;
  std::condition_variable apply_cv_;       // the applier waits for work
  std::condition_variable apply_room_cv_;  // the committer waits for room
  std::deque<std::unique_ptr<ApplyJob>> apply_queue_;
  // A group is being written (by the applier, or by the committer itself
  // when nothing else was waiting); guarded by apply_mutex_.
  bool applying_ = false;
  bool apply_stopping_ = false;
  std::thread applier_;
  // Sequence number of the last group the applier has written (or failed).
  std::atomic<std::uint64_t> applied_seq_{0};
  // After a failed write every later commit is refused: groups resolved
  // meanwhile were built on the state the failed write would have made.
  // `write_failure_` is set once, before the flag; both are cleared by
  // recover() once writes succeed again.
  std::atomic<bool> write_failed_{false};
  std::string write_failure_;
  mutable std::mutex failure_mutex_;
  // Under failure_mutex_: what settle() answers.
  std::vector<std::shared_ptr<CommitRequest>> in_doubt_;
  std::vector<PendingGroup> unsynced_;
  // Committer-side (queue_mutex_): settle() is wanted.
  bool settle_wanted_ = false;
  // The commits in doubt could not be settled: no writes until reopened.
  bool broken_ = false;
  Clock::time_point next_probe_;
  std::chrono::milliseconds probe_interval_{1000};
  std::shared_ptr<StorageFaults> faults_;
  // The log record of the last group RocksDB took (the applier's; read by
  // settle() once the applier is idle).
  std::atomic<std::uint64_t> applied_log_seq_{0};
  // A sync of the commit log failed: no later group is answered as durable.
  std::atomic<bool> sync_failed_{false};
  // What makes commits durable (see commit_log.hpp), and the sequence
  // number of its last record; written by log_group() only.
  std::shared_ptr<CommitLog> log_;
  std::uint64_t log_seq_ = 0;

  // Syncer: makes applied groups durable, then publishes and answers them.
  std::mutex sync_mutex_;
  std::condition_variable sync_cv_;
  std::vector<PendingGroup> pending_;
  // The last commit-log record written (by log_group(), before its group
  // goes to RocksDB) and the last one a sync covered.
  std::uint64_t appended_log_seq_ = 0;
  std::uint64_t synced_log_seq_ = 0;
  bool sync_stopping_ = false;
  bool syncing_ = false;  // a sync (by the syncer or the committer) is running
  std::thread syncer_;

  // Committer-thread state.
  Resolver resolver_;
  std::uint64_t last_version_ = 0;
  // Groups handed to the applier and possibly not written yet, oldest
  // first, with their sequence numbers.
  std::deque<std::pair<std::uint64_t, std::shared_ptr<const GroupWrites>>> in_flight_;
  std::uint64_t next_seq_ = 0;
  // Groups taken off `in_flight_`, handed on with the next group written.
  std::vector<std::shared_ptr<const GroupWrites>> retired_;
  // Every view published and possibly still in use, oldest first. The
  // resolver forgets writes at or below the version of the newest view
  // that nobody holds any more (or that is too old to commit against).
  struct Published {
    Clock::time_point when;
    std::uint64_t version;
    std::weak_ptr<const View> view;
  };
  std::mutex published_mutex_;
  std::deque<Published> published_;
  Clock::time_point last_prune_;

  // Watches: key -> armed watches.
  std::mutex watch_mutex_;
  std::map<std::string, std::vector<std::shared_ptr<EmbeddedWatch>>, std::less<>> watches_;
  std::atomic<std::size_t> armed_watches_{0};
  bool watches_closed_ = false;  // under watch_mutex_: close() ended the watches
  std::atomic<std::size_t> outstanding_watches_{0};
  std::atomic<std::size_t> max_watches_{250'000};
};

}  // namespace mirvak::kv::embedded
