#include "kv/embedded/transaction.hpp"

#include <rocksdb/db.h>
#include <rocksdb/iterator.h>
#include <rocksdb/options.h>
#include <rocksdb/slice.h>


#include <limits>

namespace mirvak::kv::embedded {

namespace asio = boost::asio;

namespace {

// Keys at or above this are FoundationDB's system key space.
constexpr std::string_view kSystemPrefix = "\xff";

rocksdb::Slice slice(std::string_view s) { return rocksdb::Slice(s.data(), s.size()); }
std::string_view view_of(const rocksdb::Slice& s) { return std::string_view(s.data(), s.size()); }

std::string key_after(std::string_view key) {
  std::string out(key);
  out.push_back('\0');
  return out;
}

std::optional<Error> check_key(std::string_view key) {
  if (key.size() > kMaxKeyBytes) return Error(Code::key_too_large);
  if (!key.empty() && static_cast<unsigned char>(key[0]) == 0xFF)
    return Error(Code::key_outside_legal_range);
  return std::nullopt;
}

std::optional<Error> check_range(std::string_view begin, std::string_view end) {
  if (begin.size() > kMaxKeyBytes + 1 || end.size() > kMaxKeyBytes + 1)
    return Error(Code::key_too_large);
  if (begin > kSystemPrefix || end > kSystemPrefix) return Error(Code::key_outside_legal_range);
  return std::nullopt;
}

}  // namespace

EmbeddedTransaction::EmbeddedTransaction(std::shared_ptr<Engine> engine)
    : engine_(std::move(engine)) {}

EmbeddedTransaction::~EmbeddedTransaction() {
  drop_watches(Error(Code::transaction_cancelled));
}

Error EmbeddedTransaction::fail(Error e) {
  last_error_ = e;
  return e;
}

void EmbeddedTransaction::remember(Error e) {
  last_error_ = e;
  if (!deferred_) deferred_ = std::move(e);
}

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
  if (view_ && Clock::now() - read_time_ > kMaxTransactionAge)
    return Error(Code::transaction_too_old);
  return std::nullopt;
}

void EmbeddedTransaction::ensure_view() {
  if (view_) return;
  view_ = engine_->read_view();
  read_time_ = Clock::now();
}

Result<void> EmbeddedTransaction::view_current() const {
  if (engine_->read_only() && view_->generation != engine_->generation())
    return std::unexpected(Error(Code::transaction_too_old, "the read-only view caught up"));
  return {};
}

Result<std::optional<std::string>> EmbeddedTransaction::read_base(std::string_view key) {
  rocksdb::ReadOptions ro;
  ro.snapshot = view_->snapshot;
  std::string value;
  auto s = engine_->db()->Get(ro, slice(key), &value);
  if (s.IsNotFound()) return std::optional<std::string>();
  if (!s.ok()) return std::unexpected(Error(Code::io_error, s.ToString()));
  return std::optional<std::string>(std::move(value));
}

