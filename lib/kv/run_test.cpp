// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Database::run against a scripted backend: which transaction each attempt
// runs on, what reaches on_error, and which rule ends the loop. The
// backend keeps its back-off in the transaction, as FoundationDB's client
// does, so a loop that made a transaction per attempt would show a back-off
// that never grows.
#include "kv/backend.hpp"
#include "kv/database.hpp"
#include "kv/testing/kv_testing.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace mirvak::kv {
namespace {

namespace asio = boost::asio;
using testing::run_sync;

// What the scripted transactions report, shared with the test.
struct Script {
  // Result of each commit, in order; success once the list is used up.
  std::deque<std::optional<Error>> commits;
  // Likewise for each read.
  std::deque<std::optional<Error>> reads;
  // Errors on_error answers with instead of a retry, by call (1, 2, ...).
  std::map<int, Error> refuse_on_error;
  int transactions = 0;
  // One entry per on_error: the transaction's own call count (its back-off
  // step) and the attempt the loop named.
  std::vector<std::pair<int, int>> on_error_calls;
  int resets_by_on_error = 0;
  int cancels = 0;
  int deadlines_set = 0;
};

class ScriptedTransaction final : public TransactionBackend {
 public:
  explicit ScriptedTransaction(std::shared_ptr<Script> script) : script_(std::move(script)) {}

  asio::awaitable<Result<std::optional<std::string>>> get(std::string, bool) override {
    if (auto e = next(script_->reads)) co_return std::unexpected(*e);
    co_return std::optional<std::string>{};
  }
  asio::awaitable<Result<std::vector<std::optional<std::string>>>> get_many(std::vector<std::string> keys,
                                                                           bool) override {
    co_return std::vector<std::optional<std::string>>(keys.size());
  }
  asio::awaitable<Result<RangeResult>> get_range(std::string, std::string, std::size_t, bool, bool) override {
    co_return RangeResult{};
  }
  void set(std::string_view, std::string_view) override { ++writes_; }
  void clear(std::string_view) override { ++writes_; }
  void clear_range(std::string_view, std::string_view) override { ++writes_; }
  void atomic_add(std::string_view, std::string_view) override { ++writes_; }
  void add_read_conflict_range(std::string_view, std::string_view) override {}
  void add_write_conflict_range(std::string_view, std::string_view) override {}
  void set_next_write_no_write_conflict_range() override {}
  Watch watch(std::string_view) override { return Watch(); }
  asio::awaitable<Result<void>> commit() override {
    if (auto e = next(script_->commits)) co_return std::unexpected(*e);
    co_return Result<void>{};
  }
  std::int64_t committed_version() const override { return -1; }
  void set_deadline(std::chrono::steady_clock::time_point) override { ++script_->deadlines_set; }
  // Counts writes, so a body sees whether an earlier attempt's are gone.
  std::size_t approximate_size() const override { return writes_; }
  std::optional<Error> last_error() const override { return last_error_; }
  void reset() override {
    writes_ = 0;
    last_error_.reset();
  }
  void cancel() override { ++script_->cancels; }
  asio::awaitable<Result<void>> on_error(Error, int attempt, std::chrono::steady_clock::time_point) override {
    ++calls_;  // this transaction's back-off step
    script_->on_error_calls.emplace_back(calls_, attempt);
    if (auto it = script_->refuse_on_error.find(calls_); it != script_->refuse_on_error.end())
      co_return std::unexpected(it->second);
    reset();
    ++script_->resets_by_on_error;
    co_return Result<void>{};
  }

 private:
  std::optional<Error> next(std::deque<std::optional<Error>>& list) {
    if (list.empty()) return std::nullopt;
    std::optional<Error> e = list.front();
    list.pop_front();
    if (e) last_error_ = *e;
    return e;
  }

