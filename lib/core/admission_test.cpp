#include "core/admission.hpp"
#include "core/log_every.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace mirvak::core {
namespace {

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

TEST(LogEvery, TheFirstEventIsLoggedThenOnePerIntervalWithTheCountLeftOut) {
  LogEvery every(std::chrono::seconds(3600));
  std::uint64_t skipped = 99;
  EXPECT_TRUE(every.due(skipped));
  EXPECT_EQ(skipped, 0u);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(every.due(skipped));
  EXPECT_EQ(skipped, 0u);  // left alone while not due
  // With no interval every event is due, and says what was left out: nothing.
  LogEvery always(std::chrono::seconds(0));
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(always.due(skipped));
    EXPECT_EQ(skipped, 0u);
  }
}

}  // namespace
}  // namespace mirvak::core
