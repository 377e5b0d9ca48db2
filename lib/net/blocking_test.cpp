#include "net/blocking.hpp"

#include "net/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/spawn.hpp"

#include <chrono>
#include <condition_variable>
#include <expected>
#include <mutex>
#include <vector>
#include <algorithm>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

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
    co_await run_blocking(pool, job);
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

TEST(BlockingPool, StopLetsRunningJobsFinishAndRefusesTheQueuedAndLaterOnes) {
  Runtime rt(1);
  Outcomes out;
  std::atomic<int> queued_ran{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> began;
  std::atomic<bool> running_done{false};
  {
    BlockingPool pool(1, "test");
    // One job holds the only thread until released; five wait behind it.
    spawn(rt.executor(), call(pool, [&, released] {
      began.set_value();
      released.wait();
      running_done = true;
    }, out), "running");
    ASSERT_EQ(began.get_future().wait_for(10s), std::future_status::ready);
    for (int i = 0; i < 5; ++i) spawn(rt.executor(), call(pool, [&] { ++queued_ran; }, out), "queued");
    ASSERT_TRUE(eventually([&] { return pool.queued() == 5; }));

    std::thread stopper([&] { pool.stop(); });
    ASSERT_TRUE(eventually([&] { return pool.closed(); }));
    // Stopping waits for the running job: nobody has answered yet but the
    // queued jobs, refused.
    ASSERT_TRUE(out.wait_for(5));
    EXPECT_FALSE(running_done);
    release.set_value();
    stopper.join();
    EXPECT_TRUE(running_done);
    EXPECT_EQ(pool.queued(), 0u);

    // A job handed over after the stop is refused at once.
    spawn(rt.executor(), call(pool, [&] { ++queued_ran; }, out), "late");
    ASSERT_TRUE(out.wait_for(7));
    pool.stop();  // again: nothing to do
  }  // the destructor returns: the threads have ended
  EXPECT_EQ(queued_ran.load(), 0);
  std::lock_guard lock(out.mu);
  ASSERT_EQ(out.got.size(), 7u);
  EXPECT_EQ(std::count(out.got.begin(), out.got.end(), "ran"), 1);
  EXPECT_EQ(std::count(out.got.begin(), out.got.end(), "the test pool has stopped"), 6);
}

TEST(BlockingPool, JoinRunsWhatIsQueuedAndRefusesWhatComesAfter) {
  Runtime rt(1);
  Outcomes out;
  BlockingPool pool(1, "drained");
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> ran{0};
  spawn(rt.executor(), call(pool, [&, released] { released.wait(); ++ran; }, out), "first");
  for (int i = 0; i < 3; ++i) spawn(rt.executor(), call(pool, [&] { ++ran; }, out), "queued");
  ASSERT_TRUE(eventually([&] { return pool.queued() == 3; }));
  std::thread joiner([&] { pool.join(); });
  ASSERT_TRUE(eventually([&] { return pool.closed(); }));
  release.set_value();
  joiner.join();
  EXPECT_EQ(ran.load(), 4);
  spawn(rt.executor(), call(pool, [&] { ++ran; }, out), "late");
  ASSERT_TRUE(out.wait_for(5));
  EXPECT_EQ(ran.load(), 4);
  std::lock_guard lock(out.mu);
  EXPECT_EQ(std::count(out.got.begin(), out.got.end(), "ran"), 4);
  EXPECT_EQ(out.got.back(), "the drained pool has stopped");
}

TEST(NamedPool, BelongsToTheRuntimeAndEndsWithItsStop) {
  Runtime rt(1);
  Runtime other(1);
  BlockingPool& pool = named_pool(rt.executor(), "evaluators", 1);
  EXPECT_EQ(&named_pool(rt.executor(), "evaluators", 3), &pool);  // the first size holds
  EXPECT_EQ(pool.thread_count(), 1u);
  EXPECT_NE(&named_pool(other.executor(), "evaluators", 1), &pool);  // each runtime its own
  EXPECT_NE(&named_pool(rt.executor(), "digests", 1), &pool);

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> began;
  std::atomic<bool> running_done{false};
  std::atomic<int> queued_ran{0};
  Outcomes out;
  spawn(rt.executor(), call(pool, [&, released] {
    began.set_value();
    released.wait();
    running_done = true;
  }, out), "running");
  ASSERT_EQ(began.get_future().wait_for(10s), std::future_status::ready);
  for (int i = 0; i < 3; ++i) spawn(rt.executor(), call(pool, [&] { ++queued_ran; }, out), "queued");
  ASSERT_TRUE(eventually([&] { return pool.queued() == 3; }));

  // The runtime's stop waits for the running job and drops the queued ones
  // before its context goes.
  std::thread stopper([&] { rt.stop(); });
  ASSERT_TRUE(eventually([&] { return pool.closed(); }));
  EXPECT_FALSE(running_done);
  release.set_value();
  stopper.join();
  EXPECT_TRUE(running_done);
  EXPECT_EQ(queued_ran.load(), 0);
  EXPECT_EQ(pool.queued(), 0u);

  // Afterwards the pool refuses, and so does a pool first asked for now.
  other.block_on(call(pool, [&] { ++queued_ran; }, out));
  other.block_on(call(named_pool(rt.executor(), "late", 1), [&] { ++queued_ran; }, out));
  EXPECT_EQ(queued_ran.load(), 0);
  std::lock_guard lock(out.mu);
  ASSERT_GE(out.got.size(), 2u);
  EXPECT_EQ(out.got[out.got.size() - 2], "the evaluators pool has stopped");
  EXPECT_EQ(out.got.back(), "the late pool has stopped");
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

}  // namespace
}  // namespace mirvak::net
