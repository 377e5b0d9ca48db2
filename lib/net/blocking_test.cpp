#include "net/blocking.hpp"

#include "net/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/spawn.hpp"

#include <chrono>
#include <condition_variable>
#include <expected>
#include <mutex>
#include <optional>
#include <vector>
#include <algorithm>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace mirvak::net {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using boost::asio::use_awaitable;

// A type with no default constructor, to show results need not have one.
struct Digest {
  explicit Digest(std::string v) : value(std::move(v)) {}
  std::string value;
};

TEST(RunBlocking, GivesBackValuesErrorsAndExceptions) {
  Runtime rt(1);
  BlockingPool pool(2);

  EXPECT_EQ(rt.block_on(run_blocking(pool, [] { return 6 * 7; })), 42);

  auto digest = rt.block_on(run_blocking(pool, [] { return Digest("abc"); }));
  EXPECT_EQ(digest.value, "abc");

  auto owned = rt.block_on(run_blocking(pool, [] { return std::make_unique<int>(5); }));
  ASSERT_NE(owned, nullptr);
  EXPECT_EQ(*owned, 5);

  using Result = std::expected<int, std::string>;
  auto refused = rt.block_on(run_blocking(pool, [] { return Result(std::unexpected("bind refused")); }));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "bind refused");

  int touched = 0;
  rt.block_on(run_blocking(pool, [&] { touched = 1; }));
  EXPECT_EQ(touched, 1);

  EXPECT_THROW(rt.block_on(run_blocking(pool, []() -> int { throw std::runtime_error("argon2 failed"); })),
               std::runtime_error);
  EXPECT_THROW(rt.block_on(run_blocking(pool, [] { throw std::out_of_range("x"); })), std::out_of_range);
}

awaitable<void> check_threads(BlockingPool& pool, std::thread::id& caller_before,
                              std::thread::id& job, std::thread::id& caller_after) {
  caller_before = std::this_thread::get_id();
  job = co_await run_blocking(pool, [] { return std::this_thread::get_id(); });
  caller_after = std::this_thread::get_id();
}

TEST(RunBlocking, RunsOnThePoolAndResumesOnTheCallersExecutor) {
  Runtime rt(1, 1);
  EXPECT_EQ(rt.blocking_pool().thread_count(), 1u);
  std::thread::id before, job, after;
  rt.block_on(check_threads(rt.blocking_pool(), before, job, after));
  EXPECT_NE(job, before);
  EXPECT_EQ(after, before);  // the runtime's only thread
}

// The blocking job waits until another coroutine on the same single io
// thread has made progress: that can only happen if the job does not hold
// the io thread. A bounded wait turns a fault into a failure, not a hang.
awaitable<void> ticker(std::promise<void>& ticked) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (int i = 0; i < 3; ++i) {
    timer.expires_after(1ms);
    co_await timer.async_wait(use_awaitable);
  }
  ticked.set_value();
}

TEST(RunBlocking, ASlowJobDoesNotStopOtherCoroutines) {
  Runtime rt(1);
  BlockingPool pool(1);
  std::promise<void> ticked;
  auto progressed = ticked.get_future();
  const bool saw_progress = rt.block_on([](BlockingPool& pool, std::promise<void>& ticked,
                                           std::future<void>& progressed) -> awaitable<bool> {
    spawn(co_await boost::asio::this_coro::executor, ticker(ticked), "ticker");
    co_return co_await run_blocking(pool, [&] {
      return progressed.wait_for(10s) == std::future_status::ready;
    });
  }(pool, ticked, progressed));
  EXPECT_TRUE(saw_progress);
}

TEST(BlockingPool, JoinRunsEveryQueuedJob) {
  boost::asio::io_context context;
  BlockingPool pool(2);
  EXPECT_EQ(pool.thread_count(), 2u);
  std::atomic<int> done{0};
  for (int i = 0; i < 20; ++i) {
    spawn(context.get_executor(),
          [](BlockingPool& pool, std::atomic<int>& done) -> awaitable<void> {
            co_await run_blocking(pool, [] { std::this_thread::sleep_for(1ms); });
            ++done;
          }(pool, done),
          "job");
  }
  context.run();  // returns once every job has come back
  EXPECT_EQ(done.load(), 20);
}

// What each caller of a pool got back: "ran" or the error's text.
struct Outcomes {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::string> got;

  void add(std::string outcome) {
    std::lock_guard lock(mu);
    got.push_back(std::move(outcome));
    changed.notify_all();
  }
  // Waits (ten seconds at most, so that a fault fails instead of hanging)
  // until n callers have answered.
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, 10s, [&] { return got.size() >= n; });
  }
};

awaitable<void> call(BlockingPool& pool, std::function<void()> job, Outcomes& out) {
  try {
    // Only a reference in the temporary: GCC 12 destroys a temporary inside
    // a co_await expression twice.
    co_await run_blocking(pool, [&job] { job(); });
    out.add("ran");
  } catch (const PoolStopped& e) {
    out.add(e.what());
  }
}

