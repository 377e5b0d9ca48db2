#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/write/turns.hpp"

namespace mirvak::store::detail {
namespace {

namespace asio = boost::asio;

// Runs what is ready (an io_context that ran out of work stays stopped until
// restarted).
void poll(asio::io_context& ctx) {
  ctx.restart();
  ctx.poll();
}
void run(asio::io_context& ctx) {
  ctx.restart();
  ctx.run();
}

// Takes the turn of `name`, notes it in `order`, yields once to the others
// (so that a second holder, if there were one, would show), then ends it.
asio::awaitable<void> take_and_note(Turns& turns, std::string name, int id, std::vector<int>& order,
                                    int& holders, int& most) {
  Turns::Turn turn = co_await turns.take(name);
  ++holders;
  most = std::max(most, holders);
  order.push_back(id);
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  --holders;
}

TEST(Turns, OneHolderAtATimeInTheOrderAsked) {
  asio::io_context ctx;
  Turns turns;
  std::optional<Turns::Turn> first;
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> { first.emplace(co_await turns.take("t1 a1")); },
                 asio::detached);
  poll(ctx);
  ASSERT_TRUE(first && first->held());

  std::vector<int> order;
  int holders = 0, most = 0;
  for (int id = 0; id < 6; ++id) {
    asio::co_spawn(ctx, take_and_note(turns, "t1 a1", id, order, holders, most), asio::detached);
    poll(ctx);
    EXPECT_EQ(turns.waiting("t1 a1"), static_cast<std::size_t>(id + 1));
  }
  EXPECT_TRUE(order.empty());

