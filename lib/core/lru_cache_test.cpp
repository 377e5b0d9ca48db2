#include "core/lru_cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace mirvak::core {
namespace {

// A value of a stated size, and a stamp to tell values apart.
struct Item {
  std::size_t size = 0;
  int stamp = 0;
};
struct ItemSize {
  std::size_t operator()(const std::string&, const Item& v) const { return v.size; }
};
using Cache = LruCache<Item, ItemSize>;

std::optional<int> stamp(Cache& c, const std::string& key) {
  auto v = c.get(key);
  if (!v) return std::nullopt;
  return v->stamp;
}

TEST(LruCache, DropsTheEntriesUsedLongestAgoUntilTheBudgetHolds) {
  Cache c(100);
  c.put("a", {40, 1});
  c.put("b", {40, 2});
  EXPECT_EQ(stamp(c, "a"), 1);  // "b" is now the one used longest ago
  c.put("c", {40, 3});
  EXPECT_EQ(stamp(c, "b"), std::nullopt);
  EXPECT_EQ(stamp(c, "a"), 1);
  EXPECT_EQ(stamp(c, "c"), 3);
  EXPECT_EQ(c.bytes(), 80u);
  EXPECT_EQ(c.entries(), 2u);

  // A put replaces the earlier value and its size.
  c.put("a", {10, 4});
  EXPECT_EQ(stamp(c, "a"), 4);
  EXPECT_EQ(c.bytes(), 50u);

  // One that alone passes the budget is not kept, and the earlier one of
  // its key is gone; the others stay.
  c.put("a", {101, 5});
  EXPECT_EQ(stamp(c, "a"), std::nullopt);
  EXPECT_EQ(stamp(c, "c"), 3);
  EXPECT_EQ(c.bytes(), 40u);

  EXPECT_TRUE(c.erase("c"));
  EXPECT_FALSE(c.erase("c"));
  EXPECT_EQ(c.bytes(), 0u);
  EXPECT_EQ(c.entries(), 0u);
}

TEST(LruCache, AMissOfTheReaderDoesNotCountAsAUse) {
  Cache c(100);
  c.put("a", {40, 1});
  c.put("b", {40, 2});
  // The reader refuses "a" (say, an old state): no hit, and "a" stays the
  // one used longest ago.
  auto refused = c.find("a", [](const Item& v) { return v.stamp == 9 ? std::optional<int>(v.stamp) : std::nullopt; });
  EXPECT_FALSE(refused);
  c.put("c", {40, 3});
  EXPECT_EQ(stamp(c, "a"), std::nullopt);
  EXPECT_EQ(stamp(c, "b"), 2);
  // A reader may give a pointer.
  LruCache<std::shared_ptr<const int>, decltype([](const std::string&, const auto&) { return std::size_t{8}; })> p(64);
  p.put("x", std::make_shared<const int>(7));
  auto hit = p.find("x", [](const std::shared_ptr<const int>& v) { return v; });
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(*hit, 7);
  EXPECT_EQ(p.find("y", [](const std::shared_ptr<const int>& v) { return v; }), nullptr);
}

TEST(LruCache, UpdateAndModifyCountTheChangedSize) {
  Cache c(100);
  // update makes the entry when missing and marks it used.
  c.update("a", [](Item& v) { v = {30, 1}; });
  c.put("b", {30, 2});
  c.update("a", [](Item& v) { v.size += 10; });
  EXPECT_EQ(c.bytes(), 70u);
  c.put("c", {40, 3});  // "b", used longest ago, goes
  EXPECT_EQ(stamp(c, "b"), std::nullopt);
  EXPECT_EQ(c.bytes(), 80u);

  // modify leaves the order of use alone and does nothing without an entry.
  EXPECT_FALSE(c.modify("b", [](Item& v) { v.size = 1; }));
  EXPECT_EQ(c.entries(), 2u);
  EXPECT_TRUE(c.modify("a", [](Item& v) { v.size = 20; }));  // "a" still used before "c"
  EXPECT_EQ(c.bytes(), 60u);
  c.put("d", {45, 4});
  EXPECT_EQ(stamp(c, "a"), std::nullopt);
  EXPECT_EQ(stamp(c, "c"), 3);

  // Growing an entry drops those used before it first; one grown past the
  // budget by itself goes too.
  c.update("c", [](Item& v) { v.size = 60; });
  EXPECT_EQ(stamp(c, "d"), std::nullopt);
  EXPECT_EQ(c.bytes(), 60u);
  c.put("e", {30, 5});
  c.update("c", [](Item& v) { v.size = 150; });
  EXPECT_EQ(stamp(c, "c"), std::nullopt);
  EXPECT_EQ(stamp(c, "e"), std::nullopt);
  EXPECT_EQ(c.bytes(), 0u);
}

TEST(LruCache, ABudgetOfZeroHoldsNothing) {
  Cache c(0);
  c.put("a", {0, 1});
  c.update("b", [](Item& v) { v = {0, 2}; });
  EXPECT_EQ(c.entries(), 0u);
  EXPECT_EQ(stamp(c, "a"), std::nullopt);
}

TEST(LruCache, ManyThreadsKeepTheBudget) {
  Cache c(1000);
  std::atomic<bool> over{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const std::string key = std::to_string((i * 7 + t) % 50);
        if (i % 3 == 0)
          c.put(key, {std::size_t(10 + i % 90), i});
        else if (i % 3 == 1)
          c.update(key, [](Item& v) { v.size = 10 + (v.size + 13) % 90; });
        else
          (void)c.get(key);
        if (c.bytes() > 1000) over = true;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(over);
  std::size_t sum = 0;
  for (int k = 0; k < 50; ++k)
    if (auto v = c.get(std::to_string(k))) sum += v->size;
  EXPECT_EQ(sum, c.bytes());
}

}  // namespace
}  // namespace mirvak::core
