// kv::Database: the handle of the transactional ordered key-value store.
//
// Keys and values are bytes (std::string). Keys sort by unsigned byte order.
// Every structured record of the system lives here, reached only through
// transactions (kv/transaction.hpp). Semantics are FoundationDB's: strictly
// serialisable transactions with optimistic concurrency, read-your-writes,
// snapshot reads, atomic adds, explicit conflict ranges and watches.
//
// Backends:
//   * embedded (`Database::open`): a store directory on the local disk,
//     RocksDB underneath, with our own resolver and a group committer. One
//     process owns a directory at a time; a second opener (another process,
//     or the same process again) gets `store_in_use`.
//   * read-only view (`Database::open_read_only`): a program that only reads
//     a directory owned by a running daemon. Reads see the owner's committed
//     data as of the last catch-up (about 100 ms old when a transaction
//     starts while nothing holds the view long; a catch-up runs in the
//     background and never delays a caller), possibly including a commit a moment before the owner has
//     synced and acknowledged it; commits with writes fail with `read_only`;
//     watches are not available (`watches_disabled`).
//   * FoundationDB: a later backend with the same interface.
//
// A Database is a cheap, copyable handle (reference counted); the store is
// closed when the last copy and the last transaction made from it are gone.
// All methods are thread-safe.
//
// The retry loop:
//
//   auto r = co_await db.run([&](kv::Transaction& tr)
//       -> boost::asio::awaitable<std::expected<std::uint64_t, StoreError>> {
//     auto read = co_await tr.get(key);
//     auto v = MIRVAK_CO_TRY(std::move(read));
//     std::uint64_t n = v ? core::le_counter(*v) : 0;
//     tr.set(key, core::le64(n + 1));
//     co_return n + 1;
//   });
//
// (Await first, then MIRVAK_CO_TRY the result: GCC 12 fails with an internal
// compiler error on MIRVAK_CO_TRY(co_await ...).)
//
// The body runs on a new transaction; when it succeeds `run` commits. A
// retryable failure (conflict, transaction too old, commit result unknown),
// whether reported by the commit or by an operation whose error the body
// passed on, runs the body again on the same transaction, reset by its
// `on_error` after a randomised back-off that grows with every failed
// attempt of the run (FoundationDB's retry pattern: the client keeps the
// back-off in the transaction, so a transaction made afresh for each attempt
// would wait only the first, shortest step every time, and a hot key's
// contenders would all come back at once); a body
// that keeps outliving the transaction time limit ends the run as too old
// after `RunOptions::too_old_limit` such attempts. The body's own error (one that did not come from a retryable kv error) and any
// non-retryable kv error end the loop. Bodies must therefore be idempotent
// and do no outside I/O; a body whose writes are not idempotent must record
// a marker so that a rerun after `commit_unknown_result` recognises its own
// earlier commit.
//
// lib/kv: the transactional key-value store and its two backends. It may
// include core/ only.
#pragma once

#include "kv/error.hpp"
#include "kv/transaction.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace mirvak::kv {

class DatabaseBackend;

struct RunOptions {
  // Retries after the first attempt; -1 = no limit (FoundationDB's default).
  int retry_limit = -1;
  // Time for the whole run, all attempts; zero = none. When it passes, the
  // run ends with `transaction_timed_out`.
  std::chrono::milliseconds timeout{0};
  // Attempts that may fail as too old (the body needed more than the
  // transaction age limit) before the run gives up with that error: work
  // that did not fit in one transaction three times will not fit the next
  // time either. -1 = no limit.
  int too_old_limit = 3;
  // When set (>= 0), the first attempt reads at this version
  // (Transaction::set_read_version): a caller that knows a commit its reads
  // must see, and that nothing else is likely to have written since, saves
  // the round for a current read version. Later attempts take their own.
  std::int64_t read_version = -1;
  // When set, receives the committed version of the run's successful commit
  // (-1 when it wrote nothing); untouched when the run fails.
  std::int64_t* committed_version = nullptr;
};

// Tests only: faults of the disk under the store's write-ahead log, as a
// failing or full disk produces them. Switched on and off at any time.
struct StorageFaults {
  std::atomic<bool> fail_log_writes{false};  // appends to the log fail
  std::atomic<bool> fail_log_syncs{false};   // syncs of the log fail
  std::atomic<bool> hold_log_syncs{false};   // syncs of the log wait while set
  std::atomic<bool> fail_store_writes{false};  // writes into the tables fail
  // Every write into the table engine's own files (its tables, its own
  // log, its manifest) fails as on a full disk.
  std::atomic<bool> fail_table_disk{false};
};

