// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The background indexer of full-text postings (fts_indexer.hpp): its
// batches, the board of what is owed, and the task that runs them.

#include "store/write/fts_indexer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <map>
#include <unordered_map>

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include "core/awaitable_ops.hpp"
#include "core/bytes.hpp"
#include "core/crypto.hpp"
#include "core/expected.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "core/metrics.hpp"
#include "core/wakeup.hpp"
#include "kv/transaction.hpp"
#include "net/channel.hpp"
#include "net/spawn.hpp"
#include "store/fts/term_set.hpp"
#include "store/keys/keyspace.hpp"
#include "store/keys/scan.hpp"
#include "store/write/write_internal.hpp"

namespace mirvak::store {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

constexpr std::string_view kIndexerLog = "store.fts";

// What one batch transaction writes at most (its records' bytes, estimated
// generously): far below the engines' 10 MB, so that a batch commits
// quickly and does not hold the committer.
constexpr std::size_t kBatchBytes = 4u << 20;
// A block's list of terms is one value: below the store's 100,000 bytes.
constexpr std::size_t kListBytes = fts::kMaxForwardBytes;
// A mailbox's batches are written as segments (one record each) until a
// batch would make kFoldSegments of them, or more than kFoldBytes: that
// batch folds them and itself into blocks (a record per term), so that a
// term's record serves many batches' messages, and a search reads few
// segments. A segment's value stays below the store's 100,000 bytes (a
// larger batch is written as blocks at once), and the folds of one
// transaction add at most kFoldBudget to what the batch writes.
constexpr std::size_t kFoldSegments = 8;
constexpr std::size_t kSegmentBytes = fts::kMaxForwardBytes;
constexpr std::size_t kFoldBytes = 256u << 10;
constexpr std::size_t kFoldBudget = 4u << 20;
// Markers counted per account when a scan finds one this process was not
// told of (the gauge shows at least that many).
constexpr std::size_t kCountLimit = 100000;

// The second half of a block id: tells apart blocks of one first UID (a
// message indexed again, by another process or after its first block).
std::string block_id(std::uint64_t first_uid) {
  std::string id = core::be64(first_uid);
  id += core::random_bytes(8);
  return id;
}

// The terms of one mailbox's messages in a batch, each with its UIDs in the
// order added (ascending): the terms are views into the forward entries
// read, indexed by an open-addressing table, and every term's UIDs are a
// chain in one array, so that a batch of thousands of terms takes a few
// buffers instead of a node and a list for each.
class BatchTerms {
 public:
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }

  bool contains(std::string_view term) const { return slot_of(term, fts::short_hash(term)) != 0; }

  // Adds `uid` to the term's UIDs; whether the term is new.
  bool add(std::string_view term, std::uint64_t uid) {
    if (slots_.empty()) slots_.assign(kFirstSlots, 0);
    const std::uint64_t h = fts::short_hash(term);
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = h & mask;
    for (; slots_[i] != 0; i = (i + 1) & mask) {
      Entry& e = entries_[slots_[i] - 1];
      if (e.hash == h && fts::same_text(e.term, term)) {
        uids_[e.last].next = static_cast<std::uint32_t>(uids_.size());
        e.last = static_cast<std::uint32_t>(uids_.size());
        uids_.push_back({uid, kEnd});
        return false;
      }
    }
    const auto at = static_cast<std::uint32_t>(uids_.size());
    uids_.push_back({uid, kEnd});
    entries_.push_back({term, h, at, at});
    slots_[i] = static_cast<std::uint32_t>(entries_.size());
    if (entries_.size() * 2 > slots_.size()) grow();
    return true;
  }

  // Calls `f(term, uids)` for every term in byte order.
  template <class F>
  void each_sorted(F&& f) const {
    // By fts::sort_head, then by all their bytes: the byte order.
    struct Key {
      std::uint64_t head;
      const Entry* entry;
    };
    std::vector<Key> order;
    order.reserve(entries_.size());
    for (const Entry& e : entries_) order.push_back({fts::sort_head(e.term), &e});
    std::sort(order.begin(), order.end(), [](const Key& a, const Key& b) {
      if (a.head != b.head) return a.head < b.head;
      return a.entry->term < b.entry->term;
    });
    std::vector<std::uint64_t> uids;
    for (const auto& [head, e] : order) {
      uids.clear();
      for (std::uint32_t k = e->first; k != kEnd; k = uids_[k].next) uids.push_back(uids_[k].uid);
      f(e->term, uids);
    }
  }

 private:
  static constexpr std::size_t kFirstSlots = 1024;
  static constexpr std::uint32_t kEnd = 0xFFFFFFFFu;
  struct Entry {
    std::string_view term;
    std::uint64_t hash;
    std::uint32_t first, last;  // the term's first and last UID in uids_
  };
  struct Uid {
    std::uint64_t uid;
    std::uint32_t next;  // the term's next UID in uids_, or kEnd
  };

