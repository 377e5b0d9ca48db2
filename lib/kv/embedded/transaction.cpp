/*
 * Buffers a transaction's writes in memory, answers its reads by laying those writes over a
 * RocksDB snapshot, and hands everything to the engine as one request at commit. The snapshot is
 * taken when first needed and then kept until reset, so later reads see the same state. Reads not
 * marked as snapshot reads also record the key ranges they took from the store, and these travel
 * with the commit request. Long range reads and large multi-key reads go through a start, a read
 * and a finish: the start copies out what is needed, reader threads work without the transaction's
 * mutex, and the finish takes it again and refuses the result if the transaction has moved on.
 * Mutations return nothing, so their errors are kept and surface at the next read or at commit.
 */
#include "kv/embedded/transaction.hpp"

#include <rocksdb/db.h>
#include <rocksdb/iterator.h>
#include <rocksdb/options.h>
#include <rocksdb/slice.h>


#include <algorithm>
#include <limits>

namespace mirvak::kv::embedded {

namespace asio = boost::asio;

namespace {

// Keys at or above this are FoundationDB's system key space.
constexpr std::string_view kSystemPrefix = "\xff";

// Neither conversion copies: the result points into the bytes it was given, which must outlive it.
rocksdb::Slice slice(std::string_view s) { return rocksdb::Slice(s.data(), s.size()); }
std::string_view view_of(const rocksdb::Slice& s) { return std::string_view(s.data(), s.size()); }

// The smallest key greater than `key` in byte order, so [key, key_after(key)) holds exactly that
// key: "ab" gives "ab\0", and nothing sorts between the two.
std::string key_after(std::string_view key) {
  std::string out(key);
  out.push_back('\0');
  return out;
}

// The empty key passes, which clear_range relies on when it calls mutation_allowed with no key.
std::optional<Error> check_key(std::string_view key) {
  if (key.size() > kMaxKeyBytes) return Error(Code::key_too_large);
  // The cast matters where char is signed: there the byte 0xFF reads as -1 and would not equal
  // 0xFF.
  if (!key.empty() && static_cast<unsigned char>(key[0]) == 0xFF)
    return Error(Code::key_outside_legal_range);
  return std::nullopt;
}

// Bounds may be one byte longer than a key, because key_after of a key of the greatest length is a
// legitimate bound. The order of the two is left to the callers.
std::optional<Error> check_range(std::string_view begin, std::string_view end) {
  if (begin.size() > kMaxKeyBytes + 1 || end.size() > kMaxKeyBytes + 1)
    return Error(Code::key_too_large);
  // A bound equal to "\xff" is accepted, since as an exclusive end it covers every ordinary key;
  // "\xff\0" is already greater and is refused.
  if (begin > kSystemPrefix || end > kSystemPrefix) return Error(Code::key_outside_legal_range);
  return std::nullopt;
}

}  // namespace

EmbeddedTransaction::EmbeddedTransaction(std::shared_ptr<Engine> engine)
    : engine_(std::move(engine)) {}

// Watches still in the list were never handed over by a commit, so they are completed here;
// otherwise whoever waits on them would get no answer.
EmbeddedTransaction::~EmbeddedTransaction() {
  drop_watches(Error(Code::transaction_cancelled));
}

// Notes the error for last_error() and hands it back for returning. It leaves `deferred_` alone,
// so a failed read does not by itself make the commit fail. Called with `mutex_` held.
Error EmbeddedTransaction::fail(Error e) {
  last_error_ = e;
  return e;
}

// For calls that cannot return an error. The first one sticks in `deferred_` and fails later reads
// and the commit; later ones change only last_error(). After a value_too_large followed by an
// inverted_range, commit reports value_too_large.
void EmbeddedTransaction::remember(Error e) {
  last_error_ = e;
  if (!deferred_) deferred_ = std::move(e);
}

// Takes `mutex_` itself, so callers must not hold it. The list is swapped out under the lock and
// the watches are completed after it is released, so nothing that complete() sets off runs under
// the mutex, and two callers cannot complete the same entry.
void EmbeddedTransaction::drop_watches(const Error& why) {
  std::vector<std::shared_ptr<EmbeddedWatch>> list;
  {
    std::lock_guard lock(mutex_);
    list.swap(watches_);
  }
  for (auto& w : list) {
    w->release_slot();
    w->complete(std::unexpected(why));
  }
}

// Called with `mutex_` held. The order decides which error wins: the state first, then the
// deadline, then a remembered mutation error, then the age of the view.
std::optional<Error> EmbeddedTransaction::unusable_for_read() {
  switch (state_) {
    case State::open: break;
    case State::cancelled: return Error(Code::transaction_cancelled);
    case State::committing: return Error(Code::used_during_commit);
    case State::committed:
      return Error(Code::client_invalid_operation, "the transaction has already committed");
  }
  if (Clock::now() >= deadline_) return Error(Code::transaction_timed_out);
  if (deferred_) return *deferred_;
  // Age counts from the moment the view was taken, so a transaction that has not yet needed one
  // cannot be too old.
  if (view_ && Clock::now() - read_time_ > engine_->max_age())
    return Error(Code::transaction_too_old);
  return std::nullopt;
}

// The kind of view is settled at the first call; changing `read_applied_` afterwards has no effect
// until reset() drops the view.
void EmbeddedTransaction::ensure_view() {
  if (view_) return;
  view_ = read_applied_ ? engine_->applied_view() : engine_->read_view();
  read_time_ = Clock::now();
}

// On a read-only engine the request is ignored and reads go on using read_view().
void EmbeddedTransaction::set_read_applied() {
  std::lock_guard lock(mutex_);
  read_applied_ = !engine_->read_only();
}

// commit() passes this on in its request, or notifies it itself when it ends without submitting
// one, so the waiter is not left behind on those paths.
void EmbeddedTransaction::notify_when_applied(std::shared_ptr<core::Wakeup> applied) {
  std::lock_guard lock(mutex_);
  applied_ = std::move(applied);
}

// Blocks read from disk are then not added to RocksDB's block cache, so a big scan does not push
// out what other reads use. reset() turns caching on again.
void EmbeddedTransaction::set_reads_uncached() {
  std::lock_guard lock(mutex_);
  fill_cache_ = false;
}

// The outer result carries an I/O error, the inner optional tells a missing key from a stored one,
// so an empty value and no value stay distinct. The caller must have called ensure_view() and hold
// the read guard.
Result<std::optional<std::string>> EmbeddedTransaction::read_base(std::string_view key) {
  rocksdb::ReadOptions ro;
  ro.snapshot = view_->snapshot;
  ro.fill_cache = fill_cache_;
  std::string value;
  auto s = view_->db->Get(ro, slice(key), &value);
  if (s.IsNotFound()) return std::optional<std::string>();
  if (!s.ok()) return std::unexpected(Error(Code::io_error, s.ToString()));
  return std::optional<std::string>(std::move(value));
}

Result<std::optional<std::string>> EmbeddedTransaction::read_point(std::string_view key,
                                                                   bool snapshot) {
  // A point operation is looked up before the cleared ranges, so a set made after a clear_range
  // over the same key wins. Only an add goes on to the store, since its result depends on the
  // stored value. Answers found here record no read range: they do not depend on what others
  // commit.
  if (const PointOp* op = writes_.point(key)) {
    switch (op->kind) {
      case PointOp::Kind::set: return std::optional<std::string>(op->value);
      case PointOp::Kind::clear: return std::optional<std::string>();
      case PointOp::Kind::add: break;
    }
  } else if (writes_.cleared_range(key)) {
    return std::optional<std::string>();
  }
  ensure_view();
  quiet_rocksdb_counters();
  auto guard = engine_->guard_read(*view_);
  if (!guard) return std::unexpected(guard.error());
  auto base = read_base(key);
  if (!base) return base;
  // Recorded for a missing key too, because its absence is also something the transaction has
  // seen.
  if (!snapshot) read_ranges_.push_back(KeyRange{std::string(key), key_after(key)});
  // Only an add can be found here; set and clear have returned above.
  if (const PointOp* op = writes_.point(key)) return with_own_adds(key, *op, *base, snapshot);
  return base;
}

// Lays the transaction's pending adds over the stored value. The sum is settled into the writes
// only for a read that is not a snapshot read, where the caller has just recorded the key's read
// range; a snapshot read must leave no trace in the transaction.
std::optional<std::string> EmbeddedTransaction::with_own_adds(std::string_view key, const PointOp& op,
                                                              std::optional<std::string_view> base, bool snapshot) {
  auto sum = apply_adds(base, op.operands);
  if (!snapshot && sum) writes_.settle_adds(key, *sum);
  return sum;
}

Result<std::optional<std::string>> EmbeddedTransaction::get_now(std::string_view key,
                                                                bool snapshot) {
  std::lock_guard lock(mutex_);
  if (auto e = unusable_for_read()) return std::unexpected(fail(*e));
  if (auto e = check_key(key)) return std::unexpected(fail(*e));
  auto r = read_point(key, snapshot);
  if (!r) fail(r.error());
  return r;
}

Result<std::vector<std::optional<std::string>>> EmbeddedTransaction::get_many_now(
    const std::vector<std::string>& keys, bool snapshot) {
  std::lock_guard lock(mutex_);
  if (auto e = unusable_for_read()) return std::unexpected(fail(*e));
  // All keys are checked before any is read, so one bad key fails the call without recording read
  // ranges for the others.
  for (const auto& key : keys)
    if (auto e = check_key(key)) return std::unexpected(fail(*e));
  std::vector<std::optional<std::string>> out(keys.size());
  // Keys whose value this transaction set or cleared are answered from its
  // writes; the others (with any atomic adds applied after) from the view.
  std::vector<std::size_t> stored;
  // `stored` holds the positions in `keys` that need the store. With keys a, b, c and b set by
  // this transaction it becomes {0, 2}, and out[1] is already filled.
  stored.reserve(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (const PointOp* op = writes_.point(keys[i])) {
      if (op->kind == PointOp::Kind::set) {
        out[i] = op->value;
        continue;
      }
      // out[i] is already empty, which is the answer for a cleared key.
      if (op->kind == PointOp::Kind::clear) continue;
    } else if (writes_.cleared_range(keys[i])) {
      continue;
    }
    stored.push_back(i);
  }
  // Nothing needs the store, so no view is taken and the age limit does not start running.
  if (stored.empty()) return out;
  ensure_view();
  quiet_rocksdb_counters();
  auto guard = engine_->guard_read(*view_);
  if (!guard) return std::unexpected(fail(guard.error()));
  rocksdb::ReadOptions ro;
  ro.snapshot = view_->snapshot;
  ro.fill_cache = fill_cache_;
  std::vector<rocksdb::Slice> slices;
  slices.reserve(stored.size());
  // The slices point into `keys`, which stays unchanged until MultiGet has returned.
  for (auto i : stored) slices.push_back(slice(keys[i]));
  std::vector<rocksdb::PinnableSlice> values(stored.size());
  std::vector<rocksdb::Status> statuses(stored.size());
  view_->db->MultiGet(ro, view_->db->DefaultColumnFamily(), slices.size(), slices.data(), values.data(),
                      statuses.data());
  // Results come in the order of `stored`, not of `keys`: in the example above j = 1 belongs to
  // key 2.
  for (std::size_t j = 0; j < stored.size(); ++j) {
    const std::size_t i = stored[j];
    std::optional<std::string> base;
    if (statuses[j].ok()) base.emplace(values[j].data(), values[j].size());
    else if (!statuses[j].IsNotFound()) return std::unexpected(fail(Error(Code::io_error, statuses[j].ToString())));
    if (!snapshot) read_ranges_.push_back(KeyRange{keys[i], key_after(keys[i])});
    if (const PointOp* op = writes_.point(keys[i]))
      out[i] = with_own_adds(keys[i], *op, base ? std::optional<std::string_view>(*base) : std::nullopt, snapshot);
    else out[i] = std::move(base);
  }
  return out;
}

// Returns true when the transaction's own writes answered every key, and false when pieces must be
// read. split_finish follows in both cases.
Result<bool> EmbeddedTransaction::split_start(SplitRead& r) {
  std::lock_guard lock(mutex_);
  if (auto e = unusable_for_read()) return std::unexpected(fail(*e));
  for (const auto& key : r.keys)
    if (auto e = check_key(key)) return std::unexpected(fail(*e));
  r.out.assign(r.keys.size(), std::nullopt);
  r.stored.reserve(r.keys.size());
  for (std::size_t i = 0; i < r.keys.size(); ++i) {
    if (const PointOp* op = writes_.point(r.keys[i])) {
      if (op->kind == PointOp::Kind::set) {
        r.out[i] = op->value;
        continue;
      }
      if (op->kind == PointOp::Kind::clear) continue;
    } else if (writes_.cleared_range(r.keys[i])) {
      continue;
    }
    r.stored.push_back(i);
  }
  if (r.stored.empty()) return true;
  ensure_view();
  r.view = view_;
  r.fill_cache = fill_cache_;
  // One slot for each stored key, sized before any reader starts, so pieces can fill their slots
  // without the vector moving.
  r.base.assign(r.stored.size(), std::nullopt);
  // The limits and the epoch are copied because the readers run without `mutex_` and must not look
  // at the transaction's fields.
  r.expires = read_time_ + engine_->max_age();
  r.deadline = deadline_;
  r.epoch = epoch_;
  return false;
}

// Reads the stored keys at positions [from, to). Pieces do not overlap, so each writes its own
// slots of `base` without a lock; only `error` and `pending` are shared and need the mutex.
void SplitRead::read_piece(Engine& engine, std::size_t from, std::size_t to) {
  auto failed = [&](Error e) {
    std::lock_guard lock(mutex);
    // The first failure is kept; those of other pieces are dropped.
    if (!error) error = std::move(e);
  };
  quiet_rocksdb_counters();
  if (auto guard = engine.guard_read(*view); !guard) {
    failed(guard.error());
  } else if (const auto now = Clock::now(); now >= deadline) {
    failed(Error(Code::transaction_timed_out));
  } else if (now >= expires) {
    failed(Error(Code::transaction_too_old));
  } else {
    rocksdb::ReadOptions ro;
    ro.snapshot = view->snapshot;
    ro.fill_cache = fill_cache;
    const std::size_t n = to - from;
    std::vector<rocksdb::Slice> slices;
    slices.reserve(n);
    for (std::size_t j = from; j < to; ++j) slices.push_back(slice(keys[stored[j]]));
    std::vector<rocksdb::PinnableSlice> values(n);
    std::vector<rocksdb::Status> statuses(n);
    view->db->MultiGet(ro, view->db->DefaultColumnFamily(), n, slices.data(), values.data(), statuses.data());
    for (std::size_t k = 0; k < n; ++k) {
      if (statuses[k].ok()) {
        base[from + k].emplace(values[k].data(), values[k].size());
      } else if (!statuses[k].IsNotFound()) {
        failed(Error(Code::io_error, statuses[k].ToString()));
        break;
      }
    }
  }
  bool last = false;
  {
    std::lock_guard lock(mutex);
    // Counted down on failure as well: a piece that left early without it would keep the waiting
    // coroutine asleep. Exactly one thread sees zero, and by then every piece has finished with
    // `base`.
    last = --pending == 0;
  }
  if (last) signal.notify();
}

// Hands each piece to one thread through the atomic counter. The counter may run past `pieces`; a
// reader that starts after all are taken gets false and leaves.
bool SplitRead::read_next(Engine& engine) {
  const std::size_t p = next.fetch_add(1);
  if (p >= pieces) return false;
  // Multiplying before dividing spreads the remainder and leaves no gap: 1000 keys in 3 pieces
  // give [0, 333), [333, 666) and [666, 1000).
  const std::size_t n = stored.size();
  read_piece(engine, n * p / pieces, n * (p + 1) / pieces);
  return true;
}

// Called with `mutex_` held. The epoch catches a reset() during the read even though the state is
// open again; without it, old results would land in the new attempt. When no more precise reason
// is found, the error is transaction_cancelled.
std::optional<Error> EmbeddedTransaction::moved_on_since(std::uint64_t epoch) {
  if (epoch_ == epoch && state_ == State::open) return std::nullopt;
  auto e = unusable_for_read();
  return e ? *e : Error(Code::transaction_cancelled);
}

Result<std::vector<std::optional<std::string>>> EmbeddedTransaction::split_finish(SplitRead& r) {
  std::lock_guard lock(mutex_);
  // `view` is set only when keys were left for the store. Without it everything was answered in
  // split_start, and there is no time away from the mutex to account for.
  if (r.view)
    if (auto e = moved_on_since(r.epoch)) return std::unexpected(fail(*e));
  if (r.error) return std::unexpected(fail(*r.error));
  for (std::size_t j = 0; j < r.stored.size(); ++j) {
    const std::size_t i = r.stored[j];
    // Read ranges are added here and not by the pieces, because they belong to the transaction and
    // need its mutex.
    if (!r.snapshot) read_ranges_.push_back(KeyRange{r.keys[i], key_after(r.keys[i])});
    if (const PointOp* op = writes_.point(r.keys[i]))
      r.out[i] = with_own_adds(r.keys[i], *op, r.base[j] ? std::optional<std::string_view>(*r.base[j]) : std::nullopt,
                               r.snapshot);
    else
      r.out[i] = std::move(r.base[j]);
  }
  return std::move(r.out);
}

// --- Range reads ---------------------------------------------------------------
//
// A range read merges the stored rows of its view with the transaction's own
// writes. It runs in slices: the first (at most Engine::kInlineReadSteps
// steps and about Engine::kInlineReadBytes of rows) inline on the caller's thread, the rest, when there is more, on a
// reader thread with a copy of the writes that bear on it.

namespace {

// `done` means the range is exhausted or `want` rows are there, `paused` leaves the next position
// in `r.resume`, and `failed` leaves the reason in `r.error`.
enum class SliceEnd { done, paused, failed };

// Reads on from `r.resume` (forward: the first key not yet looked at;
// reverse: the end, exclusive, of what is still to read) until `want` rows,
// the end of the range, `budget` steps or `byte_budget` bytes of rows, or a
// failure that `check` (called now and then) reports.
template <class Check>
SliceEnd scan_slice(const View& view, const WriteSet& writes, RangeRead& r, std::size_t budget,
                    std::size_t byte_budget, Check&& check) {
  // May already hold rows of an earlier slice; `want` counts them all together.
  auto& rows = r.rows;
  const std::string_view lower = r.reverse ? std::string_view(r.begin) : std::string_view(r.resume);
  const std::string_view upper = r.reverse ? std::string_view(r.resume) : std::string_view(r.end);
  if (!(lower < upper)) return SliceEnd::done;

  rocksdb::ReadOptions ro;
  ro.snapshot = view.snapshot;
  ro.fill_cache = r.fill_cache;
  const rocksdb::Slice lo = slice(lower), hi = slice(upper);
  // RocksDB keeps these pointers, not copies, so `lo` and `hi`, and the strings behind them, must
  // stay unchanged while the iterator lives.
  ro.iterate_lower_bound = &lo;
  ro.iterate_upper_bound = &hi;
  std::unique_ptr<rocksdb::Iterator> it(view.db->NewIterator(ro));
  const auto& points = writes.points();
  const auto pbegin = points.lower_bound(lower);
  const auto pend = points.lower_bound(upper);

  // Emits the row of a point operation, given the stored row under the same
  // key, if any.
  auto emit_point = [&](const std::string& key, const PointOp& op,
                        std::optional<std::string_view> base) {
    // A clear emits nothing, and since the caller also steps past the stored row under the same
    // key, that row disappears from the result.
    switch (op.kind) {
      case PointOp::Kind::set: rows.push_back(KeyValue{key, op.value}); break;
      case PointOp::Kind::clear: break;
      case PointOp::Kind::add:
        rows.push_back(KeyValue{key, apply_adds(base, op.operands).value_or(std::string())});
        break;
    }
  };
  std::size_t steps = 0;
  // Rows of earlier slices are left out of this slice's byte budget.
  std::size_t counted = rows.size();
  std::size_t bytes = 0;
  auto spent = [&] {
    // Counts only the rows added since the last call. The test comes before a row is taken, so the
    // budget can be exceeded by the last one: with a budget of 100 and rows of 60 bytes, the slice
    // stops at 120.
    for (; counted < rows.size(); ++counted)
      bytes += rows[counted].key.size() + rows[counted].value.size();
    return steps >= budget || bytes >= byte_budget;
  };
  std::optional<std::string> resume;  // where the next slice starts, when paused
  auto keep_going = [&]() -> std::optional<SliceEnd> {
    ++steps;
    // Asking on every 256th step keeps the clock reads cheap while still ending a long scan soon
    // after its deadline.
    if (steps % 256 == 0) {
      if (auto e = check()) {
        r.error = std::move(*e);
        return SliceEnd::failed;
      }
    }
    return std::nullopt;
  };

  if (!r.reverse) {
    it->Seek(lo);
    auto p = pbegin;
    while (rows.size() < r.want) {
      // Jumps over stored rows this transaction has cleared by seeking to the exclusive end of the
      // range. It loops because another cleared range may cover the row it lands on. The point
      // operations are walked separately, so keys set inside a cleared range still come out.
      while (it->Valid()) {
        auto cr = writes.cleared_range(view_of(it->key()));
        if (!cr) break;
        it->Seek(slice(cr->second));
      }
      const bool has_base = it->Valid();
      const bool has_point = p != pend;
      if (!has_base && !has_point) break;
      // Tested after the end of the data, so a range whose last row uses up the budget ends as
      // done instead of pausing with nothing left.
      if (spent()) {
        // Everything before the smaller of the two positions is consumed.
        std::string_view next = !has_base ? std::string_view(p->first)
                                 : !has_point ? view_of(it->key())
                                              : std::min(view_of(it->key()), std::string_view(p->first));
        // Copied, because `next` may point into the iterator's current row.
        resume = std::string(next);
        break;
      }
      if (auto stop = keep_going()) return *stop;
      // Negative takes the stored row, positive the own write, zero both. With a and c stored and
      // b and c written, the steps are a (-1), b (1), c (0), and c is emitted once, from the
      // write.
      int cmp = !has_base ? 1 : !has_point ? -1 : view_of(it->key()).compare(p->first);
      if (cmp < 0) {
        rows.push_back(KeyValue{it->key().ToString(), it->value().ToString()});
        it->Next();
      } else {
        std::optional<std::string_view> base;
        if (cmp == 0) base = view_of(it->value());
        // Must come before it->Next(): `base` points at the iterator's current value, which moving
        // on invalidates.
        emit_point(p->first, p->second, base);
        if (cmp == 0) it->Next();
        ++p;
      }
    }
  } else {
    it->SeekToLast();
    // A reverse iterator made from `pend` refers to the element before it, so this starts at the
    // last own write below `upper`.
    auto p = std::make_reverse_iterator(pend);
    const auto prend = std::make_reverse_iterator(pbegin);
    while (rows.size() < r.want) {
      while (it->Valid()) {
        auto cr = writes.cleared_range(view_of(it->key()));
        if (!cr) break;
        // SeekForPrev can land on the first key of the cleared range, which is itself cleared,
        // hence the extra Prev. With [b, d) cleared and a, b, c stored, it goes from c to b and
        // then to a.
        it->SeekForPrev(slice(cr->first));
        if (it->Valid() && view_of(it->key()) >= std::string_view(cr->first)) it->Prev();
      }
      const bool has_base = it->Valid();
      const bool has_point = p != prend;
      if (!has_base && !has_point) break;
      if (spent()) {
        // Everything after the larger of the two positions is consumed.
        std::string_view last = !has_base ? std::string_view(p->first)
                                 : !has_point ? view_of(it->key())
                                              : std::max(view_of(it->key()), std::string_view(p->first));
        // `resume` is an exclusive end in reverse, and `last` has not been emitted yet. "m"
        // becomes "m\0", so the next slice still includes m.
        resume = key_after(last);
        break;
      }
      if (auto stop = keep_going()) return *stop;
      // Negated so that the larger key comes first.
      int cmp = !has_base ? 1 : !has_point ? -1 : -view_of(it->key()).compare(p->first);
      if (cmp < 0) {
        rows.push_back(KeyValue{it->key().ToString(), it->value().ToString()});
        it->Prev();
      } else {
        std::optional<std::string_view> base;
        if (cmp == 0) base = view_of(it->value());
        emit_point(p->first, p->second, base);
        if (cmp == 0) it->Prev();
        ++p;
      }
    }
  }
  // An iterator that hits a read error turns invalid just as it does at the end of the data. Only
  // the status tells them apart; without this test a truncated result would pass for a complete
  // one.
  if (!it->status().ok()) {
    r.error = Error(Code::io_error, it->status().ToString());
    return SliceEnd::failed;
  }
  // The iterator goes first because one of its bounds points into `r.resume`, which is overwritten
  // next.
  it.reset();
  if (resume) {
    r.resume = std::move(*resume);
    return SliceEnd::paused;
  }
  return SliceEnd::done;
}

}  // namespace

// Returns true when nothing is left to read, and false when read_rest must run on a reader thread
// before range_finish.
Result<bool> EmbeddedTransaction::range_start(RangeRead& r) {
  std::lock_guard lock(mutex_);
  if (auto e = unusable_for_read()) return std::unexpected(fail(*e));
  if (auto e = check_range(r.begin, r.end)) return std::unexpected(fail(*e));
  // An empty or inverted range gives no rows and takes no view; range_finish records no read range
  // for it either.
  if (!(r.begin < r.end)) return true;
  ensure_view();
  quiet_rocksdb_counters();
  auto guard = engine_->guard_read(*view_);
  if (!guard) return std::unexpected(fail(guard.error()));
  r.resume = r.reverse ? r.end : r.begin;
  r.fill_cache = fill_cache_;
  writes_.settle(r.begin, r.end);
  // No limit is checked inside this slice: they were tested just above and the budgets keep it
  // short.
  auto end = scan_slice(*view_, writes_, r, Engine::kInlineReadSteps, Engine::kInlineReadBytes,
                        [] { return std::optional<Error>(); });
  if (end == SliceEnd::failed) return std::unexpected(fail(*r.error));
  if (end == SliceEnd::done) return true;
  // The rest goes to a reader thread, with what it needs of this
  // transaction's state.
  r.view = view_;
  // Only the part still unread is copied: [resume, end) forward, [begin, resume) in reverse.
  // Working on a copy keeps later mutations of the transaction out of the running scan.
  r.writes = r.reverse ? writes_.slice(r.begin, r.resume) : writes_.slice(r.resume, r.end);
  r.expires = read_time_ + engine_->max_age();
  r.deadline = deadline_;
  r.epoch = epoch_;
  return false;
}

// Runs without the transaction's mutex, on the copies made by range_start, and appends to the same
// `rows`. A failure is left in `error` for range_finish to report.
void RangeRead::read_rest(Engine& engine) {
  quiet_rocksdb_counters();
  auto guard = engine.guard_read(*view);
  if (!guard) {
    error = guard.error();
    return;
  }
  auto check = [&]() -> std::optional<Error> {
    const auto now = Clock::now();
    if (now >= deadline) return Error(Code::transaction_timed_out);
    if (now >= expires) return Error(Code::transaction_too_old);
    // A replica whose generation has changed no longer matches this view, so going on could mix
    // rows of two states.
    if (view->replica && view->replica->generation.load() != view->generation)
      return Error(Code::transaction_too_old, "the read-only view caught up");
    return std::nullopt;
  };
  // With no budget the scan cannot pause, so one call finishes the range or fails.
  constexpr auto kNoLimit = std::numeric_limits<std::size_t>::max();
  scan_slice(*view, writes, *this, kNoLimit, kNoLimit, check);
}

Result<RangeResult> EmbeddedTransaction::range_finish(RangeRead& r) {
  std::lock_guard lock(mutex_);
  if (r.view)
    if (auto e = moved_on_since(r.epoch)) return std::unexpected(fail(*e));
  if (r.error) return std::unexpected(fail(*r.error));
  RangeResult out;
  out.rows = std::move(r.rows);
  auto& rows = out.rows;
  if (!r.snapshot && r.begin < r.end) {
    // The conflict range covers what was read, including the extra row.
    if (rows.size() == r.want) {
      // Having `want` rows means the scan stopped early, so only the part it passed is recorded.
      // For [a, z) with limit 2 the scan wants 3 rows: b, d, f forward gives [a, "f\0"), and y, w,
      // u in reverse gives [u, z). Changes beyond that do not conflict.
      if (!r.reverse)
        read_ranges_.push_back(KeyRange{r.begin, key_after(rows.back().key)});
      else
        read_ranges_.push_back(KeyRange{rows.back().key, r.end});
    } else {
      // Fewer rows than wanted means the scan reached the end, so the gaps count as read too: a
      // key inserted anywhere in the range changes the result.
      read_ranges_.push_back(KeyRange{r.begin, r.end});
    }
  }
  // The extra row only proves that more exist. With limit 2 and 3 rows, the third is dropped and
  // `more` is set; a limit of 0 means no limit.
  if (r.limit != 0 && rows.size() > r.limit) {
    rows.pop_back();
    out.more = true;
  }
  return out;
}

namespace {

// The key is taken by value, so it lives in the coroutine's frame and not in the caller, who may
// be gone when the body runs.
asio::awaitable<Result<std::optional<std::string>>> get_impl(
    std::shared_ptr<EmbeddedTransaction> self, std::string key, bool snapshot) {
  co_return self->get_now(key, snapshot);
}

// Shared between the coroutine and the reader thread, so a reader still running after a cancelled
// wait writes into memory that exists.
struct ManyRead {
  std::vector<std::string> keys;
  bool snapshot = false;
  Result<std::vector<std::optional<std::string>>> result;
  core::Wakeup signal;
};

Result<std::vector<std::optional<std::string>>> read_many(EmbeddedTransaction& tr,
                                                          const std::vector<std::string>& keys,
                                                          bool snapshot) {
  return tr.get_many_now(keys, snapshot);
}

// Many keys read in pieces on several threads at once: a large scattered
// read costs about the time of its piece, not of the whole. The caller's
// thread, which would only wait, reads pieces too: it starts at once, where
// a reader may wait for a core first on a busy machine. There are up to
// twice as many pieces as threads, so that one started late leaves less to
// the others.
asio::awaitable<Result<std::vector<std::optional<std::string>>>> get_split(
    std::shared_ptr<EmbeddedTransaction> self, std::vector<std::string> keys, bool snapshot,
    std::size_t readers) {
  auto job = std::make_shared<SplitRead>();
  job->keys = std::move(keys);
  job->snapshot = snapshot;
  auto started = self->split_start(*job);
  if (!started) co_return std::unexpected(std::move(started).error());
  if (!*started) {
    const std::size_t n = job->stored.size();
    // With 3 readers there are 4 threads and at most 8 pieces; if fewer keys than kSplitPointReads
    // are left for the store, it is a single piece.
    const std::size_t pieces = std::clamp<std::size_t>(n / Engine::kSplitPointReads, 1, 2 * (readers + 1));
    // Both counts must stand before the first reader is posted, since a reader claims a piece and
    // counts it down at once.
    job->pending = job->pieces = pieces;
    // One thread fewer than pieces is enough because the caller reads as well; with a single piece
    // no reader is posted.
    for (std::size_t r = 0; r < std::min(readers, pieces - 1); ++r)
      self->engine().post_read([self, job] {
        while (job->read_next(self->engine())) {
        }
      });
    while (job->read_next(self->engine())) {
    }
    // The caller's loop ends when no piece is left to claim, but others may still be reading
    // theirs.
    if (!co_await job->signal.wait())
      co_return std::unexpected(Error(Code::operation_cancelled, "the read was cancelled"));
  }
  co_return self->split_finish(*job);
}

asio::awaitable<Result<std::vector<std::optional<std::string>>>> get_many_impl(
    std::shared_ptr<EmbeddedTransaction> self, std::vector<std::string> keys, bool snapshot) {
  // Few keys are read at once on the caller's thread, many are split when there are several
  // readers, and what lies between goes whole to one reader.
  if (keys.size() <= Engine::kInlinePointReads) co_return read_many(*self, keys, snapshot);
  if (const std::size_t readers = self->engine().reader_count();
      readers > 1 && keys.size() >= 2 * Engine::kSplitPointReads)
    co_return co_await get_split(std::move(self), std::move(keys), snapshot, readers);
  auto job = std::make_shared<ManyRead>();
  job->keys = std::move(keys);
  job->snapshot = snapshot;
  self->engine().post_read([self, job] {
    // This path holds the transaction's mutex on the reader thread for the whole read, unlike the
    // split one. The result must be stored before the signal, as the coroutine takes it right
    // after waking.
    job->result = read_many(*self, job->keys, job->snapshot);
    job->signal.notify();
  });
  if (!co_await job->signal.wait())
    co_return std::unexpected(Error(Code::operation_cancelled, "the read was cancelled"));
  co_return std::move(job->result);
}

asio::awaitable<Result<RangeResult>> get_range_impl(std::shared_ptr<EmbeddedTransaction> self,
                                                    std::string begin, std::string end,
                                                    std::size_t limit, bool reverse,
                                                    bool snapshot) {
  auto r = std::make_shared<RangeRead>();
  r->begin = std::move(begin);
  r->end = std::move(end);
  r->limit = limit;
  r->reverse = reverse;
  r->snapshot = snapshot;
  // One row more than asked, to tell whether more exist.
  r->want = limit == 0 ? std::numeric_limits<std::size_t>::max() : limit + 1;
  auto started = self->range_start(*r);
  if (!started) co_return std::unexpected(std::move(started).error());
  if (!*started) {
    // Capturing `self` keeps the transaction, and through it the engine, alive until the reader is
    // done, even if the caller has let go.
    self->engine().post_read([self, r] {
      r->read_rest(self->engine());
      r->signal.notify();
    });
    if (!co_await r->signal.wait())
      co_return std::unexpected(Error(Code::operation_cancelled, "the read was cancelled"));
  }
  co_return self->range_finish(*r);
}

}  // namespace

asio::awaitable<Result<std::optional<std::string>>> EmbeddedTransaction::get(std::string key,
                                                                             bool snapshot) {
  // The coroutine owns a reference to the transaction, so a caller may drop its own while the read
  // is pending.
  return get_impl(std::static_pointer_cast<EmbeddedTransaction>(shared_from_this()),
                  std::move(key), snapshot);
}

asio::awaitable<Result<std::vector<std::optional<std::string>>>> EmbeddedTransaction::get_many(
    std::vector<std::string> keys, bool snapshot) {
  return get_many_impl(std::static_pointer_cast<EmbeddedTransaction>(shared_from_this()),
                       std::move(keys), snapshot);
}

asio::awaitable<Result<RangeResult>> EmbeddedTransaction::get_range(std::string begin,
                                                                    std::string end,
                                                                    std::size_t limit,
                                                                    bool reverse, bool snapshot) {
  return get_range_impl(std::static_pointer_cast<EmbeddedTransaction>(shared_from_this()),
                        std::move(begin), std::move(end), limit, reverse, snapshot);
}

// --- Mutations -----------------------------------------------------------------

bool EmbeddedTransaction::mutation_allowed(std::string_view key) {
  // Called with `mutex_` held. A refusal is remembered, not returned, so the mutation that was
  // skipped still makes the commit fail.
  if (state_ == State::cancelled) {
    remember(Error(Code::transaction_cancelled));
    return false;
  }
  if (state_ != State::open) {
    remember(Error(Code::client_invalid_operation, "write after commit"));
    return false;
  }
  if (engine_->read_only()) {
    remember(Error(Code::read_only));
    return false;
  }
  if (auto e = check_key(key)) {
    remember(*e);
    return false;
  }
  return true;
}

// The skip flag is good for one write and is used up here; the write after it records its range
// again.
void EmbeddedTransaction::add_write_range(std::string_view begin, std::string_view end) {
  if (skip_next_write_range_) {
    skip_next_write_range_ = false;
    return;
  }
  write_ranges_.push_back(KeyRange{std::string(begin), std::string(end)});
}

void EmbeddedTransaction::add_write_key(std::string_view key) {
  if (skip_next_write_range_) {
    skip_next_write_range_ = false;
    return;
  }
  write_ranges_.push_back(KeyRange{std::string(key), key_after(key)});
}

void EmbeddedTransaction::set(std::string_view key, std::string_view value) {
  std::lock_guard lock(mutex_);
  if (!mutation_allowed(key)) return;
  // Refused before anything changes, so neither the writes nor `bytes_` include the rejected
  // value.
  if (value.size() > kMaxValueBytes) return remember(Error(Code::value_too_large));
  writes_.set(key, value);
  // Adds up what was asked, not what remains: setting a 3-byte key to a 10-byte value twice counts
  // 26.
  bytes_ += key.size() + value.size();
  add_write_key(key);
}

void EmbeddedTransaction::set_blind(std::string_view key, std::string_view value) {
  std::lock_guard lock(mutex_);
  if (!mutation_allowed(key)) return;
  if (value.size() > kMaxValueBytes) return remember(Error(Code::value_too_large));
  // No write conflict range is recorded, which is the difference from set().
  writes_.set_blind(key, value);
  bytes_ += key.size() + value.size();
  // Stands for the next write's missing range, if one was asked for.
  skip_next_write_range_ = false;
}

void EmbeddedTransaction::clear(std::string_view key) { clear_key(key, /*once=*/false); }

void EmbeddedTransaction::clear_once(std::string_view key) { clear_key(key, /*once=*/true); }

void EmbeddedTransaction::clear_key(std::string_view key, bool once) {
  std::lock_guard lock(mutex_);
  if (!mutation_allowed(key)) return;
  writes_.clear(key, once);
  bytes_ += key.size();
  add_write_key(key);
}

void EmbeddedTransaction::clear_range(std::string_view begin, std::string_view end) {
  std::lock_guard lock(mutex_);
  // The empty key passes the key check, so this tests only the state and the read-only engine. The
  // bounds have their own check, which allows an end of "\xff".
  if (!mutation_allowed({})) return;
  if (auto e = check_range(begin, end)) return remember(*e);
  if (begin > end) return remember(Error(Code::inverted_range));
  // An empty range writes nothing and leaves a pending skip flag for the next real write.
  if (begin == end) return;
  writes_.clear_range(begin, end);
  bytes_ += begin.size() + end.size();
  add_write_range(begin, end);
}

// Does not read the key: only the operand and a write range are recorded, so the add alone makes
// the transaction depend on no earlier value.
void EmbeddedTransaction::atomic_add(std::string_view key, std::string_view operand) {
  std::lock_guard lock(mutex_);
  if (!mutation_allowed(key)) return;
  if (operand.size() > kMaxValueBytes) return remember(Error(Code::value_too_large));
  writes_.add(key, operand);
  bytes_ += key.size() + operand.size();
  add_write_key(key);
}

void EmbeddedTransaction::add_read_conflict_range(std::string_view begin, std::string_view end) {
  std::lock_guard lock(mutex_);
  if (state_ != State::open) return;
  if (begin > end) return remember(Error(Code::inverted_range));
  if (begin == end) return;
  // A read range means something only against a read version, and that comes from the view.
  // Without one, commit() would mark the request as having none.
  ensure_view();
  read_ranges_.push_back(KeyRange{std::string(begin), std::string(end)});
}

void EmbeddedTransaction::add_write_conflict_range(std::string_view begin, std::string_view end) {
  std::lock_guard lock(mutex_);
  if (state_ != State::open) return;
  if (begin > end) return remember(Error(Code::inverted_range));
  if (begin == end) return;
  bytes_ += begin.size() + end.size();
  // Pushed directly, so the skip flag neither suppresses this range nor is used up by it. Such a
  // range alone also makes commit() submit a request although nothing is written.
  write_ranges_.push_back(KeyRange{std::string(begin), std::string(end)});
}

void EmbeddedTransaction::set_next_write_no_write_conflict_range() {
  std::lock_guard lock(mutex_);
  skip_next_write_range_ = true;
}

// The watch is only listed here; commit() fills in the value to compare with and passes it on. A
// refusal is delivered through the watch itself, as the method has no other way to report it.
Watch EmbeddedTransaction::watch(std::string_view key) {
  auto w = engine_->new_watch(std::string(key));
  if (w->closed()) return Watch(w);
  std::optional<Error> refuse;
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::open)
      refuse = Error(Code::client_invalid_operation, "watch on a finished transaction");
    else if (auto e = check_key(key))
      refuse = *e;
    else
      watches_.push_back(w);
  }
  if (refuse) {
    w->release_slot();
    w->complete(std::unexpected(*refuse));
  }
  return Watch(w);
}

