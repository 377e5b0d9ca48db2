// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "kv/fdb/backend.hpp"

#include "kv/backend.hpp"
#include "kv/fdb/capi.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace mirvak::kv::fdb {
namespace {

namespace asio = boost::asio;

const std::uint8_t* bytes(std::string_view s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }
int length(std::string_view s) { return static_cast<int>(s.size()); }

std::string le64(std::int64_t v) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((static_cast<std::uint64_t>(v) >> (8 * i)) & 0xFF);
  return out;
}

// Futures released on the client's network thread (a watch whose last
// owner was the callback) are destroyed here instead: the client forbids
// destroying a future from its callbacks.
class Reaper {
 public:
  static Reaper& instance() {
    static Reaper r;
    return r;
  }
  void destroy(const Api* api, FDBFuture* f) {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    queue_.emplace_back(api, f);
    cv_.notify_one();
  }
  ~Reaper() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
      cv_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      while (!queue_.empty()) {
        auto [api, f] = queue_.front();
        queue_.pop_front();
        lock.unlock();
        api->future_destroy(f);
        lock.lock();
      }
      if (stop_) return;
    }
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::pair<const Api*, FDBFuture*>> queue_;
  std::thread thread_;
  bool stop_ = false;
};

// One FDBFuture, owned; waited for without holding a thread.
class Future {
 public:
  Future(const Api* api, FDBFuture* f) : api_(api), f_(f) {}
  Future(const Future&) = delete;
  Future& operator=(const Future&) = delete;
  Future(Future&& o) noexcept : api_(o.api_), f_(std::exchange(o.f_, nullptr)) {}
  ~Future() {
    if (f_ == nullptr) return;
    if (on_network_thread())
      Reaper::instance().destroy(api_, f_);
    else
      api_->future_destroy(f_);
  }
  FDBFuture* get() const { return f_; }

  // Waits until the future is ready; gives its error code (0 = success).
  // A cancelled wait cancels the future.
  asio::awaitable<fdb_error_t> ready() {
    auto signal = std::make_shared<core::Wakeup>();
    auto* box = new std::shared_ptr<core::Wakeup>(signal);
    fdb_error_t e = api_->future_set_callback(
        f_,
        [](FDBFuture*, void* p) {
          auto* b = static_cast<std::shared_ptr<core::Wakeup>*>(p);
          (*b)->notify();
          delete b;
        },
        box);
    if (e != 0) {
      delete box;
      co_return e;
    }
    bool fired = co_await signal->wait();
    if (!fired) {
      api_->future_cancel(f_);
      co_return static_cast<fdb_error_t>(Code::operation_cancelled);
    }
    co_return api_->future_get_error(f_);
  }

 private:
  const Api* api_;
  FDBFuture* f_;
};

class FdbDatabase;

// A watch: the client's watch future, completed from its callback.
class FdbWatch final : public WatchState {
 public:
  FdbWatch(const Api* api, FDBFuture* f) : future_(api, f), api_(api) {}

  void arm() {
    auto* box = new std::weak_ptr<FdbWatch>(std::static_pointer_cast<FdbWatch>(shared_from_this()));
    fdb_error_t e = api_->future_set_callback(
        future_.get(),
        [](FDBFuture* f, void* p) {
          auto* b = static_cast<std::weak_ptr<FdbWatch>*>(p);
          if (auto self = b->lock()) {
            fdb_error_t err = self->api_->future_get_error(f);
            if (err == 0)
              self->complete(Result<void>{});
            else
              self->complete(std::unexpected(error_from(*self->api_, err)));
          }
          delete b;
        },
        box);
    if (e != 0) {
      delete box;
      complete(std::unexpected(error_from(*api_, e)));
    }
  }

  // The store was closed: the watch ends with that error, and the client
  // stops watching.
  void close() {
    complete(std::unexpected(Error(Code::operation_cancelled, "store closed")));
    api_->future_cancel(future_.get());
  }

