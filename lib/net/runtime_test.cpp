#include "net/runtime.hpp"

#include "net/spawn.hpp"

#include "core/log.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <stdexcept>
#include <thread>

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

}  // namespace
}  // namespace mirvak::net