Result<std::optional<std::string>> EmbeddedTransaction::read_point(std::string_view key,
                                                                   bool snapshot) {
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
  std::shared_lock<std::shared_mutex> guard;
  if (engine_->read_only()) guard = std::shared_lock(engine_->catch_up_lock());
  if (auto ok = view_current(); !ok) return std::unexpected(ok.error());
  auto base = read_base(key);
  if (!base) return base;
  if (!snapshot) read_ranges_.push_back(KeyRange{std::string(key), key_after(key)});
  if (const PointOp* op = writes_.point(key)) return apply_adds(*base, op->operands);
  return base;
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

Result<RangeResult> EmbeddedTransaction::get_range_now(std::string_view begin,
                                                       std::string_view end, std::size_t limit,
                                                       bool reverse, bool snapshot) {
  std::lock_guard lock(mutex_);
  if (auto e = unusable_for_read()) return std::unexpected(fail(*e));
  if (auto e = check_range(begin, end)) return std::unexpected(fail(*e));
  RangeResult out;
  if (!(begin < end)) return out;
  ensure_view();
  quiet_rocksdb_counters();
  std::shared_lock<std::shared_mutex> guard;
  if (engine_->read_only()) guard = std::shared_lock(engine_->catch_up_lock());
  if (auto ok = view_current(); !ok) return std::unexpected(fail(ok.error()));

  // One row more than asked, to tell whether more exist.
  const std::size_t want =
      limit == 0 ? std::numeric_limits<std::size_t>::max() : limit + 1;
  auto& rows = out.rows;

  rocksdb::ReadOptions ro;
  ro.snapshot = view_->snapshot;
  const rocksdb::Slice lower = slice(begin), upper = slice(end);
  ro.iterate_lower_bound = &lower;
  ro.iterate_upper_bound = &upper;
  std::unique_ptr<rocksdb::Iterator> it(engine_->db()->NewIterator(ro));
  const auto& points = writes_.points();
  const auto pbegin = points.lower_bound(begin);
  const auto pend = points.lower_bound(end);

  // Emits the row of a point operation, given the stored row under the same
  // key, if any.
  auto emit_point = [&](const std::string& key, const PointOp& op,
                        std::optional<std::string_view> base) {
    switch (op.kind) {
      case PointOp::Kind::set: rows.push_back(KeyValue{key, op.value}); break;
      case PointOp::Kind::clear: break;
      case PointOp::Kind::add:
        rows.push_back(KeyValue{key, apply_adds(base, op.operands).value_or(std::string())});
        break;
    }
  };

  if (!reverse) {
    it->Seek(lower);
    auto p = pbegin;
    while (rows.size() < want) {
      while (it->Valid()) {
        auto r = writes_.cleared_range(view_of(it->key()));
        if (!r) break;
        it->Seek(slice(r->second));
      }
      const bool has_base = it->Valid();
      const bool has_point = p != pend;
      if (!has_base && !has_point) break;
      int cmp = !has_base ? 1 : !has_point ? -1 : view_of(it->key()).compare(p->first);
      if (cmp < 0) {
        rows.push_back(KeyValue{it->key().ToString(), it->value().ToString()});
        it->Next();
      } else {
        std::optional<std::string_view> base;
        if (cmp == 0) base = view_of(it->value());
        emit_point(p->first, p->second, base);
        if (cmp == 0) it->Next();
        ++p;
      }
    }
  } else {
    it->SeekToLast();
    auto p = std::make_reverse_iterator(pend);
    const auto prend = std::make_reverse_iterator(pbegin);
    while (rows.size() < want) {
      while (it->Valid()) {
        auto r = writes_.cleared_range(view_of(it->key()));
        if (!r) break;
        it->SeekForPrev(slice(r->first));
        if (it->Valid() && view_of(it->key()) >= std::string_view(r->first)) it->Prev();
      }
      const bool has_base = it->Valid();
      const bool has_point = p != prend;
      if (!has_base && !has_point) break;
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
  if (!it->status().ok()) return std::unexpected(fail(Error(Code::io_error, it->status().ToString())));

  if (!snapshot) {
    // The conflict range covers what was read, including the extra row.
    if (rows.size() == want) {
      if (!reverse)
        read_ranges_.push_back(KeyRange{std::string(begin), key_after(rows.back().key)});
      else
        read_ranges_.push_back(KeyRange{rows.back().key, std::string(end)});
    } else {
      read_ranges_.push_back(KeyRange{std::string(begin), std::string(end)});
    }
  }
  if (limit != 0 && rows.size() > limit) {
    rows.pop_back();
    out.more = true;
  }
  return out;
}

namespace {

asio::awaitable<Result<std::optional<std::string>>> get_impl(
    std::shared_ptr<EmbeddedTransaction> self, std::string key, bool snapshot) {
  co_return self->get_now(key, snapshot);
}

asio::awaitable<Result<std::vector<std::optional<std::string>>>> get_many_impl(
    std::shared_ptr<EmbeddedTransaction> self, std::vector<std::string> keys, bool snapshot) {
  std::vector<std::optional<std::string>> out;
  out.reserve(keys.size());
  for (const auto& key : keys) {
    auto r = self->get_now(key, snapshot);
    if (!r) co_return std::unexpected(std::move(r).error());
    out.push_back(std::move(*r));
  }
  co_return out;
}

asio::awaitable<Result<RangeResult>> get_range_impl(std::shared_ptr<EmbeddedTransaction> self,
                                                    std::string begin, std::string end,
                                                    std::size_t limit, bool reverse,
                                                    bool snapshot) {
  co_return self->get_range_now(begin, end, limit, reverse, snapshot);
}

}  // namespace

asio::awaitable<Result<std::optional<std::string>>> EmbeddedTransaction::get(std::string key,
                                                                             bool snapshot) {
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

void EmbeddedTransaction::add_write_range(std::string_view begin, std::string_view end) {
  if (skip_next_write_range_) {
    skip_next_write_range_ = false;
    return;
  }
  write_ranges_.push_back(KeyRange{std::string(begin), std::string(end)});
}

void EmbeddedTransaction::set(std::string_view key, std::string_view value) {
  std::lock_guard lock(mutex_);
  if (!mutation_allowed(key)) return;
  if (value.size() > kMaxValueBytes) return remember(Error(Code::value_too_large));
  writes_.set(key, value);
  bytes_ += key.size() + value.size();
  add_write_range(key, key_after(key));
}

void EmbeddedTransaction::clear(std::string_view key) {
  std::lock_guard lock(mutex_);
  if (!mutation_allowed(key)) return;
  writes_.clear(key);
  bytes_ += key.size();
  add_write_range(key, key_after(key));
}

void EmbeddedTransaction::clear_range(std::string_view begin, std::string_view end) {
  std::lock_guard lock(mutex_);
  if (!mutation_allowed({})) return;
  if (auto e = check_range(begin, end)) return remember(*e);
  if (begin > end) return remember(Error(Code::inverted_range));
  if (begin == end) return;
  writes_.clear_range(begin, end);
  bytes_ += begin.size() + end.size();
  add_write_range(begin, end);
}

void EmbeddedTransaction::atomic_add(std::string_view key, std::string_view operand) {
  std::lock_guard lock(mutex_);
  if (!mutation_allowed(key)) return;
  if (operand.size() > kMaxValueBytes) return remember(Error(Code::value_too_large));
  writes_.add(key, operand);
  bytes_ += key.size() + operand.size();
  add_write_range(key, key_after(key));
}

void EmbeddedTransaction::add_read_conflict_range(std::string_view begin, std::string_view end) {
  std::lock_guard lock(mutex_);
  if (state_ != State::open) return;
  if (begin > end) return remember(Error(Code::inverted_range));
  if (begin == end) return;
  ensure_view();
  read_ranges_.push_back(KeyRange{std::string(begin), std::string(end)});
}

void EmbeddedTransaction::add_write_conflict_range(std::string_view begin, std::string_view end) {
  std::lock_guard lock(mutex_);
  if (state_ != State::open) return;
  if (begin > end) return remember(Error(Code::inverted_range));
  if (begin == end) return;
  bytes_ += begin.size() + end.size();
  write_ranges_.push_back(KeyRange{std::string(begin), std::string(end)});
}

void EmbeddedTransaction::set_next_write_no_write_conflict_range() {
  std::lock_guard lock(mutex_);
  skip_next_write_range_ = true;
}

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

struct Prepared {
  std::optional<Error> error;
  std::shared_ptr<CommitRequest> request;                     // null: nothing to write
  std::vector<std::shared_ptr<EmbeddedWatch>> watches_to_arm;  // read-only commit
};

}  // namespace

asio::awaitable<Result<void>> EmbeddedTransaction::commit() {
  auto self = std::static_pointer_cast<EmbeddedTransaction>(shared_from_this());
  return [](std::shared_ptr<EmbeddedTransaction> tr) -> asio::awaitable<Result<void>> {
    Prepared prep;
    {
      std::lock_guard lock(tr->mutex_);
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
      } else if (tr->view_ && Clock::now() - tr->read_time_ > kMaxTransactionAge) {
        prep.error = Error(Code::transaction_too_old);
      } else {
        // The value each watch compares against: what this transaction sees.
        for (auto& w : tr->watches_) {
          if (w->closed()) continue;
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
        if (tr->state_ == State::open) tr->state_ = State::committed;
      } else if (tr->writes_.empty() && tr->write_ranges_.empty()) {
        tr->state_ = State::committed;
        prep.watches_to_arm.swap(tr->watches_);
      } else if (tr->engine_->read_only()) {
        prep.error = Error(Code::read_only);
        tr->last_error_ = *prep.error;
        tr->state_ = State::committed;
      } else {
        auto req = std::make_shared<CommitRequest>();
        req->has_read_version = tr->view_ != nullptr && !tr->read_ranges_.empty();
        if (tr->view_) {
          req->read_version = tr->view_->version;
          req->read_time = tr->read_time_;
        }
        req->read_ranges = std::move(tr->read_ranges_);
        req->write_ranges = std::move(tr->write_ranges_);
        req->writes = std::move(tr->writes_);
        req->watches.swap(tr->watches_);
        tr->state_ = State::committing;
        prep.request = std::move(req);
      }
    }
    if (prep.error) {
      tr->drop_watches(*prep.error);
      co_return std::unexpected(*prep.error);
    }
    if (!prep.request) {
      tr->engine_->arm_watches(prep.watches_to_arm);
      co_return Result<void>{};
    }

    tr->engine_->submit(prep.request);
    const bool answered = co_await prep.request->signal.wait();

    std::lock_guard lock(tr->mutex_);
    tr->state_ = State::committed;
    if (!answered) {
      // Cancelled while the committer had it: the outcome is not known here.
      co_return std::unexpected(
          tr->fail(Error(Code::commit_unknown_result, "the wait for the commit was cancelled")));
    }
    if (!prep.request->result) co_return std::unexpected(tr->fail(prep.request->result.error()));
    tr->committed_version_ = static_cast<std::int64_t>(*prep.request->result);
    co_return Result<void>{};
  }(std::move(self));
}

std::int64_t EmbeddedTransaction::committed_version() const {
  std::lock_guard lock(mutex_);
  return committed_version_;
}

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
  drop_watches(Error(Code::transaction_cancelled));
  std::lock_guard lock(mutex_);
  if (state_ == State::committing) return;  // the committer still owns it
  state_ = State::open;
  view_.reset();
  writes_.reset();
  read_ranges_.clear();
  write_ranges_.clear();
  skip_next_write_range_ = false;
  bytes_ = 0;
  deferred_.reset();
  last_error_.reset();
  committed_version_ = -1;
}

void EmbeddedTransaction::cancel() {
  {
    std::lock_guard lock(mutex_);
    if (state_ == State::open) state_ = State::cancelled;
  }
  drop_watches(Error(Code::transaction_cancelled));
}

}  // namespace mirvak::kv::embedded