 protected:
  void on_cancel() override { api_->future_cancel(future_.get()); }

 private:
  Future future_;
  const Api* api_;
};

class FdbTransaction final : public TransactionBackend {
 public:
  FdbTransaction(std::shared_ptr<FdbDatabase> db, const Api* api, FDBTransaction* tr, bool read_only,
                 std::optional<Error> broken)
      : db_(std::move(db)), api_(api), tr_(tr), read_only_(read_only), broken_(std::move(broken)) {}
  ~FdbTransaction() override {
    if (tr_ != nullptr) api_->transaction_destroy(tr_);
  }

  asio::awaitable<Result<std::optional<std::string>>> get(std::string key, bool snapshot) override {
    auto self = shared_from_this();
    if (auto e = usable()) co_return std::unexpected(*e);
    Future f(api_, api_->transaction_get(tr_, bytes(key), length(key), snapshot));
    co_return co_await value_of(f);
  }

  asio::awaitable<Result<std::vector<std::optional<std::string>>>> get_many(std::vector<std::string> keys,
                                                                           bool snapshot) override {
    auto self = shared_from_this();
    if (auto e = usable()) co_return std::unexpected(*e);
    std::vector<Future> futures;
    futures.reserve(keys.size());
    for (const auto& k : keys) futures.emplace_back(api_, api_->transaction_get(tr_, bytes(k), length(k), snapshot));
    std::vector<std::optional<std::string>> out;
    out.reserve(keys.size());
    for (auto& f : futures) {
      auto v = co_await value_of(f);
      if (!v) co_return std::unexpected(v.error());
      out.push_back(std::move(*v));
    }
    co_return out;
  }

  asio::awaitable<Result<RangeResult>> get_range(std::string begin, std::string end, std::size_t limit,
                                                 bool reverse, bool snapshot) override {
    auto self = shared_from_this();
    if (auto e = usable()) co_return std::unexpected(*e);
    RangeResult out;
    if (begin >= end) {
      // FoundationDB answers an inverted range with an error; ours gives no rows.
      co_return out;
    }
    // The client returns a range in batches; we go on from the last key of
    // each batch until the range or the row limit is exhausted.
    std::string lo = begin, hi = end;
    bool lo_after = false;  // lo is exclusive (first key greater than lo)
    int iteration = 1;
    for (;;) {
      int want = 0;
      if (limit != 0) want = static_cast<int>(std::min<std::size_t>(limit - out.rows.size(), 1'000'000));
      int mode = limit == 0 ? code::kStreamingWantAll : code::kStreamingIterator;
      Future f(api_, api_->transaction_get_range(tr_, bytes(lo), length(lo), lo_after ? 1 : 0, 1, bytes(hi),
                                                 length(hi), 0, 1, want, 0, mode, iteration++, snapshot,
                                                 reverse ? 1 : 0));
      fdb_error_t e = co_await f.ready();
      if (e != 0) co_return std::unexpected(fail(e));
      const FDBKeyValue* kv = nullptr;
      int count = 0;
      fdb_bool_t more = 0;
      e = api_->future_get_keyvalue_array(f.get(), &kv, &count, &more);
      if (e != 0) co_return std::unexpected(fail(e));
      // The client's array need not be aligned even to its 4-byte packing:
      // each entry is copied out byte-wise before its fields are read.
      for (int i = 0; i < count; ++i) {
        FDBKeyValue entry;
        std::memcpy(&entry, reinterpret_cast<const unsigned char*>(kv) + i * sizeof entry, sizeof entry);
        out.rows.push_back(KeyValue{std::string(reinterpret_cast<const char*>(entry.key), entry.key_length),
                                    std::string(reinterpret_cast<const char*>(entry.value), entry.value_length)});
      }
      if (limit != 0 && out.rows.size() >= limit) {
        const std::string& last = out.rows.back().key;
        // What a limited read saw is the span from its start to its last
        // row; it is named outright so that a write anywhere in it (the
        // reverse case included) conflicts, whatever the client derived.
        if (!snapshot) {
          if (reverse)
            conflict_range(last, end, code::kConflictRead);
          else
            conflict_range(begin, last + std::string(1, '\0'), code::kConflictRead);
        }
        // Whether a row follows is part of the answer: the client's flag may
        // be set when nothing does, so one more row is looked for past the
        // last, under the read's own isolation (a plain read's conflict
        // range then reaches that row, or the range's end when there is none).
        std::string plo = reverse ? begin : last, phi = reverse ? last : end;
        Future probe(api_, api_->transaction_get_range(tr_, bytes(plo), length(plo), reverse ? 0 : 1, 1, bytes(phi),
                                                       length(phi), 0, 1, 1, 0, code::kStreamingIterator, 1,
                                                       snapshot ? 1 : 0, reverse ? 1 : 0));
        e = co_await probe.ready();
        if (e != 0) co_return std::unexpected(fail(e));
        const FDBKeyValue* pkv = nullptr;
        int pcount = 0;
        fdb_bool_t pmore = 0;
        e = api_->future_get_keyvalue_array(probe.get(), &pkv, &pcount, &pmore);
        if (e != 0) co_return std::unexpected(fail(e));
        out.more = pcount > 0;
        break;
      }
      if (!more || count == 0) break;
      const std::string& last = out.rows.back().key;
      if (reverse) {
        hi = last;  // the end is exclusive: the next batch stops before it
      } else {
        lo = last;
        lo_after = true;
      }
    }
    co_return out;
  }

