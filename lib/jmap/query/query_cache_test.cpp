#include "jmap/query/query_cache.hpp"

#include <gtest/gtest.h>

namespace mirvak::jmap::query {
namespace {

std::shared_ptr<const QueryCache::Ids> ids_of(std::size_t n) {
  auto ids = std::make_shared<QueryCache::Ids>();
  for (std::size_t i = 0; i < n; ++i) ids->emplace_back("INBOX", n - i);
  return ids;
}

TEST(QueryCache, KeptUnderItsStateOnly) {
  QueryCache cache(1 << 20);
  const auto key = QueryCache::key("t", "a@x", "q");
  EXPECT_EQ(cache.get(key, 7), nullptr);
  cache.put(key, 7, ids_of(3));
  ASSERT_NE(cache.get(key, 7), nullptr);
  EXPECT_EQ(cache.get(key, 7)->front(), (QueryCache::Ids::value_type{"INBOX", 3}));
  // Any other state is a miss: the account changed since.
  EXPECT_EQ(cache.get(key, 8), nullptr);
  EXPECT_EQ(cache.get(QueryCache::key("t", "b@x", "q"), 7), nullptr);
  // A later result replaces the earlier one.
  cache.put(key, 9, ids_of(2));
  EXPECT_EQ(cache.get(key, 7), nullptr);
  EXPECT_EQ(cache.get(key, 9)->size(), 2u);
  EXPECT_EQ(cache.entries(), 1u);
  // A kept list is the whole result unless a larger total was given with
  // it; a total below the list's size counts as its size.
  std::uint64_t total = 0;
  ASSERT_NE(cache.get(key, 9, &total), nullptr);
  EXPECT_EQ(total, 2u);
  cache.put(key, 10, ids_of(4), 1000);
  ASSERT_NE(cache.get(key, 10, &total), nullptr);
  EXPECT_EQ(total, 1000u);
  cache.put(key, 11, ids_of(4), 1);
  ASSERT_NE(cache.get(key, 11, &total), nullptr);
  EXPECT_EQ(total, 4u);
  // The parts of a key stay apart.
  EXPECT_NE(QueryCache::key("t", "ab", "c"), QueryCache::key("t", "a", "bc"));
}

TEST(QueryCache, BudgetDropsTheLeastRecentlyUsed) {
  QueryCache cache(64 << 10);
  for (int i = 0; i < 3; ++i) cache.put("k" + std::to_string(i), 1, ids_of(300));
  ASSERT_NE(cache.get("k0", 1), nullptr);  // k0 used last now
  for (int i = 3; i < 40; ++i) cache.put("k" + std::to_string(i), 1, ids_of(300));
  EXPECT_LE(cache.bytes(), std::size_t{64} << 10);
  EXPECT_EQ(cache.get("k1", 1), nullptr);
  EXPECT_NE(cache.get("k39", 1), nullptr);
  // One result larger than the whole budget is not kept; a list handed out
  // stays whole after its entry goes.
  auto held = cache.get("k39", 1);
  cache.put("huge", 1, ids_of(100000));
  EXPECT_EQ(cache.get("huge", 1), nullptr);
  EXPECT_EQ(held->size(), 300u);
  QueryCache off(0);
  off.put("k", 1, ids_of(1));
  EXPECT_EQ(off.get("k", 1), nullptr);
}

}  // namespace
}  // namespace mirvak::jmap::query