  std::shared_ptr<Script> script_;
  std::optional<Error> last_error_;
  std::size_t writes_ = 0;
  int calls_ = 0;
};

class ScriptedDatabase final : public DatabaseBackend {
 public:
  explicit ScriptedDatabase(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  std::shared_ptr<TransactionBackend> create_transaction() override {
    ++script_->transactions;
    return std::make_shared<ScriptedTransaction>(script_);
  }
  void set_max_watches(std::size_t) override {}
  void inject_commit_fault(CommitFault) override {}

 private:
  std::shared_ptr<Script> script_;
};

Error conflict() { return Error(Code::not_committed); }
Error unknown() { return Error(Code::commit_unknown_result); }
Error too_old() { return Error(Code::transaction_too_old); }

struct RunError {
  std::string text;
  std::optional<Error> kv;
  RunError(std::string t) : text(std::move(t)) {}  // NOLINT
  RunError(Error e) : text("kv"), kv(std::move(e)) {}  // NOLINT
};

// The body of every case: counts attempts and finds a clean transaction
// each time (nothing an earlier attempt wrote is left in it).
struct Body {
  int* attempts;
  asio::awaitable<std::expected<int, RunError>> operator()(Transaction& tr) const {
    ++*attempts;
    EXPECT_EQ(tr.approximate_size(), 0u) << "attempt " << *attempts;
    auto got = co_await tr.get("k");
    if (!got) co_return std::unexpected(RunError("wrapped: " + std::string(got.error().name())));
    tr.set("k", "v");
    tr.atomic_add("n", std::int64_t{1});
    co_return *attempts;
  }
};

TEST(KvRun, EveryAttemptRunsOnOneTransactionWhoseBackOffGrows) {
  auto script = std::make_shared<Script>();
  script->commits = {conflict(), unknown(), too_old(), conflict(), std::nullopt};
  Database db(std::make_shared<ScriptedDatabase>(script));
  int attempts = 0;
  auto r = run_sync(db.run(Body{&attempts}, RunOptions{.timeout = std::chrono::seconds(60)}));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, 5);
  EXPECT_EQ(script->transactions, 1);
  // The same transaction saw every error: its back-off went one step
  // further each time, and the loop numbered the attempts alike.
  EXPECT_EQ(script->on_error_calls, (std::vector<std::pair<int, int>>{{1, 1}, {2, 2}, {3, 3}, {4, 4}}));
  EXPECT_EQ(script->resets_by_on_error, 4);
  // The time limit is the run's, set once; a committed run cancels nothing.
  EXPECT_EQ(script->deadlines_set, 1);
  EXPECT_EQ(script->cancels, 0);
}

// Every rule that ends the loop, on the one transaction of the run.
TEST(KvRun, EndingRules) {
  struct Case {
    std::string name;
    std::deque<std::optional<Error>> commits;
    RunOptions options;
    std::map<int, Error> refuse_on_error;
    int attempts;  // bodies run
    std::string_view error;  // the error's name
    std::string detail;      // part of its message, when it matters
  };
  const Case cases[] = {
      {"non-retryable commit error", {Error(Code::transaction_too_large)}, {}, {}, 1, "transaction_too_large", ""},
      {"retry limit", {conflict(), conflict(), conflict(), conflict()}, {.retry_limit = 2}, {}, 3, "not_committed",
       ""},
      {"too old three times", {too_old(), conflict(), too_old(), too_old(), std::nullopt}, {}, {}, 4,
       "transaction_too_old", "gave up after 3 attempts"},
      {"unlimited too old", {too_old(), too_old(), too_old(), too_old(), std::nullopt}, {.too_old_limit = -1}, {}, 5,
       "", ""},
      {"on_error refuses", {conflict(), conflict(), std::nullopt}, {}, {{2, Error(Code::operation_cancelled)}}, 2,
       "operation_cancelled", ""},
      {"unknown result is retried", {unknown(), unknown(), std::nullopt}, {}, {}, 3, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = std::make_shared<Script>();
    script->commits = c.commits;
    script->refuse_on_error = c.refuse_on_error;
    Database db(std::make_shared<ScriptedDatabase>(script));
    int attempts = 0;
    auto r = run_sync(db.run(Body{&attempts}, c.options));
    EXPECT_EQ(attempts, c.attempts);
    EXPECT_EQ(script->transactions, 1);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(script->cancels, 0);
      continue;
    }
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().kv);
    EXPECT_EQ(r.error().kv->name(), c.error);
    EXPECT_NE(r.error().kv->message().find(c.detail), std::string::npos) << r.error().kv->message();
    // A run that gives up cancels its transaction.
    EXPECT_EQ(script->cancels, 1);
  }
}