  void set(std::string_view key, std::string_view value) override {
    if (mutation_refused()) return;
    note_write(key.size() + value.size());
    api_->transaction_set(tr_, bytes(key), length(key), bytes(value), length(value));
  }
  void clear(std::string_view key) override {
    if (mutation_refused()) return;
    note_write(key.size());
    api_->transaction_clear(tr_, bytes(key), length(key));
  }
  void clear_range(std::string_view begin, std::string_view end) override {
    if (mutation_refused()) return;
    note_write(begin.size() + end.size());
    api_->transaction_clear_range(tr_, bytes(begin), length(begin), bytes(end), length(end));
  }
  void atomic_add(std::string_view key, std::string_view operand) override {
    if (mutation_refused()) return;
    note_write(key.size() + operand.size());
    api_->transaction_atomic_op(tr_, bytes(key), length(key), bytes(operand), length(operand), code::kMutationAdd);
  }
  void add_read_conflict_range(std::string_view begin, std::string_view end) override {
    conflict_range(begin, end, code::kConflictRead);
    // The client takes a read version on the first read, or at commit when
    // there was none; a range named before any read should be checked from
    // about now, so the version is asked for here (its answer is not
    // needed). It is the version the proxy answers with, which can be later
    // than a commit that followed this call; a caller that needs the range
    // checked from an exact point reads first. A version set by the caller
    // is already the one.
    std::lock_guard lock(mutex_);
    if (!read_version_ && pinned_version_ < 0 && tr_ != nullptr) read_version_.emplace(api_, api_->transaction_get_read_version(tr_));
  }
  void add_write_conflict_range(std::string_view begin, std::string_view end) override {
    conflict_range(begin, end, code::kConflictWrite);
  }
  void set_read_version(std::int64_t version) override {
    if (mutation_refused()) return;
    api_->transaction_set_read_version(tr_, version);
    std::lock_guard lock(mutex_);
    pinned_version_ = version;
  }
  std::int64_t pinned_read_version() const override {
    std::lock_guard lock(mutex_);
    return pinned_version_;
  }
  void set_next_write_no_write_conflict_range() override {
    if (mutation_refused()) return;
    if (auto e = api_->transaction_set_option(tr_, code::kTrNextWriteNoWriteConflictRange, nullptr, 0); e != 0)
      remember(error_from(*api_, e));
  }

  Watch watch(std::string_view key) override;

  asio::awaitable<Result<void>> commit() override;