// The skip list under the embedded engine's memtables: our own, which
// orders the keys by their bytes without the comparator's virtual calls, or
// RocksDB's. Nothing of it is stored: a store written with one opens with
// the other (the write-ahead log is replayed into whichever is chosen).
enum class Memtable { ours, rocksdb };

// How the embedded store merges its tables. Levels (the default) rewrite a
// row more often and keep few overwritten rows: under a mail load the tables
// stay within about 1.4 times the live data. Universal merges sorted runs of
// like size, so a row is rewritten a few times in a store's life, and merges
// the newer runs into the oldest in pieces of some 64 MB; its tables keep
// more overwritten rows, and under a mail load the merges of the newer runs
// grew to the store's size. Not stored: a store written with one opens with
// the other.
enum class Compaction { universal, level };
std::optional<Compaction> compaction_named(std::string_view name);

// The memtable of EmbeddedOptions that do not name one: `ours` unless a
// test binary set another for all its stores (to run its cases on both).
Memtable default_memtable();
void set_default_memtable(Memtable memtable);
// The memtable named "ours" or "rocksdb"; nullopt for any other text.
std::optional<Memtable> memtable_named(std::string_view name);

// Ends the FoundationDB client's network of this process, when one was
// started: reads and commits still awaited complete now, with an error, so
// that their waiters are woken (and later dropped) while the runtime they
// belong to still exists, rather than from the client's exit hook after it
// has gone. Once, at the end of a program: no FoundationDB database can be
// used after it. Nothing when none was opened.
void end_fdb_network();

struct EmbeddedOptions {
  // Outstanding watches allowed at once (FoundationDB's database option
  // MAX_WATCHES); a watch beyond it fails with `too_many_watches`.
  std::size_t max_watches = 250'000;
  // Sync the write-ahead log at every commit group. Only tests and
  // throw-away stores turn this off.
  bool sync = true;
  // RocksDB block cache for reads.
  std::size_t block_cache_bytes = 256u << 20;
  // Create the directory (and the store) when missing.
  bool create_if_missing = true;
  // Threads that run the rest of long reads (range reads past their first
  // slice, large batches of point reads), off the callers' threads.
  int reader_threads = 4;
  // The memtables' skip list.
  Memtable memtable = default_memtable();
  Compaction compaction = Compaction::level;
  // Merges in levels take large pieces (some 400-700 MB at most, less CPU
  // time a write) while the store's file system has at least this much
  // free, and small ones (some 70 MB) once it has less than half of it.
  std::uint64_t large_merges_free_bytes = 8ull << 30;
  // Tests only: disk faults to inject under the log.
  std::shared_ptr<StorageFaults> faults{};
  // Tests only: a shorter limit than kMaxTransactionAge on the time from a
  // transaction's read version to its commit (zero = the standard limit).
  std::chrono::milliseconds max_transaction_age{0};
  // Tests only: a read-only view's catch-up with the owner takes at least
  // this long.
  std::chrono::milliseconds catch_up_pause{0};
  // Tests only: every commit group waits this long before it is written,
  // so the next groups are resolved while earlier ones are still on their
  // way into the store.
  std::chrono::microseconds slow_writes{0};
  // While the store refuses writes after a failed one, how often it probes
  // whether they succeed again (tests shorten it).
  std::chrono::milliseconds probe_interval{1000};
  // Tests only: the size of the commit log's files (zero = the standard
  // 8 MiB), so that a few commits fill several.
  std::size_t commit_log_file_bytes = 0;
  // Tests only: the size of a memtable (zero = the standard 16 MiB), so
  // that a few MB of writes make several table files and their merges.
  std::size_t memtable_bytes = 0;
};

// A FoundationDB cluster as the store (the client library is loaded at run
// time, so nothing of it is needed to build).
struct FdbOptions {
  // The cluster file naming the coordinators.
  std::string cluster_file;
  // The client library; empty = libfdb_c.so by its standard name.
  std::string library;
  // Outstanding watches allowed at once (the database option MAX_WATCHES).
  std::size_t max_watches = 250'000;
  // Commits with writes are refused (`read_only`): the handle of programs
  // that only read.
  bool read_only = false;
  // Time the cluster has to answer the first read at open.
  std::chrono::milliseconds connect_timeout{5000};
};

