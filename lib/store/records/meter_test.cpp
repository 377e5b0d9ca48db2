/*
 * Checks the day and month arithmetic and the JSON forms of stock samples and period usage,
 * without opening a store. Days count from 1970-01-01, and month_range is tested as the inverse of
 * month_of, with both end days inclusive. The encoders are held to exact text and the decoders
 * must give the value back, or nothing when the input is malformed.
 */
#include "store/records/meter.hpp"

#include <gtest/gtest.h>

namespace mirvak::store::meter {
namespace {

TEST(Meter, MonthOf) {
  EXPECT_EQ(month_of(0), "1970-01");
  EXPECT_EQ(month_of(19783), "2024-03");
  EXPECT_EQ(month_of(19782), "2024-02");
  EXPECT_EQ(month_of(19722), "2023-12");
  // The last day with a four-digit year. The next one still formats, but month_range refuses the
  // resulting "10000-01".
  EXPECT_EQ(month_of(2932896), "9999-12");
  EXPECT_EQ(month_of(2932897), "10000-01");
}

TEST(Meter, MonthRange) {
  using R = std::optional<std::pair<std::uint64_t, std::uint64_t>>;
  // Both ends count: 19782 - 19754 + 1 = 29 days, a leap February.
  EXPECT_EQ(month_range("2024-02"), (R{{19754, 19782}}));
  EXPECT_EQ(month_range("2023-12"), (R{{19692, 19722}}));
  EXPECT_EQ(month_range("1970-01"), (R{{0, 30}}));
  for (const char* bad : {"1969-12", "2024-13", "2024-00", "2024-2", "2024/02", "10000-01",
                          "2024-0a", "+024-02", "2024--2", "2024-02 "}) {
    EXPECT_FALSE(month_range(bad)) << bad;
  }
  // Every month's range round-trips through month_of.
  for (std::uint64_t day = 19000; day < 19800; day += 13) {
    // The step of 13 days is shorter than any month, so no month in the span is passed over.
    auto r = month_range(month_of(day));
    ASSERT_TRUE(r);
    EXPECT_LE(r->first, day);
    EXPECT_GE(r->second, day);
    EXPECT_EQ(month_of(r->first), month_of(day));
    // A range that ended too early would leave this day in the same month and fail.
    EXPECT_NE(month_of(r->second + 1), month_of(day));
  }
}

TEST(Meter, DaysAndNames) {
  // A negative time gives day 0 and not a huge unsigned number.
  EXPECT_EQ(day_of_secs(-5), 0u);
  EXPECT_EQ(day_of_secs(86399), 0u);
  EXPECT_EQ(day_of_secs(86400), 1u);
  EXPECT_EQ(counter_name(Counter::RcptsOut), "rcpts_out");
  EXPECT_EQ(counter_name(kCounters[0]), "msgs_in");
  EXPECT_EQ(counter_name(kCounters[4]), "bytes_out");
}

TEST(Meter, StockSampleJson) {
  StockSample s{10, 8, 40, 123456, 2, true};
  const std::string text = encode_stock_sample(s);
  EXPECT_EQ(text,
            "{\"accounts\":10,\"active_accounts\":8,\"mailboxes\":40,"
            "\"storage_logical_bytes\":123456,\"domains\":2,\"complete\":true}");
  EXPECT_EQ(decode_stock_sample(text), s);
  // Extra members are ignored; missing, duplicated or mistyped ones refuse.
  EXPECT_EQ(decode_stock_sample(text.substr(0, text.size() - 1) + ",\"x\":1}"), s);
  EXPECT_FALSE(decode_stock_sample(
      "{\"accounts\":10,\"active_accounts\":8,\"mailboxes\":40,"
      "\"storage_logical_bytes\":123456,\"domains\":2}"));
  // Dropping the closing brace lets a second "domains" be appended; neither value may win.
  EXPECT_FALSE(decode_stock_sample(text.substr(0, text.size() - 1) + ",\"domains\":3}"));
  EXPECT_FALSE(decode_stock_sample(
      "{\"accounts\":-1,\"active_accounts\":8,\"mailboxes\":40,"
      "\"storage_logical_bytes\":123456,\"domains\":2,\"complete\":true}"));
  EXPECT_FALSE(decode_stock_sample(
      "{\"accounts\":10,\"active_accounts\":8,\"mailboxes\":40,"
      "\"storage_logical_bytes\":123456,\"domains\":2,\"complete\":1}"));
}

TEST(Meter, PeriodUsageJson) {
  // Values are given by position, so reordering the struct's fields changes what this tests. The
  // -1 covers a negative amount.
  PeriodUsage p{"2024-02", 19754, 19782, 5, 500, -1, 3, 300, 9, 8, 7, 6000, 5000, 2, 29, 29, false,
                1700000000000};
  const std::string text = encode_period_usage(p);
  EXPECT_TRUE(text.starts_with("{\"period\":\"2024-02\",\"from_day\":19754,\"to_day\":19782,"
                               "\"msgs_in\":5,"));
  EXPECT_TRUE(text.ends_with("\"complete\":false,\"frozen_ms\":1700000000000}"));
  EXPECT_EQ(decode_period_usage(text), p);
  std::string missing = text;
  // The 11 characters are the name with its quotes. The text stays valid JSON, so the refusal
  // comes from the absent member.
  missing.replace(missing.find("\"frozen_ms\""), 11, "\"frozen_mx\"");
  EXPECT_FALSE(decode_period_usage(missing));
}

}  // namespace
}  // namespace mirvak::store::meter
