#include "kv/embedded/engine.hpp"

#include "kv/embedded/transaction.hpp"

#include <rocksdb/cache.h>
#include <rocksdb/db.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/iterator.h>
#include <rocksdb/options.h>
#include <rocksdb/perf_level.h>
#include <rocksdb/table.h>
#include <rocksdb/write_batch.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>

namespace mirvak::kv::embedded {

namespace {

// A cleared range holding at most this many keys is cleared key by key.
constexpr std::size_t kPointClearLimit = 64;
constexpr auto kPruneInterval = std::chrono::milliseconds(5);
// Read-only view: catch up with the owner at most this often, and sooner
// only when no transaction uses the current state.
constexpr auto kCatchUpInterval = std::chrono::milliseconds(100);
// A read-only transaction older than this may be failed (too old) by a
// catch-up that cannot wait for it any longer.
constexpr auto kCatchUpPatience = std::chrono::milliseconds(1000);

std::uint64_t initial_version() {
  // Versions only need to grow within one run; starting from the clock in
  // microseconds keeps them growing across restarts as well.
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now).count());
}

rocksdb::Options base_options(const EmbeddedOptions& options, std::shared_ptr<rocksdb::Cache>& cache) {
  rocksdb::Options o;
  o.create_if_missing = options.create_if_missing;
  o.max_background_jobs = 4;
  o.bytes_per_sync = 1 << 20;
  o.max_total_wal_size = 256u << 20;
  o.write_buffer_size = 64u << 20;
  o.max_write_buffer_number = 4;
  o.level_compaction_dynamic_level_bytes = true;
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

}  // namespace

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
  e->max_watches_.store(options.max_watches);
  namespace fs = std::filesystem;
  std::error_code ec;

  if (!read_only) {
    if (options.create_if_missing) fs::create_directories(dir, ec);
    if (!fs::is_directory(dir, ec))
      return std::unexpected(Error(Code::store_open_failed, dir + ": no such directory"));
    const std::string lock_path = (fs::path(dir) / "mirvak.lock").string();
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
      return std::unexpected(Error(Code::store_open_failed, lock_path + ": " + std::strerror(errno)));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int err = errno;
      ::close(fd);
      if (err == EWOULDBLOCK)
        return std::unexpected(
            Error(Code::store_in_use, dir + " is opened by another process or handle"));
      return std::unexpected(Error(Code::store_open_failed, lock_path + ": " + std::strerror(err)));
    }
    e->lock_fd_ = fd;
    rocksdb::Options o = base_options(options, e->cache_);
    rocksdb::DB* db = nullptr;
    auto s = rocksdb::DB::Open(o, dir, &db);
    if (!s.ok()) {
      auto text = s.ToString();
      Code code = text.find("lock") != std::string::npos && s.IsIOError() ? Code::store_in_use
                                                                          : Code::store_open_failed;
      return std::unexpected(Error(code, dir + ": " + text));
    }
    e->db_ = db;
    e->last_version_ = initial_version();
    auto view = std::make_shared<View>();
    view->version = e->last_version_;
    view->db = db;
    view->snapshot = db->GetSnapshot();
    e->publish_view(std::move(view));
    e->last_prune_ = Clock::now();
    e->committer_ = std::thread([raw = e.get()] { raw->committer_loop(); });
    if (e->sync_) e->syncer_ = std::thread([raw = e.get()] { raw->syncer_loop(); });
    return e;
  }

  if (!fs::exists(fs::path(dir) / "CURRENT", ec))
    return std::unexpected(Error(Code::store_open_failed, dir + ": no store here"));
  std::string tmpl = (fs::temp_directory_path(ec) / "mirvak-kv-view-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr)
    return std::unexpected(Error(Code::store_open_failed, std::string("temporary directory: ") +
                                                              std::strerror(errno)));
  e->secondary_dir_ = tmpl;
  EmbeddedOptions ro_options = options;
  ro_options.create_if_missing = false;
  rocksdb::Options o = base_options(ro_options, e->cache_);
  o.max_open_files = -1;  // keeps files the owner deletes readable until the next catch-up
  rocksdb::DB* db = nullptr;
  auto s = rocksdb::DB::OpenAsSecondary(o, dir, e->secondary_dir_, &db);
  if (!s.ok()) return std::unexpected(Error(Code::store_open_failed, dir + ": " + s.ToString()));
  e->db_ = db;
  e->last_catch_up_ = Clock::now();
  auto view = std::make_shared<View>();
  view->db = db;
  view->generation = e->generation_.load();
  e->view_ = std::move(view);
  return e;
}