// Fault injection for tests: how the next commit that has writes fails.
enum class CommitFault {
  none,
  // Fails with `commit_unknown_result` and writes nothing.
  unknown_before_apply,
  // Applies the commit, then reports `commit_unknown_result`.
  unknown_after_apply,
};


class Database {
 public:
  Database() = default;
  explicit Database(std::shared_ptr<DatabaseBackend> backend);

  // Opens (creating when allowed) the embedded store in `dir`. Fails with
  // `store_in_use` when another opener holds it, `store_open_failed`
  // otherwise.
  static Result<Database> open(const std::string& dir, EmbeddedOptions options = {});
  // Opens a read-only view of the embedded store in `dir`, which may be owned
  // by another running process at the same time.
  // Of `options`, only `block_cache_bytes`, `reader_threads`, `memtable`
  // and `catch_up_pause` apply.
  static Result<Database> open_read_only(const std::string& dir, EmbeddedOptions options = {});

  // Opens a FoundationDB cluster. Fails with `store_open_failed` naming what
  // is missing: the client library, the cluster file, or an answer from
  // the cluster within `connect_timeout`.
  static Result<Database> open_fdb(const FdbOptions& options);

  // A new transaction. Mostly used through `run`.
  Transaction create_transaction() const;

  // Raises or lowers the outstanding-watch limit (FoundationDB's MAX_WATCHES).
  void set_max_watches(std::size_t limit) const;
  // Test hook: make the next commit with writes fail as described.
  void inject_commit_fault(CommitFault fault) const;
  bool valid() const { return backend_ != nullptr; }

  // A count that grows with every commit writing (setting, adding to or
  // clearing) a key that begins with `prefix`, by this process: it has
  // grown by the time such a commit's run returns, and once it has, every
  // transaction begun after reads what that commit wrote. Kept for the
  // store's life, one per prefix asked for. None when the store cannot
  // tell: FoundationDB, whose other clients write too, or a read-only view
  // of a store another process writes.
  std::shared_ptr<const std::atomic<std::uint64_t>> writes_under(std::string prefix) const;

  // The most keys a transaction's get_many reads at once on the caller's
  // thread (more are handed to the engine's reader threads); 0 when every
  // read is a round to a server (FoundationDB), where one read of many keys
  // costs about what one of a few does, and a new transaction a round for
  // its read version.
  std::size_t inline_point_reads() const;
  // True when transactions may read the state of commits not yet durable
  // (Transaction::set_read_applied): the embedded store that owns its data.
  // A writer that commits one transaction after another on the same keys
  // can then build its next one while the sync of the last is running.
  bool reads_applied() const;
  // While the embedded store refuses writes (a full disk, or free space
  // under its floor): the error its commits are refused with now
  // (`store_unavailable`), so that a writer can refuse before it writes a
  // body the commit would not keep. None while it takes writes, and from a
  // backend that cannot tell (FoundationDB).
  std::optional<Error> refusing_writes() const;

  // Ends the store's own threads, for the end of the process: commits
  // already handed to the store are finished and answered, later commits
  // fail with `operation_cancelled` ("store closed"), and armed watches end
  // with that error. A program calls it once nothing runs on its runtime any
  // more and before the runtime is destroyed, so that no thread of the store
  // wakes a task while the runtime is going away. Every copy of the handle
  // sees the closed store; reads still answer. Idempotent.
  void close() const;

  // A time limit on every `run` of the store whose options name none, shared
  // by every copy of this handle (copies made before and after the call):
  // start-up sets it so that a store that does not answer ends the start
  // with an error instead of a hang, and lifts it (zero) once the program
  // is up. A run that runs out of it ends with `transaction_timed_out`
  // "the store did not answer within N s", and so does every later run
  // under the limit, at once: the store that did not answer one start-up
  // step is not waited for again by the next.
  void limit_runs(std::chrono::milliseconds limit) const;
  // That error, once a run under the limit ran out of it.
  std::optional<Error> unanswered() const;

  // The retry loop (see the top of this file). `body` is called as
  // `body(Transaction&)` and returns `awaitable<std::expected<T, E>>`; E must
  // be constructible from kv::Error. Returns the body's value after a
  // successful commit, or the error that ended the loop.
  template <class Body>
  auto run(Body body, RunOptions options = {}) const;

