// The background indexer of full-text postings.
//
// A message write with the index on stores a pending marker
// (Keyspace::fts_pending) and marks its account as holding some
// (Keyspace::fts_pending_account); it writes no postings, and a delivery or
// APPEND no forward entry either: its analysis waits for the batch (done
// ahead of it by FtsAhead when the cores have time). The indexer takes an
// account's pending messages in batches (Store::fts_index_pending), works
// out the entries owed from FtsAhead or the stored bytes, and writes the
// postings (a segment per mailbox, folded into blocks) and, for a message it
// analysed, an empty forward entry as its mark, clearing the batch's markers
// in the same transaction. Until then searches take every pending message of the
// account as a candidate, so a message is searchable the moment its write
// commits.
//
// FtsPendingBoard is what this process knows of the markers owed: every
// commit that writes markers notes them (Store::note_fts_pending), and a
// scan of the accounts marked in the store finds what an earlier process, or
// another one on the same store, left. The board decides when an account is
// due: when it has a batch's worth pending, when its oldest noted marker is
// old, or when nothing was noted for a while and no write of markers is under
// way (the store is quiet). "A while" follows the stream of commits: several
// times the usual gap between two notes, so that a steady stream, even a
// slow one, keeps its batches big, and the end of a burst is indexed a few
// milliseconds after its last answer. A write under way (Writing) keeps the
// store from looking quiet while its commit waits, say for a slow sync of the
// disk: the deliveries of a burst are not then joined by batches of a few
// messages; the end of the last one wakes the indexer that saw it (on_idle),
// so the quiet is counted from the last note, not from a later look.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "store/fts/indexing.hpp"
#include "store/store.hpp"

namespace mirvak::store {

// When the indexer takes an account's pending messages, and how many.
struct FtsIndexerPolicy {
  std::size_t batch = 256;                  // pending messages that make an account due
  std::size_t max_batch = 512;              // messages one batch transaction takes at most
  std::chrono::milliseconds max_age{5000};  // an account whose oldest noted marker is older is due
  // The store is quiet, and every account due, once nothing was noted for
  // `quiet_gaps` times the mean gap between two notes (a moving mean), but
  // at least `quiet_min` and at most `quiet`.
  std::chrono::milliseconds quiet{500};
  std::chrono::milliseconds quiet_min{5};
  unsigned quiet_gaps = 8;
  std::chrono::milliseconds poll{100};      // the longest the indexer sleeps between two looks
  std::chrono::milliseconds rescan{10000};  // how often it looks for markers it was not told of
  std::size_t parallel = 16;                // accounts' batches written at once
};

// The analysis of newly stored messages ahead of their batch. A message
// write with the index on commits only its marker and answers; the bytes it
// still holds then go here, to a thread of its own at a low priority, which
// works out the message's entry while the cores have time to spare, and the
// batch takes it (Store::fts_index_pending) instead of reading the bytes
// back and analysing them itself. Nothing here is needed for correctness:
// an entry not ready, dropped for room or lost with the process is worked
// out by the batch from the stored bytes. Bounded in the bytes it queues and
// keeps. Thread-safe; the thread ends with the object.
class FtsAhead {
 public:
  static constexpr std::size_t kMaxQueuedBytes = 32u << 20;  // message bytes waiting
  static constexpr std::size_t kMaxReadyBytes = 32u << 20;   // entries waiting for their batch
  static constexpr std::size_t kMaxMessageBytes = 1u << 20;  // larger messages are left to the batch

  FtsAhead() = default;
  FtsAhead(const FtsAhead&) = delete;
  FtsAhead& operator=(const FtsAhead&) = delete;
  ~FtsAhead();

  // Queues the analysis of the message whose marker is `marker_key` (the
  // key texts of its entry `names` bytes long): nothing when full.
  void offer(std::string marker_key, std::shared_ptr<const std::string> raw,
             std::shared_ptr<const fts::Analyser> analyse, std::size_t names);
  // The entry's value worked out for the marker, if it is ready; one still
  // queued or being worked out is dropped (the caller analyses the message
  // itself).
  std::optional<std::string> take(const std::string& marker_key);
  // Entries ready, and messages queued or being analysed (for tests and the
  // log).
  std::pair<std::size_t, std::size_t> sizes() const;

 private:
  struct Job {
    std::shared_ptr<const std::string> raw;
    std::shared_ptr<const fts::Analyser> analyse;
    std::size_t names = 0;
  };
  void run();

  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::string> queue_;                     // keys queued, oldest first (some taken since)
  std::unordered_map<std::string, Job> queued_;
  std::deque<std::string> ready_order_;               // keys ready, oldest first (some taken since)
  std::unordered_map<std::string, std::string> ready_;
  std::size_t queued_bytes_ = 0, ready_bytes_ = 0;
  std::string running_;         // the key being analysed (empty: none)
  bool running_taken_ = false;  // taken meanwhile: its entry is dropped
  bool stopping_ = false;
  std::thread thread_;  // started by the first offer
};

// What this process knows of the markers owed, by account. Thread-safe.
class FtsPendingBoard {
 public:
  using Clock = std::chrono::steady_clock;
  struct Due {
    std::string tenant, account;
    std::uint64_t noted = 0;  // what the board held for it when it was taken
  };