// Waits (bounded) until `done` holds.
template <class F>
bool eventually(F done) {
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// One job that holds a pool's only thread until let go, and more queued
// behind it; what each caller got is in `out`. Declared before the pool and
// the runtime, so that it outlives both.
struct Busy {
  Outcomes out;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> began;
  std::atomic<bool> held_done{false};
  std::atomic<int> queued_ran{0};
  bool let_go_ = false;

  // False when the jobs did not get there (in ten seconds).
  bool start(Runtime& rt, BlockingPool& pool, int queued) {
    spawn(rt.executor(), call(pool, [this, until = released] {
      began.set_value();
      until.wait();
      held_done = true;
    }, out), "holding");
    if (began.get_future().wait_for(10s) != std::future_status::ready) return false;
    for (int i = 0; i < queued; ++i) spawn(rt.executor(), call(pool, [this] { ++queued_ran; }, out), "queued");
    return eventually([&] { return pool.queued() == static_cast<std::size_t>(queued); });
  }
  void let_go() {
    if (!let_go_) release.set_value();
    let_go_ = true;
  }
  std::size_t count(const std::string& outcome) {
    std::lock_guard lock(out.mu);
    return static_cast<std::size_t>(std::count(out.got.begin(), out.got.end(), outcome));
  }
};

// Ends the pool (or the runtime) on a thread of its own while the held job
// runs: `end` must not return before the job is let go. The job is let go
// in any case before the thread is joined.
template <class End>
void end_while_busy(Busy& busy, BlockingPool& pool, End end, const std::function<void()>& meanwhile) {
  std::thread ender(end);
  EXPECT_TRUE(eventually([&] { return pool.closed(); }));
  meanwhile();
  EXPECT_FALSE(busy.held_done);
  busy.let_go();
  ender.join();
  EXPECT_TRUE(busy.held_done);
}

TEST(BlockingPool, StopLetsRunningJobsFinishAndRefusesTheQueuedAndLaterOnes) {
  Busy busy;
  Runtime rt(1);
  {
    BlockingPool pool(1, "test");
    if (!busy.start(rt, pool, 5)) {
      busy.let_go();
      FAIL() << "the jobs did not get going";
    }
    // The queued jobs are refused at once; the stop waits for the running one.
    end_while_busy(busy, pool, [&] { pool.stop(); }, [&] { EXPECT_TRUE(busy.out.wait_for(5)); });
    EXPECT_EQ(pool.queued(), 0u);

    // A job handed over after the stop is refused at once.
    spawn(rt.executor(), call(pool, [&] { ++busy.queued_ran; }, busy.out), "late");
    EXPECT_TRUE(busy.out.wait_for(7));
    pool.stop();  // again: nothing to do
  }  // the destructor returns: the threads have ended
  EXPECT_EQ(busy.queued_ran.load(), 0);
  EXPECT_EQ(busy.count("ran"), 1u);
  EXPECT_EQ(busy.count("the test pool has stopped"), 6u);
}

TEST(BlockingPool, JoinRunsWhatIsQueuedAndRefusesWhatComesAfter) {
  Busy busy;
  Runtime rt(1);
  BlockingPool pool(1, "drained");
  if (!busy.start(rt, pool, 3)) {
    busy.let_go();
    FAIL() << "the jobs did not get going";
  }
  end_while_busy(busy, pool, [&] { pool.join(); }, [] {});
  EXPECT_EQ(busy.queued_ran.load(), 3);
  spawn(rt.executor(), call(pool, [&] { ++busy.queued_ran; }, busy.out), "late");
  EXPECT_TRUE(busy.out.wait_for(5));
  EXPECT_EQ(busy.queued_ran.load(), 3);
  EXPECT_EQ(busy.count("ran"), 4u);
  EXPECT_EQ(busy.count("the drained pool has stopped"), 1u);
}

TEST(NamedPool, BelongsToTheRuntimeAndEndsWithItsStop) {
  Busy busy;
  Runtime rt(1);
  Runtime other(1);
  BlockingPool& pool = named_pool(rt.executor(), "evaluators", 1);
  EXPECT_EQ(&named_pool(rt.executor(), "evaluators", 3), &pool);  // the first size holds
  EXPECT_EQ(pool.thread_count(), 1u);
  EXPECT_NE(&named_pool(other.executor(), "evaluators", 1), &pool);  // each runtime its own
  EXPECT_NE(&named_pool(rt.executor(), "digests", 1), &pool);

  if (!busy.start(rt, pool, 3)) {
    busy.let_go();
    FAIL() << "the jobs did not get going";
  }
  // The runtime's stop waits for the running job and refuses the queued
  // ones before its context goes (their callers, on the stopped runtime,
  // never resume).
  end_while_busy(busy, pool, [&] { rt.stop(); }, [] {});
  EXPECT_EQ(busy.queued_ran.load(), 0);
  EXPECT_EQ(pool.queued(), 0u);

  // Afterwards the pool refuses, and so does a pool first asked for now.
  other.block_on(call(pool, [&] { ++busy.queued_ran; }, busy.out));
  other.block_on(call(named_pool(rt.executor(), "late", 1), [&] { ++busy.queued_ran; }, busy.out));
  EXPECT_EQ(busy.queued_ran.load(), 0);
  EXPECT_EQ(busy.count("the evaluators pool has stopped"), 1u);
  EXPECT_EQ(busy.count("the late pool has stopped"), 1u);
  EXPECT_EQ(busy.count("ran"), 0u);
}

TEST(NamedPool, OfAPlainContextEndsWhenTheContextGoes) {
  std::atomic<bool> done{false};
  {
    boost::asio::io_context context;
    BlockingPool* pool = &named_pool(context.get_executor(), "plain", 1);
    spawn(context.get_executor(),
          [](BlockingPool& pool, std::atomic<bool>& done) -> awaitable<void> {
            co_await run_blocking(pool, [&] {
              std::this_thread::sleep_for(1ms);
              done = true;
            });
          }(*pool, done),
          "job");
    context.run();
    EXPECT_TRUE(done);
    EXPECT_FALSE(pool->closed());
  }  // the context's shutdown stops and joins the pool: no thread is left behind
}

// Every index once, on the pool's threads, whatever the number of workers
// asked against the indexes; resumed on the caller's thread.
TEST(Spread, RunsEveryIndexOnceOnThePool) {
  Runtime rt(1);
  BlockingPool pool(3);
  struct Case {
    std::size_t n, workers;
  };
  for (const Case c : {Case{0, 3}, Case{1, 3}, Case{2, 8}, Case{1000, 3}, Case{7, 1}}) {
    auto hits = std::make_shared<std::vector<int>>(c.n, 0);
    auto on_caller = std::make_shared<std::atomic<int>>(0);
    auto run = [](BlockingPool& pool, const Case& c, const std::shared_ptr<std::vector<int>>& hits,
                  const std::shared_ptr<std::atomic<int>>& on_caller) -> awaitable<bool> {
      const auto caller = std::this_thread::get_id();
      auto spread = Spread::start(pool, c.n, c.workers, [hits, on_caller, caller](std::size_t k) {
        // Each index is one thread's alone.
        ++(*hits)[k];
        if (std::this_thread::get_id() == caller) ++*on_caller;
      });
      co_await spread->wait();
      co_return std::this_thread::get_id() == caller;
    };
    EXPECT_TRUE(rt.block_on(run(pool, c, hits, on_caller))) << "resumed on another thread, n " << c.n;
    for (std::size_t k = 0; k < c.n; ++k) EXPECT_EQ((*hits)[k], 1) << "n " << c.n << " index " << k;
    EXPECT_EQ(on_caller->load(), 0);
  }
}

// A body that throws: the waiter gets the exception, and the jobs still
// running hold what they use after the waiter has gone.
TEST(Spread, RethrowsAndOutlivesItsWaiter) {
  Runtime rt(1);
  BlockingPool pool(2);
  EXPECT_THROW(rt.block_on([](BlockingPool& pool) -> awaitable<void> {
                 auto spread = Spread::start(pool, 100, 2, [](std::size_t k) {
                   if (k == 42) throw std::runtime_error("bad object");
                 });
                 co_await spread->wait();
               }(pool)),
               std::runtime_error);

  auto data = std::make_shared<std::vector<int>>(64, 1);
  std::weak_ptr<std::vector<int>> watched = data;
  std::promise<void> release;
  auto released = release.get_future().share();
  auto sum = std::make_shared<std::atomic<int>>(0);
  {
    auto spread = Spread::start(pool, data->size(), 2, [data, released, sum](std::size_t k) {
      released.wait();
      *sum += (*data)[k];
    });
    data.reset();  // the jobs hold it now
  }                // and the waiter is gone before they run
  EXPECT_FALSE(watched.expired());
  release.set_value();
  pool.join();
  EXPECT_EQ(sum->load(), 64);
  EXPECT_TRUE(watched.expired());
}


// A wait cancelled while bodies still run throws operation_aborted rather
// than resuming as if every body had run.
TEST(Spread, CancelledWaitThrows) {
  boost::asio::io_context io;
  BlockingPool pool(1);
  std::promise<void> release;
  auto released = release.get_future().share();
  auto spread = Spread::start(pool, 4, 1, [released](std::size_t) { released.wait(); });
  boost::asio::cancellation_signal cancel;
  std::optional<std::exception_ptr> ended;
  boost::asio::co_spawn(io, [spread]() -> awaitable<void> { co_await spread->wait(); },
                        boost::asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) { ended = e; }));
  io.poll();
  ASSERT_FALSE(ended);
  cancel.emit(boost::asio::cancellation_type::terminal);
  io.run();
  release.set_value();
  pool.join();
  ASSERT_TRUE(ended && *ended);
  try {
    std::rethrow_exception(*ended);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), boost::asio::error::operation_aborted);
  } catch (...) {
    ADD_FAILURE() << "not operation_aborted";
  }
}

}  // namespace
}  // namespace mirvak::net