  std::int64_t committed_version() const override {
    std::lock_guard lock(mutex_);
    return committed_version_;
  }
  std::string committed_stamp() const override {
    std::lock_guard lock(mutex_);
    return committed_stamp_;
  }

  void set_deadline(std::chrono::steady_clock::time_point deadline) override {
    if (tr_ == nullptr) return;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    std::int64_t ms = std::max<std::int64_t>(1, left.count());
    std::string v = le64(ms);
    if (auto e = api_->transaction_set_option(tr_, code::kTrTimeout, bytes(v), length(v)); e != 0)
      remember(error_from(*api_, e));
  }

  std::size_t approximate_size() const override {
    std::lock_guard lock(mutex_);
    return size_;
  }
  std::optional<Error> last_error() const override {
    std::lock_guard lock(mutex_);
    return last_error_;
  }
  void reset() override {
    if (tr_ != nullptr) api_->transaction_reset(tr_);
    clear_state();
  }
  void cancel() override {
    if (tr_ != nullptr) api_->transaction_cancel(tr_);
  }

  asio::awaitable<Result<void>> on_error(Error error, int attempt,
                                         std::chrono::steady_clock::time_point deadline) override {
    (void)attempt;
    (void)deadline;
    auto self = shared_from_this();
    if (tr_ == nullptr) co_return std::unexpected(error);
    // The client's own back-off and reset for a retryable error.
    Future f(api_, api_->transaction_on_error(tr_, error.number()));
    fdb_error_t e = co_await f.ready();
    if (e != 0) co_return std::unexpected(error_from(*api_, e));
    // The client has reset the transaction; our account of it starts over.
    clear_state();
    co_return Result<void>{};
  }

 private:
  void clear_state() {
    std::lock_guard lock(mutex_);
    size_ = 0;
    writes_ = false;
    finished_ = false;
    committed_version_ = -1;
    committed_stamp_.clear();
    read_version_.reset();
    pinned_version_ = -1;
    last_error_.reset();
  }

  // A watch that failed before the client saw it.
  class FdbWatchFailed final : public WatchState {};

  std::optional<Error> usable() {
    std::lock_guard lock(mutex_);
    if (broken_) return remember_locked(*broken_);
    if (finished_) return remember_locked(Error(Code::client_invalid_operation, "the transaction has committed"));
    return std::nullopt;
  }
  bool mutation_refused() {
    std::lock_guard lock(mutex_);
    if (broken_) {
      remember_locked(*broken_);
      return true;
    }
    if (finished_) {
      remember_locked(Error(Code::client_invalid_operation, "the transaction has committed"));
      return true;
    }
    return false;
  }
  void note_write(std::size_t n) {
    std::lock_guard lock(mutex_);
    size_ += n;
    writes_ = true;
  }
  void conflict_range(std::string_view begin, std::string_view end, int type) {
    if (mutation_refused()) return;
    if (auto e = api_->transaction_add_conflict_range(tr_, bytes(begin), length(begin), bytes(end), length(end), type);
        e != 0)
      remember(error_from(*api_, e));
  }
  Error remember_locked(Error e) {
    last_error_ = e;
    return e;
  }
  void remember(Error e) {
    std::lock_guard lock(mutex_);
    last_error_ = std::move(e);
  }
  Error fail(fdb_error_t code) {
    Error e = error_from(*api_, code);
    remember(e);
    return e;
  }
  asio::awaitable<Result<std::optional<std::string>>> value_of(Future& f) {
    fdb_error_t e = co_await f.ready();
    if (e != 0) co_return std::unexpected(fail(e));
    fdb_bool_t present = 0;
    const std::uint8_t* v = nullptr;
    int n = 0;
    e = api_->future_get_value(f.get(), &present, &v, &n);
    if (e != 0) co_return std::unexpected(fail(e));
    if (!present) co_return std::optional<std::string>{};
    co_return std::optional<std::string>(std::string(reinterpret_cast<const char*>(v), n));
  }