  // The slot's value (an entry's index + 1) of a term held, else 0.
  std::uint32_t slot_of(std::string_view term, std::uint64_t h) const {
    if (slots_.empty()) return 0;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = h & mask; slots_[i] != 0; i = (i + 1) & mask) {
      const Entry& e = entries_[slots_[i] - 1];
      if (e.hash == h && fts::same_text(e.term, term)) return slots_[i];
    }
    return 0;
  }

  void grow() {
    slots_.assign(slots_.size() * 2, 0);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t k = 0; k < entries_.size(); ++k) {
      std::size_t i = entries_[k].hash & mask;
      while (slots_[i] != 0) i = (i + 1) & mask;
      slots_[i] = static_cast<std::uint32_t>(k + 1);
    }
  }

  std::vector<Entry> entries_;
  std::vector<std::uint32_t> slots_;
  std::vector<Uid> uids_;
};

// The bytes of a block record's key and a UID in it, less its term,
// estimated generously (the account's names and the mailbox's given).
std::size_t posting_record_bytes(std::size_t names, std::string_view mailbox) { return names + mailbox.size() + 58; }

// One mailbox's part of a batch.
struct MailboxBatch {
  BatchTerms terms;
  std::size_t list_bytes = 0;
  std::uint64_t first_uid = 0;
};

// The terms of one or more segments together, ascending, each with the
// UIDs all of them hold of it (encoded as a block's value).
struct FoldedTerms {
  struct Term {
    std::string_view term;          // a view into one of the segments
    std::size_t uids_at, uids_len;  // in `uids`
  };
  std::vector<Term> terms;
  std::string uids;
  std::size_t bytes = 0;  // of the terms and their UIDs
  std::uint64_t last_uid = 0;
};

FoldedTerms fold_segments(const std::vector<std::string_view>& sources) {
  struct Cursor {
    std::string_view value;
    std::size_t at = 0;
    std::string_view term, uids;
    bool live = false;
  };
  std::vector<Cursor> cursors;
  cursors.reserve(sources.size());
  FoldedTerms out;
  std::vector<std::uint64_t> uids;
  std::string encoded;
  for (std::string_view value : sources) cursors.push_back(Cursor{value, 0, {}, {}, false});
  // A cut value ends its cursor: what came before it is kept, as a block's
  // reader keeps it.
  for (Cursor& c : cursors) c.live = detail::fts_segment_next(c.value, c.at, c.term, c.uids);
  for (;;) {
    const Cursor* least = nullptr;
    for (const Cursor& c : cursors)
      if (c.live && (least == nullptr || c.term < least->term)) least = &c;
    if (least == nullptr) break;
    const std::string_view term = least->term;
    uids.clear();
    for (Cursor& c : cursors) {
      if (!c.live || c.term != term) continue;
      detail::fts_block_decode(c.uids, [&](std::uint64_t uid) { uids.push_back(uid); });
      c.live = detail::fts_segment_next(c.value, c.at, c.term, c.uids);
    }
    if (!std::is_sorted(uids.begin(), uids.end())) std::sort(uids.begin(), uids.end());
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
    if (uids.empty()) continue;
    out.last_uid = std::max(out.last_uid, uids.back());
    detail::fts_block_encode(uids, encoded);
    out.terms.push_back({term, out.uids.size(), encoded.size()});
    out.uids += encoded;
    out.bytes += term.size() + encoded.size();
  }
  return out;
}

// Writes folded terms as blocks of one mailbox, each with its list of
// terms (as many blocks as the lists need), their ids starting with
// `id_uid`: the first UID of a batch's own blocks, the last of a fold's,
// so that a mailbox's removal, which clears the blocks of ids below its
// bound, never takes a block holding a later mailbox's UIDs.
void write_blocks(kv::Transaction& tr, const std::string& tenant, const std::string& account,
                  std::string_view mailbox, const FoldedTerms& folded, std::uint64_t id_uid) {
  // The keys differ only in their term: built from a head and a tail.
  const std::string head = Keyspace::fts_term_prefix(tenant, account, "");
  const std::string head_base = head.substr(0, head.size() - 1);  // up to the 00 before the term
  std::string key, list, tail;
  std::size_t at = 0;
  while (at < folded.terms.size()) {
    const std::string id = block_id(id_uid);
    tail.assign("\0\xFF", 2);
    tail.append(mailbox);
    tail.push_back('\0');
    tail.append(id);
    list.clear();
    for (; at < folded.terms.size(); ++at) {
      const FoldedTerms::Term& t = folded.terms[at];
      if (!list.empty() && list.size() + 1 + t.term.size() > kListBytes) break;
      key.assign(head_base);
      key.append(t.term);
      key.append(tail);
      // A new key, never read in this transaction.
      tr.set_blind(key, std::string_view(folded.uids).substr(t.uids_at, t.uids_len));
      if (!list.empty()) list.push_back('\0');
      list.append(t.term);
    }
    tr.set(Keyspace::fts_block_terms(tenant, account, std::string(mailbox), id), list);
  }
}


}  // namespace

// ---- Analyses ahead of the batch --------------------------------------------------

