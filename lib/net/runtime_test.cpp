#include "net/runtime.hpp"

#include "net/spawn.hpp"

#include "core/log.hpp"
#include "core/wakeup.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace mirvak::net {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using boost::asio::use_awaitable;

awaitable<int> add(int a, int b) { co_return a + b; }

awaitable<int> fail() {
  throw std::runtime_error("main task failed");
  co_return 0;
}

TEST(Runtime, BlockOnGivesTheResultOrRethrows) {
  Runtime rt(2);
  EXPECT_EQ(rt.thread_count(), 2u);
  EXPECT_EQ(rt.block_on(add(2, 3)), 5);
  EXPECT_THROW(rt.block_on(fail()), std::runtime_error);
  // The runtime is still usable after a failed task.
  EXPECT_EQ(rt.block_on(add(1, 1)), 2);
}

TEST(Runtime, RunsTasksOnAllItsThreadsAtOnce) {
  constexpr int kThreads = 3;
  Runtime rt(kThreads);
  std::latch all_running(kThreads);
  std::atomic<int> met{0};
  for (int i = 0; i < kThreads; ++i) {
    boost::asio::post(rt.context(), [&] {
      // Each handler blocks its thread until all are in: only possible when
      // they run on distinct threads at the same time.
      all_running.count_down();
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (!all_running.try_wait() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
      }
      if (all_running.try_wait()) ++met;
    });
  }
  rt.join();
  EXPECT_EQ(met.load(), kThreads);
}

awaitable<void> sleep_then_set(std::chrono::milliseconds delay, std::atomic<bool>& flag) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
  co_await timer.async_wait(use_awaitable);
  flag = true;
}

TEST(Runtime, JoinWaitsForRunningTasks) {
  Runtime rt(2);
  std::atomic<bool> done{false};
  spawn(rt.executor(), sleep_then_set(50ms, done), "sleeper");
  rt.join();
  EXPECT_TRUE(done);
}

struct SetOnDestroy {
  std::atomic<bool>* flag;
  ~SetOnDestroy() { *flag = true; }
};

awaitable<void> wait_forever(std::promise<void>& started, std::atomic<bool>& resumed,
                             std::atomic<bool>& destroyed) {
  SetOnDestroy guard{&destroyed};
  started.set_value();
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 1h);
  co_await timer.async_wait(use_awaitable);
  resumed = true;
}

TEST(Runtime, StopEndsSuspendedTasksWithoutResumingThem) {
  std::atomic<bool> resumed{false};
  std::atomic<bool> destroyed{false};
  {
    Runtime rt(2);
    std::promise<void> started;
    spawn(rt.executor(), wait_forever(started, resumed, destroyed), "forever");
    ASSERT_EQ(started.get_future().wait_for(10s), std::future_status::ready);
    rt.stop();
    EXPECT_FALSE(resumed);
    rt.stop();  // idempotent
  }
  EXPECT_FALSE(resumed);
  EXPECT_TRUE(destroyed);  // its frame was unwound with the runtime
}

TEST(Runtime, BlockOnAfterStopThrowsInsteadOfHanging) {
  Runtime rt(1);
  rt.stop();
  EXPECT_THROW(rt.block_on(add(1, 2)), std::runtime_error);
}

TEST(Runtime, AThrowingHandlerIsLoggedAndTheThreadKeepsWorking) {
  core::log::Capture capture;
  Runtime rt(1);
  boost::asio::post(rt.context(), [] { throw std::logic_error("bad handler"); });
  EXPECT_EQ(rt.block_on(add(20, 22)), 42);
  const auto failures = capture.find("task failed");
  ASSERT_EQ(failures.size(), 1u);
  ASSERT_NE(failures[0].field("error"), nullptr);
  EXPECT_EQ(*failures[0].field("error"), "handler threw: bad handler");
}

// A task on a lane: every step after a wait (a timer of its lane, a post,
// a wake-up from the shared threads) runs on one thread, and lanes are
// taken in turn.
awaitable<void> steps_on_one_thread(Executor shared, std::set<std::thread::id>& seen, std::mutex& mu) {
  const auto record = [&] {
    std::lock_guard lock(mu);
    seen.insert(std::this_thread::get_id());
  };
  record();
  for (int i = 0; i < 20; ++i) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 1ms);
    co_await timer.async_wait(use_awaitable);
    record();
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, use_awaitable);
    record();
    // A wake-up fired from a thread of the shared context.
    auto woken = std::make_shared<core::Wakeup>();
    boost::asio::post(shared, [woken] { woken->notify(); });
    EXPECT_TRUE(co_await woken->wait());
    record();
  }
}

