#include "core/awaitable_ops.hpp"

#include <gtest/gtest.h>

#include "core/testing/io_threads.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <variant>
#include <vector>

namespace mirvak::core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace core::awaitable_ops;

// An io_context run by several threads, as the daemons' runtime is.
using Threads = testing::IoThreads;

template <class T>
T run(asio::io_context& io, asio::awaitable<T> a) {
  return asio::co_spawn(io, std::move(a), asio::use_future).get();
}

// Ends at once, without suspending.
asio::awaitable<int> at_once(int v) { co_return v; }

asio::awaitable<void> fails(std::string what) {
  throw std::runtime_error(what);
  co_return;
}

// Ends on a thread of `pool`, the caller's executor resuming it from there.
asio::awaitable<int> elsewhere(asio::thread_pool& pool, int v) {
  auto done = std::make_shared<Wakeup>();
  asio::post(pool, [done] { done->notify(); });
  co_await done->wait();
  co_return v;
}

// Waits `d` and gives `v`, or -1 when cancelled first; notes in `aborted`
// (the caller's frame) how it ended, just before it does.
asio::awaitable<int> sleeps(std::chrono::milliseconds d, int v, bool& aborted) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  aborted = ec == asio::error::operation_aborted;
  co_return aborted ? -1 : v;
}

// The first of two: its result, the other cancelled and awaited (it has
// noted its end in the caller's frame before the caller goes on).
TEST(AwaitableOps, EitherGivesTheFirstAndAwaitsTheCancelledOther) {
  Threads io(4);
  asio::thread_pool pool(2);
  EXPECT_TRUE(run(io.context, [](asio::thread_pool& pool) -> asio::awaitable<bool> {
    bool aborted = false;
    const auto t0 = std::chrono::steady_clock::now();
    auto a = co_await (sleeps(10s, 1, aborted) || elsewhere(pool, 2));
    if (a.index() != 1 || std::get<1>(a) != 2 || !aborted) co_return false;
    aborted = false;
    auto b = co_await (at_once(3) || sleeps(10s, 4, aborted));
    if (b.index() != 0 || std::get<0>(b) != 3 || !aborted) co_return false;
    co_return std::chrono::steady_clock::now() - t0 < 5s;
  }(pool)));
  pool.join();
}

// A failure does not cancel the other: the first to end without an
// exception is the result; when both fail, the first to end is thrown.
TEST(AwaitableOps, EitherSkipsAFailureAndThrowsWhenBothFail) {
  Threads io(2);
  asio::thread_pool pool(1);
  EXPECT_TRUE(run(io.context, [](asio::thread_pool& pool) -> asio::awaitable<bool> {
    auto a = co_await (fails("early") || elsewhere(pool, 5));
    if (a.index() != 1 || std::get<1>(a) != 5) co_return false;
    bool aborted = false;
    auto b = co_await (sleeps(30ms, 6, aborted) || fails("early"));
    if (b.index() != 0 || std::get<0>(b) != 6 || aborted) co_return false;
    try {
      co_await ([]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 30ms);
        co_await timer.async_wait(asio::use_awaitable);
        throw std::runtime_error("late");
      }() || fails("first"));
    } catch (const asio::multiple_exceptions& e) {
      try {
        std::rethrow_exception(e.first_exception());
      } catch (const std::runtime_error& first) {
        co_return std::string(first.what()) == "first";
      }
    }
    co_return false;
  }(pool)));
  pool.join();
}

struct NoDefault {
  explicit NoDefault(int v) : v(v) {}
  int v;
};

asio::awaitable<NoDefault> no_default(int v) { co_return NoDefault(v); }

// The result types: void as std::monostate, a variant on the left
// flattened, a result without a default constructor.
TEST(AwaitableOps, EitherResultTypes) {
  Threads io(2);
  EXPECT_TRUE(run(io.context, []() -> asio::awaitable<bool> {
    bool aborted = false;
    std::variant<std::monostate, int> a = co_await ([]() -> asio::awaitable<void> { co_return; }() ||
                                                    sleeps(10s, 1, aborted));
    if (a.index() != 0 || !aborted) co_return false;
    std::variant<int, std::string, int> b =
        co_await ((sleeps(10s, 1, aborted) || []() -> asio::awaitable<std::string> { co_return "two"; }()) ||
                  sleeps(10s, 3, aborted));
    if (b.index() != 1 || std::get<1>(b) != "two") co_return false;
    auto c = co_await ((sleeps(10s, 1, aborted) || sleeps(10s, 2, aborted)) || no_default(7));
    if (c.index() != 2 || std::get<2>(c).v != 7) co_return false;
    co_return true;
  }()));
}