FtsAhead::~FtsAhead() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void FtsAhead::offer(std::string marker_key, std::shared_ptr<const std::string> raw,
                     std::shared_ptr<const fts::Analyser> analyse, std::size_t names) {
  if (!raw || !analyse || !*analyse || raw->size() > kMaxMessageBytes) return;
  {
    std::lock_guard lock(mu_);
    if (stopping_ || queued_bytes_ + raw->size() > kMaxQueuedBytes) return;
    const std::size_t bytes = raw->size();
    if (!queued_.try_emplace(marker_key, Job{std::move(raw), std::move(analyse), names}).second) return;
    queued_bytes_ += bytes;
    queue_.push_back(std::move(marker_key));
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  wake_.notify_one();
}

std::optional<std::string> FtsAhead::take(const std::string& marker_key) {
  std::lock_guard lock(mu_);
  if (auto at = ready_.find(marker_key); at != ready_.end()) {
    std::string entry = std::move(at->second);
    ready_bytes_ -= entry.size() + marker_key.size();
    ready_.erase(at);
    return entry;
  }
  if (auto at = queued_.find(marker_key); at != queued_.end()) {
    queued_bytes_ -= at->second.raw->size();
    queued_.erase(at);
  } else if (marker_key == running_) {
    running_taken_ = true;  // its entry is not kept
  }
  return std::nullopt;
}

std::pair<std::size_t, std::size_t> FtsAhead::sizes() const {
  std::lock_guard lock(mu_);
  return {ready_.size(), queued_.size() + (running_.empty() ? 0 : 1)};
}

void FtsAhead::run() {
  // Its own name in profiles (a thread takes its creator's, a session's).
  ::pthread_setname_np(::pthread_self(), "fts-ahead");
  // Below the threads that answer clients: what it does not get to, the
  // batch does itself.
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    std::string key = std::move(queue_.front());
    queue_.pop_front();
    auto at = queued_.find(key);
    if (at == queued_.end()) continue;  // taken meanwhile
    Job job = std::move(at->second);
    queued_bytes_ -= job.raw->size();
    queued_.erase(at);
    running_ = key;
    running_taken_ = false;
    lock.unlock();
    std::string entry;
    bool analysed = true;
    try {
      entry = detail::fts_entry_value(*job.analyse, *job.raw, job.names);
    } catch (...) {
      analysed = false;  // the batch analyses it, and reports what fails
    }
    job = Job{};
    lock.lock();
    const bool taken = running_taken_;
    running_.clear();
    if (!analysed || taken) continue;  // a batch that asked meanwhile analysed it itself
    const std::size_t bytes = entry.size() + key.size();
    while (ready_bytes_ + bytes > kMaxReadyBytes && !ready_order_.empty()) {
      // The oldest go first: their batches are the likeliest to have begun.
      if (auto old = ready_.find(ready_order_.front()); old != ready_.end()) {
        ready_bytes_ -= old->second.size() + old->first.size();
        ready_.erase(old);
      }
      ready_order_.pop_front();
    }
    if (ready_bytes_ + bytes > kMaxReadyBytes) continue;
    if (ready_.try_emplace(key, std::move(entry)).second) {
      ready_bytes_ += bytes;
      ready_order_.push_back(std::move(key));
    }
    // Keys taken since they were readied stay in the order until evicted;
    // keep it from growing past the entries it orders.
    for (std::size_t n = ready_order_.size(); n > 0 && ready_order_.size() > 2 * ready_.size() + 64; --n) {
      std::string front = std::move(ready_order_.front());
      ready_order_.pop_front();
      if (ready_.contains(front)) ready_order_.push_back(std::move(front));
    }
  }
}

// ---- The board ------------------------------------------------------------------

void FtsPendingBoard::publish_locked() const { core::metrics::set(core::metrics::FTS_PENDING_MESSAGES, total_); }

void FtsPendingBoard::note(std::string_view tenant, std::string_view account, std::uint64_t n) {
  note(tenant, account, n, Clock::now());
}

void FtsPendingBoard::note(std::string_view tenant, std::string_view account, std::uint64_t n,
                           Clock::time_point now) {
  if (n == 0) return;
  std::lock_guard lock(mu_);
  auto [at, fresh] = entries_.try_emplace(std::pair{std::string(tenant), std::string(account)});
  Entry& e = at->second;
  if (e.noted == 0) e.first = now;
  e.noted += n;
  total_ += n;
  // The moving mean of the gaps, each weighing a sixteenth.
  const Clock::duration gap = std::clamp<Clock::duration>(now - last_note_, Clock::duration::zero(), kGapCap);
  mean_gap_ += (gap - mean_gap_) / 16;
  last_note_ = std::max(last_note_, now);
  publish_locked();
}

void FtsPendingBoard::found(std::string_view tenant, std::string_view account, std::uint64_t count, bool now) {
  std::lock_guard lock(mu_);
  auto [at, fresh] = entries_.try_emplace(std::pair{std::string(tenant), std::string(account)});
  Entry& e = at->second;
  // Nothing to wait for: an entry of no count is only there to be looked at.
  if (count == 0) now = true;
  if (count > e.noted) {
    total_ += count - e.noted;
    e.noted = count;
  }
  if (fresh) e.first = Clock::now();
  if (now) e.forced = true;
  publish_locked();
}

bool FtsPendingBoard::known(std::string_view tenant, std::string_view account) const {
  std::lock_guard lock(mu_);
  return entries_.contains(std::pair{std::string(tenant), std::string(account)});
}