TEST(Runtime, ATaskOnALaneRunsEachStepOnTheLanesOneThread) {
  Runtime rt(4, 0, 3);
  EXPECT_EQ(rt.lane_count(), 3u);
  constexpr int kTasks = 6;
  std::mutex mu;
  std::vector<std::set<std::thread::id>> seen(kTasks);
  for (int k = 0; k < kTasks; ++k) spawn(rt.lane_executor(), steps_on_one_thread(rt.executor(), seen[k], mu), "lane");
  rt.join();
  std::set<std::thread::id> lanes;
  for (int k = 0; k < kTasks; ++k) {
    ASSERT_EQ(seen[k].size(), 1u) << "task " << k;
    lanes.insert(*seen[k].begin());
  }
  // Six tasks over three lanes taken in turn: three threads, two tasks each.
  EXPECT_EQ(lanes.size(), 3u);
  EXPECT_EQ(seen[0], seen[3]);
  EXPECT_NE(seen[0], seen[1]);
}

TEST(Runtime, WithoutLanesTheLaneExecutorIsTheSharedOne) {
  Runtime rt(2);
  EXPECT_EQ(rt.lane_count(), 0u);
  EXPECT_TRUE(rt.lane_executor() == rt.executor());
}

TEST(Runtime, ALaneSharesTheRuntimesNamedPools) {
  Runtime rt(1, 0, 2);
  BlockingPool& shared = named_pool(rt.executor(), "lanes test", 2);
  EXPECT_EQ(&named_pool(rt.lane_executor(), "lanes test", 2), &shared);
  EXPECT_EQ(&named_pool(rt.lane_executor(), "lanes test", 2), &shared);
  const int got = rt.block_on([](Executor lane, BlockingPool& pool) -> awaitable<int> {
    // A lane's task hands work to the pool and resumes on its lane.
    co_return co_await boost::asio::co_spawn(
        lane, [](BlockingPool& p) -> awaitable<int> { co_return co_await run_blocking(p, [] { return 7; }); }(pool),
        use_awaitable);
  }(rt.lane_executor(), shared));
  EXPECT_EQ(got, 7);
  rt.join();
  // Ended with the runtime: a job handed to it now is refused.
  EXPECT_TRUE(shared.closed());
}

// A lane's task waiting on the shared context, and the other way round.
awaitable<void> wait_on(boost::asio::steady_timer& timer, std::atomic<bool>& resumed, std::atomic<bool>& destroyed) {
  SetOnDestroy guard{&destroyed};
  auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(use_awaitable));
  (void)ec;
  resumed = true;
}

TEST(Runtime, JoinWaitsForALaneTaskThatWaitsOnTheSharedThreads) {
  Runtime rt(2, 0, 1);
  std::atomic<bool> resumed{false}, destroyed{false};
  boost::asio::steady_timer shared_timer(rt.executor(), 50ms);
  spawn(rt.lane_executor(), wait_on(shared_timer, resumed, destroyed), "lane waiter");
  rt.join();
  EXPECT_TRUE(resumed);
}

// Holds a timer of its own executor that another task waits on, and waits
// itself meanwhile.
awaitable<void> hold_timer(std::promise<boost::asio::steady_timer*>& made, std::atomic<bool>& destroyed) {
  SetOnDestroy guard{&destroyed};
  boost::asio::steady_timer held(co_await boost::asio::this_coro::executor, 1h);
  boost::asio::steady_timer own(co_await boost::asio::this_coro::executor, 1h);
  made.set_value(&held);
  auto [ec] = co_await own.async_wait(boost::asio::as_tuple(use_awaitable));
  (void)ec;
}

TEST(Runtime, StopEndsTasksWaitingAcrossLanesAndTheSharedThreads) {
  std::atomic<bool> resumed[2] = {false, false}, destroyed[4] = {false, false, false, false};
  {
    Runtime rt(2, 0, 2);
    // A lane's task waits on a timer of the shared context, and a task of
    // the shared context on a lane's: each timer lives in a task of its
    // own context, so which context goes first leaves one frame holding an
    // object of the other.
    std::promise<boost::asio::steady_timer*> on_shared, on_lane;
    spawn(rt.executor(), hold_timer(on_shared, destroyed[0]), "shared holder");
    spawn(rt.lane_executor(), hold_timer(on_lane, destroyed[1]), "lane holder");
    boost::asio::steady_timer* shared_timer = on_shared.get_future().get();
    boost::asio::steady_timer* lane_timer = on_lane.get_future().get();
    spawn(rt.lane_executor(), wait_on(*shared_timer, resumed[0], destroyed[2]), "lane waiter");
    spawn(rt.executor(), wait_on(*lane_timer, resumed[1], destroyed[3]), "shared waiter");
    std::this_thread::sleep_for(50ms);
    rt.stop();
  }
  for (auto& r : resumed) EXPECT_FALSE(r);
  for (auto& d : destroyed) EXPECT_TRUE(d);
}

}  // namespace
}  // namespace mirvak::net