 private:
  struct RunLimit;
  // The limit of `limit_runs` (zero = none).
  std::chrono::milliseconds run_limit() const;
  // `error` as the run under `limit` ends with it: a time-out becomes (and
  // is remembered as) "did not answer"; any other error is left as it is.
  Error ended_under_limit(Error error, std::chrono::milliseconds limit) const;

  std::shared_ptr<DatabaseBackend> backend_;
  std::shared_ptr<RunLimit> limit_;
};

namespace detail {

template <class A>
struct awaitable_value;
template <class T, class Ex>
struct awaitable_value<boost::asio::awaitable<T, Ex>> {
  using type = T;
};

// Sleeps before attempt `attempt` (1, 2, ...) of a run: randomised, growing
// from about 1 ms to at most 100 ms (FoundationDB's on_error back-off, scaled
// to a local resolver). Never longer than until `deadline` when one is set.
boost::asio::awaitable<void> retry_backoff(int attempt,
                                           std::chrono::steady_clock::time_point deadline);
// The error a run ends with after `attempts` attempts that were too old.
Error gave_up_too_old(int attempts);

}  // namespace detail

template <class Body>
auto Database::run(Body body, RunOptions options) const {
  using Awaitable = std::invoke_result_t<Body&, Transaction&>;
  using Expected = typename detail::awaitable_value<Awaitable>::type;
  using E = typename Expected::error_type;
  static_assert(std::constructible_from<E, Error>,
                "the body's error type must be constructible from kv::Error");

  return [](Database db, Body body, RunOptions options) -> boost::asio::awaitable<Expected> {
    // Start-up's limit, for a run that names no time limit of its own.
    std::chrono::milliseconds limit{0};
    if (options.timeout.count() <= 0) {
      limit = db.run_limit();
      if (limit.count() > 0) {
        if (auto e = db.unanswered()) co_return std::unexpected(E(std::move(*e)));
        options.timeout = limit;
      }
    }
    auto ended = [&db, limit](Error e) {
      return limit.count() > 0 ? db.ended_under_limit(std::move(e), limit) : std::move(e);
    };
    const auto start = std::chrono::steady_clock::now();
    const bool timed = options.timeout.count() > 0;
    const auto deadline =
        timed ? start + options.timeout : std::chrono::steady_clock::time_point::max();
    // One transaction for every attempt: its on_error resets it and keeps
    // the back-off growing. The deadline covers the whole run.
    Transaction tr = db.create_transaction();
    if (timed) tr.set_deadline(deadline);
    if (options.read_version >= 0) tr.set_read_version(options.read_version);
    int too_old = 0;
    for (int attempt = 0;; ++attempt) {
      Error failure;
      {
        Expected r = co_await body(tr);
        if (r) {
          auto committed = co_await tr.commit();
          if (committed) {
            if (options.committed_version != nullptr) *options.committed_version = tr.committed_version();
            co_return std::move(r);
          }
          failure = std::move(committed).error();
        } else {
          auto kv_error = tr.last_error();
          if (limit.count() > 0 && kv_error && kv_error->code() == Code::transaction_timed_out) {
            tr.cancel();
            co_return std::unexpected(E(ended(std::move(*kv_error))));
          }
          if (!kv_error || !kv_error->retryable()) co_return std::move(r);
          failure = std::move(*kv_error);
        }
      }
      if (!failure.retryable()) {
        tr.cancel();
        co_return std::unexpected(E(ended(std::move(failure))));
      }
      if (options.retry_limit >= 0 && attempt >= options.retry_limit) {
        tr.cancel();
        co_return std::unexpected(E(std::move(failure)));
      }
      if (failure.code() == Code::transaction_too_old && options.too_old_limit >= 0 &&
          ++too_old >= options.too_old_limit) {
        tr.cancel();
        co_return std::unexpected(E(detail::gave_up_too_old(too_old)));
      }
      if (timed && std::chrono::steady_clock::now() >= deadline) {
        tr.cancel();
        co_return std::unexpected(E(ended(Error(Code::transaction_timed_out))));
      }
      // The backend's back-off for this error and the reset for the next
      // attempt (FoundationDB's on_error).
      auto again = co_await tr.on_error(failure, attempt + 1, deadline);
      if (!again) {
        tr.cancel();
        co_return std::unexpected(E(ended(std::move(again).error())));
      }
    }
  }(*this, std::move(body), options);
}

}  // namespace mirvak::kv