FtsPendingBoard::Clock::duration FtsPendingBoard::quiet_after_locked(const FtsIndexerPolicy& policy) const {
  const Clock::duration lo = policy.quiet_min, hi = std::max<Clock::duration>(policy.quiet, lo);
  return std::clamp<Clock::duration>(mean_gap_ * policy.quiet_gaps, lo, hi);
}

FtsPendingBoard::Clock::duration FtsPendingBoard::quiet_after(const FtsIndexerPolicy& policy) const {
  std::lock_guard lock(mu_);
  return quiet_after_locked(policy);
}

std::vector<FtsPendingBoard::Due> FtsPendingBoard::take_due(Clock::time_point now,
                                                           const FtsIndexerPolicy& policy) const {
  std::vector<Due> due;
  std::lock_guard lock(mu_);
  const bool quiet = writing_ == 0 && now - last_note_ >= quiet_after_locked(policy);
  for (const auto& [key, e] : entries_) {
    if (now < e.not_before) continue;
    if (e.forced || quiet || e.noted >= policy.batch || now - e.first >= policy.max_age)
      due.push_back(Due{key.first, key.second, e.noted});
  }
  return due;
}

FtsPendingBoard::Clock::time_point FtsPendingBoard::next_due(Clock::time_point now,
                                                             const FtsIndexerPolicy& policy) const {
  std::lock_guard lock(mu_);
  Clock::time_point next = Clock::time_point::max();
  if (entries_.empty()) return next;
  // While a write is under way the quiet is not in sight: looked at again
  // a quiet's time later (the write is answered by then, or still waits).
  const Clock::duration quiet_after = quiet_after_locked(policy);
  const Clock::time_point quiet_at = writing_ == 0 ? last_note_ + quiet_after : std::max(now, last_note_) + quiet_after;
  if (writing_ != 0) wake_wanted_ = true;
  for (const auto& [key, e] : entries_) {
    Clock::time_point at = e.forced || e.noted >= policy.batch ? now : std::min(quiet_at, e.first + policy.max_age);
    at = std::max(at, e.not_before);
    next = std::min(next, at);
  }
  return next;
}

void FtsPendingBoard::done(const Due& due, std::uint64_t indexed, bool more, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto at = entries_.find(std::pair{due.tenant, due.account});
  if (at == entries_.end()) return;
  Entry& e = at->second;
  const std::uint64_t before = e.noted;
  if (more) {
    // Left behind the batch: at least one, taken again at once.
    e.noted = std::max<std::uint64_t>(e.noted - std::min(e.noted, indexed), 1);
    e.forced = true;
  } else {
    // Every marker committed before the batch began was in it; those
    // noted since stay counted (a batch that finds them gone clears them).
    e.noted -= std::min(e.noted, due.noted);
    e.forced = false;
    e.first = now;
  }
  total_ = total_ - before + e.noted;
  if (e.noted == 0 && !e.forced) entries_.erase(at);
  publish_locked();
}

void FtsPendingBoard::failed(const Due& due, Clock::time_point until) {
  std::lock_guard lock(mu_);
  auto at = entries_.find(std::pair{due.tenant, due.account});
  if (at != entries_.end()) at->second.not_before = until;
}

std::uint64_t FtsPendingBoard::total() const {
  std::lock_guard lock(mu_);
  return total_;
}

FtsPendingBoard::Writing::Writing(FtsPendingBoard* board) : board_(board) {
  std::lock_guard lock(board_->mu_);
  ++board_->writing_;
}

FtsPendingBoard::Writing& FtsPendingBoard::Writing::operator=(Writing&& o) noexcept {
  if (this != &o) {
    Writing gone(std::move(*this));
    board_ = std::exchange(o.board_, nullptr);
  }
  return *this;
}

FtsPendingBoard::Writing::~Writing() {
  if (board_ == nullptr) return;
  std::function<void()> wake;
  {
    std::lock_guard lock(board_->mu_);
    if (--board_->writing_ == 0 && board_->wake_wanted_ && board_->wake_) {
      board_->wake_wanted_ = false;
      wake = board_->wake_;
    }
  }
  if (wake) wake();
}

void FtsPendingBoard::on_idle(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  wake_ = std::move(wake);
  wake_wanted_ = false;
}

std::uint64_t FtsPendingBoard::writes_under_way() const {
  std::lock_guard lock(mu_);
  return writing_;
}

void Store::note_fts_pending(std::string_view tenant, std::string_view account, std::uint64_t n) const {
  s_->fts_pending->note(tenant, account, n);
}

// ---- One batch ------------------------------------------------------------------

