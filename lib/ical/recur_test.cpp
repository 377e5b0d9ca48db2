#include "ical/recur.hpp"

#include <gtest/gtest.h>

namespace mirvak::ical::recur {
namespace {

using R = std::expected<RRule, RecurError>;

TEST(IcalRRule, Reads) {
  auto r = RRule::parse("freq=weekly;byday=mo,we,fr");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->freq, Freq::Weekly);
  EXPECT_EQ(r->by_day, (std::vector<ByDay>{{std::nullopt, 1}, {std::nullopt, 3}, {std::nullopt, 5}}));
  EXPECT_EQ(r->interval, 1u);
  EXPECT_EQ(r->wkst, 1u);
  r = RRule::parse(" FREQ = MONTHLY ; BYDAY = -1FR ");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->by_day, (std::vector<ByDay>{{-1, 5}}));
  EXPECT_TRUE(RRule::parse("FREQ=DAILY;;"));
}

TEST(IcalRRule, RefusesWithTheRightKind) {
  struct Case {
    std::string text;
    std::optional<RecurError> error;  // none: accepted
  };
  std::string md512 = "FREQ=MONTHLY;BYMONTHDAY=1", md513;
  for (int i = 1; i < 512; ++i) md512 += "," + std::to_string(i % 31 + 1);
  md513 = md512 + ",1";
  const Case cases[] = {
      {"FREQ=HOURLY", std::nullopt},
      {"FREQ=SECONDLY;BYSETPOS=-366", RecurError::Malformed},
      {"FREQ=MINUTELY;BYSECOND=0,30;BYSETPOS=-1", std::nullopt},
      {"FREQ=DAILY;BYHOUR=9", std::nullopt},
      {"FREQ=DAILY;BYHOUR=0,23;BYMINUTE=59;BYSECOND=60", std::nullopt},
      {"FREQ=DAILY;BYHOUR=24", RecurError::Malformed},
      {"FREQ=DAILY;BYMINUTE=-1", RecurError::Malformed},
      {"FREQ=DAILY;BYSECOND=61", RecurError::Malformed},
      {"FREQ=HOURLY;BYDAY=1MO", RecurError::Malformed},
      {"FREQ=DAILY;BYWEEKNO=1", RecurError::Unmodelled},
      {"FREQ=YEARLY;BYYEARDAY=100", RecurError::Unmodelled},
      {"FREQ=DAILY;X-NAME=1", RecurError::Unmodelled},
      {"FREQ=FORTNIGHTLY", RecurError::Malformed},
      {"COUNT=5", RecurError::Malformed},
      {"FREQ=DAILY;FREQ=DAILY", RecurError::Malformed},
      {"FREQ", RecurError::Malformed},
      {"X-NAME=1;FREQ=BAD", RecurError::Unmodelled},
      {"FREQ=BAD;X-NAME=1", RecurError::Malformed},
      {"FREQ=DAILY;COUNT=0", RecurError::Malformed},
      {"FREQ=DAILY;COUNT=-1", RecurError::Malformed},
      {"FREQ=DAILY;COUNT=4294967296", RecurError::Malformed},
      {"FREQ=DAILY;COUNT=4294967295", std::nullopt},
      {"FREQ=DAILY;COUNT=+3", std::nullopt},
      {"FREQ=DAILY;COUNT=1000000000", std::nullopt},
      {"FREQ=DAILY;INTERVAL=1000", std::nullopt},
      {"FREQ=DAILY;INTERVAL=0", RecurError::Malformed},
      {"FREQ=DAILY;INTERVAL=1001", RecurError::Malformed},
      {"FREQ=DAILY;COUNT=3;UNTIL=20250101T000000Z", RecurError::Malformed},
      {"FREQ=DAILY;BYDAY=1MO", RecurError::Malformed},
      {"FREQ=WEEKLY;BYDAY=2TU", RecurError::Malformed},
      {"FREQ=MONTHLY;BYDAY=1MO;BYMONTHDAY=1", RecurError::Unmodelled},
      {"FREQ=WEEKLY;BYMONTHDAY=1", RecurError::Unmodelled},
      {"FREQ=MONTHLY;BYDAY=MO;BYMONTHDAY=13", std::nullopt},
      {"FREQ=YEARLY;BYSETPOS=1", RecurError::Malformed},
      {"FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1", std::nullopt},
      {"FREQ=MONTHLY;BYDAY=+MO", RecurError::Malformed},
      {"FREQ=MONTHLY;BYDAY=0MO", RecurError::Malformed},
      {"FREQ=YEARLY;BYDAY=54MO", RecurError::Malformed},
      {"FREQ=MONTHLY;BYDAY=MO,", RecurError::Malformed},
      {"FREQ=YEARLY;BYDAY=53MO", std::nullopt},
      {"FREQ=YEARLY;BYDAY=-53MO", std::nullopt},
      {"FREQ=MONTHLY;BYDAY=01MO,+1TU", std::nullopt},
      {"FREQ=MONTHLY;BYMONTHDAY=0", RecurError::Malformed},
      {"FREQ=MONTHLY;BYMONTHDAY=32", RecurError::Malformed},
      {"FREQ=MONTHLY;BYMONTHDAY=-31", std::nullopt},
      {"FREQ=YEARLY;BYMONTH=13", RecurError::Malformed},
      {"FREQ=YEARLY;BYMONTH=-1", RecurError::Malformed},
      {"FREQ=DAILY;WKST=XX", RecurError::Malformed},
      {"FREQ=DAILY;UNTIL=2025", RecurError::Malformed},
      {md512, std::nullopt},
      {md513, RecurError::Malformed},
  };
  for (const auto& c : cases) {
    R r = RRule::parse(c.text);
    if (c.error) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), *c.error) << c.text;
    } else {
      EXPECT_TRUE(r) << c.text << ": " << to_string(r.error());
    }
  }
  EXPECT_EQ(weekday_code(" mo "), 1u);
  EXPECT_FALSE(weekday_code("MON"));
  EXPECT_FALSE(weekday_code("M"));
}

}  // namespace
}  // namespace mirvak::ical::recur