// Both: their results (void left out, a tuple on the left extended); a
// failure cancels the other, which is awaited, and is rethrown as it is;
// two failures throw the left one.
TEST(AwaitableOps, BothGivesBothAndAFailureCancelsTheOther) {
  Threads io(4);
  asio::thread_pool pool(2);
  EXPECT_TRUE(run(io.context, [](asio::thread_pool& pool) -> asio::awaitable<bool> {
    std::tuple<int, int> a = co_await (elsewhere(pool, 1) && at_once(2));
    if (a != std::tuple(1, 2)) co_return false;
    std::tuple<int, std::string, int> b =
        co_await (at_once(1) && []() -> asio::awaitable<std::string> { co_return "two"; }() && elsewhere(pool, 3));
    if (b != std::tuple(1, std::string("two"), 3)) co_return false;
    int c = co_await ([]() -> asio::awaitable<void> { co_return; }() && elsewhere(pool, 4));
    int d = co_await (elsewhere(pool, 5) && []() -> asio::awaitable<void> { co_return; }());
    if (c != 4 || d != 5) co_return false;
    NoDefault e = co_await ([]() -> asio::awaitable<void> { co_return; }() && no_default(6));
    if (e.v != 6) co_return false;
    bool aborted = false;
    const auto t0 = std::chrono::steady_clock::now();
    try {
      co_await (sleeps(10s, 1, aborted) && fails("right"));
      co_return false;
    } catch (const std::runtime_error& err) {
      if (std::string(err.what()) != "right" || !aborted) co_return false;
    }
    if (std::chrono::steady_clock::now() - t0 > 5s) co_return false;
    try {
      co_await ([](asio::thread_pool& pool) -> asio::awaitable<void> {
        co_await elsewhere(pool, 0);
        throw std::runtime_error("left");
      }(pool) && fails("right"));
    } catch (const asio::multiple_exceptions& err) {
      try {
        std::rethrow_exception(err.first_exception());
      } catch (const std::runtime_error& left) {
        co_return std::string(left.what()) == "left";
      }
    }
    co_return false;
  }(pool)));
  pool.join();
}

// A cancellation of the caller goes to both operands; the caller waits for
// both and is then cancelled at its next operation.
TEST(AwaitableOps, ACancelledCallerCancelsBothAndWaitsForThem) {
  Threads io(2);
  asio::cancellation_signal cancel;
  std::promise<void> waiting;
  auto caller = [](std::promise<void>& waiting) -> asio::awaitable<std::string> {
    const auto ex = co_await asio::this_coro::executor;
    asio::steady_timer t1(ex, 10s), t2(ex, 10s);
    auto watched = [](asio::steady_timer& t, std::promise<void>* waiting) -> asio::awaitable<std::string> {
      if (waiting) waiting->set_value();
      auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return ec == asio::error::operation_aborted ? "aborted" : "expired";
    };
    auto got = co_await (watched(t1, nullptr) || watched(t2, &waiting));
    std::string seen = std::visit([](const std::string& s) { return s; }, got);
    try {
      co_await t1.async_wait(asio::use_awaitable);
      seen += " then ran on";
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) seen += " then cancelled";
    }
    co_return seen;
  };
  auto result =
      asio::co_spawn(io.context, caller(waiting), asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  waiting.get_future().get();
  std::this_thread::sleep_for(20ms);
  asio::post(io.context, [&] { cancel.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(result.get(), "aborted then cancelled");
}

// An operation whose start has it end on another io thread, then holds the
// starting thread for a while: the last operand of a pair ends, and its
// caller would be resumed there, while the pair is still being started.
asio::awaitable<int> ends_while_starting(asio::thread_pool& pool, int v) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&pool](auto handler) {
        asio::post(pool, std::move(handler));
        std::this_thread::sleep_for(30ms);
      },
      asio::use_awaitable);
  co_return v;
}