awaitable<std::expected<FtsIndexStep, StoreError>> Store::fts_index_pending(std::string tenant,
                                                                            std::string account,
                                                                            std::size_t max_messages) const {
  MIRVAK_CO_TRY(check_key_texts({{"tenant", tenant}, {"account", account}}));
  max_messages = std::max<std::size_t>(max_messages, 1);
  const std::string prefix = Keyspace::fts_pending_prefix(tenant, account);
  const std::string prefix_end = Keyspace::prefix_end(prefix);
  const std::size_t names = tenant.size() + account.size();
  // The entries of the messages whose write left their analysis to this
  // batch (a marker without an entry), by their markers' keys: their
  // stored bytes read and analysed before the transaction, so that a retry
  // of it does not analyse them again. Bodies that cannot be read as
  // plain text (an account sealed since) are not analysed.
  const fts::Analyser* const analyse = fts_analyser();
  const bool can_analyse = analyse != nullptr && *analyse && co_await body_searchable(tenant, account);
  std::unordered_map<std::string, std::string> owed_entries;
  if (can_analyse) {
    // The markers; the entries analysed ahead taken; the forward entries
    // of the others (a copy's is written with it), and those without one
    // left to read, a mailbox's run of them at once.
    std::vector<kv::KeyValue> seen;
    std::vector<std::pair<std::size_t, std::pair<std::string, std::uint64_t>>> unread;
    auto looked = co_await db().run([&](kv::Transaction& tr) -> awaitable<std::expected<void, StoreError>> {
      unread.clear();
      auto got = co_await tr.get_range(prefix, prefix_end, max_messages, false, /*snapshot=*/true);
      seen = MIRVAK_CO_TRY(std::move(got)).rows;
      std::vector<std::string> keys;
      for (std::size_t i = 0; i < seen.size(); ++i) {
        if (owed_entries.contains(seen[i].key)) continue;
        auto at = Keyspace::parse_fts_pending(seen[i].key, prefix.size());
        if (!at || at->first.empty()) continue;
        if (auto entry = fts_ahead().take(seen[i].key)) {
          owed_entries.emplace(seen[i].key, std::move(*entry));
          continue;
        }
        keys.push_back(Keyspace::fts_forward(tenant, account, at->first, at->second));
        unread.emplace_back(i, std::move(*at));
      }
      if (unread.empty()) co_return std::expected<void, StoreError>{};
      auto values = co_await tr.get_many(std::move(keys), /*snapshot=*/true);
      auto forwards = MIRVAK_CO_TRY(std::move(values));
      std::size_t kept = 0;
      for (std::size_t k = 0; k < unread.size(); ++k)
        if (!forwards[k] || forwards[k]->empty()) {  // none, or a mark without terms
          if (kept != k) unread[kept] = std::move(unread[k]);
          ++kept;
        }
      unread.resize(kept);
      co_return std::expected<void, StoreError>{};
    });
    MIRVAK_CO_TRY(std::move(looked));
    std::size_t i = 0;
    while (i < unread.size()) {
      const auto* first = &unread[i].second;
      std::vector<std::size_t> rows;
      std::vector<std::uint64_t> uids;
      for (; i < unread.size() && uids.size() < kMaxFetchBatch && unread[i].second.first == first->first; ++i) {
        rows.push_back(unread[i].first);
        uids.push_back(unread[i].second.second);
      }
      auto bodies = co_await fetch_many(tenant, account, first->first, std::move(uids), /*scan=*/true);
      auto got = MIRVAK_CO_TRY(std::move(bodies));
      const std::size_t key_names = names + first->first.size();
      for (std::size_t k = 0; k < got.size(); ++k) {
        std::string entry;
        if (!got[k]) {
          // Unreadable now: the entry says its terms are not all there,
          // so that every search reads the message.
          MIRVAK_WARN(kIndexerLog, "full-text indexer could not read a message", {"error", got[k].error().to_string()},
                      {"account", account}, {"mailbox", first->first});
          entry = fts::kPartialTerm;
        } else if (!*got[k]) {
          // Removed meanwhile: the transaction finds it gone. (Were it
          // found there, the entry says to read it: the batch never waits
          // on a message it has looked at.)
          entry = fts::kPartialTerm;
        } else {
          entry = detail::fts_entry_value(*analyse, **got[k], key_names);
        }
        owed_entries.emplace(seen[rows[k]].key, std::move(entry));
      }
    }
  }
  co_return co_await db().run([&](kv::Transaction& tr) -> awaitable<std::expected<FtsIndexStep, StoreError>> {
    FtsIndexStep step;
    // A snapshot read of the markers, and a conflict range over those the
    // batch takes only: a delivery's marker behind them does not make this
    // transaction run again, while a purge, a move or a second indexer that
    // clears one of them does.
    auto got = co_await tr.get_range(prefix, prefix_end, max_messages + 1, false, /*snapshot=*/true);
    auto rows = MIRVAK_CO_TRY(std::move(got)).rows;
    if (rows.size() > max_messages) {
      rows.resize(max_messages);
      step.more = true;
    }
    if (rows.empty()) co_return step;

    // One entry a marker, in their order (a marker of no form names no
    // message: an empty mailbox name, which no message has).
    std::vector<std::pair<std::string, std::uint64_t>> owed;
    owed.reserve(rows.size());
    for (const kv::KeyValue& row : rows)
      owed.push_back(Keyspace::parse_fts_pending(row.key, prefix.size()).value_or(std::pair<std::string, std::uint64_t>{}));
    // The message and its forward entry, read with conflicts: the batch
    // takes only messages that exist when it commits, so that a block never
    // holds messages of two mailboxes of one name (see the mailbox's clear).
    std::vector<std::string> keys;
    keys.reserve(2 * owed.size());
    for (const auto& [mailbox, uid] : owed) {
      keys.push_back(Keyspace::message(tenant, account, mailbox, uid));
      keys.push_back(Keyspace::fts_forward(tenant, account, mailbox, uid));
    }
    auto values_got = co_await tr.get_many(std::move(keys));
    auto values = MIRVAK_CO_TRY(std::move(values_got));

    std::map<std::string_view, MailboxBatch> batches;
    std::size_t bytes = 0;
    std::size_t taken = 0;
    std::vector<std::string_view> terms;
    for (; taken < owed.size(); ++taken) {
      const auto& [mailbox, uid] = owed[taken];
      const auto& message = values[2 * taken];
      const auto& forward = values[2 * taken + 1];
      if (!message || mailbox.empty()) continue;  // removed meanwhile: its marker only goes
      std::string_view entry;
      bool analysed = false;  // here: its entry is this batch's to write
      if (forward && !forward->empty()) {
        entry = *forward;
      } else if (auto at = owed_entries.find(rows[taken].key); at != owed_entries.end()) {
        entry = at->second;
        analysed = true;
      } else if (!can_analyse) {
        continue;  // nothing to analyse it with: the backfill's walk finds it without an entry
      } else {
        // Stored after the look before this transaction: the next batch's.
        step.more = true;
        break;
      }
      terms.clear();
      std::size_t term_bytes = 0;
      detail::fts_each_forward_term(entry, [&](std::string_view t) {
        terms.push_back(t);
        term_bytes += t.size();
      });
      MailboxBatch& batch = batches[mailbox];
      // What the message adds at most: a record for each term, a UID in
      // each, and each term in the block's list.
      const std::size_t per_record = posting_record_bytes(names, mailbox);
      // and the mark of a message this batch analysed: an empty forward
      // entry (its terms are in the postings; a copy of it is owed its
      // analysis again, its removal clears the mark).
      const std::size_t entry_adds = analysed ? per_record : 0;
      std::size_t adds = terms.size() * per_record + term_bytes + entry_adds, list_adds = terms.size() + term_bytes;
      if (taken > 0 && (bytes + adds > kBatchBytes || batch.list_bytes + list_adds > kListBytes)) {
        // Closer: only the terms new to the block make records.
        adds = entry_adds;
        list_adds = 0;
        for (std::string_view t : terms) {
          adds += 10;
          if (!batch.terms.contains(t)) {
            adds += per_record + t.size();
            list_adds += t.size() + 1;
          }
        }
        if (bytes + adds > kBatchBytes || batch.list_bytes + list_adds > kListBytes) {
          step.more = true;
          if (batch.terms.empty()) batches.erase(std::string_view(mailbox));
          break;
        }
      }
      if (batch.terms.empty()) batch.first_uid = uid;
      std::size_t added = 0, listed = 0;
      for (std::string_view t : terms) {
        const bool fresh = batch.terms.add(t, uid);
        added += 10;
        if (fresh) {
          added += per_record + t.size();
          listed += t.size() + 1;
        }
      }
      if (analysed) tr.set(Keyspace::fts_forward(tenant, account, mailbox, uid), "");
      bytes += added + entry_adds;
      batch.list_bytes += listed;
      ++step.indexed;
    }
    // The markers taken (those the size cut off stay for the next batch).
    if (taken > 0) {
      tr.add_read_conflict_range(rows.front().key, rows[taken - 1].key + '\0');
      // A marker is set once, by its message's write, and cleared once.
      for (std::size_t i = 0; i < taken; ++i) tr.clear_once(rows[i].key);
    }
    step.cleared = taken;

    std::size_t fold_budget = kFoldBudget;
    std::string value, segment;
    for (const auto& [mailbox, batch] : batches) {
      if (batch.terms.empty()) continue;
      // The batch as a segment: its terms ascending, each with its UIDs.
      segment.clear();
      batch.terms.each_sorted([&](std::string_view term, const std::vector<std::uint64_t>& uids) {
        detail::fts_block_encode(uids, value);
        detail::fts_segment_append(segment, term, value);
      });
      // The mailbox's segments so far, read with conflicts: a second indexer
      // that adds one or folds them makes one of the two run again.
      const std::string segments_prefix = Keyspace::fts_segment_mailbox_prefix(tenant, account, mailbox);
      auto got_segments =
          co_await tr.get_range(segments_prefix, Keyspace::prefix_end(segments_prefix), 0, false, /*snapshot=*/false);
      std::vector<kv::KeyValue> segments = MIRVAK_CO_TRY(std::move(got_segments)).rows;
      std::size_t segments_bytes = 0;
      for (const kv::KeyValue& row : segments) segments_bytes += row.value.size();
      const bool fits = segment.size() <= kSegmentBytes;
      const auto write_segment = [&] {
        tr.set(Keyspace::fts_segment(tenant, account, mailbox, block_id(batch.first_uid)), segment);
      };
      if (fits && segments.size() + 1 < kFoldSegments && segments_bytes + segment.size() <= kFoldBytes) {
        write_segment();
        continue;
      }
      // Folded: this batch and the mailbox's segments become blocks, and
      // the segments go (unless the fold outgrows what this transaction may
      // still write: then the batch is a segment, or its own blocks).
      std::vector<std::string_view> sources;
      sources.reserve(segments.size() + 1);
      for (const kv::KeyValue& row : segments) sources.emplace_back(row.value);
      sources.emplace_back(segment);
      FoldedTerms folded = fold_segments(sources);
      const std::size_t fold_bytes = folded.terms.size() * posting_record_bytes(names, mailbox) + folded.bytes;
      if (fold_bytes <= fold_budget) {
        fold_budget -= fold_bytes;
        write_blocks(tr, tenant, account, mailbox, folded, /*id_uid=*/folded.last_uid);
        for (const kv::KeyValue& row : segments) tr.clear(row.key);
      } else if (fits) {
        write_segment();
      } else {
        write_blocks(tr, tenant, account, mailbox, fold_segments({std::string_view(segment)}),
                     /*id_uid=*/batch.first_uid);
      }
    }
    co_return step;
  });
}

