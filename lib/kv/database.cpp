/*
 * Forwards the calls of the Database and Transaction handles to a backend object, and holds the
 * state that the handles themselves need. Copies of a Database share one RunLimit, where the first
 * time-out under a start-up limit is remembered for later runs. When an attempt fails and may be
 * retried, Database::run calls Transaction::on_error, which counts the cause and passes it to the
 * backend; the default there sleeps in retry_backoff and then resets. A WatchState takes one
 * result under its mutex and signals its waiter, while the Watch handle cancels that state when it
 * is destroyed or overwritten.
 */
#include "kv/database.hpp"

#include "kv/backend.hpp"
#include "kv/fdb/backend.hpp"
#include "kv/retries.hpp"
#include "core/wakeup.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>

namespace mirvak::kv {

namespace asio = boost::asio;

// --- Database ----------------------------------------------------------------

struct Database::RunLimit {
  // Zero means no limit. It is atomic so that run_limit reads it without the mutex, which guards
  // only `unanswered`.
  std::atomic<std::int64_t> ms{0};
  mutable std::mutex mutex;
  // Set at most once and kept when the limit is lifted; Database::run consults it only while a
  // positive limit applies, so runs go ahead again after limit_runs(0).
  std::optional<Error> unanswered;
};

Database::Database(std::shared_ptr<DatabaseBackend> backend)
    : backend_(std::move(backend)), limit_(std::make_shared<RunLimit>()) {}

// Const because it changes the state shared by the copies, not the handle. A default-constructed
// Database has no such state, and the call does nothing.
void Database::limit_runs(std::chrono::milliseconds limit) const {
  if (!limit_) return;
  // A negative limit is stored as zero, that is, as no limit.
  limit_->ms.store(std::max<std::int64_t>(0, limit.count()), std::memory_order_release);
}

std::optional<Error> Database::unanswered() const {
  if (!limit_) return std::nullopt;
  std::lock_guard lock(limit_->mutex);
  return limit_->unanswered;
}

std::chrono::milliseconds Database::run_limit() const {
  if (!limit_) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(limit_->ms.load(std::memory_order_acquire));
}

// Only a time-out is rewritten; other errors pass through without taking the lock.
Error Database::ended_under_limit(Error error, std::chrono::milliseconds limit) const {
  if (!limit_ || error.code() != Code::transaction_timed_out) return error;
  const std::int64_t ms = limit.count();
  // Whole seconds are shown as such: 30000 gives "30 s", while 1500 gives "1500 ms".
  std::string within = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
  Error answer(Code::transaction_timed_out, "the store did not answer within " + within);
  std::lock_guard lock(limit_->mutex);
  // The first time-out wins. Runs that time out together all return that one error, even if their
  // own limits differed.
  if (!limit_->unanswered) limit_->unanswered = answer;
  return *limit_->unanswered;
}

Result<Database> Database::open_fdb(const FdbOptions& options) { return fdb::open(options); }

// Needs a handle with a backend, as set_max_watches and inject_commit_fault do; the queries that
// follow also answer on an empty handle.
Transaction Database::create_transaction() const {
  return Transaction(backend_->create_transaction());
}

void Database::set_max_watches(std::size_t limit) const { backend_->set_max_watches(limit); }

std::size_t Database::inline_point_reads() const { return backend_ ? backend_->inline_point_reads() : 0; }
bool Database::reads_applied() const { return backend_ && backend_->reads_applied(); }
std::optional<Error> Database::refusing_writes() const {
  return backend_ ? backend_->refusing_writes() : std::nullopt;
}

std::shared_ptr<const std::atomic<std::uint64_t>> Database::writes_under(std::string prefix) const {
  return backend_ ? backend_->writes_under(std::move(prefix)) : nullptr;
}

void Database::inject_commit_fault(CommitFault fault) const { backend_->inject_commit_fault(fault); }

void Database::close() const {
  if (backend_) backend_->close();
}

// Picks a random wait between a quarter of the cap and the cap, which doubles with each attempt.
// Attempt 1 has a cap of 1000 µs and waits 250 to 1000 µs; attempt 4 has a cap of 8000 µs; from
// attempt 8 the shifted value of 128000 is cut to 100000 µs. `attempt` must be at least 1, since 0
// would make the shift negative.
asio::awaitable<void> detail::retry_backoff(int attempt,
                                            std::chrono::steady_clock::time_point deadline) {
  // One generator per thread needs no lock. It is used only before the first co_await, after which
  // the coroutine might resume on another thread.
  thread_local std::minstd_rand rng{std::random_device{}()};
  const int shift = std::min(attempt - 1, 7);
  const auto cap = std::min<std::int64_t>(std::int64_t{1000} << shift, 100'000);  // microseconds
  std::uniform_int_distribution<std::int64_t> dist(cap / 4, cap);
  auto wait = std::chrono::microseconds(dist(rng));
  auto now = std::chrono::steady_clock::now();
  if (deadline != std::chrono::steady_clock::time_point::max()) {
    // With the deadline already passed there is no sleep; the caller goes on at once.
    if (deadline <= now) co_return;
    wait = std::min(wait, std::chrono::duration_cast<std::chrono::microseconds>(deadline - now));
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  // as_tuple delivers the timer's error code as a value, so an aborted wait ends the sleep early
  // instead of throwing.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

Error detail::gave_up_too_old(int attempts) {
  return Error(Code::transaction_too_old,
               "gave up after " + std::to_string(attempts) +
                   " attempts that each ran past the transaction time limit; the work must be "
                   "split into smaller transactions");
}

// --- Transaction -------------------------------------------------------------

Transaction::Transaction(std::shared_ptr<TransactionBackend> backend)
    : backend_(std::move(backend)) {}

Transaction::~Transaction() = default;

asio::awaitable<Result<std::optional<std::string>>> Transaction::get(std::string key,
                                                                     bool snapshot) {
  return backend_->get(std::move(key), snapshot);
}

asio::awaitable<Result<std::vector<std::optional<std::string>>>> Transaction::get_many(
    std::vector<std::string> keys, bool snapshot) {
  return backend_->get_many(std::move(keys), snapshot);
}

asio::awaitable<Result<RangeResult>> Transaction::get_range(std::string begin, std::string end,
                                                            std::size_t limit, bool reverse,
                                                            bool snapshot) {
  return backend_->get_range(std::move(begin), std::move(end), limit, reverse, snapshot);
}

void Transaction::set(std::string_view key, std::string_view value) { backend_->set(key, value); }
void Transaction::set_blind(std::string_view key, std::string_view value) { backend_->set_blind(key, value); }
void Transaction::clear(std::string_view key) { backend_->clear(key); }
void Transaction::clear_once(std::string_view key) { backend_->clear_once(key); }
void Transaction::clear_range(std::string_view begin, std::string_view end) {
  backend_->clear_range(begin, end);
}
void Transaction::atomic_add(std::string_view key, std::string_view operand_le) {
  backend_->atomic_add(key, operand_le);
}
// Encodes the delta as eight little-endian bytes in two's complement. 258 becomes 02 01 followed
// by six zero bytes; -1 becomes eight FF bytes, which subtract one because the addition wraps
// modulo 2^64.
void Transaction::atomic_add(std::string_view key, std::int64_t delta) {
  auto v = static_cast<std::uint64_t>(delta);
  char buf[8];
  for (int i = 0; i < 8; ++i) buf[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  backend_->atomic_add(key, std::string_view(buf, 8));
}

void Transaction::add_read_conflict_range(std::string_view begin, std::string_view end) {
  backend_->add_read_conflict_range(begin, end);
}
// The key with a zero byte appended is its immediate successor in byte order, so the half-open
// range holds just this key: for "ab" it leaves out "abc" and even "ab\0".
void Transaction::add_read_conflict_key(std::string_view key) {
  std::string end(key);
  end.push_back('\0');
  backend_->add_read_conflict_range(key, end);
}
void Transaction::add_write_conflict_range(std::string_view begin, std::string_view end) {
  backend_->add_write_conflict_range(begin, end);
}
// Uses the same successor key as add_read_conflict_key to cover exactly one key.
void Transaction::add_write_conflict_key(std::string_view key) {
  std::string end(key);
  end.push_back('\0');
  backend_->add_write_conflict_range(key, end);
}
void Transaction::set_next_write_no_write_conflict_range() {
  backend_->set_next_write_no_write_conflict_range();
}

void Transaction::set_read_version(std::int64_t version) { backend_->set_read_version(version); }
void Transaction::set_reads_uncached() { backend_->set_reads_uncached(); }
std::int64_t Transaction::pinned_read_version() const { return backend_->pinned_read_version(); }
void Transaction::set_read_applied() { backend_->set_read_applied(); }
void Transaction::notify_when_applied(std::shared_ptr<core::Wakeup> applied) {
  backend_->notify_when_applied(std::move(applied));
}

Watch Transaction::watch(std::string_view key) { return backend_->watch(key); }

asio::awaitable<Result<void>> Transaction::commit() { return backend_->commit(); }
std::int64_t Transaction::committed_version() const { return backend_->committed_version(); }
std::string Transaction::committed_stamp() const { return backend_->committed_stamp(); }
void Transaction::set_deadline(std::chrono::steady_clock::time_point deadline) {
  backend_->set_deadline(deadline);
}
std::size_t Transaction::approximate_size() const { return backend_->approximate_size(); }
std::optional<Error> Transaction::last_error() const { return backend_->last_error(); }
namespace {
// Process-wide totals across all databases. Relaxed order is enough because no other data is
// published through them.
std::atomic<std::uint64_t> retried_conflicts{0};
std::atomic<std::uint64_t> retried_too_old{0};
std::atomic<std::uint64_t> retried_unknown{0};
std::atomic<std::uint64_t> retried_other{0};
}  // namespace

// The four loads are separate, so counts taken during retries may not belong to one instant.
RetryCounts retry_counts() {
  return RetryCounts{.conflicts = retried_conflicts.load(std::memory_order_relaxed),
                     .too_old = retried_too_old.load(std::memory_order_relaxed),
                     .unknown_result = retried_unknown.load(std::memory_order_relaxed),
                     .other = retried_other.load(std::memory_order_relaxed)};
}

// Not a coroutine: the count rises when this is called, before the returned awaitable is awaited.
// Failures that end Database::run before it gets here are not counted.
asio::awaitable<Result<void>> Transaction::on_error(Error error, int attempt,
                                                    std::chrono::steady_clock::time_point deadline) {
  switch (error.code()) {
    case Code::not_committed: retried_conflicts.fetch_add(1, std::memory_order_relaxed); break;
    case Code::transaction_too_old: retried_too_old.fetch_add(1, std::memory_order_relaxed); break;
    case Code::commit_unknown_result: retried_unknown.fetch_add(1, std::memory_order_relaxed); break;
    default: retried_other.fetch_add(1, std::memory_order_relaxed); break;
  }
  return backend_->on_error(std::move(error), attempt, deadline);
}
// The default wakes the caller at once, so a waiter does not hang on a backend that does not
// override this. A null pointer is accepted.
void TransactionBackend::notify_when_applied(std::shared_ptr<core::Wakeup> applied) {
  if (applied) applied->notify();
}

// The default does not look at the error and always reports success, so deciding what is retryable
// stays with the caller.
asio::awaitable<Result<void>> TransactionBackend::on_error(Error error, int attempt,
                                                           std::chrono::steady_clock::time_point deadline) {
  (void)error;
  co_await detail::retry_backoff(attempt, deadline);
  reset();
  co_return Result<void>{};
}
void Transaction::reset() { backend_->reset(); }
void Transaction::cancel() { backend_->cancel(); }

// --- Watch -------------------------------------------------------------------

Watch::Watch(std::shared_ptr<WatchState> state) : state_(std::move(state)) {}

// The watch held so far is cancelled before it is replaced, which ends any wait on it. The
// self-check keeps an assignment to itself from cancelling a live watch, and the moved-from handle
// is left empty.
Watch& Watch::operator=(Watch&& other) noexcept {
  if (this != &other) {
    if (state_) state_->cancel();
    state_ = std::move(other.state_);
  }
  return *this;
}

Watch::~Watch() {
  if (state_) state_->cancel();
}

asio::awaitable<Result<void>> Watch::wait() {
  if (!state_) co_return std::unexpected(Error(Code::client_invalid_operation, "empty watch"));
  // The coroutine's own reference keeps the state alive if the Watch is moved or destroyed during
  // the wait; destruction then ends the wait through cancel.
  auto state = state_;
  co_return co_await state->wait();
}

bool Watch::ready() const { return state_ && state_->ready(); }

void Watch::cancel() {
  if (state_) state_->cancel();
}

// --- WatchState --------------------------------------------------------------

WatchState::~WatchState() = default;

// The first result stands; later calls neither change it nor signal again. The signal comes after
// the lock is released, because the woken waiter takes the same mutex.
void WatchState::complete(Result<void> result) {
  {
    std::lock_guard lock(mutex_);
    if (result_) return;
    result_ = std::move(result);
  }
  signal_.notify();
}

// Also true after a cancellation has finished, since cancel stores an error as the result.
bool WatchState::ready() const {
  std::lock_guard lock(mutex_);
  return result_.has_value();
}

// Turns true as soon as cancel has marked the state, a moment before ready does.
bool WatchState::closed() const {
  std::lock_guard lock(mutex_);
  return result_.has_value() || cancelled_;
}

// Needs a state owned by a shared_ptr; `self` then holds it until the wait ends.
asio::awaitable<Result<void>> WatchState::wait() {
  auto self = shared_from_this();
  co_await signal_.wait();
  std::lock_guard lock(mutex_);
  // Copied rather than moved out, so the stored result stays intact for other readers.
  if (result_) co_return *result_;
  co_return std::unexpected(Error(Code::operation_cancelled));
}

void WatchState::cancel() {
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    if (!cancelled_) {
      cancelled_ = true;
      // Cancelling a watch that already has its result only sets the flag: on_cancel is not run
      // and the result stays.
      first = !result_.has_value();
    }
  }
  // Both calls run without the mutex, as complete locks it itself. If a real result arrives
  // between the unlock and complete, it is kept and the cancellation error is dropped.
  if (first) {
    on_cancel();
    complete(std::unexpected(Error(Code::operation_cancelled)));
  }
}

}  // namespace mirvak::kv