  std::shared_ptr<FdbDatabase> db_;
  const Api* api_;
  FDBTransaction* tr_;
  bool read_only_;
  std::optional<Error> broken_;
  mutable std::mutex mutex_;
  std::optional<Error> last_error_;
  std::size_t size_ = 0;
  bool writes_ = false;
  bool finished_ = false;
  std::int64_t committed_version_ = -1;
  std::string committed_stamp_;
  std::optional<Future> read_version_;  // asked for by an explicit read conflict range
  std::int64_t pinned_version_ = -1;    // set by the caller (set_read_version)
};

class FdbDatabase final : public DatabaseBackend, public std::enable_shared_from_this<FdbDatabase> {
 public:
  FdbDatabase(const Api* api, FDBDatabase* db, bool read_only) : api_(api), db_(db), read_only_(read_only) {}
  ~FdbDatabase() override { api_->database_destroy(db_); }

  std::shared_ptr<TransactionBackend> create_transaction() override {
    FDBTransaction* tr = nullptr;
    std::optional<Error> broken;
    if (auto e = api_->database_create_transaction(db_, &tr); e != 0) {
      tr = nullptr;
      broken = error_from(*api_, e);
    }
    return std::make_shared<FdbTransaction>(shared_from_this(), api_, tr, read_only_, std::move(broken));
  }
  void set_max_watches(std::size_t limit) override {
    std::string v = le64(static_cast<std::int64_t>(std::min<std::size_t>(limit, 1'000'000)));
    (void)api_->database_set_option(db_, code::kDbMaxWatches, bytes(v), length(v));
  }
  void inject_commit_fault(CommitFault fault) override { fault_.store(fault); }
  CommitFault take_fault() { return fault_.exchange(CommitFault::none); }

  // Database::close. The client's network thread serves the whole process
  // and stops at its exit; what ends here is this handle's part: commits
  // with writes are refused from now on, and the watches of its
  // transactions end. Commits already sent are answered by the client.
  void close() override {
    std::vector<std::weak_ptr<FdbWatch>> watches;
    {
      std::lock_guard lock(watch_mutex_);
      if (closed_.exchange(true)) return;
      watches.swap(watches_);
    }
    for (auto& weak : watches)
      if (auto w = weak.lock()) w->close();
  }
  bool closed() const { return closed_.load(); }

  // Keeps a watch for close(); false (the watch is not kept) once closed.
  bool keep_watch(const std::shared_ptr<FdbWatch>& w) {
    std::lock_guard lock(watch_mutex_);
    if (closed_.load()) return false;
    // Watches that ended are dropped from time to time, so the list stays
    // about as long as the number of live ones.
    if (watches_.size() >= prune_at_) {
      std::erase_if(watches_, [](const std::weak_ptr<FdbWatch>& x) {
        auto live = x.lock();
        return !live || live->closed();
      });
      prune_at_ = std::max<std::size_t>(64, 2 * watches_.size());
    }
    watches_.push_back(w);
    return true;
  }

 private:
  const Api* api_;
  FDBDatabase* db_;
  bool read_only_;
  std::atomic<CommitFault> fault_{CommitFault::none};
  std::mutex watch_mutex_;
  std::atomic<bool> closed_{false};
  std::vector<std::weak_ptr<FdbWatch>> watches_;
  std::size_t prune_at_ = 64;
};

Watch FdbTransaction::watch(std::string_view key) {
  if (auto e = usable()) {
    auto state = std::make_shared<FdbWatchFailed>();
    state->complete(std::unexpected(*e));
    return Watch(state);
  }
  auto state = std::make_shared<FdbWatch>(api_, api_->transaction_watch(tr_, bytes(key), length(key)));
  state->arm();
  if (!db_->keep_watch(state)) state->close();
  return Watch(state);
}