awaitable<std::expected<bool, StoreError>> Store::fts_settle_pending(std::string tenant, std::string account) const {
  MIRVAK_CO_TRY(check_key_texts({{"tenant", tenant}, {"account", account}}));
  const std::string prefix = Keyspace::fts_pending_prefix(tenant, account);
  co_return co_await db().run([&](kv::Transaction& tr) -> awaitable<std::expected<bool, StoreError>> {
    // A plain read: a marker committed meanwhile makes this run again.
    auto got = co_await tr.get_range(prefix, Keyspace::prefix_end(prefix), 1);
    if (!MIRVAK_CO_TRY(std::move(got)).rows.empty()) co_return false;
    tr.clear(Keyspace::fts_pending_account(tenant, account));
    co_return true;
  });
}

awaitable<std::expected<std::vector<std::pair<std::string, std::string>>, StoreError>> Store::fts_pending_accounts()
    const {
  std::vector<std::pair<std::string, std::string>> out;
  const std::string prefix = Keyspace::fts_pending_account_prefix();
  auto scanned = co_await scan_pages(db(), prefix, Keyspace::prefix_end(prefix), kScanPageRows,
                                     [&](std::vector<kv::KeyValue>& rows) {
                                       for (const kv::KeyValue& row : rows)
                                         if (auto at = Keyspace::parse_fts_pending_account(row.key))
                                           out.push_back(std::move(*at));
                                     });
  MIRVAK_CO_TRY(std::move(scanned));
  co_return out;
}

