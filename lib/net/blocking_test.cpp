#include "net/blocking.hpp"

#include "net/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/spawn.hpp"

#include <chrono>
#include <expected>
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
      const auto ex = co_await boost::asio::this_coro::executor;
      auto spread = Spread::start(pool, ex, c.n, c.workers,
                                  [hits, on_caller, caller](std::size_t k) {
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
                 const auto ex = co_await boost::asio::this_coro::executor;
                 auto spread = Spread::start(pool, ex, 100, 2, [](std::size_t k) {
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
    auto spread = Spread::start(pool, rt.executor(), data->size(), 2, [data, released, sum](std::size_t k) {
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

}  // namespace
}  // namespace mirvak::net