  // `n` markers of the account committed (at `now`).
  void note(std::string_view tenant, std::string_view account, std::uint64_t n);
  void note(std::string_view tenant, std::string_view account, std::uint64_t n, Clock::time_point now);
  // A scan found the account marked with (at least) `count` markers: due
  // now when `now` (what an earlier process left, found at the start), else
  // as if they had just been noted (another process's indexer, on the same
  // store, is likely to take them first).
  void found(std::string_view tenant, std::string_view account, std::uint64_t count, bool now);
  bool known(std::string_view tenant, std::string_view account) const;
  // The accounts due at `now` under `policy`.
  std::vector<Due> take_due(Clock::time_point now, const FtsIndexerPolicy& policy) const;
  // When the next account falls due by its age or by a quiet store, as far
  // as the board knows at `now` (a note may make one due sooner by count, or
  // later by ending the quiet); Clock::time_point::max() when none is owed.
  Clock::time_point next_due(Clock::time_point now, const FtsIndexerPolicy& policy) const;
  // How long nothing must be noted for the store to be quiet, under
  // `policy`, after the notes so far.
  Clock::duration quiet_after(const FtsIndexerPolicy& policy) const;
  // After a batch of `due`: `indexed` markers cleared, `more` left behind it.
  void done(const Due& due, std::uint64_t indexed, bool more, Clock::time_point now);
  // A failed batch: the account waits `pause` before it is due again.
  void failed(const Due& due, Clock::time_point until);
  // Markers owed as far as this board knows (the gauge).
  std::uint64_t total() const;

  // A write that will commit markers (and note them) is under way while one
  // of these lives: made once its index terms are known, dropped once its
  // commit is answered (after its note), whether it committed or not.
  class Writing {
   public:
    Writing() = default;
    explicit Writing(FtsPendingBoard* board);
    Writing(Writing&& o) noexcept : board_(std::exchange(o.board_, nullptr)) {}
    Writing& operator=(Writing&& o) noexcept;
    Writing(const Writing&) = delete;
    Writing& operator=(const Writing&) = delete;
    ~Writing();

   private:
    FtsPendingBoard* board_ = nullptr;
  };
  Writing writing() { return Writing(this); }
  // Writes under way (Writing alive).
  std::uint64_t writes_under_way() const;

  // `wake` is called (on the thread that ends it, outside the board's lock)
  // when the last write under way ends after next_due found one under way:
  // the quiet then begins at the last note, not a guess later. Null: none.
  void on_idle(std::function<void()> wake);

 private:
  struct Entry {
    std::uint64_t noted = 0;
    Clock::time_point first{};        // when the oldest marker still counted was noted
    bool forced = false;              // due whatever its count and age
    Clock::time_point not_before{};   // after a failure
  };
  void publish_locked() const;
  Clock::duration quiet_after_locked(const FtsIndexerPolicy& policy) const;
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, Entry, std::less<>> entries_;
  std::uint64_t total_ = 0;
  std::uint64_t writing_ = 0;  // Writing alive
  std::function<void()> wake_;
  mutable bool wake_wanted_ = false;  // next_due met a write under way
  Clock::time_point last_note_{};
  // The moving mean of the gaps between notes (each gap counted up to
  // kGapCap: a longer one is a quiet store, not the stream's pace).
  Clock::duration mean_gap_ = kGapCap;
  static constexpr Clock::duration kGapCap = std::chrono::milliseconds(500);
};

// One background indexer per store, owned by what owns the store: spawn it
// once the store is set up, await shutdown() before the store closes. The
// markers it has not taken stay in the store, for the next start.
class FtsIndexer {
 public:
  static FtsIndexer spawn(const boost::asio::any_io_executor& executor, Store store, FtsIndexerPolicy policy = {});
  // Stops the indexer after the batch it is writing and waits until it has
  // ended. A second call returns at once.
  boost::asio::awaitable<void> shutdown() const;

  struct Core;

 private:
  explicit FtsIndexer(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

// One pass of the indexer's work for tests and tools: every account the
// store marks as pending, batch after batch, until none is left.
boost::asio::awaitable<std::expected<std::uint64_t, StoreError>> fts_index_all_pending(const Store& store,
                                                                                       std::size_t max_batch = 256);

}  // namespace mirvak::store