awaitable<std::expected<std::uint64_t, StoreError>> Store::fts_pending_count(std::string tenant, std::string account,
                                                                             std::size_t limit) const {
  MIRVAK_CO_TRY(check_key_texts({{"tenant", tenant}, {"account", account}}));
  const std::string prefix = Keyspace::fts_pending_prefix(tenant, account);
  co_return co_await db().run([&](kv::Transaction& tr) -> awaitable<std::expected<std::uint64_t, StoreError>> {
    auto got = co_await tr.get_range(prefix, Keyspace::prefix_end(prefix), std::max<std::size_t>(limit, 1), false,
                                     /*snapshot=*/true);
    co_return static_cast<std::uint64_t>(MIRVAK_CO_TRY(std::move(got)).rows.size());
  });
}

awaitable<std::expected<std::uint64_t, StoreError>> fts_index_all_pending(const Store& store, std::size_t max_batch) {
  std::uint64_t indexed = 0;
  auto accounts_got = co_await store.fts_pending_accounts();
  for (const auto& [tenant, account] : MIRVAK_CO_TRY(std::move(accounts_got))) {
    for (;;) {
      auto step = co_await store.fts_index_pending(tenant, account, max_batch);
      const FtsIndexStep done = MIRVAK_CO_TRY(std::move(step));
      indexed += done.indexed;
      FtsPendingBoard::Due due{tenant, account, store.fts_pending_board().known(tenant, account) ? ~0ull : 0};
      store.fts_pending_board().done(due, done.cleared, done.more, FtsPendingBoard::Clock::now());
      if (!done.more) break;
    }
    auto settled = co_await store.fts_settle_pending(tenant, account);
    MIRVAK_CO_TRY(std::move(settled));
  }
  co_return indexed;
}

// ---- The task -------------------------------------------------------------------

struct FtsIndexer::Core {
  Core(Store s, FtsIndexerPolicy p) : store(std::move(s)), policy(p) {}
  Store store;
  FtsIndexerPolicy policy;
  std::atomic<bool> stopping{false};
  std::atomic<bool> shut{false};
  std::atomic<std::uint64_t> batches{0}, messages{0};
  // Fired when the task ends; it holds nothing of an executor, so the last
  // handle may go anywhere, after the runtime too.
  core::Wakeup ended;
  // Cuts the indexer's sleep short (the end of the last write under way, a
  // shutdown): at most one kick waits.
  std::shared_ptr<net::Channel<bool>> kick;
};

