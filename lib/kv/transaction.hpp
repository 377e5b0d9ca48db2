// kv::Transaction: one serialisable transaction on a kv::Database.
//
// The shape is FoundationDB's client transaction, so that every backend maps
// onto it one call for one call:
//
//   * Reads see a consistent snapshot of the database taken at the
//     transaction's read version (obtained at the first read), plus the
//     transaction's own earlier writes ("read your writes", including the
//     result of an atomic add on a key read afterwards).
//   * Writes are buffered in the transaction and become visible to others,
//     all at once, when `commit` succeeds. A commit is durable when it returns.
//   * Plain reads add the keys and ranges they looked at to the transaction's
//     read conflict set; writes add to its write conflict set. `commit` fails
//     with `not_committed` (retryable) when a transaction that committed after
//     this one's read version wrote into any of its read conflict ranges.
//     Ranges, not only keys: a key inserted into a range this transaction read
//     (a phantom) conflicts too.
//   * Snapshot reads (`snapshot` = true) add no read conflicts: use them for
//     reads that only test presence or count, so that they never make the
//     transaction or its writers retry.
//   * Atomic adds add a write conflict range but no read conflict.
//
// Limits (FoundationDB's): keys up to 10,000 bytes, values up to 100,000
// bytes, at most 10,000,000 bytes of mutations per transaction, and at most
// 5 seconds from the read version to commit (`transaction_too_old` after).
// Keys starting with byte 0xFF are reserved (`key_outside_legal_range`).
//
// Mutations (`set`, `clear`, ...) return nothing: a bad argument (key or value
// too long, inverted range, a write on a finished transaction) is remembered
// and reported by the next read and by `commit`, as FoundationDB does.
//
// Threads: a transaction may be used by several coroutines at once (for
// example reads issued in parallel with awaitable operators); its state is
// internally synchronised. Reads return `boost::asio::awaitable`s that start
// when awaited; arguments are taken by value, so an awaitable may be stored and
// awaited later. Normally a transaction is only seen inside a
// `Database::run` body, which creates, commits and retries it.
#pragma once

#include "kv/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::core {
class Wakeup;
}

namespace mirvak::kv {

class TransactionBackend;
class WatchState;

// The largest key, value and transaction the engine accepts (FoundationDB's).
inline constexpr std::size_t kMaxKeyBytes = 10'000;
inline constexpr std::size_t kMaxValueBytes = 100'000;
inline constexpr std::size_t kMaxTransactionBytes = 10'000'000;
// Time from a transaction's read version to its commit.
inline constexpr std::chrono::milliseconds kMaxTransactionAge{5000};

struct KeyValue {
  std::string key;
  std::string value;
  friend bool operator==(const KeyValue&, const KeyValue&) = default;
};

struct RangeResult {
  // Every row of the range in key order (descending when reversed), up to
  // the requested limit. Never cut short for any other reason.
  std::vector<KeyValue> rows;
  // True when the limit stopped the read and at least one more row exists.
  bool more = false;
};

// A watch on one key, made by `Transaction::watch`. It becomes active when
// the transaction that made it commits; it then fires once the committed
// value of the key differs from the value the transaction saw (its own write
// included). It may also fire without a change (watches are advisory:
// callers re-read after a wake-up). Destroying or cancelling the watch
// releases its slot of the database's outstanding-watch limit.
class Watch {
 public:
  Watch() = default;
  explicit Watch(std::shared_ptr<WatchState> state);
  Watch(Watch&&) noexcept = default;
  Watch& operator=(Watch&&) noexcept;
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  ~Watch();

  // Completes when the watch fires (success) or fails: `too_many_watches`
  // when the database's limit was reached, `transaction_cancelled` when its
  // transaction did not commit, `operation_cancelled` after `cancel`, or the
  // transaction's commit error. The waiting coroutine does not hold a thread.
  // Asio cancellation of the wait (for example a timer in an `||`) ends the
  // wait with `operation_cancelled` and leaves the watch armed.
  boost::asio::awaitable<Result<void>> wait();
  // True once the watch has fired or failed.
  bool ready() const;
  void cancel();
  bool valid() const { return state_ != nullptr; }

