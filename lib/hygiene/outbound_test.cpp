#include "hygiene/outbound.hpp"

#include "core/bytes.hpp"
#include "kv/testing/kv_testing.hpp"
#include "store/keyspace.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace mirvak::hygiene
