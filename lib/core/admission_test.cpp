#include "core/admission.hpp"
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace mirvak::core {
namespace {

TEST(KeyedCap, EachKeyHasItsOwnPlacesGivenBackWithTheSlot) {
  auto cap = KeyedCap::make(2);
  auto a1 = cap->try_take("a");
  auto a2 = cap->try_take("a");
  ASSERT_TRUE(a1 && a2);
  EXPECT_FALSE(cap->try_take("a"));
  auto b1 = cap->try_take("b");  // another key is not touched
  EXPECT_TRUE(b1);
  EXPECT_EQ(cap->held("a"), 2u);
  a1.reset();
  EXPECT_EQ(cap->held("a"), 1u);
  auto moved = std::move(*a2);  // a moved slot gives its place back once
  a2.reset();
  EXPECT_EQ(cap->held("a"), 1u);
  EXPECT_TRUE(cap->try_take("a"));  // (taken and given back at once)
  moved.release();
  b1.reset();
  EXPECT_EQ(cap->held("a"), 0u);
  EXPECT_EQ(cap->held("b"), 0u);
}

TEST(KeyedCap, ZeroMeansNoCap) {
  auto cap = KeyedCap::make(0);
  std::vector<KeyedSlot> held;
  for (int i = 0; i < 100; ++i) {
    auto slot = cap->try_take("a");
    ASSERT_TRUE(slot);
    held.push_back(std::move(*slot));
  }
  EXPECT_EQ(cap->held("a"), 0u);  // nothing is counted
}

TEST(KeyedCap, ConcurrentTakersNeverPassTheCap) {
  auto cap = KeyedCap::make(5);
  std::atomic<int> granted{0};
  std::vector<std::thread> threads;
  std::vector<std::vector<KeyedSlot>> kept(8);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i)
        if (auto slot = cap->try_take("k")) {
          ++granted;
          kept[t].push_back(std::move(*slot));
        }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(granted.load(), 5);
  kept.clear();
  EXPECT_EQ(cap->held("k"), 0u);
}

TEST(RefusalNote, CountsEveryRefusalAndLogsOncePerInterval) {
  metrics::Counter counter;
  RefusalNote note(&counter, std::chrono::seconds(3600));
  auto first = note.note();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 1u);
  for (int i = 0; i < 99; ++i) EXPECT_FALSE(note.note());
  EXPECT_EQ(counter.value(), 100u);

  RefusalNote often(nullptr, std::chrono::seconds(0));
  EXPECT_EQ(often.note(), std::optional<std::uint64_t>(1));
  EXPECT_EQ(often.note(), std::optional<std::uint64_t>(1));  // due again at once: one each
}

TEST(RefusalNote, ABurstIsCarriedOutOnceItsIntervalEnds) {
  RefusalNote note(nullptr, std::chrono::seconds(1));
  ASSERT_EQ(note.note(), std::optional<std::uint64_t>(1));
  for (int i = 0; i < 59; ++i) EXPECT_FALSE(note.note());
  EXPECT_FALSE(note.take_overdue());  // the interval runs yet
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(note.take_overdue(), std::optional<std::uint64_t>(59));
  EXPECT_FALSE(note.take_overdue());  // carried out once
  // The line just written starts an interval: the next refusal waits for it.
  EXPECT_FALSE(note.note());
}

TEST(ByteBudget, AHoldGrowsAsLongAsThereIsRoomAndGivesEverythingBackAtOnce) {
  auto budget = ByteBudget::make(100);
  BudgetHold hold;
  EXPECT_TRUE(budget->try_add(hold, 60));
  EXPECT_TRUE(budget->try_add(hold, 40));
  EXPECT_EQ(hold.bytes(), 100u);
  EXPECT_EQ(budget->used(), 100u);
  // No room: the hold stays as it was.
  EXPECT_FALSE(budget->try_add(hold, 1));
  EXPECT_EQ(hold.bytes(), 100u);
  // A hold of another budget is not mixed in.
  auto other = ByteBudget::make(100);
  EXPECT_FALSE(other->try_add(hold, 1));
  EXPECT_EQ(other->used(), 0u);
  hold.release();
  EXPECT_EQ(budget->used(), 0u);
  {
    BudgetHold scoped;
    EXPECT_TRUE(budget->try_add(scoped, 30));
    EXPECT_EQ(budget->used(), 30u);
  }
  EXPECT_EQ(budget->used(), 0u);
}

}  // namespace
}  // namespace mirvak::core