 private:
  std::shared_ptr<WatchState> state_;
};

class Transaction {
 public:
  Transaction() = default;
  explicit Transaction(std::shared_ptr<TransactionBackend> backend);
  Transaction(Transaction&&) noexcept = default;
  Transaction& operator=(Transaction&&) noexcept = default;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  // --- Reads --------------------------------------------------------------
  // The value of `key`, or nullopt when absent.
  boost::asio::awaitable<Result<std::optional<std::string>>> get(std::string key,
                                                                 bool snapshot = false);
  // Several point reads issued together (all in flight at once); one result
  // per key, in the order of `keys`. Fails as a whole on the first error.
  boost::asio::awaitable<Result<std::vector<std::optional<std::string>>>> get_many(
      std::vector<std::string> keys, bool snapshot = false);
  // Rows with begin <= key < end, ascending (descending when `reverse`), at
  // most `limit` of them (0 = no limit). An empty or inverted range gives no
  // rows. A plain read adds [begin, end) to the read conflict set, or only
  // the part up to and including the last row returned when the limit
  // stopped it.
  boost::asio::awaitable<Result<RangeResult>> get_range(std::string begin, std::string end,
                                                        std::size_t limit = 0,
                                                        bool reverse = false,
                                                        bool snapshot = false);

  // --- Mutations (buffered until commit) ------------------------------------
  void set(std::string_view key, std::string_view value);
  // A set with no write conflict range, of a key this transaction is not
  // expected to read or change again: the same result as
  // set_next_write_no_write_conflict_range() then set(), cheaper for the
  // embedded engine when one transaction writes many such keys (it keeps
  // them unindexed until a read or another write touches their span).
  void set_blind(std::string_view key, std::string_view value);
  void clear(std::string_view key);
  // A clear of a key that was set at most once since it was last cleared
  // (a marker written once and removed once): the same result as clear(),
  // and the embedded engine's store then drops the set and the clear where
  // they meet instead of keeping the clear until its last merge. A key set
  // twice without a clear between must take clear().
  void clear_once(std::string_view key);
  // Removes every key with begin <= key < end.
  void clear_range(std::string_view begin, std::string_view end);
  // Little-endian addition, FoundationDB's ADD: the stored value (absent =
  // empty) is zero-extended or truncated to the operand's length, then the
  // operand is added modulo 2^(8 * length); the result has the operand's
  // length. A negative number is added as its two's complement of the same
  // width. Adds no read conflict; a later read in this transaction sees the
  // sum (and then conflicts on the key like any plain read).
  void atomic_add(std::string_view key, std::string_view operand_le);
  // Convenience: 8-byte little-endian operand.
  void atomic_add(std::string_view key, std::int64_t delta);

  // --- Conflict ranges -------------------------------------------------------
  void add_read_conflict_range(std::string_view begin, std::string_view end);
  void add_read_conflict_key(std::string_view key);
  void add_write_conflict_range(std::string_view begin, std::string_view end);
  void add_write_conflict_key(std::string_view key);
  // The next `set`, `clear`, `clear_range` or `atomic_add` adds no write
  // conflict range (FoundationDB's option NEXT_WRITE_NO_WRITE_CONFLICT_RANGE).
  void set_next_write_no_write_conflict_range();

