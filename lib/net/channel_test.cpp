#include "net/channel.hpp"

#include "net/runtime.hpp"
#include "net/spawn.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <string>
#include <thread>
#include <vector>

namespace mirvak::net {
namespace {

using boost::asio::awaitable;
using boost::asio::use_awaitable;

TEST(Channel, TrySendRefusesBeyondCapacity) {
  boost::asio::io_context context;
  Channel<int> ch(context.get_executor(), 2);
  EXPECT_TRUE(ch.try_send(boost::system::error_code{}, 1));
  EXPECT_TRUE(ch.try_send(boost::system::error_code{}, 2));
  EXPECT_FALSE(ch.try_send(boost::system::error_code{}, 3));  // full: the caller drops
  std::vector<int> got;
  EXPECT_TRUE(ch.try_receive([&](boost::system::error_code, int v) { got.push_back(v); }));
  EXPECT_TRUE(ch.try_send(boost::system::error_code{}, 4));
  while (ch.try_receive([&](boost::system::error_code, int v) { got.push_back(v); })) {
  }
  EXPECT_EQ(got, (std::vector<int>{1, 2, 4}));
}

awaitable<void> produce(Channel<int>& ch, int n, int& sent) {
  for (int i = 0; i < n; ++i) {
    co_await ch.async_send(boost::system::error_code{}, i, use_awaitable);
    ++sent;
  }
}

awaitable<void> consume(Channel<int>& ch, int n, std::vector<int>& got) {
  for (int i = 0; i < n; ++i) got.push_back(co_await ch.async_receive(use_awaitable));
}

TEST(Channel, SendersWaitWhileTheChannelIsFull) {
  boost::asio::io_context context;
  Channel<int> ch(context.get_executor(), 2);
  int sent = 0;
  spawn(context.get_executor(), produce(ch, 5, sent), "producer");
  context.poll();
  EXPECT_EQ(sent, 2);  // the third send waits for room

  std::vector<int> got;
  spawn(context.get_executor(), consume(ch, 1, got), "consumer");
  context.poll();
  EXPECT_EQ(got, std::vector<int>{0});
  EXPECT_EQ(sent, 3);  // one taken, one more let in

  spawn(context.get_executor(), consume(ch, 4, got), "consumer");
  context.run();
  EXPECT_EQ(sent, 5);
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(Channel, ClosingWakesReceiversWithAnError) {
  boost::asio::io_context context;
  Channel<std::string> ch(context.get_executor(), 4);
  boost::system::error_code error;
  spawn(context.get_executor(),
        [](Channel<std::string>& ch, boost::system::error_code& error) -> awaitable<void> {
          auto [ec, value] = co_await ch.async_receive(boost::asio::as_tuple(use_awaitable));
          error = ec;
        }(ch, error),
        "receiver");
  context.poll();
  ch.close();
  context.run();
  EXPECT_EQ(error, boost::asio::experimental::error::channel_closed);
  EXPECT_FALSE(ch.try_send(boost::system::error_code{}, "late"));
}

TEST(Channel, ManyProducersOnManyThreadsLoseNothing) {
  Runtime rt(3);
  Channel<int> ch(rt.executor(), 8);
  constexpr int kProducers = 4;
  constexpr int kEach = 500;
  int sent[kProducers] = {};
  for (int p = 0; p < kProducers; ++p) spawn(rt.executor(), produce(ch, kEach, sent[p]), "producer");
  std::vector<int> got;
  rt.block_on(consume(ch, kProducers * kEach, got));
  EXPECT_EQ(got.size(), std::size_t{kProducers * kEach});
  long long total = 0;
  for (int v : got) total += v;
  EXPECT_EQ(total, kProducers * (kEach * (kEach - 1LL) / 2));
}

awaitable<std::optional<std::string>> await_reply(ReplyReceiver<std::string>& rx) {
  co_return co_await rx.receive();
}

TEST(Reply, DeliversOneValueAcrossThreads) {
  Runtime rt(2);
  auto [tx, rx] = make_reply<std::string>(rt.executor());
  EXPECT_TRUE(tx.receiver_waiting());
  std::thread worker([tx = std::move(tx)]() mutable {
    EXPECT_TRUE(tx.send("250 ok"));
    EXPECT_FALSE(tx.send("again"));  // one reply only
  });
  EXPECT_EQ(rt.block_on(await_reply(rx)), "250 ok");
  worker.join();
  EXPECT_EQ(rt.block_on(await_reply(rx)), std::nullopt);  // a second receive gets nothing
}

TEST(Reply, ADroppedSenderWakesTheReceiverWithNothing) {
  Runtime rt(1);
  auto [tx, rx] = make_reply<std::string>(rt.executor());
  std::thread worker([tx = std::move(tx)]() mutable { /* fails without replying */ });
  worker.join();
  EXPECT_EQ(rt.block_on(await_reply(rx)), std::nullopt);
}

TEST(Reply, SendingToADroppedReceiverFails) {
  boost::asio::io_context context;
  auto [tx, rx] = make_reply<int>(context.get_executor());
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.receiver_waiting());
  EXPECT_FALSE(tx.send(1));
}

TEST(Reply, AValueSentBeforeTheReceiverWaitsIsKept) {
  boost::asio::io_context context;
  auto [tx, rx] = make_reply<int>(context.get_executor());
  EXPECT_TRUE(tx.send(9));
  { auto done = std::move(tx); }  // dropping after sending does not lose the value
  std::optional<int> got;
  spawn(context.get_executor(),
        [](ReplyReceiver<int>& rx, std::optional<int>& got) -> awaitable<void> {
          got = co_await rx.receive();
        }(rx, got),
        "receiver");
  context.run();
  EXPECT_EQ(got, 9);
}

// A reply taken without waiting: nothing while it is awaited, then the
// value (or "no reply" from a dropped sender) once, then nothing more.
TEST(Reply, ATakeWithoutWaitingSeesWhatAReceiveWould) {
  boost::asio::io_context context;
  auto [tx, rx] = make_reply<int>(context.get_executor());
  EXPECT_FALSE(rx.try_receive());
  EXPECT_TRUE(tx.send(7));
  EXPECT_EQ(rx.try_receive(), std::optional<std::optional<int>>(7));
  EXPECT_FALSE(tx.receiver_waiting());
  const std::optional<std::optional<int>> no_reply(std::in_place);
  EXPECT_EQ(rx.try_receive(), no_reply);  // taken already
  auto [tx2, rx2] = make_reply<int>(context.get_executor());
  { auto gone = std::move(tx2); }
  EXPECT_EQ(rx2.try_receive(), no_reply);
  // A receive after the value was sent takes it without a wait of its own.
  auto [tx3, rx3] = make_reply<int>(context.get_executor());
  EXPECT_TRUE(tx3.send(3));
  std::optional<int> got;
  spawn(context.get_executor(),
        [](ReplyReceiver<int>& rx, std::optional<int>& got) -> awaitable<void> {
          got = co_await rx.receive();
        }(rx3, got),
        "receiver");
  context.run();
  EXPECT_EQ(got, 3);
}

}  // namespace
}  // namespace mirvak::net