// --- Commit --------------------------------------------------------------------

namespace {

// What commit() decided under the lock, acted on once it is released. With neither an error nor a
// request there is nothing to write and the commit succeeds at once.
struct Prepared {
  std::optional<Error> error;
  std::shared_ptr<CommitRequest> request;                     // null: nothing to write
  std::vector<std::shared_ptr<EmbeddedWatch>> watches_to_arm;  // read-only commit
  std::shared_ptr<core::Wakeup> applied;  // notified here unless the request carries it
  bool empty = false;  // a request without writes (set_read_applied)
};

}  // namespace

asio::awaitable<Result<void>> EmbeddedTransaction::commit() {
  auto self = std::static_pointer_cast<EmbeddedTransaction>(shared_from_this());
  // The transaction is passed as a parameter and not captured: the lambda object dies at the end
  // of this statement, while parameters live in the coroutine's frame.
  return [](std::shared_ptr<EmbeddedTransaction> tr) -> asio::awaitable<Result<void>> {
    Prepared prep;
    {
      // Held for this block only: drop_watches() below takes the same mutex, and the coroutine
      // must not suspend while holding it.
      std::lock_guard lock(tr->mutex_);
      prep.applied = tr->applied_;
      if (tr->state_ == State::cancelled) {
        prep.error = Error(Code::transaction_cancelled);
      } else if (tr->state_ != State::open) {
        prep.error = Error(Code::client_invalid_operation, "the transaction has already committed");
      } else if (Clock::now() >= tr->deadline_) {
        prep.error = Error(Code::transaction_timed_out);
      } else if (tr->deferred_) {
        prep.error = *tr->deferred_;
      } else if (tr->bytes_ > kMaxTransactionBytes) {
        prep.error = Error(Code::transaction_too_large);
      } else if (tr->view_ && Clock::now() - tr->read_time_ > tr->engine_->max_age()) {
        prep.error = Error(Code::transaction_too_old);
      } else {
        // The value each watch compares against: what this transaction sees.
        for (auto& w : tr->watches_) {
          if (w->closed()) continue;
          // Read as a snapshot so that a watch adds no read range and cannot cause a conflict. It
          // may take the transaction's view if there is none yet.
          auto v = tr->read_point(w->key(), /*snapshot=*/true);
          if (!v) {
            prep.error = v.error();
            break;
          }
          w->expected = std::move(*v);
        }
      }
      if (prep.error) {
        tr->last_error_ = *prep.error;
        // A failed commit ends the transaction, and reset() is needed to use it again. The other
        // states stay as they are, so a second commit() does not disturb one under way.
        if (tr->state_ == State::open) tr->state_ = State::committed;
      } else if (tr->writes_.empty() && tr->write_ranges_.empty() &&
                 !(tr->read_applied_ && tr->view_ && tr->view_->version > tr->engine_->read_view()->version)) {
        // Nothing to write, and nothing read beyond the durable version. Had the view been at
        // version 12 with read_view() at 10, the transaction would go on to submit an empty commit
        // instead.
        tr->state_ = State::committed;
        prep.watches_to_arm.swap(tr->watches_);
      } else if (tr->engine_->read_only()) {
        // add_write_conflict_range does not test for a read-only engine, so a transaction with
        // only such ranges gets this far.
        prep.error = Error(Code::read_only);
        tr->last_error_ = *prep.error;
        tr->state_ = State::committed;
      } else {
        // Without writes only when it read commits not yet durable: an
        // empty commit, answered once they are (it checks no conflicts).
        prep.empty = tr->writes_.empty() && tr->write_ranges_.empty();
        auto req = std::make_shared<CommitRequest>();
        // With snapshot reads alone `read_ranges_` is empty, so the request claims no read version
        // even though a view exists.
        req->has_read_version = tr->view_ != nullptr && !tr->read_ranges_.empty() && !prep.empty;
        req->applied = tr->applied_;
        req->follows = tr->read_applied_ || tr->applied_ != nullptr;
        if (tr->view_) {
          req->read_version = tr->view_->version;
          req->read_time = tr->read_time_;
        }
        req->read_ranges = std::move(tr->read_ranges_);
        req->write_ranges = std::move(tr->write_ranges_);
        req->writes = std::move(tr->writes_);
        // A moved-from object is in an unspecified state; this makes it properly empty again.
        tr->writes_.reset();
        req->watches.swap(tr->watches_);
        // From here reads are refused with used_during_commit, and reset() leaves the transaction
        // alone until the answer is in.
        tr->state_ = State::committing;
        prep.request = std::move(req);
      }
    }
    if (prep.error) {
      // No request will carry the wakeup on this path, so it is notified here.
      if (prep.applied) prep.applied->notify();
      tr->drop_watches(*prep.error);
      co_return std::unexpected(*prep.error);
    }
    if (!prep.request) {
      if (prep.applied) prep.applied->notify();
      tr->engine_->arm_watches(prep.watches_to_arm);
      co_return Result<void>{};
    }

    // The commit's records are encoded here, on the caller's thread, not on
    // the committer's, which every commit waits for.
    prep.request->encode();
    tr->engine_->submit(prep.request);
    const bool answered = co_await prep.request->signal.wait();

    std::lock_guard lock(tr->mutex_);
    // Set whatever the outcome, so a retry after a failed commit also has to go through reset().
    tr->state_ = State::committed;
    if (!answered) {
      // Cancelled while the committer had it: the outcome is not known here.
      co_return std::unexpected(
          tr->fail(Error(Code::commit_unknown_result, "the wait for the commit was cancelled")));
    }
    if (!prep.request->result) co_return std::unexpected(tr->fail(prep.request->result.error()));
    // An empty commit wrote nothing, so it leaves the committed version unset.
    if (!prep.empty) tr->committed_version_ = static_cast<std::int64_t>(*prep.request->result);
    co_return Result<void>{};
  }(std::move(self));
}

