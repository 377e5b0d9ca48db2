// The interface a storage backend implements behind kv::Database and
// kv::Transaction (embedded RocksDB engine today, FoundationDB later). Only
// backends and lib/kv itself include this file; users see database.hpp.
//
// The contracts are those documented on kv::Transaction / kv::Database; the
// public classes forward to these one for one.
#pragma once

#include "core/wakeup.hpp"
#include "kv/database.hpp"
#include "kv/error.hpp"
#include "kv/transaction.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::kv {

class TransactionBackend : public std::enable_shared_from_this<TransactionBackend> {
 public:
  virtual ~TransactionBackend() = default;

  virtual boost::asio::awaitable<Result<std::optional<std::string>>> get(std::string key,
                                                                         bool snapshot) = 0;
  virtual boost::asio::awaitable<Result<std::vector<std::optional<std::string>>>> get_many(
      std::vector<std::string> keys, bool snapshot) = 0;
  virtual boost::asio::awaitable<Result<RangeResult>> get_range(std::string begin,
                                                                std::string end,
                                                                std::size_t limit, bool reverse,
                                                                bool snapshot) = 0;
  virtual void set(std::string_view key, std::string_view value) = 0;
  // Transaction::set_blind; by default exactly what it stands for.
  virtual void set_blind(std::string_view key, std::string_view value) {
    set_next_write_no_write_conflict_range();
    set(key, value);
  }
  virtual void clear(std::string_view key) = 0;
  // Transaction::clear_once; by default a clear.
  virtual void clear_once(std::string_view key) { clear(key); }
  virtual void clear_range(std::string_view begin, std::string_view end) = 0;
  virtual void atomic_add(std::string_view key, std::string_view operand) = 0;
  virtual void add_read_conflict_range(std::string_view begin, std::string_view end) = 0;
  virtual void add_write_conflict_range(std::string_view begin, std::string_view end) = 0;
  virtual void set_next_write_no_write_conflict_range() = 0;
  // Transaction::set_read_version. By default nothing: an engine whose
  // current read version costs nothing takes that one, which is never older
  // than a version a commit of it returned.
  virtual void set_read_version(std::int64_t version) { (void)version; }
  // Transaction::set_reads_uncached. By default nothing (an engine without
  // a cache of its own, or one that decides for itself).
  virtual void set_reads_uncached() {}
  // Transaction::pinned_read_version. By default -1: the engine above reads
  // at its current version whatever was set.
  virtual std::int64_t pinned_read_version() const { return -1; }
  // Transaction::set_read_applied. By default nothing: the reads see the
  // durable state.
  virtual void set_read_applied() {}
  // Transaction::notify_when_applied. By default at once (the backend
  // cannot tell).
  virtual void notify_when_applied(std::shared_ptr<core::Wakeup> applied);
  virtual Watch watch(std::string_view key) = 0;
  virtual boost::asio::awaitable<Result<void>> commit() = 0;
  virtual std::int64_t committed_version() const = 0;
  // Ten bytes: the committed version big-endian, then the commit's order
  // within that version (an engine that gives every commit its own version
  // leaves it 0); empty when the last commit wrote nothing.
  virtual std::string committed_stamp() const {
    const std::int64_t v = committed_version();
    if (v < 0) return {};
    std::string out(10, '\0');
    for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((static_cast<std::uint64_t>(v) >> (56 - 8 * i)) & 0xFF);
    return out;
  }
  virtual void set_deadline(std::chrono::steady_clock::time_point deadline) = 0;
  virtual std::size_t approximate_size() const = 0;
  virtual std::optional<Error> last_error() const = 0;
  virtual void reset() = 0;
  virtual void cancel() = 0;
  // The back-off after a retryable error, then the reset that readies the
  // transaction for the next attempt: by default a randomised sleep growing
  // with `attempt` (the embedded engine's), then `reset()`; FoundationDB
  // uses its client's on_error, whose back-off grows with the calls on the
  // same transaction.
  virtual boost::asio::awaitable<Result<void>> on_error(Error error, int attempt,
                                                        std::chrono::steady_clock::time_point deadline);
};

class DatabaseBackend {
 public:
  virtual ~DatabaseBackend() = default;
  virtual std::shared_ptr<TransactionBackend> create_transaction() = 0;
  virtual void set_max_watches(std::size_t limit) = 0;
  virtual void inject_commit_fault(CommitFault fault) = 0;
  // Database::close. Nothing to do for a backend without threads or
  // watches of its own.
  virtual void close() {}
  // Database::writes_under; none from a backend that cannot tell.
  virtual std::shared_ptr<const std::atomic<std::uint64_t>> writes_under(std::string /*prefix*/) { return nullptr; }
  // Database::inline_point_reads; none from a backend whose every read is a
  // round to a server.
  virtual std::size_t inline_point_reads() const { return 0; }
  // Database::reads_applied; false from a backend that cannot.
  virtual bool reads_applied() const { return false; }
  // Database::refusing_writes; none from a backend that cannot tell.
  virtual std::optional<Error> refusing_writes() const { return std::nullopt; }
};

// The shared state of one watch: fired (or failed) once, from any thread;
// awaited by at most one coroutine at a time. Backends create it, keep it in
// their watch registry, and call `complete` when it fires or fails.
class WatchState : public std::enable_shared_from_this<WatchState> {
 public:
  WatchState() = default;
  virtual ~WatchState();
  WatchState(const WatchState&) = delete;
  WatchState& operator=(const WatchState&) = delete;

  // First call wins; later calls do nothing. Wakes a waiting coroutine.
  void complete(Result<void> result);
  bool ready() const;
  // Fired, failed or cancelled: a backend must not arm it any more.
  bool closed() const;
  boost::asio::awaitable<Result<void>> wait();
  // Called by Watch::cancel and ~Watch: completes with operation_cancelled
  // and lets the backend release the watch (on_cancel).
  void cancel();

 protected:
  // The backend's clean-up when the owner drops or cancels the watch
  // before it fired. Called at most once, without the state's lock.
  virtual void on_cancel() {}

 private:
  mutable std::mutex mutex_;
  std::optional<Result<void>> result_;
  bool cancelled_ = false;
  core::Wakeup signal_;
};

}  // namespace mirvak::kv