// A body's own error ends the run; a retryable kv error it passes on (in its
// own error type) runs it again on the same, reset transaction.
TEST(KvRun, BodyErrors) {
  auto script = std::make_shared<Script>();
  Database db(std::make_shared<ScriptedDatabase>(script));
  int attempts = 0;
  auto own = run_sync(db.run([&attempts](Transaction&) -> asio::awaitable<std::expected<int, RunError>> {
    ++attempts;
    co_return std::unexpected(RunError("refused"));
  }));
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().text, "refused");
  EXPECT_EQ(attempts, 1);
  EXPECT_TRUE(script->on_error_calls.empty());

  // Reads that fail as too old, then as a conflict, then succeed.
  script->reads = {too_old(), conflict(), std::nullopt};
  attempts = 0;
  auto passed_on = run_sync(db.run(Body{&attempts}));
  ASSERT_TRUE(passed_on) << passed_on.error().text;
  EXPECT_EQ(attempts, 3);
  EXPECT_EQ(script->transactions, 2);  // one per run
  EXPECT_EQ(script->on_error_calls, (std::vector<std::pair<int, int>>{{1, 1}, {2, 2}}));

  // A non-retryable read error the body passes on ends the run as the body's.
  script->reads = {Error(Code::io_error)};
  attempts = 0;
  auto broken = run_sync(db.run(Body{&attempts}));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text, "wrapped: io_error");
  EXPECT_EQ(attempts, 1);
}

// A store that never answers, as a FoundationDB cluster that is down looks
// to its client: every read waits until the transaction's time limit, which
// the client library enforces, and then fails as timed out. Without a limit
// it waits for `forever` (long enough to fail a test that relies on it).
struct Silence {
  std::chrono::milliseconds forever{10'000};
  int transactions = 0;
  int reads = 0;
};

class SilentTransaction final : public TransactionBackend {
 public:
  explicit SilentTransaction(std::shared_ptr<Silence> silence) : silence_(std::move(silence)) {}

  asio::awaitable<Result<std::optional<std::string>>> get(std::string, bool) override {
    ++silence_->reads;
    co_await wait();
    last_error_ = Error(Code::transaction_timed_out);
    co_return std::unexpected(*last_error_);
  }
  asio::awaitable<Result<std::vector<std::optional<std::string>>>> get_many(std::vector<std::string>,
                                                                           bool) override {
    co_await wait();
    co_return std::unexpected(Error(Code::transaction_timed_out));
  }
  asio::awaitable<Result<RangeResult>> get_range(std::string, std::string, std::size_t, bool, bool) override {
    co_await wait();
    co_return std::unexpected(Error(Code::transaction_timed_out));
  }
  void set(std::string_view, std::string_view) override {}
  void clear(std::string_view) override {}
  void clear_range(std::string_view, std::string_view) override {}
  void atomic_add(std::string_view, std::string_view) override {}
  void add_read_conflict_range(std::string_view, std::string_view) override {}
  void add_write_conflict_range(std::string_view, std::string_view) override {}
  void set_next_write_no_write_conflict_range() override {}
  Watch watch(std::string_view) override { return Watch(); }
  asio::awaitable<Result<void>> commit() override {
    co_await wait();
    co_return std::unexpected(Error(Code::transaction_timed_out));
  }
  std::int64_t committed_version() const override { return -1; }
  void set_deadline(std::chrono::steady_clock::time_point deadline) override { deadline_ = deadline; }
  std::size_t approximate_size() const override { return 0; }
  std::optional<Error> last_error() const override { return last_error_; }
  void reset() override { last_error_.reset(); }
  void cancel() override {}