asio::awaitable<Result<void>> FdbTransaction::commit() {
  auto self = shared_from_this();
  if (auto e = usable()) co_return std::unexpected(*e);
  bool writes = false;
  {
    std::lock_guard lock(mutex_);
    writes = writes_;
  }
  if (read_only_ && writes) {
    Error e(Code::read_only);
    remember(e);
    co_return std::unexpected(e);
  }
  if (writes && db_->closed()) {
    Error e(Code::operation_cancelled, "store closed");
    remember(e);
    co_return std::unexpected(e);
  }
  CommitFault fault = writes ? db_->take_fault() : CommitFault::none;
  if (fault == CommitFault::unknown_before_apply) {
    // Nothing is sent; the caller's on_error resets the transaction.
    Error e(Code::commit_unknown_result);
    remember(e);
    co_return std::unexpected(e);
  }
  // The stamp orders this commit among those that share its version; it is
  // asked for before the commit and ready once the commit is.
  std::optional<Future> stamp;
  if (writes) stamp.emplace(api_, api_->transaction_get_versionstamp(tr_));
  Future f(api_, api_->transaction_commit(tr_));
  fdb_error_t e = co_await f.ready();
  if (e != 0) co_return std::unexpected(fail(e));
  std::int64_t version = -1;
  if (api_->transaction_get_committed_version(tr_, &version) != 0) version = -1;
  std::string stamp_bytes;
  if (stamp) {
    fdb_error_t se = co_await stamp->ready();
    const std::uint8_t* key = nullptr;
    int key_length = 0;
    if (se == 0 && api_->future_get_key(stamp->get(), &key, &key_length) == 0 && key_length == 10)
      stamp_bytes.assign(reinterpret_cast<const char*>(key), 10);
  }
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
    committed_version_ = writes ? version : -1;
    committed_stamp_ = std::move(stamp_bytes);
  }
  if (fault == CommitFault::unknown_after_apply) {
    Error err(Code::commit_unknown_result);
    remember(err);
    co_return std::unexpected(err);
  }
  co_return Result<void>{};
}

}  // namespace

Result<Database> open(const FdbOptions& options) {
  auto api = load(options.library);
  if (!api) return std::unexpected(api.error());
  const Api& a = **api;
  FDBDatabase* raw = nullptr;
  if (auto e = a.create_database(options.cluster_file.c_str(), &raw); e != 0)
    return std::unexpected(Error(Code::store_open_failed, "FoundationDB cluster file " + options.cluster_file + ": " +
                                                              a.get_error(e)));
  auto backend = std::make_shared<FdbDatabase>(*api, raw, options.read_only);
  backend->set_max_watches(options.max_watches);

  // One read with a time limit tells whether the cluster answers at all, so
  // a wrong or dead cluster is a start-up error, not a hang.
  FDBTransaction* tr = nullptr;
  if (auto e = a.database_create_transaction(raw, &tr); e != 0)
    return std::unexpected(Error(Code::store_open_failed, std::string("FoundationDB: ") + a.get_error(e)));
  std::string timeout = le64(std::max<std::int64_t>(1, options.connect_timeout.count()));
  (void)a.transaction_set_option(tr, code::kTrTimeout, bytes(timeout), length(timeout));
  static constexpr std::string_view kProbe = "mirvak";
  FDBFuture* f = a.transaction_get(tr, bytes(kProbe), length(kProbe), 1);
  fdb_error_t e = a.future_block_until_ready(f);
  if (e == 0) e = a.future_get_error(f);
  a.future_destroy(f);
  a.transaction_destroy(tr);
  if (e != 0) {
    std::string why = e == static_cast<int>(Code::transaction_timed_out)
                          ? "no answer within " + std::to_string(options.connect_timeout.count()) + " ms"
                          : std::string(a.get_error(e));
    return std::unexpected(Error(Code::store_open_failed,
                                 "FoundationDB cluster of " + options.cluster_file + " unreachable: " + why));
  }
  stop_network_at_exit();
  return Database(std::move(backend));
}

}  // namespace mirvak::kv::fdb

namespace mirvak::kv {

void end_fdb_network() { fdb::stop_network_now(); }

}  // namespace mirvak::kv
