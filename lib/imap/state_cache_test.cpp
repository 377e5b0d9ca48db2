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

}  // namespace
}  // namespace mirvak::imap
