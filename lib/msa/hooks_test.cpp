// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "msa/hooks.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kv/testing/kv_testing.hpp"

namespace mirvak::msa {
namespace {

using kv::testing::run_sync;

TEST(SearchableText, Table) {
  struct Case {
    std::string message, want;
  };
  // Fills the body limit exactly, so in the last row none of "tail" may appear in the result.
  const std::string big(65536, 'b');
  // The second and third rows differ in line ends: a fold after CRLF is joined to its subject, one
  // after a bare LF is not. The fourth has no empty line, so all of it is header and the result
  // ends with the space after the last value.
  const Case cases[] = {
      {"Subject: two words\r\nX-Other: hidden\r\nReply-To: r@x\r\n\r\nbody text", "two words r@x body text"},
      {"Subject: folded\r\n over lines\r\n\r\nb", "folded over lines b"},
      {"Subject: a\n continued\nTo: t@x\n\nbody", "a t@x body"},
      {"From: only@header\r\nSubject: s", "only@header s "},
      {"To: a\r\nTo: b\r\n\r\n", "a b "},
      {"Subject: x\r\n\r\n" + big + "tail", "x " + big},
  };
  for (const auto& c : cases) EXPECT_EQ(searchable_text(c.message), c.want) << c.message.substr(0, 60);
}

TEST(HookPool, RunsAtMostItsLimitAndDropsBeyondTheQueue) {
  boost::asio::io_context io;
  auto pool = HookPool::create(io.get_executor(), 2, 3);
  int finished = 0, peak = 0, now = 0;
  // The counters are captured by reference and need no lock, because a single thread runs the
  // io_context.
  auto task = [&]() -> boost::asio::awaitable<void> {
    peak = std::max(peak, ++now);
    // The wait makes each task suspend while holding its slot, so that two overlap; without it
    // each would run to its end in one go and peak would stay at one.
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(5));
    co_await t.async_wait(boost::asio::use_awaitable);
    --now;
    ++finished;
  };
  int accepted = 0;
  // Nothing runs before io.run(), so no slot is freed during the loop: two offers take slots,
  // three wait and three are dropped.
  for (int i = 0; i < 8; ++i) accepted += pool->offer("t", task) ? 1 : 0;
  EXPECT_EQ(accepted, 5);
  EXPECT_EQ(pool->dropped(), 3u);
  EXPECT_EQ(pool->queued(), 3u);
  // Returns only when no work is left, including the queued tasks that finishing ones start.
  io.run();
  EXPECT_EQ(finished, 5);
  EXPECT_EQ(peak, 2);
  EXPECT_EQ(pool->running(), 0u);
}

// Gives the same fixed answer for any mailbox, so each case decides exactly what the adapters see.
class Scripted : public AtRestPolicy {
 public:
  explicit Scripted(std::expected<AtRestResolution, std::string> answer) : answer_(std::move(answer)) {}
  boost::asio::awaitable<std::expected<AtRestResolution, std::string>> resolve(std::string, std::string) override {
    co_return answer_;
  }

 private:
  std::expected<AtRestResolution, std::string> answer_;
};

TEST(AtRestAdapters, GateAndStatus) {
  using R = smtp::AtRestRefusal;
  struct Case {
    std::expected<AtRestResolution, std::string> policy;
    std::optional<R> gate;  // none: accepted
    bool encrypted;
  };
  // The adapters differ on purpose in the last two rows: the gate tells a missing key from a
  // failed lookup, while the status reports encrypted for both.
  const Case cases[] = {
      {AtRestResolution{0, false}, std::nullopt, false},
      {AtRestResolution{0, true}, std::nullopt, false},
      {AtRestResolution{1, true}, std::nullopt, true},
      {AtRestResolution{2, false}, R::NoKey, true},
      {std::unexpected(std::string("store down")), R::Unavailable, true},
  };
  for (const auto& c : cases) {
    auto policy = std::make_shared<Scripted>(c.policy);
    // The temporary gate lives until the end of the full expression, which is after run_sync has
    // finished the coroutine that uses it.
    auto got = run_sync(P11RcptGate(policy).check("t", "a"));
    if (c.gate) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.gate);
    } else {
      EXPECT_TRUE(got);
    }
    P11AtRestStatus status(policy);
    EXPECT_EQ(run_sync(status.encrypted("t", "a")), c.encrypted);
  }
}

}  // namespace
}  // namespace mirvak::msa
