// The embedded engine: RocksDB underneath, our resolver and group committer
// on top. Private to lib/kv (database.hpp is the public face).
//
// Versions: every commit with writes gets the next version; the committer
// applies commits strictly in version order, one synced RocksDB write per
// group of commits that queued up while the previous group was being
// written. After each group it publishes a new read view (a RocksDB snapshot
// tagged with the group's last version); a transaction's read version is the
// view current at its first read.
//
// Threads: one committer thread per open store. Transactions read inline on
// the caller's thread (RocksDB reads are memory or SSD fast) and wait for
// their commit asynchronously; the committer wakes them through their
// executor.
#pragma once

#include "kv/backend.hpp"
#include "kv/embedded/resolver.hpp"
#include "kv/embedded/write_set.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace rocksdb {
class DB;
class WriteBatch;
class Snapshot;
class Cache;
}  // namespace rocksdb

namespace mirvak::kv::embedded {

class Engine;

// RocksDB counts internal statistics per thread unless told not to; we
// never read them. Cheap after the first call on a thread.
void quiet_rocksdb_counters();

using Clock = std::chrono::steady_clock;

// One read version: a consistent state of the store.
struct View {
  std::uint64_t version = 0;
  rocksdb::DB* db = nullptr;
  const rocksdb::Snapshot* snapshot = nullptr;  // null for the read-only view
  std::uint64_t generation = 0;                 // read-only view: catch-up generation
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
  // Set by the committer before `signal` is notified.
  Result<std::uint64_t> result{0};
  Signal signal;
};

// Commits applied to RocksDB but not yet synced.
struct PendingGroup {
  std::uint64_t version = 0;
  std::shared_ptr<const View> view;  // the state right after the group
  std::vector<std::shared_ptr<CommitRequest>> requests;
};

class Engine : public DatabaseBackend, public std::enable_shared_from_this<Engine> {
 public:
  static Result<std::shared_ptr<Engine>> open(const std::string& dir, const EmbeddedOptions& options,
                                              bool read_only);
  ~Engine() override;

  // DatabaseBackend
  std::shared_ptr<TransactionBackend> create_transaction() override;
  void set_max_watches(std::size_t limit) override { max_watches_.store(limit); }
  void inject_commit_fault(CommitFault fault) override;

  bool read_only() const { return read_only_; }
  rocksdb::DB* db() const { return db_; }
  // The current read view.
  std::shared_ptr<const View> read_view();
  // Read-only view: reads take this lock shared; a catch-up takes it
  // exclusively. Reads check that their view's generation is current.
  std::shared_mutex& catch_up_lock() { return catch_up_mutex_; }
  std::uint64_t generation() const { return generation_.load(); }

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
  void process_group(std::vector<std::shared_ptr<CommitRequest>>& group);
  void clear_into(rocksdb::WriteBatch& batch, const std::string& begin, const std::string& end,
                  const std::map<std::string, std::optional<std::string>, std::less<>>& written);
  void syncer_loop();
  void sync_and_finish(std::vector<PendingGroup> groups);
  void finish_groups(std::vector<PendingGroup> earlier, PendingGroup last);
  void publish_view(std::shared_ptr<const View> view);
  void prune_resolver(Clock::time_point now);
  void fire_watches_after(const View& view,
                          const std::vector<std::shared_ptr<CommitRequest>>& applied);
  std::optional<std::string> latest(std::string_view key) const;
  std::optional<std::string> value_at(const View& view, std::string_view key) const;

  std::string dir_;
  bool read_only_ = false;
  bool sync_ = true;
  int lock_fd_ = -1;
  std::string secondary_dir_;
  rocksdb::DB* db_ = nullptr;
  std::shared_ptr<rocksdb::Cache> cache_;

  // Current view.
  std::mutex view_mutex_;
  std::shared_ptr<const View> view_;
  // Read-only: catch-up state.
  std::shared_mutex catch_up_mutex_;
  std::atomic<std::uint64_t> generation_{1};
  Clock::time_point last_catch_up_;

  // Commit queue.
  std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::vector<std::shared_ptr<CommitRequest>> queue_;
  bool stopping_ = false;
  std::thread committer_;
  std::atomic<CommitFault> fault_{CommitFault::none};

  // Syncer: makes applied groups durable, then publishes and answers them.
  std::mutex sync_mutex_;
  std::condition_variable sync_cv_;
  std::vector<PendingGroup> pending_;
  bool sync_stopping_ = false;
  bool syncing_ = false;  // a sync (by the syncer or the committer) is running
  std::thread syncer_;

  // Committer-thread state.
  Resolver resolver_;
  std::uint64_t last_version_ = 0;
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
  std::atomic<std::size_t> outstanding_watches_{0};
  std::atomic<std::size_t> max_watches_{250'000};
};

}  // namespace mirvak::kv::embedded