 private:
  asio::awaitable<void> wait() {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    if (deadline_) timer.expires_at(*deadline_);
    else timer.expires_after(silence_->forever);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  std::shared_ptr<Silence> silence_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::optional<Error> last_error_;
};

class SilentDatabase final : public DatabaseBackend {
 public:
  explicit SilentDatabase(std::shared_ptr<Silence> silence) : silence_(std::move(silence)) {}
  std::shared_ptr<TransactionBackend> create_transaction() override {
    ++silence_->transactions;
    return std::make_shared<SilentTransaction>(silence_);
  }
  void set_max_watches(std::size_t) override {}
  void inject_commit_fault(CommitFault) override {}

 private:
  std::shared_ptr<Silence> silence_;
};

// Start-up's limit on a store that does not answer: every copy of the handle
// gives up after it with "did not answer", whether the body passes the
// read's error on in its own type or the commit times out, and once one run
// has, the next ones fail at once without asking the store again.
TEST(KvRun, ALimitOnRunsEndsTheWaitForAStoreThatDoesNotAnswer) {
  auto silence = std::make_shared<Silence>();
  Database db(std::make_shared<SilentDatabase>(silence));
  const Database copy_before = db;
  EXPECT_FALSE(db.unanswered());
  db.limit_runs(std::chrono::milliseconds(150));
  const Database copy_after = db;

  int attempts = 0;
  auto first = run_sync(copy_before.run(Body{&attempts}));
  ASSERT_FALSE(first);
  ASSERT_TRUE(first.error().kv) << first.error().text;
  EXPECT_EQ(first.error().kv->code(), Code::transaction_timed_out);
  EXPECT_EQ(first.error().kv->message(),
            "Operation aborted because the transaction timed out: the store did not answer within 150 ms");
  EXPECT_EQ(attempts, 1);
  ASSERT_TRUE(copy_after.unanswered());
  EXPECT_EQ(copy_after.unanswered()->message(), first.error().kv->message());

  // A body that only writes: the commit is what times out. The store is not
  // asked again.
  const int transactions = silence->transactions;
  auto second = run_sync(copy_after.run([](Transaction& tr) -> asio::awaitable<Result<void>> {
    tr.set("k", "v");
    co_return Result<void>{};
  }));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), first.error().kv->message());
  EXPECT_EQ(silence->transactions, transactions);

  // A run with a time limit of its own keeps it: its time-out is the
  // body's error as before.
  auto own = run_sync(db.run(Body{&attempts}, RunOptions{.timeout = std::chrono::milliseconds(20)}));
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().text, "wrapped: transaction_timed_out");
}

// The first run that runs out is what the handle reports, whichever way it
// ran out; lifting the limit lets runs wait as long as the store takes.
TEST(KvRun, ALiftedLimitLeavesRunsUnlimited) {
  auto silence = std::make_shared<Silence>();
  silence->forever = std::chrono::milliseconds(300);
  Database db(std::make_shared<SilentDatabase>(silence));
  db.limit_runs(std::chrono::milliseconds(50));
  db.limit_runs(std::chrono::milliseconds(0));
  int attempts = 0;
  auto r = run_sync(db.run(Body{&attempts}));
  ASSERT_FALSE(r);
  // The silent store's own end of the wait, passed on as the body's error.
  EXPECT_EQ(r.error().text, "wrapped: transaction_timed_out");
  EXPECT_FALSE(db.unanswered());
}

}  // namespace
}  // namespace mirvak::kv
