#include "jmap/email/place_hints.hpp"

#include <gtest/gtest.h>

#include <map>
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

// Many hints learnt, replaced and dropped in turn (ids that collide in the
// table's slots among them) are found exactly as a plain map of them says,
// each with whether its id was derived from its place as last learnt.
TEST(PlaceHints, ManyHintsAddedAndDroppedAgreeWithAMap) {
  PlaceHints hints(100000);
  std::map<std::string, store::Place> expected;
  std::map<std::string, bool> derived_of;
  std::vector<std::string> names;
  for (int i = 0; i < 3000; ++i) names.push_back("E" + std::to_string(i * 7919 % 100003));
  std::uint64_t seed = 42;
  auto next = [&seed] { return seed = seed * 6364136223846793005ULL + 1442695040888963407ULL, seed >> 33; };
  for (int round = 0; round < 20; ++round) {
    std::vector<std::string_view> ids;
    Places places;
    bool derived[400];
    for (int k = 0; k < 400; ++k) {
      derived[k] = next() % 2 == 0;
      const std::string& id = names[next() % names.size()];
      ids.push_back(id);
      if (next() % 3 == 0) {
        places.emplace_back();
        expected.erase(id);
      } else {
        store::Place p{"Box" + std::to_string(next() % 5), next() % 1000};
        places.push_back(p);
        expected[id] = p;
        derived_of[id] = derived[k];
      }
    }
    // (Every other round without the derived flags: none is then known.)
    if (round % 2 == 0) {
      hints.learn("t", "a", ids, places, derived);
    } else {
      hints.learn("t", "a", ids, places);
      for (const auto id : ids) derived_of[std::string(id)] = false;
    }
    std::vector<std::string_view> all(names.begin(), names.end());
    std::vector<bool> found_derived;
    const auto found = hints.find("t", "a", all, &found_derived);
    ASSERT_EQ(found_derived.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
      auto e = expected.find(names[i]);
      ASSERT_EQ(found[i], e == expected.end() ? std::nullopt : std::optional(e->second)) << names[i] << " round " << round;
      ASSERT_EQ(found_derived[i], e != expected.end() && derived_of[names[i]]) << names[i] << " round " << round;
    }
    ASSERT_EQ(hints.size(), expected.size());
  }
  // Messages that went through many mailboxes: the mailboxes no hint names
  // any longer are let go, and the others still named right.
  PlaceHints moved(100000);
  std::vector<std::string> many;
  for (int i = 0; i < 1500; ++i) many.push_back("E" + std::to_string(i));
  std::vector<std::string_view> many_ids(many.begin(), many.end());
  Places spread;
  for (int i = 0; i < 1500; ++i) spread.push_back(store::Place{"Box" + std::to_string(i), static_cast<std::uint64_t>(i)});
  moved.learn("t", "a", many_ids, spread);
  moved.learn("t", "a", std::span(many_ids).subspan(0, 1400), Places(1400));
  const std::vector<std::string_view> fresh = {"Enew"};
  moved.learn("t", "a", fresh, Places{store::Place{"Box-new", 5}});
  const auto kept = moved.find("t", "a", many_ids);
  for (int i = 0; i < 1500; ++i)
    EXPECT_EQ(kept[i], i < 1400 ? std::nullopt : std::optional(spread[i])) << i;
  EXPECT_EQ(moved.find("t", "a", fresh)[0], (store::Place{"Box-new", 5}));
  // An id longer than a hint holds is not kept.
  const std::string longer(PlaceHints::kMaxIdBytes + 1, 'E');
  const std::vector<std::string_view> one = {longer};
  hints.learn("t", "a", one, Places{store::Place{"INBOX", 1}});
  EXPECT_FALSE(hints.find("t", "a", one)[0]);
}

}  // namespace
}  // namespace mirvak::jmap::email