  // --- Read version ----------------------------------------------------------
  // Before the first read: the transaction reads at `version`, a version an
  // earlier commit on this database returned (`committed_version`), instead
  // of asking the database for a current one, which costs FoundationDB a
  // round to its proxies. The reads then see that commit and everything
  // before it; what committed after it is not seen, but a write into the
  // transaction's read conflict set after `version` still fails its commit
  // with `not_committed`, so the outcome stays serialisable and the retry
  // loop's next attempt (reset by `on_error`) takes a current version. A
  // version older than the transaction age limit fails as too old. The
  // embedded engine takes its current version as always (it costs nothing
  // and is never older than a version its commits returned).
  void set_read_version(std::int64_t version);
  // The point and range reads that follow, until the transaction is reset,
  // do not put what they read into the engine's block cache: large values
  // read once (message bodies, for a FETCH or a body search; a whole
  // mailbox's sort texts, whose sorted result the query keeps) leave the
  // small records that every command reads where they are. The values read
  // are the same.
  void set_reads_uncached();
  // The version set with `set_read_version` when this engine reads at
  // exactly that version (FoundationDB), until the transaction is reset (the
  // retry loop's next attempt); -1 otherwise, and always on the embedded
  // engine, which takes its current version instead. A caller that knows
  // what a commit at that version left in some keys may then name those
  // keys as read (add_read_conflict_key) instead of reading them: a later
  // write into them still fails the commit.
  std::int64_t pinned_read_version() const;
  // Before the first read, on a store whose `Database::reads_applied` is
  // true: the reads see the newest state the store has taken, commits whose
  // sync is still running included (resolved and written, not yet
  // durable), instead of the newest durable state. Conflicts are checked
  // against that state as ever. The commit of such a transaction, with
  // writes or without, is answered only once everything it read is durable
  // (the sync that covers it covers them), and never as committed when one
  // of them could not be made durable. Nothing read may leave the
  // transaction before its commit succeeded. Until the transaction is reset.
  // Nothing on a store that cannot tell (FoundationDB).
  void set_read_applied();
  // `applied` is notified once this transaction's next commit has been
  // decided and, when accepted, written into the store's memory (readable by
  // transactions that `set_read_applied`), before it is durable; or at once
  // when it fails, and at once on a store that cannot tell. A pipelined
  // writer starts its next transaction then. Until the transaction is reset.
  void notify_when_applied(std::shared_ptr<core::Wakeup> applied);

  // --- Watches -------------------------------------------------------------
  // A watch on `key`, active once this transaction commits (see `Watch`).
  Watch watch(std::string_view key);

  // --- Completion ----------------------------------------------------------
  // Commits the buffered writes. Success means durable. A transaction
  // without writes commits at once. After `commit` the transaction is
  // finished: further use fails with `client_invalid_operation`.
  boost::asio::awaitable<Result<void>> commit();
  // The version at which the last successful `commit` applied, or -1 when it
  // wrote nothing.
  std::int64_t committed_version() const;
  // The total order of commits: ten bytes that compare as the commits were
  // serialised (the version big-endian, then the order among the commits
  // that share it: FoundationDB commits a batch of transactions at one
  // version); empty when the last commit wrote nothing.
  std::string committed_stamp() const;
  // Operations after this instant fail with `transaction_timed_out`.
  void set_deadline(std::chrono::steady_clock::time_point deadline);
  // Bytes of mutations so far (what counts against kMaxTransactionBytes).
  std::size_t approximate_size() const;
  // The last error any operation of this transaction reported (reads,
  // commit, or a remembered mutation error). `Database::run` uses it to
  // decide whether a body that failed may be run again.
  std::optional<Error> last_error() const;
  // After a retryable `error`, waits the back-off before attempt `attempt`
  // (1, 2, ...) of a retry loop, never past `deadline`, and resets the
  // transaction for that attempt (as `reset`, except that what the backend
  // keeps across retries stays: FoundationDB's growing back-off and the
  // options, the time limit among them); fails when the backend decides the
  // error is not worth another attempt. Used by `Database::run`, which runs
  // every attempt on the same transaction.
  boost::asio::awaitable<Result<void>> on_error(Error error, int attempt,
                                                std::chrono::steady_clock::time_point deadline);
  // Drops every buffered write, read and watch and starts afresh (a new
  // read version at the next read).
  void reset();
  // Cancels the transaction: outstanding and later operations fail with
  // `transaction_cancelled`, and its watches never become active.
  void cancel();

  bool valid() const { return backend_ != nullptr; }

 private:
  std::shared_ptr<TransactionBackend> backend_;
};

}  // namespace mirvak::kv