namespace {

using Clock = FtsPendingBoard::Clock;

// Accounts the store marks that the board does not know: counted, and due
// at once at the start (`first`), else by the board's policy.
awaitable<void> rescan(const Store& store, bool first) {
  auto accounts = co_await store.fts_pending_accounts();
  if (!accounts) {
    MIRVAK_WARN(kIndexerLog, "listing the accounts with full-text postings owed failed", {"error", accounts.error().to_string()});
    co_return;
  }
  FtsPendingBoard& board = store.fts_pending_board();
  for (const auto& [tenant, account] : *accounts) {
    if (board.known(tenant, account)) continue;
    auto count = co_await store.fts_pending_count(tenant, account, kCountLimit);
    board.found(tenant, account, count ? *count : 1, first);
  }
}

// One batch of an account, then the board told; `ended` hears of its end
// whatever ends it.
awaitable<void> one_batch(std::shared_ptr<FtsIndexer::Core> core, FtsPendingBoard::Due d,
                          std::shared_ptr<net::Channel<bool>> ended) {
  struct Tell {
    std::shared_ptr<net::Channel<bool>> ended;
    ~Tell() { ended->try_send(boost::system::error_code{}, true); }
  } tell{std::move(ended)};
  const Store& store = core->store;
  FtsPendingBoard& board = store.fts_pending_board();
  auto step = co_await store.fts_index_pending(d.tenant, d.account, core->policy.max_batch);
  if (!step) {
    MIRVAK_WARN(kIndexerLog, "a batch of full-text postings failed; trying again", {"account", d.account},
                {"error", step.error().to_string()});
    board.failed(d, Clock::now() + std::chrono::seconds(5));
    co_return;
  }
  ++core->batches;
  core->messages += step->indexed;
  if (!step->more) {
    // The account's mark goes once it holds no marker (a marker committed
    // meanwhile keeps it, and is noted).
    auto settled = co_await store.fts_settle_pending(d.tenant, d.account);
    if (!settled)
      MIRVAK_WARN(kIndexerLog, "clearing an account's mark of postings owed failed", {"account", d.account},
                  {"error", settled.error().to_string()});
  }
  board.done(d, step->cleared, step->more, Clock::now());
}

awaitable<void> run_indexer(std::shared_ptr<FtsIndexer::Core> core) {
  using namespace core::awaitable_ops;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const Store& store = core->store;
  FtsPendingBoard& board = store.fts_pending_board();
  // The board stops waking this task when it ends, or when its frame goes
  // with its executor.
  struct Unhook {
    FtsPendingBoard& board;
    ~Unhook() { board.on_idle(nullptr); }
  } unhook{board};
  const FtsIndexerPolicy& policy = core->policy;
  auto next_scan = Clock::now();
  bool first_scan = true;
  while (!core->stopping.load()) {
    if (Clock::now() >= next_scan) {
      co_await rescan(store, first_scan);
      first_scan = false;
      next_scan = Clock::now() + policy.rescan;
    }
    const auto due = board.take_due(Clock::now(), policy);
    // Several accounts' batches at once, so that their commits share the
    // store's group commits; every one started ends before the next look.
    const std::size_t parallel = std::max<std::size_t>(policy.parallel, 1);
    auto ended = std::make_shared<net::Channel<bool>>(co_await asio::this_coro::executor, parallel);
    std::size_t started = 0, finished = 0;
    while (finished < started || (started < due.size() && !core->stopping.load())) {
      while (started < due.size() && started - finished < parallel && !core->stopping.load())
        net::spawn(co_await asio::this_coro::executor, one_batch(core, due[started++], ended),
                   "full-text batch");
      if (finished < started) {
        co_await ended->async_receive(asio::as_tuple(asio::use_awaitable));
        ++finished;
      }
    }
    if (!due.empty()) continue;
    // Until the next account falls due by age or a quiet store (or, at the
    // latest, a poll later: a note may make one due by its count).
    const auto now = Clock::now();
    const auto next = board.next_due(now, policy);
    const auto wait = next <= now ? Clock::duration(std::chrono::milliseconds(1))
                                  : std::min<Clock::duration>(next - now, policy.poll);
    timer.expires_after(wait);
    co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
              core->kick->async_receive(asio::as_tuple(asio::use_awaitable)));
  }
  MIRVAK_INFO(kIndexerLog, "full-text indexer stopped", {"batches", std::to_string(core->batches.load())},
              {"messages", std::to_string(core->messages.load())}, {"owed", std::to_string(board.total())});
}

}  // namespace

FtsIndexer FtsIndexer::spawn(const asio::any_io_executor& executor, Store store, FtsIndexerPolicy policy) {
  auto core = std::make_shared<Core>(std::move(store), policy);
  core->kick = std::make_shared<net::Channel<bool>>(executor, 1);
  core->store.fts_pending_board().on_idle(
      [kick = std::weak_ptr<net::Channel<bool>>(core->kick)] {
        if (auto k = kick.lock()) k->try_send(boost::system::error_code{}, true);
      });
  net::spawn(
      executor,
      [](std::shared_ptr<Core> c) -> awaitable<void> {
        // The end is told whatever ends the loop, so that shutdown returns.
        struct Ended {
          Core* c;
          ~Ended() { c->ended.notify(); }
        } ended{c.get()};
        co_await run_indexer(c);
      }(core),
      "full-text indexer");
  return FtsIndexer(std::move(core));
}

awaitable<void> FtsIndexer::shutdown() const {
  if (core_->shut.exchange(true)) co_return;
  core_->stopping.store(true);
  core_->kick->try_send(boost::system::error_code{}, true);
  (void)co_await core_->ended.wait();
}

}  // namespace mirvak::store
