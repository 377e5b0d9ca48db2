#include "jmap/email/place_hints.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mirvak::jmap::email {
namespace {

using Places = std::vector<std::optional<store::Place>>;

TEST(PlaceHints, LearntPlacesAreFoundPerAccountAndReplaced) {
  PlaceHints hints(100);
  const std::vector<std::string_view> ids = {"Ea", "Eb", "Ec"};
  hints.learn("t", "alice", ids, Places{store::Place{"INBOX", 1}, store::Place{"INBOX", 2}, std::nullopt});
  auto found = hints.find("t", "alice", ids);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0], (store::Place{"INBOX", 1}));
  EXPECT_EQ(found[1], (store::Place{"INBOX", 2}));
  EXPECT_FALSE(found[2]);
  // Another account, or the same name under another tenant, has none.
  EXPECT_FALSE(hints.find("t", "bob", ids)[0]);
  EXPECT_FALSE(hints.find("u", "alice", ids)[0]);
  EXPECT_FALSE(hints.find("t\0alice", "", ids)[0]);
  // A later place replaces the hint; an id the index no longer knows loses it.
  const std::vector<std::string_view> moved = {"Ea", "Eb"};
  hints.learn("t", "alice", moved, Places{store::Place{"Archive", 9}, std::nullopt});
  found = hints.find("t", "alice", ids);
  EXPECT_EQ(found[0], (store::Place{"Archive", 9}));
  EXPECT_FALSE(found[1]);
  EXPECT_EQ(hints.size(), 1u);
  hints.forget("t", "alice");
  EXPECT_FALSE(hints.find("t", "alice", ids)[0]);
  EXPECT_EQ(hints.size(), 0u);
}

TEST(PlaceHints, TheAccountUsedLongestAgoGoesFirst) {
  PlaceHints hints(4);
  const std::vector<std::string_view> two = {"E1", "E2"};
  const Places at = {store::Place{"INBOX", 1}, store::Place{"INBOX", 2}};
  hints.learn("t", "a", two, at);
  hints.learn("t", "b", two, at);
  // a is used again, so b is the one that goes when c comes.
  EXPECT_TRUE(hints.find("t", "a", two)[0]);
  hints.learn("t", "c", two, at);
  EXPECT_TRUE(hints.find("t", "a", two)[0]);
  EXPECT_FALSE(hints.find("t", "b", two)[0]);
  EXPECT_TRUE(hints.find("t", "c", two)[1]);
  EXPECT_EQ(hints.size(), 4u);
  // One account's hints alone over the limit are not kept.
  const std::vector<std::string_view> five = {"E1", "E2", "E3", "E4", "E5"};
  hints.learn("t", "d", five, Places(5, store::Place{"INBOX", 7}));
  EXPECT_FALSE(hints.find("t", "d", five)[0]);
  EXPECT_LE(hints.size(), 4u);
  PlaceHints none(0);
  none.learn("t", "a", two, at);
  EXPECT_FALSE(none.find("t", "a", two)[0]);
}

}  // namespace
}  // namespace mirvak::jmap::email
