// The texts cache: records given back by mailbox and UID, the byte budget
// dropping the entries used longest ago, a record put again replacing the
// one held.

#include <gtest/gtest.h>

#include "imap/texts_cache.hpp"

namespace mirvak::imap {
namespace {

TextsCache::Texts record(std::size_t size, char fill) { return std::make_shared<const std::string>(size, fill); }

std::size_t cost(std::size_t size) { return size + TextsCache::kEntryOverhead; }

TEST(TextsCache, GivesBackWhatWasPutByMailboxAndUid) {
  TextsCache cache(1 << 20);
  cache.put("a", {{1, record(10, 'x')}, {5, record(20, 'y')}});
  cache.put("b", {{1, record(30, 'z')}});
  const auto got = cache.get("a", {5, 2, 1});
  ASSERT_EQ(got.size(), 3u);
  ASSERT_TRUE(got[0] && got[2]);
  EXPECT_EQ(*got[0], std::string(20, 'y'));
  EXPECT_FALSE(got[1]);
  EXPECT_EQ(*got[2], std::string(10, 'x'));
  EXPECT_EQ(*cache.get("b", {1})[0], std::string(30, 'z'));
  EXPECT_FALSE(cache.get("c", {1})[0]);
  EXPECT_EQ(cache.entries(), 3u);
  EXPECT_EQ(cache.bytes(), cost(10) + cost(20) + cost(30));
  // Put again: the new record in place of the old one, counted once.
  cache.put("a", {{1, record(40, 'w')}});
  EXPECT_EQ(*cache.get("a", {1})[0], std::string(40, 'w'));
  EXPECT_EQ(cache.entries(), 3u);
  EXPECT_EQ(cache.bytes(), cost(40) + cost(20) + cost(30));
}

// Over the budget the entries used longest ago go, across mailboxes; a
// read makes an entry the one used last; a mailbox whose entries have all
// gone is gone too, and a later put of it starts afresh.
TEST(TextsCache, TheBudgetDropsTheEntriesUsedLongestAgo) {
  TextsCache cache(4 * cost(100));
  cache.put("a", {{1, record(100, '1')}, {2, record(100, '2')}});
  cache.put("b", {{1, record(100, '3')}});
  EXPECT_TRUE(cache.get("a", {1})[0]);  // a:1 is now used last, a:2 longest ago
  cache.put("b", {{2, record(100, '4')}, {3, record(100, '5')}});
  EXPECT_EQ(cache.entries(), 4u);
  EXPECT_LE(cache.bytes(), cache.max_bytes());
  EXPECT_FALSE(cache.get("a", {2})[0]);
  EXPECT_TRUE(cache.get("a", {1})[0]);
  cache.put("c", {{1, record(100, '6')}, {2, record(100, '7')}, {3, record(100, '8')}, {4, record(100, '9')}});
  EXPECT_EQ(cache.entries(), 4u);
  for (const auto& t : cache.get("a", {1, 2})) EXPECT_FALSE(t);
  for (const auto& t : cache.get("b", {1, 2, 3})) EXPECT_FALSE(t);
  for (const auto& t : cache.get("c", {1, 2, 3, 4})) EXPECT_TRUE(t);
  cache.put("a", {{7, record(100, 'a')}});
  EXPECT_TRUE(cache.get("a", {7})[0]);
  EXPECT_EQ(cache.entries(), 4u);
  EXPECT_EQ(cache.bytes(), 4 * cost(100));
}

// No budget holds nothing; a record larger than the budget is not held,
// and pushes nothing out; a record held stays usable after it is dropped.
TEST(TextsCache, NothingPastTheBudgetIsHeld) {
  TextsCache none(0);
  none.put("a", {{1, record(10, 'x')}});
  EXPECT_FALSE(none.get("a", {1})[0]);
  EXPECT_EQ(none.entries(), 0u);

  TextsCache small(cost(50));
  small.put("a", {{1, record(50, 'x')}});
  const auto held = small.get("a", {1})[0];
  ASSERT_TRUE(held);
  small.put("a", {{2, record(51, 'y')}});
  EXPECT_FALSE(small.get("a", {2})[0]);
  EXPECT_TRUE(small.get("a", {1})[0]);
  small.put("b", {{1, record(50, 'z')}});
  EXPECT_FALSE(small.get("a", {1})[0]);
  EXPECT_EQ(*held, std::string(50, 'x'));
  EXPECT_EQ(small.bytes(), cost(50));
}

}  // namespace
}  // namespace mirvak::imap