// Callers with a cancellation slot of their own (as every operand of
// another pair has) whose operands end on other threads while the pair is
// being started. A caller that then ends at once, its slot freed with it,
// must not be touched after; a caller that goes on to a cancellable wait
// must keep its cancellation for that wait.
TEST(AwaitableOps, OperandsEndingWhileStartingLeaveTheCallerAlone) {
  asio::thread_pool pool(2);
  Threads io(4);
  for (int round = 0; round < 4; ++round) {
    // The caller ends, and its slot is freed, as soon as the pair has.
    {
      auto cancel = std::make_unique<asio::cancellation_signal>();
      auto caller = [](asio::thread_pool& pool, int round) -> asio::awaitable<int> {
        if (round % 2 == 0) {
          auto got = co_await (at_once(1) && ends_while_starting(pool, 2));
          co_return std::get<0>(got) + std::get<1>(got);
        }
        bool aborted = false;
        auto got = co_await (sleeps(10s, 0, aborted) || ends_while_starting(pool, 3));
        co_return std::get<1>(got);
      };
      auto result = asio::co_spawn(io.context, caller(pool, round),
                                   asio::bind_cancellation_slot(cancel->slot(), asio::use_future));
      EXPECT_EQ(result.get(), 3);
      std::this_thread::sleep_for(5ms);
      cancel.reset();
      std::this_thread::sleep_for(40ms);
    }
    // The caller goes on to a wait which a cancellation must reach.
    {
      asio::cancellation_signal cancel;
      std::promise<void> paired;
      auto caller = [](asio::thread_pool& pool, std::promise<void>& paired) -> asio::awaitable<std::string> {
        auto got = co_await (at_once(1) && ends_while_starting(pool, 2));
        paired.set_value();
        asio::steady_timer timer(co_await asio::this_coro::executor, 10s);
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return std::to_string(std::get<0>(got) + std::get<1>(got)) +
            (ec == asio::error::operation_aborted ? " cancelled" : " expired");
      };
      auto result = asio::co_spawn(io.context, caller(pool, paired),
                                   asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
      paired.get_future().get();
      std::this_thread::sleep_for(60ms);
      asio::post(io.context, [&] { cancel.emit(asio::cancellation_type::terminal); });
      ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
      EXPECT_EQ(result.get(), "3 cancelled");
    }
  }
  pool.join();
}

// Many pairs at once on four io threads, callers on the bare io_context and
// on strands: operands that end at once, on other threads, or both mixed,
// each writing into its caller's frame, which ends as soon as its pair does.
TEST(AwaitableOps, PairsEndingAtOnceOrElsewhereGiveEveryResult) {
  asio::thread_pool pool(3);
  std::atomic<int> wrong{0};
  {
    Threads io(4);
    auto caller = [](asio::thread_pool& pool, int kind, std::atomic<int>& wrong) -> asio::awaitable<void> {
      for (int round = 0; round < 60; ++round) {
        std::vector<int> seen(2, -1);  // in this frame, written by the operands
        auto operand = [](asio::thread_pool& pool, bool now, int i, std::vector<int>& seen) -> asio::awaitable<int> {
          seen[i] = i;
          co_return now ? co_await at_once(i + 10) : co_await elsewhere(pool, i + 10);
        };
        const bool now0 = kind == 0 || (kind == 2 && round % 2 == 0);
        const bool now1 = kind == 0 || (kind == 2 && round % 3 == 0);
        if (round % 2 == 0) {
          auto got = co_await (operand(pool, now0, 0, seen) && operand(pool, now1, 1, seen));
          if (got != std::tuple(10, 11)) ++wrong;
        } else {
          auto got = co_await (operand(pool, now0, 0, seen) || operand(pool, now1, 1, seen));
          if (std::visit([](int v) { return v; }, got) != 10 + static_cast<int>(got.index())) ++wrong;
        }
        if (seen != std::vector<int>{0, 1}) ++wrong;
      }
    };
    // Each with a cancellation slot, as an operand of another pair has.
    std::vector<std::unique_ptr<asio::cancellation_signal>> slots;
    std::vector<std::future<void>> ends;
    for (int k = 0; k < 24; ++k) {
      slots.push_back(std::make_unique<asio::cancellation_signal>());
      auto token = asio::bind_cancellation_slot(slots.back()->slot(), asio::use_future);
      if (k % 2 == 0)
        ends.push_back(asio::co_spawn(io.context, caller(pool, k % 3, wrong), token));
      else
        ends.push_back(asio::co_spawn(asio::make_strand(io.context), caller(pool, k % 3, wrong), token));
    }
    for (auto& e : ends) e.get();
  }
  pool.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace mirvak::core
