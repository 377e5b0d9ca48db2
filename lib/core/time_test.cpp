/*
 * Checks the conversions between calendar dates and day numbers in both directions. A table of
 * known dates pins each function to fixed values, and a sweep over many years then checks that the
 * two conversions undo each other. The remaining tests feed days outside the month and inputs at
 * the integer limits, where the result must run on or be held to a bound.
 */
#include "core/time.hpp"

#include <gtest/gtest.h>

#include <limits>

#include <cstdint>

namespace mirvak::core {
namespace {

TEST(CivilDate, DayNumbersAndBack) {
  struct Case {
    std::int64_t days;
    std::int64_t year;
    unsigned month, day, weekday;
  };
  const Case cases[] = {
      {0, 1970, 1, 1, 4},           // a Thursday
      {-1, 1969, 12, 31, 3},        //
      {-719468, 0, 3, 1, 3},        // start of the counting era
      {-719469, 0, 2, 29, 2},       // year 0 is a leap year
      {11016, 2000, 2, 29, 2},      // a century leap day
      {10957, 2000, 1, 1, 6},       //
      {-25508, 1900, 3, 1, 4},      // 1900 has no 29 February
      {20454, 2026, 1, 1, 4},       //
      {2932896, 9999, 12, 31, 5},   //
      {-1000000, -768, 2, 4, 3},    // far before the epoch
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.days);
    const CivilDate d = civil_from_days(c.days);
    EXPECT_EQ(d.year, c.year);
    EXPECT_EQ(d.month, c.month);
    EXPECT_EQ(d.day, c.day);
    EXPECT_EQ(weekday_from_days(c.days), c.weekday);
    EXPECT_EQ(days_from_civil(c.year, c.month, c.day), c.days);
  }
}

TEST(CivilDate, DaysPastTheMonthEndRunOn) {
  EXPECT_EQ(days_from_civil(2025, 2, 31), days_from_civil(2025, 3, 3));
  EXPECT_EQ(days_from_civil(2024, 2, 31), days_from_civil(2024, 3, 2));
  EXPECT_EQ(days_from_civil(2024, 12, 32), days_from_civil(2025, 1, 1));
  EXPECT_EQ(days_from_civil(2025, 3, 0), days_from_civil(2025, 2, 28));
  // Day 0 is 31 December, so day -30 lies 30 days earlier, on 1 December.
  EXPECT_EQ(days_from_civil(2025, 1, -30), days_from_civil(2024, 12, 1));
}

TEST(CivilDate, AnyInputHasADayNumber) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // Held to the bounds, in order, without overflow (the sanitizer build
  // reports any signed overflow here).
  EXPECT_EQ(days_from_civil(9000000000000000000, 1, 1), days_from_civil(kMaxCivilYear, 1, 1));
  EXPECT_EQ(days_from_civil(kMax, 12, kMax), days_from_civil(kMaxCivilYear, 12, kMaxCivilDayOffset));
  EXPECT_EQ(days_from_civil(kMin, 1, kMin), days_from_civil(-kMaxCivilYear, 1, -kMaxCivilDayOffset));
  // Held years must still sort beyond ordinary dates on both sides.
  EXPECT_GT(days_from_civil(kMaxCivilYear, 1, 1), days_from_civil(9999, 12, 31));
  EXPECT_LT(days_from_civil(-kMaxCivilYear, 1, 1), days_from_civil(-9999, 1, 1));
  EXPECT_EQ(days_from_civil(2026, 0, 1), days_from_civil(2026, 1, 1));
  EXPECT_EQ(days_from_civil(2026, 13, 1), days_from_civil(2026, 12, 1));
  // The results are dropped: these calls only have to finish without overflow.
  for (std::int64_t d : {kMin, kMax, kMin + 1, kMax - 1}) (void)civil_from_days(d);
  EXPECT_EQ(civil_from_days(days_from_civil(kMaxCivilYear, 6, 15)).year, kMaxCivilYear);
}

TEST(CivilDate, RoundTripOverManyYears) {
  // About year -220 to 4160, crossing year 0; a step of 37 days, longer than any month, keeps
  // shifting the day of the month.
  for (std::int64_t d = -800000; d <= 800000; d += 37) {
    const CivilDate c = civil_from_days(d);
    // ASSERT stops at the first mismatch, which could otherwise repeat some 43000 times.
    ASSERT_EQ(days_from_civil(c.year, c.month, c.day), d);
  }
}

}  // namespace
}  // namespace mirvak::core
