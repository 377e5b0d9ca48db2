#include "net/deadline.hpp"

#include "net/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace mirvak::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using boost::asio::awaitable;
using Done = std::function<void(const boost::system::error_code&, std::string)>;

// Keeps the `done` of an operation that has not finished yet; the test decides
// when (and whether) it finishes. It ignores cancellation, like a host-name
// look-up under way.
struct Pending {
  std::mutex mu;
  Done done;
  void keep(Done d) {
    std::lock_guard lock(mu);
    done = std::move(d);
  }
  void finish(std::string value) {
    Done d;
    {
      std::lock_guard lock(mu);
      d = std::move(done);
    }
    if (d) d({}, std::move(value));
  }
};

TEST(WaitUntil, GivesUpAtTheDeadlineWhenTheOperationIgnoresCancellation) {
  Runtime rt(2);
  Pending pending;
  const auto started = Clock::now();
  auto got = rt.block_on([](Pending& p) -> awaitable<std::optional<std::pair<boost::system::error_code, std::string>>> {
    co_return co_await wait_until<std::string>(Clock::now() + 200ms, [&](auto done) { p.keep(done); });
  }(pending));
  const auto waited = Clock::now() - started;
  EXPECT_FALSE(got);
  EXPECT_GE(waited, 190ms);
  EXPECT_LT(waited, 5s);
  // The operation finishing afterwards, from another thread, is harmless.
  std::thread late([&] { pending.finish("late"); });
  late.join();
}

TEST(WaitUntil, AnOutcomeAfterTheRuntimeHasGoneTouchesNothingOfIt) {
  Pending pending;
  {
    auto rt = std::make_unique<Runtime>(2);
    auto got = rt->block_on([](Pending& p) -> awaitable<std::optional<std::pair<boost::system::error_code, std::string>>> {
      co_return co_await wait_until<std::string>(Clock::now() + 50ms, [&](auto done) { p.keep(done); });
    }(pending));
    EXPECT_FALSE(got);
  }
  // The runtime, its executor and everything bound to it are gone; the
  // operation delivers (and drops the last reference it holds) only now.
  std::thread late([&] { pending.finish("after the runtime"); });
  late.join();
}

TEST(WaitUntil, GivesTheOutcomeThatComesFirst) {
  Runtime rt(2);
  auto value = rt.block_on([]() -> awaitable<std::optional<std::pair<boost::system::error_code, std::string>>> {
    co_return co_await wait_until<std::string>(Clock::now() + 10s, [](auto done) {
      std::thread([done] { done({}, "answer"); }).detach();
    });
  }());
  ASSERT_TRUE(value);
  EXPECT_FALSE(value->first);
  EXPECT_EQ(value->second, "answer");

  auto error = rt.block_on([]() -> awaitable<std::optional<std::pair<boost::system::error_code, std::string>>> {
    co_return co_await wait_until<std::string>(Clock::now() + 10s, [](auto done) {
      done(boost::asio::error::host_not_found, "");
      done({}, "second outcome is not taken");
    });
  }());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->first, boost::asio::error::host_not_found);
}

}  // namespace
}  // namespace mirvak::net