Engine::~Engine() {
  if (committer_.joinable()) {
    {
      std::lock_guard lock(queue_mutex_);
      stopping_ = true;
    }
    queue_cv_.notify_all();
    committer_.join();
  }
  if (syncer_.joinable()) {
    {
      std::lock_guard lock(sync_mutex_);
      sync_stopping_ = true;
    }
    sync_cv_.notify_all();
    syncer_.join();
  }
  decltype(watches_) armed;
  {
    std::lock_guard lock(watch_mutex_);
    armed.swap(watches_);
  }
  for (auto& [key, list] : armed)
    for (auto& w : list) {
      w->release_slot();
      w->complete(std::unexpected(Error(Code::operation_cancelled, "store closed")));
    }
  view_.reset();
  if (db_) {
    db_->Close();
    delete db_;
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
  if (!secondary_dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(secondary_dir_, ec);
  }
}

std::shared_ptr<TransactionBackend> Engine::create_transaction() {
  return std::make_shared<EmbeddedTransaction>(shared_from_this());
}

void Engine::inject_commit_fault(CommitFault fault) { fault_.store(fault); }

std::shared_ptr<const View> Engine::read_view() {
  std::lock_guard lock(view_mutex_);
  if (read_only_) {
    auto now = Clock::now();
    auto age = now - last_catch_up_;
    if (age >= kCatchUpInterval && (view_.use_count() == 1 || age >= kCatchUpPatience)) {
      std::unique_lock exclusive(catch_up_mutex_);
      db_->TryCatchUpWithPrimary();
      last_catch_up_ = now;
      auto view = std::make_shared<View>();
      view->db = db_;
      view->generation = generation_.fetch_add(1) + 1;
      view_ = std::move(view);
    }
  }
  return view_;
}

void Engine::submit(std::shared_ptr<CommitRequest> request) {
  {
    std::lock_guard lock(queue_mutex_);
    queue_.push_back(std::move(request));
  }
  queue_cv_.notify_one();
}

void Engine::committer_loop() {
  ::pthread_setname_np(::pthread_self(), "kv-commit");
  quiet_rocksdb_counters();
  std::vector<std::shared_ptr<CommitRequest>> group;
  for (;;) {
    {
      std::unique_lock lock(queue_mutex_);
      queue_cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, nothing left
      group.swap(queue_);
    }
    process_group(group);
    group.clear();
  }
}

std::optional<std::string> Engine::latest(std::string_view key) const {
  std::string value;
  auto s = db_->Get(rocksdb::ReadOptions(), rocksdb::Slice(key.data(), key.size()), &value);
  if (!s.ok()) return std::nullopt;
  return value;
}

std::optional<std::string> Engine::value_at(const View& view, std::string_view key) const {
  rocksdb::ReadOptions ro;
  ro.snapshot = view.snapshot;
  std::string value;
  auto s = db_->Get(ro, rocksdb::Slice(key.data(), key.size()), &value);
  if (!s.ok()) return std::nullopt;
  return value;
}

// Resolves one group of commits in queue order, applies the accepted ones
// in one RocksDB write, and hands them to the syncer; refused ones are
// answered at once.
void Engine::process_group(std::vector<std::shared_ptr<CommitRequest>>& group) {
  const auto now = Clock::now();
  if (now - last_prune_ >= kPruneInterval) prune_resolver(now);

  rocksdb::WriteBatch batch;
  // What earlier commits of this group wrote (the database does not have it
  // yet): keys for the clears of later ones, and values for their atomic
  // adds when there are any.
  bool need_values = false;
  for (const auto& req : group)
    for (const auto& [key, op] : req->writes.points()) need_values |= op.kind == PointOp::Kind::add;
  std::map<std::string, std::optional<std::string>, std::less<>> written;
  std::vector<KeyRange> cleared;
  auto base_value = [&](const std::string& key) -> std::optional<std::string> {
    if (auto it = written.find(key); it != written.end()) return it->second;
    for (const auto& r : cleared)
      if (r.begin <= key && key < r.end) return std::nullopt;
    return latest(key);
  };

  std::vector<std::shared_ptr<CommitRequest>> applied, refused;
  std::vector<CommitRequest*> unknown_after;
  for (auto& req : group) {
    if (req->has_read_version) {
      if (req->read_version < resolver_.horizon() || now - req->read_time > kMaxTransactionAge) {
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
    for (const auto& [b, e] : req->writes.cleared()) {
      clear_into(batch, b, e, written);
      written.erase(written.lower_bound(b), written.lower_bound(e));
      cleared.push_back(KeyRange{b, e});
    }
    for (const auto& [key, op] : req->writes.points()) {
      switch (op.kind) {
        case PointOp::Kind::set:
          batch.Put(key, op.value);
          written.insert_or_assign(key, need_values ? op.value : std::string());
          break;
        case PointOp::Kind::clear:
          batch.Delete(key);
          written.insert_or_assign(key, std::nullopt);
          break;
        case PointOp::Kind::add: {
          auto value = apply_adds(base_value(key), op.operands);
          batch.Put(key, value.value_or(std::string()));
          written.insert_or_assign(key, std::move(value));
          break;
        }
      }
    }
    resolver_.add(req->write_ranges, version);
    req->result = version;
    applied.push_back(req);
    if (fault == CommitFault::unknown_after_apply) unknown_after.push_back(req.get());
  }

  if (batch.Count() > 0) {
    // Unsynced here: the syncer makes whole runs of groups durable with one
    // sync while this thread goes on with the next group.
    rocksdb::WriteOptions wo;
    wo.sync = false;
    auto s = db_->Write(wo, &batch);
    if (!s.ok()) {
      for (auto& req : applied) {
        req->result = std::unexpected(Error(Code::io_error, s.ToString()));
        refused.push_back(req);
      }
      applied.clear();
      unknown_after.clear();
    }
  }
  for (auto* req : unknown_after)
    req->result = std::unexpected(Error(Code::commit_unknown_result, "injected after apply"));

  for (auto& req : refused) {
    for (auto& w : req->watches) {
      w->release_slot();
      w->complete(std::unexpected(req->result.error()));
    }
    req->signal.notify();
  }
  if (applied.empty()) return;

  // The state right after this group, published once it is durable.
  auto view = std::make_shared<View>();
  view->version = last_version_;
  view->db = db_;
  view->snapshot = db_->GetSnapshot();
  PendingGroup pending{last_version_, std::move(view), std::move(applied)};
  if (!sync_) {
    finish_groups({}, std::move(pending));
    return;
  }
  bool queue_empty;
  {
    std::lock_guard lock(queue_mutex_);
    queue_empty = queue_.empty();
  }
  std::vector<PendingGroup> mine;
  {
    std::lock_guard lock(sync_mutex_);
    pending_.push_back(std::move(pending));
    // Nothing else to apply and no sync running: sync here, saving the
    // hand-over to the syncer (a lone writer's latency). Commits that
    // arrive meanwhile would have waited for this sync anyway.
    if (queue_empty && !syncing_) {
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
    more = !pending_.empty();
  }
  if (more) sync_cv_.notify_one();
}

void Engine::clear_into(rocksdb::WriteBatch& batch, const std::string& begin, const std::string& end,
                        const std::map<std::string, std::optional<std::string>, std::less<>>& written) {
  // A few keys become point deletions: range tombstones slow down every
  // later read of the memtable they sit in. Many keys: one range deletion.
  rocksdb::ReadOptions ro;
  const rocksdb::Slice lower(begin), upper(end);
  ro.iterate_lower_bound = &lower;
  ro.iterate_upper_bound = &upper;
  std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(ro));
  std::vector<std::string> keys;
  for (it->Seek(lower); it->Valid() && keys.size() <= kPointClearLimit; it->Next())
    keys.push_back(it->key().ToString());
  if (!it->status().ok() || keys.size() > kPointClearLimit) {
    batch.DeleteRange(begin, end);
    return;
  }
  for (const auto& key : keys) batch.Delete(key);
  // Keys that earlier commits of this group put there.
  for (auto w = written.lower_bound(begin); w != written.end() && w->first < end; ++w)
    if (w->second) batch.Delete(w->first);
}

void Engine::syncer_loop() {
  ::pthread_setname_np(::pthread_self(), "kv-sync");
  quiet_rocksdb_counters();
  for (;;) {
    std::vector<PendingGroup> groups;
    {
      std::unique_lock lock(sync_mutex_);
      sync_cv_.wait(lock, [&] { return (sync_stopping_ || !pending_.empty()) && !syncing_; });
      if (pending_.empty()) return;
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

// One sync covers every group written before it started; syncs never
// overlap (`syncing_`), so groups are published in version order.
void Engine::sync_and_finish(std::vector<PendingGroup> groups) {
  auto s = db_->SyncWAL();
  if (!s.ok()) {
    for (auto& g : groups)
      for (auto& req : g.requests) {
        req->result = std::unexpected(Error(Code::io_error, s.ToString()));
        for (auto& w : req->watches) {
          w->release_slot();
          w->complete(std::unexpected(req->result.error()));
        }
        req->signal.notify();
      }
    return;
  }
  PendingGroup last = std::move(groups.back());
  groups.pop_back();
  finish_groups(std::move(groups), std::move(last));
}

// Durable now: publish the newest state, then wake watches and committers.
void Engine::finish_groups(std::vector<PendingGroup> earlier, PendingGroup last) {
  publish_view(last.view);
  earlier.push_back(std::move(last));
  for (auto& g : earlier) {
    fire_watches_after(*g.view, g.requests);
    for (auto& req : g.requests) arm_watches(req->watches);
  }
  for (auto& g : earlier)
    for (auto& req : g.requests) req->signal.notify();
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
// the current one), so no commit can arrive with its version: the resolver
// may forget every write at or below it. Views still held keep their writes
// until they are older than any transaction may be.
void Engine::prune_resolver(Clock::time_point now) {
  last_prune_ = now;
  std::uint64_t through = 0;
  {
    std::lock_guard lock(published_mutex_);
    while (published_.size() > 1 && (published_.front().view.expired() ||
                                      now - published_.front().when > kMaxTransactionAge)) {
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
  {
    std::lock_guard lock(watch_mutex_);
    // Compared with the durable state; a change that is still on its way to
    // the disk fires the watch when its group is finished.
    const auto published = read_view();
    for (const auto& w : list) {
      if (w->closed()) continue;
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

Result<Database> Database::open(const std::string& dir, EmbeddedOptions options) {
  auto engine = embedded::Engine::open(dir, options, /*read_only=*/false);
  if (!engine) return std::unexpected(std::move(engine).error());
  return Database(std::move(*engine));
}

Result<Database> Database::open_read_only(const std::string& dir) {
  auto engine = embedded::Engine::open(dir, EmbeddedOptions{}, /*read_only=*/true);
  if (!engine) return std::unexpected(std::move(engine).error());
  return Database(std::move(*engine));
}

}  // namespace mirvak::kv
