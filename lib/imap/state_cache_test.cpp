#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "imap/state_cache.hpp"

namespace mirvak::imap {
namespace {

// An entry answers only the counter it was read at: a change in the account
// (a higher counter) misses, and a caller that read an older counter and
// finishes late does not put back what it read over a newer entry.
TEST(StateCache, AnswersOnlyTheCounterItWasReadAt) {
  struct Step {
    const char* what;
    std::uint64_t store_at;  // 0: no store in this step
    std::string stored;
    std::uint64_t find_at;
    std::optional<std::string> found;
  };
  const Step steps[] = {
      {"empty cache misses", 0, "", 5, std::nullopt},
      {"same counter hits", 5, "rows@5", 5, "rows@5"},
      {"a later change misses", 0, "", 6, std::nullopt},
      {"an earlier counter misses too", 0, "", 4, std::nullopt},
      {"a fresh read replaces the entry", 6, "rows@6", 6, "rows@6"},
      {"a late reader of an older counter is not filed", 5, "rows@5", 6, "rows@6"},
      {"and finds nothing at its own counter", 0, "", 5, std::nullopt},
  };
  StateCache<std::string> cache(4);
  for (const auto& s : steps) {
    if (s.store_at != 0) cache.store("INBOX", s.store_at, s.stored);
    EXPECT_EQ(cache.find("INBOX", s.find_at), s.found) << s.what;
  }
  // Other keys are apart.
  EXPECT_EQ(cache.find("Sent", 6), std::nullopt);
}

// The least recently used entry goes when the cache is full; a lookup
// counts as a use.
TEST(StateCache, DropsTheLeastRecentlyUsed) {
  StateCache<int> cache(2);
  cache.store("a", 1, 10);
  cache.store("b", 1, 20);
  EXPECT_EQ(cache.find("a", 1), 10);
  cache.store("c", 1, 30);
  EXPECT_EQ(cache.find("a", 1), 10);
  EXPECT_EQ(cache.find("b", 1), std::nullopt);
  EXPECT_EQ(cache.find("c", 1), 30);
  StateCache<int> none(0);
  none.store("a", 1, 10);
  EXPECT_EQ(none.find("a", 1), std::nullopt);
}

// A text is found only for the very value it was made from, while that
// value lives, and only with the same first number and items.
TEST(PieceTexts, FoundForTheSameLiveValueOnly) {
  PieceTexts<std::string> texts(2);
  auto rows = std::make_shared<const std::string>("rows");
  auto same_bytes = std::make_shared<const std::string>("rows");
  texts.store(rows, 1, 4, std::make_shared<const std::string>("* 1 FETCH (FLAGS ())\r\n"));
  ASSERT_NE(texts.find(rows, 1, 4), nullptr);
  EXPECT_EQ(*texts.find(rows, 1, 4), "* 1 FETCH (FLAGS ())\r\n");
  EXPECT_EQ(texts.find(same_bytes, 1, 4), nullptr);  // another read, equal or not
  EXPECT_EQ(texts.find(rows, 2049, 4), nullptr);
  EXPECT_EQ(texts.find(rows, 1, 5), nullptr);
  // A value gone takes its texts with it, even where its address is used again.
  std::weak_ptr<const std::string> gone = rows;
  rows.reset();
  EXPECT_TRUE(gone.expired());
  auto later = std::make_shared<const std::string>("rows");
  EXPECT_EQ(texts.find(later, 1, 4), nullptr);
  // The least recently used goes when full.
  auto a = std::make_shared<const std::string>("a"), b = std::make_shared<const std::string>("b"),
       c = std::make_shared<const std::string>("c");
  texts.store(a, 1, 4, std::make_shared<const std::string>("A"));
  texts.store(b, 1, 4, std::make_shared<const std::string>("B"));
  EXPECT_NE(texts.find(a, 1, 4), nullptr);
  texts.store(c, 1, 4, std::make_shared<const std::string>("C"));
  EXPECT_NE(texts.find(a, 1, 4), nullptr);
  EXPECT_EQ(texts.find(b, 1, 4), nullptr);
  EXPECT_NE(texts.find(c, 1, 4), nullptr);
}

}  // namespace
}  // namespace mirvak::imap