std::int64_t EmbeddedTransaction::committed_version() const {
  std::lock_guard lock(mutex_);
  return committed_version_;
}

// reset() keeps the deadline, so it spans retries. Reads already handed to reader threads go on
// with the copy they took.
void EmbeddedTransaction::set_deadline(std::chrono::steady_clock::time_point deadline) {
  std::lock_guard lock(mutex_);
  deadline_ = deadline;
}

std::size_t EmbeddedTransaction::approximate_size() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

std::optional<Error> EmbeddedTransaction::last_error() const {
  std::lock_guard lock(mutex_);
  return last_error_;
}

void EmbeddedTransaction::reset() {
  // Comes before the lock because drop_watches takes `mutex_` itself. During a commit the list is
  // empty, the watches having moved into the request, so those are not touched.
  drop_watches(Error(Code::transaction_cancelled));
  std::lock_guard lock(mutex_);
  if (state_ == State::committing) return;  // the committer still owns it
  // Makes a read still running on the old attempt fail when it finishes, instead of adding its
  // ranges to the new one.
  ++epoch_;
  state_ = State::open;
  view_.reset();
  writes_.reset();
  read_ranges_.clear();
  write_ranges_.clear();
  skip_next_write_range_ = false;
  fill_cache_ = true;
  read_applied_ = false;
  applied_.reset();
  bytes_ = 0;
  deferred_.reset();
  last_error_.reset();
  committed_version_ = -1;
}

// Only an open transaction changes state, so a commit already submitted is not called back. Once
// cancelled, reads, mutations and commit fail until reset().
void EmbeddedTransaction::cancel() {
  {
    std::lock_guard lock(mutex_);
    if (state_ == State::open) state_ = State::cancelled;
  }
  drop_watches(Error(Code::transaction_cancelled));
}

}  // namespace mirvak::kv::embedded
