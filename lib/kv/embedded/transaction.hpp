// A transaction of the embedded engine: reads at a snapshot (its read
// version) merged with its own buffered writes; conflict ranges collected for
// the resolver; commit handed to the engine's committer.
#pragma once

#include "kv/backend.hpp"
#include "kv/embedded/engine.hpp"
#include "kv/embedded/resolver.hpp"
#include "kv/embedded/write_set.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace mirvak::kv::embedded {

// A range read under way (see transaction.cpp).
struct RangeRead {
  std::string begin, end;
  std::size_t limit = 0;
  bool reverse = false;
  bool snapshot = false;
  bool fill_cache = true;  // false after Transaction::set_reads_uncached
  std::size_t want = 0;  // rows to read: the limit plus one, or all
  std::string resume;
  std::vector<KeyValue> rows;
  std::optional<Error> error;
  // For the part read on a reader thread.
  std::shared_ptr<const View> view;
  WriteSet writes;
  Clock::time_point expires;
  Clock::time_point deadline;
  std::uint64_t epoch = 0;
  core::Wakeup signal;

  void read_rest(Engine& engine);
};

// A point read of many keys in pieces read at once on several reader
// threads and the caller's: the keys the transaction wrote are answered
// from its writes and the view taken first; each piece then reads its share
// of the others. The pieces are taken in turn by whichever thread is free
// (the caller's at once, the readers' as they wake), so a reader slow to
// get a core holds none of them up.
struct SplitRead {
  std::vector<std::string> keys;
  bool snapshot = false;
  bool fill_cache = true;
  std::vector<std::optional<std::string>> out;
  std::vector<std::size_t> stored;  // positions read from the view
  std::vector<std::optional<std::string>> base;  // their stored values, by place in `stored`
  std::shared_ptr<const View> view;
  Clock::time_point expires;
  Clock::time_point deadline;
  std::uint64_t epoch = 0;
  std::mutex mutex;
  std::optional<Error> error;  // the first piece's failure
  std::size_t pending = 0;     // pieces not done yet
  std::size_t pieces = 0;      // stored is read in this many pieces
  std::atomic<std::size_t> next{0};  // the next piece not yet taken
  core::Wakeup signal;         // notified by the last piece

  // Reads stored[from, to); the last piece to end notifies `signal`.
  void read_piece(Engine& engine, std::size_t from, std::size_t to);
  // Takes the next piece not yet taken and reads it; false when every piece
  // was taken.
  bool read_next(Engine& engine);
};

class EmbeddedTransaction final : public TransactionBackend {
 public:
  explicit EmbeddedTransaction(std::shared_ptr<Engine> engine);
  ~EmbeddedTransaction() override;

  boost::asio::awaitable<Result<std::optional<std::string>>> get(std::string key,
                                                                 bool snapshot) override;
  boost::asio::awaitable<Result<std::vector<std::optional<std::string>>>> get_many(
      std::vector<std::string> keys, bool snapshot) override;
  boost::asio::awaitable<Result<RangeResult>> get_range(std::string begin, std::string end,
                                                        std::size_t limit, bool reverse,
                                                        bool snapshot) override;
  void set(std::string_view key, std::string_view value) override;
  void set_blind(std::string_view key, std::string_view value) override;
  void clear(std::string_view key) override;
  void clear_once(std::string_view key) override;
  void clear_range(std::string_view begin, std::string_view end) override;
  void atomic_add(std::string_view key, std::string_view operand) override;
  void add_read_conflict_range(std::string_view begin, std::string_view end) override;
  void add_write_conflict_range(std::string_view begin, std::string_view end) override;
  void set_next_write_no_write_conflict_range() override;
  void set_reads_uncached() override;
  void set_read_applied() override;
  void notify_when_applied(std::shared_ptr<core::Wakeup> applied) override;
  Watch watch(std::string_view key) override;
  boost::asio::awaitable<Result<void>> commit() override;
  std::int64_t committed_version() const override;
  void set_deadline(std::chrono::steady_clock::time_point deadline) override;
  std::size_t approximate_size() const override;
  std::optional<Error> last_error() const override;
  void reset() override;
  void cancel() override;

  // A point read, inline (it never waits on anything but RocksDB).
  Result<std::optional<std::string>> get_now(std::string_view key, bool snapshot);
  // Point reads of several keys, inline, in one RocksDB MultiGet on the
  // view's snapshot for the keys this transaction has not written; each
  // result what get_now would give for its key.
  Result<std::vector<std::optional<std::string>>> get_many_now(const std::vector<std::string>& keys,
                                                               bool snapshot);
  // The parts of a SplitRead under the transaction's lock: before the
  // pieces (true when none is needed) and after them.
  Result<bool> split_start(SplitRead& r);
  Result<std::vector<std::optional<std::string>>> split_finish(SplitRead& r);
  // A range read: the first slice inline; true when that finished it.
  Result<bool> range_start(RangeRead& r);
  // Completes a range read whose first slice (and the rest, if any) ran.
  Result<RangeResult> range_finish(RangeRead& r);
  Engine& engine() const { return *engine_; }

 private:
  enum class State { open, committing, committed, cancelled };

  // clear and clear_once.
  void clear_key(std::string_view key, bool once);

  // Caller holds mutex_.
  std::optional<Error> unusable_for_read();
  // Caller holds mutex_. The error for a read that ran on reader threads
  // (started at `epoch`) when this transaction moved on meanwhile: reset,
  // committed or cancelled.
  std::optional<Error> moved_on_since(std::uint64_t epoch);
  Result<std::optional<std::string>> read_point(std::string_view key, bool snapshot);
  Result<std::optional<std::string>> read_base(std::string_view key);
  // Caller holds mutex_. The value of `key`, read as `base`, with this
  // transaction's adds `op` on top; a read with a conflict range makes the
  // adds a set of that sum (WriteSet::settle_adds).
  std::optional<std::string> with_own_adds(std::string_view key, const PointOp& op,
                                           std::optional<std::string_view> base, bool snapshot);
  bool mutation_allowed(std::string_view key);
  void remember(Error e);
  void add_write_range(std::string_view begin, std::string_view end);
  void add_write_key(std::string_view key);
  void ensure_view();
  void drop_watches(const Error& why);
  Error fail(Error e);

  std::shared_ptr<Engine> engine_;
  mutable std::mutex mutex_;
  State state_ = State::open;
  std::shared_ptr<const View> view_;
  Clock::time_point read_time_;
  bool fill_cache_ = true;  // false after set_reads_uncached, until reset
  bool read_applied_ = false;  // set_read_applied, until reset
  std::shared_ptr<core::Wakeup> applied_;  // notify_when_applied, until reset
  WriteSet writes_;
  std::vector<KeyRange> read_ranges_;
  std::vector<KeyRange> write_ranges_;
  bool skip_next_write_range_ = false;
  std::size_t bytes_ = 0;
  std::optional<Error> deferred_;
  std::optional<Error> last_error_;
  std::vector<std::shared_ptr<EmbeddedWatch>> watches_;
  Clock::time_point deadline_ = Clock::time_point::max();
  std::int64_t committed_version_ = -1;
  std::uint64_t epoch_ = 0;  // bumped by reset()
};

}  // namespace mirvak::kv::embedded
