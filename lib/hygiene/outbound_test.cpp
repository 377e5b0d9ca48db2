#include "hygiene/outbound.hpp"

#include "core/bytes.hpp"
#include "kv/testing/kv_testing.hpp"
#include "net/runtime.hpp"
#include "store/keys/keyspace.hpp"

#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <latch>

namespace mirvak::hygiene {
namespace {

using kv::testing::run_sync;

TEST(OutboundLimits, CapsCountersAndCleanup) {
  kv::testing::TempDir dir;
  auto db = *kv::Database::open(dir.sub("db"), kv::EmbeddedOptions{.sync = false});
  OutboundLimits limits(db, 10, 100, false);
  const std::uint64_t now = 1800000000, hour = now / 3600, day = now / 86400;
  ASSERT_TRUE(run_sync(limits.bump("t", "a", "msgs", hour, 9)));
  ASSERT_TRUE(run_sync(limits.bump("t", "a", "rcpts", day, 95)));
  struct Case {
    std::uint64_t msgs_cap, rcpts_cap, n;
    bool over_msgs, over_rcpts;
  } cases[] = {
      {10, 100, 5, false, false},
      {10, 100, 6, false, true},
      {9, 0, 1, true, false},
      {0, 0, 1000000, false, false},
  };
  for (const auto& c : cases) {
    auto got = run_sync(limits.check_at("t", "a", c.msgs_cap, c.rcpts_cap, c.n, now));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->msgs, 9u);
    EXPECT_EQ(got->rcpts, 95u);
    EXPECT_EQ(got->over_msgs, c.over_msgs) << c.msgs_cap << " " << c.n;
    EXPECT_EQ(got->over_rcpts, c.over_rcpts) << c.rcpts_cap << " " << c.n;
  }
  ASSERT_TRUE(run_sync(limits.bump("t", "a", "msgs", hour, 1)));
  auto full = run_sync(limits.check_at("t", "a", 10, 100, 1, now));
  EXPECT_TRUE(full->over_msgs);
  // Another account is counted apart.
  EXPECT_EQ(run_sync(limits.check_at("t", "b", 10, 100, 1, now))->msgs, 0u);
  // Counters two windows old disappear at the next check; the previous window stays.
  ASSERT_TRUE(run_sync(limits.bump("t", "a", "refused", hour - 2, 3)));
  ASSERT_TRUE(run_sync(limits.bump("t", "a", "msgs", hour - 1, 3)));
  ASSERT_TRUE(run_sync(limits.bump("t", "a", "rcpts", day - 2, 3)));
  ASSERT_TRUE(run_sync(limits.check_at("t", "a", 10, 100, 1, now)));
  auto read = [&](std::string kind, std::uint64_t w) {
    auto v = run_sync(db.run([&](kv::Transaction& tr) { return tr.get(store::Keyspace::outbound_counter("t", "a", kind, w)); }));
    return v && *v ? core::le_counter(**v) : 0;
  };
  EXPECT_EQ(read("refused", hour - 2), 0u);
  EXPECT_EQ(read("rcpts", day - 2), 0u);
  EXPECT_EQ(read("msgs", hour - 1), 3u);
  // record counts one message and its recipients in the current windows.
  run_sync(limits.record("t", "c", 7));
  auto after = run_sync(limits.check_with_caps("t", "c", 0, 0, 0));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->msgs, 1u);
  EXPECT_EQ(after->rcpts, 7u);
  EXPECT_EQ(after->refused, 0u);
}

boost::asio::awaitable<void> race(const OutboundLimits& limits, std::uint64_t now, std::atomic<int>& passed,
                                  std::atomic<int>& refused) {
  auto c = co_await limits.check_and_count_at("t", "racer", 3, 0, 1, now);
  if (c && c->passes()) ++passed;
  if (c && !c->passes()) ++refused;
}

// The check and the count are one transaction: what passes is counted, what
// does not counts as a refusal, and a failed submission gives its count back.
TEST(OutboundLimits, CheckAndCountInOneTransaction) {
  kv::testing::TempDir dir;
  auto db = *kv::Database::open(dir.sub("db"), kv::EmbeddedOptions{.sync = false});
  OutboundLimits limits(db, 0, 0, false);
  const std::uint64_t now = 1800000000, hour = now / 3600, day = now / 86400;
  auto read = [&](std::string kind, std::uint64_t w) {
    auto v = run_sync(db.run([&](kv::Transaction& tr) { return tr.get(store::Keyspace::outbound_counter("t", "a", kind, w)); }));
    return v && *v ? core::le_counter(**v) : 0;
  };
  struct Step {
    std::uint64_t msgs_cap, rcpts_cap, n;
    bool passes;
    std::uint64_t msgs, rcpts, refused;  // counters after the step
  } steps[] = {
      {2, 10, 4, true, 1, 4, 0},
      {2, 10, 7, false, 1, 4, 1},   // 4 + 7 > 10
      {2, 10, 6, true, 2, 10, 1},   // exactly at both caps
      {2, 10, 0, false, 2, 10, 2},  // the hourly cap is full
      {0, 0, 5, true, 3, 15, 2},    // no caps: counted all the same
  };
  for (const Step& st : steps) {
    auto got = run_sync(limits.check_and_count_at("t", "a", st.msgs_cap, st.rcpts_cap, st.n, now));
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->counted);
    EXPECT_EQ(got->passes(), st.passes) << st.msgs_cap << "/" << st.rcpts_cap << " n=" << st.n;
    EXPECT_EQ(read("msgs", hour), st.msgs);
    EXPECT_EQ(read("rcpts", day), st.rcpts);
    EXPECT_EQ(read("refused", hour), st.refused);
  }
  run_sync(limits.uncount_at("t", "a", 5, now));
  EXPECT_EQ(read("msgs", hour), 2u);
  EXPECT_EQ(read("rcpts", day), 10u);

  // Twelve submissions at once under a cap of three: exactly three pass and
  // the nine others are refused and counted as refusals.
  net::Runtime rt(4);
  std::atomic<int> passed{0}, refused{0};
  std::latch done(12);
  for (int i = 0; i < 12; ++i)
    boost::asio::co_spawn(
        rt.executor(),
        race(limits, now, passed, refused),
        [&](std::exception_ptr) { done.count_down(); });
  done.wait();
  EXPECT_EQ(passed.load(), 3);
  EXPECT_EQ(refused.load(), 9);
  auto after = run_sync(limits.check_at("t", "racer", 0, 0, 0, now));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->msgs, 3u);
  EXPECT_EQ(after->refused, 9u);
}

}  // namespace
}  // namespace mirvak::hygiene
