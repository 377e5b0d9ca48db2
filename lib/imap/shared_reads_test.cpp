#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <future>

#include "imap/shared_reads.hpp"
#include "core/wakeup.hpp"
#include "net/runtime.hpp"

namespace mirvak::imap {
namespace {

namespace asio = boost::asio;

// A stand-in for the store: reads give the value of `world` when they
// start; the first read is held at a gate until the test opens it.
struct World {
  std::atomic<int> value{0};
  std::atomic<int> reads{0};
  core::Wakeup gate;
  std::promise<void> first_started;

  SharedReads<int>::Read read() {
    return [this]() -> asio::awaitable<int> {
      const int seen = value.load();
      if (++reads == 1) {
        first_started.set_value();
        co_await gate.wait();
      }
      co_return seen;
    };
  }
};

// Callers arriving while a read runs do not take its (possibly older)
// result: they share the next read, which starts after they arrived.
TEST(SharedReads, LateCallersShareTheNextReadNotTheRunningOne) {
  net::Runtime rt(1);  // one thread: spawned callers run in the order spawned
  SharedReads<int> shared;
  World w;
  auto first = asio::co_spawn(rt.executor(), shared.run("k", w.read()), asio::use_future);
  w.first_started.get_future().wait();
  auto second = asio::co_spawn(rt.executor(), shared.run("k", w.read()), asio::use_future);
  auto third = asio::co_spawn(rt.executor(), shared.run("k", w.read()), asio::use_future);
  // Another key is not held up by the first one.
  auto other = asio::co_spawn(rt.executor(), shared.run("other", w.read()), asio::use_future);
  EXPECT_EQ(other.get(), 0);
  // The two callers above are waiting now (they ran before this post): the
  // world changes after they asked, and before the read they share.
  std::promise<void> queued;
  asio::post(rt.executor(), [&] { queued.set_value(); });
  queued.get_future().wait();
  w.value = 1;
  w.gate.notify();
  EXPECT_EQ(first.get(), 0);
  EXPECT_EQ(second.get(), 1);
  EXPECT_EQ(third.get(), 1);
  EXPECT_EQ(w.reads.load(), 3) << "the first, the other key's, and one shared by the two late callers";
  // Nothing running: a new caller reads for itself.
  w.value = 2;
  EXPECT_EQ(asio::co_spawn(rt.executor(), shared.run("k", w.read()), asio::use_future).get(), 2);
  EXPECT_EQ(w.reads.load(), 4);
}

}  // namespace
}  // namespace mirvak::imap