  first.reset();
  run(ctx);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(most, 1);
  EXPECT_EQ(turns.busy(), 0u);
}

TEST(Turns, DifferentNamesDoNotWaitForEachOther) {
  asio::io_context ctx;
  Turns turns;
  std::vector<Turns::Turn> held;
  for (const char* name : {"t1 a", "t1 b", "t2 a"})
    asio::co_spawn(ctx, [&, name]() -> asio::awaitable<void> { held.push_back(co_await turns.take(name)); },
                   asio::detached);
  run(ctx);
  ASSERT_EQ(held.size(), 3u);
  EXPECT_EQ(turns.busy(), 3u);
  held.clear();
  EXPECT_EQ(turns.busy(), 0u);
}

// A waiter whose task is torn down (its runtime destroyed) while it waits,
// or after its turn came but before it resumed, must not keep the turn from
// those behind it.
TEST(Turns, AWaiterTornDownNeverBlocksTheQueue) {
  for (const bool granted_first : {false, true}) {
    SCOPED_TRACE(granted_first ? "torn down after its turn came" : "torn down while waiting");
    asio::io_context main;
    Turns turns;
    std::optional<Turns::Turn> first;
    asio::co_spawn(main, [&]() -> asio::awaitable<void> { first.emplace(co_await turns.take("n")); },
                   asio::detached);
    poll(main);

    auto doomed = std::make_unique<asio::io_context>();
    bool doomed_ran = false;
    asio::co_spawn(*doomed, [&]() -> asio::awaitable<void> {
      Turns::Turn turn = co_await turns.take("n");
      doomed_ran = true;
    }, asio::detached);
    poll(*doomed);

    std::vector<int> order;
    int holders = 0, most = 0;
    asio::co_spawn(main, take_and_note(turns, "n", 1, order, holders, most), asio::detached);
    poll(main);
    ASSERT_EQ(turns.waiting("n"), 2u);

    if (granted_first) {
      first.reset();  // hands the turn to the doomed waiter, which never runs
      poll(main);
      EXPECT_TRUE(order.empty());
    }
    doomed.reset();
    EXPECT_FALSE(doomed_ran);
    first.reset();
    run(main);
    EXPECT_EQ(order, (std::vector<int>{1}));
    EXPECT_EQ(turns.busy(), 0u);
  }
}

// A note handed on with a turn reaches the waiter the turn goes to from that
// holder, and no one else: not a waiter after a plain reset, not a taker of a
// free name. A waiter torn down with a turn it never saw hands its note on.
TEST(Turns, ANoteGoesOnlyWithATurnHandedStraightOn) {
  asio::io_context ctx;
  Turns turns;
  std::vector<std::optional<Turns::Turn>> held(5);
  auto take = [&](int i) {
    asio::co_spawn(ctx, [&, i]() -> asio::awaitable<void> { held[i].emplace(co_await turns.take("n")); },
                   asio::detached);
    poll(ctx);
  };
  auto version = [&](int i) -> std::int64_t {
    return held[i] && held[i]->note() ? held[i]->note()->version : -1;
  };
  const int db = 0;
  auto note = [&](std::int64_t v) { return Turns::Note{.db = &db, .version = v, .at = std::chrono::steady_clock::now(), .mailbox = std::nullopt}; };

  take(0);
  ASSERT_TRUE(held[0] && held[0]->held());
  EXPECT_EQ(version(0), -1);  // nobody held it

  take(1);
  take(2);
  held[0]->pass_on(note(7));
  poll(ctx);
  ASSERT_TRUE(held[1] && held[1]->held());
  EXPECT_EQ(version(1), 7);
  EXPECT_EQ(held[1]->note()->db, &db);
  EXPECT_FALSE(held[2]);

  held[1]->reset();  // no note: the next one goes without
  poll(ctx);
  ASSERT_TRUE(held[2] && held[2]->held());
  EXPECT_EQ(version(2), -1);

  held[2]->pass_on(note(9));  // nobody waits: the note is dropped
  EXPECT_EQ(turns.busy(), 0u);
  take(3);
  ASSERT_TRUE(held[3] && held[3]->held());
  EXPECT_EQ(version(3), -1);

  // Handed to a waiter whose runtime goes away before it resumes: the next
  // waiter gets the turn and the note.
  auto doomed = std::make_unique<asio::io_context>();
  asio::co_spawn(*doomed, [&]() -> asio::awaitable<void> { Turns::Turn t = co_await turns.take("n"); },
                 asio::detached);
  doomed->poll();
  take(4);
  ASSERT_EQ(turns.waiting("n"), 2u);
  held[3]->pass_on(note(11));
  doomed.reset();
  poll(ctx);
  ASSERT_TRUE(held[4] && held[4]->held());
  EXPECT_EQ(version(4), 11);
  held[4]->reset();
  EXPECT_EQ(turns.busy(), 0u);
}

// A waiter whose wait is cancelled before its turn comes leaves the queue
// and gets no turn (it throws operation_aborted); the one behind it gets
// the turn in its place.
TEST(Turns, ACancelledWaitLeavesTheQueueWithoutATurn) {
  asio::io_context ctx;
  Turns turns;
  std::optional<Turns::Turn> first;
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> { first.emplace(co_await turns.take("n")); },
                 asio::detached);
  poll(ctx);

  asio::cancellation_signal cancel;
  bool cancelled_got_turn = false;
  std::optional<std::exception_ptr> cancelled_ended;
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    Turns::Turn turn = co_await turns.take("n");
    cancelled_got_turn = turn.held();
  }, asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) { cancelled_ended = e; }));
  poll(ctx);
  std::vector<int> order;
  int holders = 0, most = 0;
  asio::co_spawn(ctx, take_and_note(turns, "n", 1, order, holders, most), asio::detached);
  poll(ctx);
  ASSERT_EQ(turns.waiting("n"), 2u);

  cancel.emit(asio::cancellation_type::terminal);
  poll(ctx);
  ASSERT_TRUE(cancelled_ended && *cancelled_ended);
  EXPECT_FALSE(cancelled_got_turn);
  try {
    std::rethrow_exception(*cancelled_ended);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  } catch (...) {
    ADD_FAILURE() << "not operation_aborted";
  }
  EXPECT_EQ(turns.waiting("n"), 1u);

  first.reset();
  run(ctx);
  EXPECT_EQ(order, (std::vector<int>{1}));
  EXPECT_EQ(most, 1);
  EXPECT_EQ(turns.busy(), 0u);
}

}  // namespace
}  // namespace mirvak::store::detail
