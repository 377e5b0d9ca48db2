#include "store/writefence.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace mirvak::store {
namespace {

TEST(PauseSet, StartsEmptyAndMatchesExactIdsOnly) {
  PauseSet set;
  EXPECT_TRUE(set.is_empty());
  EXPECT_EQ(set.refreshed_ms(), 0u);
  EXPECT_FALSE(set.paused("t1"));
  EXPECT_FALSE(set.paused(""));

  set.install({"t1"}, 1234);
  EXPECT_FALSE(set.is_empty());
  EXPECT_EQ(set.refreshed_ms(), 1234u);
  EXPECT_TRUE(set.paused("t1"));
  for (const char* other : {"T1", "t1 ", " t1", "t10", "t", ""}) EXPECT_FALSE(set.paused(other)) << other;

  set.install({}, 2000);
  EXPECT_FALSE(set.paused("t1"));
  EXPECT_EQ(set.refreshed_ms(), 2000u);
}

TEST(PauseSet, DebugFormNamesTenantsAndRefreshTime) {
  PauseSet set;
  set.install({"b", "a"}, 7);
  EXPECT_EQ(set.debug(), "PauseSet { tenants: [\"a\", \"b\"], refreshed_ms: 7 }");
}

// A reader that took the old value keeps it, whole, after a swap; the
// cell itself hands out the new one.
TEST(ArcSwapLite, OldReferenceOutlivesTheSwap) {
  ArcSwapLite<PauseSet::Tenants> cell(std::make_shared<const PauseSet::Tenants>(
      PauseSet::Tenants{"x", "y"}));
  auto old = cell.load();
  cell.store(std::make_shared<const PauseSet::Tenants>());
  EXPECT_EQ(old->size(), 2u);
  EXPECT_TRUE(old->contains("x"));
  EXPECT_TRUE(cell.load()->empty());
}

// Installs racing with readers on other threads: every answer is one of the
// two installed sets' answers, and nothing crashes or tears.
TEST(PauseSet, ConcurrentInstallsAndReads) {
  PauseSet set;
  std::atomic<bool> stop{false};
  std::atomic<long> reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        EXPECT_FALSE(set.paused("z"));
        (void)set.paused("x");
        reads.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    if (i % 2) set.install({"x", "y"}, static_cast<std::uint64_t>(i));
    else set.install({}, static_cast<std::uint64_t>(i));
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(set.refreshed_ms(), 1999u);
  EXPECT_TRUE(set.paused("x"));
}

}  // namespace
}  // namespace mirvak::store
