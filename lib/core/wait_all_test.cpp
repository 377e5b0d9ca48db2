#include "core/wait_all.hpp"

#include <gtest/gtest.h>

#include "core/testing/io_threads.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <stdexcept>
#include <thread>
#include <vector>

namespace mirvak::core {
namespace {

namespace asio = boost::asio;

// An io_context run by several threads, as the daemons' runtime is.
using Threads = testing::IoThreads;

// Ends at once, without suspending.
asio::awaitable<int> at_once(int v) { co_return v; }

// Ends on a thread of `pool`, the caller's executor resuming it from there.
asio::awaitable<int> elsewhere(asio::thread_pool& pool, int v) {
  auto done = std::make_shared<Wakeup>();
  asio::post(pool, [done] { done->notify(); });
  co_await done->wait();
  co_return v;
}

// Many groups at once on four io threads: tasks that all end before the
// caller suspends, tasks that end on other threads while it is suspending,
// and both mixed. Each caller's frame (which the tasks write into) ends as
// soon as its group does. Every result is where it was started.
TEST(WaitAll, GroupsEndingAtOnceOrElsewhereGiveEveryResult) {
  asio::thread_pool pool(3);
  std::atomic<int> wrong{0};
  {
    Threads io(4);
    auto group = [](asio::thread_pool& pool, int kind, std::atomic<int>& wrong) -> asio::awaitable<void> {
      for (int round = 0; round < 50; ++round) {
        std::vector<int> seen(4, -1);  // in this frame, written by the tasks
        std::vector<asio::awaitable<int>> tasks;
        for (int i = 0; i < 4; ++i) {
          const bool now = kind == 0 || (kind == 2 && (i + round) % 2 == 0);
          tasks.push_back([](asio::thread_pool& pool, bool now, int i, std::vector<int>& seen) -> asio::awaitable<int> {
            seen[i] = i;
            co_return now ? co_await at_once(i * 10) : co_await elsewhere(pool, i * 10);
          }(pool, now, i, seen));
        }
        auto got = co_await wait_all(std::move(tasks));
        if (got != std::vector<int>{0, 10, 20, 30} || seen != std::vector<int>{0, 1, 2, 3}) ++wrong;
      }
    };
    std::vector<std::future<void>> ends;
    for (int k = 0; k < 24; ++k)
      ends.push_back(asio::co_spawn(io.context, group(pool, k % 3, wrong), asio::use_future));
    for (auto& e : ends) e.get();
  }
  pool.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A task's exception comes once every task has ended; none for no tasks.
TEST(WaitAll, AnExceptionComesAfterEveryTaskEnded) {
  asio::thread_pool pool(2);
  Threads io(2);
  auto ended = std::make_shared<std::atomic<int>>(0);
  auto run = [](asio::thread_pool& pool, std::shared_ptr<std::atomic<int>> ended) -> asio::awaitable<int> {
    std::vector<asio::awaitable<void>> tasks;
    tasks.push_back([]() -> asio::awaitable<void> {
      throw std::runtime_error("first");
      co_return;
    }());
    for (int i = 0; i < 3; ++i)
      tasks.push_back([](asio::thread_pool& pool, std::shared_ptr<std::atomic<int>> ended) -> asio::awaitable<void> {
        co_await elsewhere(pool, 0);
        ++*ended;
      }(pool, ended));
    try {
      co_await wait_all(std::move(tasks));
    } catch (const std::runtime_error& e) {
      co_return ended->load() == 3 && std::string(e.what()) == "first" ? 1 : 0;
    }
    co_return 0;
  };
  EXPECT_EQ(asio::co_spawn(io.context, run(pool, ended), asio::use_future).get(), 1);
  auto none = []() -> asio::awaitable<std::size_t> {
    co_return (co_await wait_all(std::vector<asio::awaitable<int>>{})).size();
  };
  EXPECT_EQ(asio::co_spawn(io.context, none(), asio::use_future).get(), 0u);
  pool.join();
}

// A cancelled caller still waits for its tasks (they use its frame); the
// cancellation then takes effect at its next operation.
TEST(WaitAll, ACancelledCallerWaitsForItsTasks) {
  asio::thread_pool pool(1);
  Threads io(2);
  auto gate = std::make_shared<Wakeup>();
  std::atomic<bool> frame_in_use{true};
  asio::cancellation_signal cancel;
  auto caller = [](std::shared_ptr<Wakeup> gate, std::atomic<bool>& in_use) -> asio::awaitable<bool> {
    std::vector<asio::awaitable<void>> tasks;
    tasks.push_back([](std::shared_ptr<Wakeup> gate) -> asio::awaitable<void> { co_await gate->wait(); }(gate));
    co_await wait_all(std::move(tasks));
    in_use = false;
    co_return true;
  };
  auto result = asio::co_spawn(io.context, caller(gate, frame_in_use),
                               asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  asio::post(io.context, [&] { cancel.emit(asio::cancellation_type::terminal); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(frame_in_use.load());
  gate->notify();
  EXPECT_TRUE(result.get());
  EXPECT_FALSE(frame_in_use.load());
  pool.join();
}

// Tasks each on a strand of their own of a multi-threaded pool, callers on
// strands of the io threads: the tasks end at once, on other threads, or
// both mixed; each runs on the strand it was given, every result is where
// it was started, and the caller goes on on its own strand.
TEST(WaitAll, TasksOnExecutorsOfTheirOwnResumeTheCallerOnItsOwn) {
  asio::thread_pool workers(4);
  asio::thread_pool pool(2);
  std::atomic<int> wrong{0};
  {
    Threads io(4);
    auto group = [](asio::thread_pool& workers, asio::thread_pool& pool, int kind,
                    std::atomic<int>& wrong) -> asio::awaitable<void> {
      const auto self = co_await asio::this_coro::executor;
      for (int round = 0; round < 40; ++round) {
        std::vector<int> seen(5, -1);  // in this frame, written by the tasks
        std::vector<asio::any_io_executor> where;
        std::vector<asio::awaitable<int>> tasks;
        for (int i = 0; i < 5; ++i) {
          auto strand = asio::make_strand(workers.get_executor());
          const bool now = kind == 0 || (kind == 2 && (i + round) % 2 == 0);
          tasks.push_back([](asio::thread_pool& pool, asio::strand<asio::thread_pool::executor_type> strand, bool now,
                             int i, std::vector<int>& seen, std::atomic<int>& wrong) -> asio::awaitable<int> {
            if (!strand.running_in_this_thread()) ++wrong;
            seen[i] = i;
            const int v = now ? co_await at_once(i * 10) : co_await elsewhere(pool, i * 10);
            if (!strand.running_in_this_thread()) ++wrong;
            co_return v;
          }(pool, strand, now, i, seen, wrong));
          where.push_back(strand);
        }
        auto got = co_await wait_all(std::move(where), std::move(tasks));
        if (got != std::vector<int>{0, 10, 20, 30, 40} || seen != std::vector<int>{0, 1, 2, 3, 4}) ++wrong;
        if (!self.target<asio::strand<asio::io_context::executor_type>>()->running_in_this_thread()) ++wrong;
        // The same for tasks without a result.
        std::vector<asio::any_io_executor> where_void;
        std::vector<asio::awaitable<void>> void_tasks;
        std::vector<int> ran(3, 0);
        for (int i = 0; i < 3; ++i) {
          where_void.push_back(asio::make_strand(workers.get_executor()));
          void_tasks.push_back([](asio::thread_pool& pool, bool now, int i, std::vector<int>& ran) -> asio::awaitable<void> {
            if (!now) co_await elsewhere(pool, 0);
            ran[i] = 1;
          }(pool, kind == 0 || (kind == 2 && i == round % 3), i, ran));
        }
        co_await wait_all(std::move(where_void), std::move(void_tasks));
        if (ran != std::vector<int>{1, 1, 1}) ++wrong;
        if (!self.target<asio::strand<asio::io_context::executor_type>>()->running_in_this_thread()) ++wrong;
      }
    };
    std::vector<std::future<void>> ends;
    for (int k = 0; k < 18; ++k)
      ends.push_back(
          asio::co_spawn(asio::make_strand(io.context), group(workers, pool, k % 3, wrong), asio::use_future));
    for (auto& e : ends) e.get();
  }
  workers.join();
  pool.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Results of different types side by side, each into the caller's frame;
// the first exception by position comes once both have ended.
TEST(WaitAll, ResultsOfDifferentTypesGoIntoTheCallersFrame) {
  asio::thread_pool pool(2);
  Threads io(2);
  auto run = [](asio::thread_pool& pool) -> asio::awaitable<bool> {
    std::optional<std::string> text;
    std::optional<int> number;
    std::vector<asio::awaitable<void>> both;
    both.push_back(result_into(text, [](asio::thread_pool& pool) -> asio::awaitable<std::string> {
      co_await elsewhere(pool, 0);
      co_return std::string("read");
    }(pool)));
    both.push_back(result_into(number, at_once(7)));
    co_await wait_all(std::move(both));
    if (text != "read" || number != 7) co_return false;
    std::optional<int> later;
    std::vector<asio::awaitable<void>> failing;
    failing.push_back([]() -> asio::awaitable<void> {
      throw std::runtime_error("first");
      co_return;
    }());
    failing.push_back(result_into(later, elsewhere(pool, 3)));
    try {
      co_await wait_all(std::move(failing));
    } catch (const std::runtime_error& e) {
      co_return std::string(e.what()) == "first" && later == 3;
    }
    co_return false;
  };
  EXPECT_TRUE(asio::co_spawn(io.context, run(pool), asio::use_future).get());
  auto mismatched = []() -> asio::awaitable<void> {
    std::vector<asio::awaitable<void>> tasks;
    tasks.push_back([]() -> asio::awaitable<void> { co_return; }());
    co_await wait_all(std::vector<asio::any_io_executor>{}, std::move(tasks));
  };
  EXPECT_THROW(asio::co_spawn(io.context, mismatched(), asio::use_future).get(), std::invalid_argument);
  pool.join();
}

}  // namespace
}  // namespace mirvak::core
