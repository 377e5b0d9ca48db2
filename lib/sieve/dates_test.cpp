/*
 * Checks header parsing, part texts, zone arguments and the civil day count beneath them. Header
 * cases compare whole results, instant and offset together, against instants built by utc. That
 * helper shares days_from_civil with the parser, so an error there could cancel out; the direct
 * day-count checks near the end pin it down separately.
 */
#include "sieve/dates.hpp"
#include "core/time.hpp"

#include <gtest/gtest.h>

namespace mirvak::sieve {
namespace {

// Does no range checks and applies no offset; the arguments are already UTC.
std::int64_t utc(std::int64_t y, std::int64_t mo, std::int64_t d, std::int64_t h, std::int64_t mi,
                 std::int64_t s) {
  return core::days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
}

TEST(SieveDates, DateHeaderValues) {
  struct Case {
    std::string value;
    std::optional<std::pair<std::int64_t, std::int64_t>> want;
  };
  // Expected instants have the offset removed: 09:15 at -0230 is 11:45 UTC, with -(2 * 3600 + 30 *
  // 60) = -9000. Several rows sit on either side of a limit, such as years 49 and 50 or seconds 60
  // and 61.
  const std::vector<Case> cases = {
      {"Tue, 4 Mar 2025 09:15:00 +0100", std::pair{utc(2025, 3, 4, 8, 15, 0), 3600}},
      {"4 Mar 2025 09:15 -0230", std::pair{utc(2025, 3, 4, 11, 45, 0), -9000}},
      {"Tue 4 Mar 2025 09:15:00 +0100", std::nullopt},
      {"1 Jan 49 00:00:00 +0000", std::pair{utc(2049, 1, 1, 0, 0, 0), 0}},
      {"1 Jan 50 00:00:00 +0000", std::pair{utc(1950, 1, 1, 0, 0, 0), 0}},
      {"1 Jan 101 00:00:00 +0000", std::pair{utc(2001, 1, 1, 0, 0, 0), 0}},
      {"1 January 2024 00:00:00 +0000", std::pair{utc(2024, 1, 1, 0, 0, 0), 0}},
      {"1 Sept. 2024 00:00:00 +0000", std::pair{utc(2024, 9, 1, 0, 0, 0), 0}},
      {"32 Jan 2025 10:00 +0000", std::nullopt},
      {"0 Jan 2025 10:00 +0000", std::nullopt},
      {"31 Feb 2025 10:00 +0000", std::pair{utc(2025, 3, 3, 10, 0, 0), 0}},
      {"1 Jan 2025 24:00 +0000", std::nullopt},
      {"1 Jan 2025 10:60 +0000", std::nullopt},
      {"1 Jan 2025 10:00:61 +0000", std::nullopt},
      {"1 Jan 2025 10:00:60 +0000", std::pair{utc(2025, 1, 1, 10, 1, 0), 0}},
      {"1 Jan 2025 10:00 GMT", std::pair{utc(2025, 1, 1, 10, 0, 0), 0}},
      {"1 Jan 2025 10:00", std::pair{utc(2025, 1, 1, 10, 0, 0), 0}},
      {"1 Jan 2025 10:00 +05", std::pair{utc(2025, 1, 1, 10, 0, 0), 0}},
      {"1 Jan 2025 10:00 +0000 (UTC)", std::pair{utc(2025, 1, 1, 10, 0, 0), 0}},
      {"1 Jan 2025", std::nullopt},
      {"x Jan 2025 10:00", std::nullopt},
      {"1 Ja 2025 10:00", std::nullopt},
      {"+ Jan 2025 10:00", std::nullopt},
      {"1 Jan 2025 10", std::nullopt},
      {"", std::nullopt},
  };
  // The input is printed on failure, since the rows share this one line.
  for (const auto& c : cases) EXPECT_EQ(parse_date_header(c.value), c.want) << c.value;
}

TEST(SieveDates, DatePartsAndZones) {
  // The year 26 expands to 2026, and 07:05 less 5 h 30 min is 01:35 UTC.
  const auto d = parse_date_header("Tue, 3 Mar 26 07:05:00 +0530");
  // Stops the test here on failure, before d is dereferenced.
  ASSERT_TRUE(d);
  EXPECT_EQ(d->first, utc(2026, 3, 3, 1, 35, 0));
  // One instant shows two hours: 07 at the written offset, 01 at UTC.
  EXPECT_EQ(date_part_value(date_fields(d->first, d->second), DatePart::Hour), "07");
  EXPECT_EQ(date_part_value(date_fields(d->first, 0), DatePart::Hour), "01");

  // 19800 is 5 * 3600 + 30 * 60; subtracting it turns the local clock reading into an instant.
  const std::int64_t t = utc(2026, 3, 9, 7, 5, 0) - 19800;  // 07:05 at +0530
  const DateFields f = date_fields(t, 19800);
  struct Case {
    DatePart part;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{{DatePart::Year, "2026"},
                                          {DatePart::Month, "03"},
                                          {DatePart::Day, "09"},
                                          {DatePart::Date, "2026-03-09"},
                                          {DatePart::Julian, "61108"},
                                          {DatePart::Hour, "07"},
                                          {DatePart::Minute, "05"},
                                          {DatePart::Second, "00"},
                                          {DatePart::Time, "07:05:00"},
                                          {DatePart::Iso8601, "2026-03-09T07:05:00+05:30"},
                                          {DatePart::Std11, "Mon, 09 Mar 2026 07:05:00 +0530"},
                                          {DatePart::Zone, "+0530"},
                                          {DatePart::Weekday, "1"}})
    EXPECT_EQ(date_part_value(f, c.part), c.text);

  // The epoch was a Thursday, weekday 4, and its zero offset shows the two spellings, "Z" and
  // "+0000".
  const DateFields epoch = date_fields(0, 0);
  EXPECT_EQ(date_part_value(epoch, DatePart::Weekday), "4");
  EXPECT_EQ(date_part_value(epoch, DatePart::Julian), "40587");
  EXPECT_EQ(date_part_value(epoch, DatePart::Iso8601), "1970-01-01T00:00:00Z");
  EXPECT_EQ(date_part_value(epoch, DatePart::Zone), "+0000");
  // A western offset moves the epoch to the previous day and year, so the local time is negative
  // and needs the division that rounds down.
  const DateFields west = date_fields(0, -5400);
  EXPECT_EQ(date_part_value(west, DatePart::Iso8601), "1969-12-31T22:30:00-01:30");
  EXPECT_EQ(date_part_value(west, DatePart::Zone), "-0130");
  // The remainder of a negative number is negative in C++, and such a weekday would index the name
  // table out of bounds.
  for (std::int64_t day = -10; day < 0; ++day) {
    const auto wd = date_fields(day * 86400, 0).weekday;
    EXPECT_TRUE(wd >= 0 && wd <= 6);
  }
  // The day before that Thursday is a Wednesday.
  EXPECT_EQ(date_part_value(date_fields(-86400, 0), DatePart::Weekday), "3");

  // Days past the month's end carry over: February 2025 has 28 days, so its 31st is 3 March. The
  // parser relies on this.
  EXPECT_EQ(core::days_from_civil(2025, 2, 31), core::days_from_civil(2025, 3, 3));
  EXPECT_EQ(core::days_from_civil(2024, 2, 29) + 1, core::days_from_civil(2024, 3, 1));
  EXPECT_EQ(core::days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(core::days_from_civil(1969, 12, 31), -1);

  // A negative zero offset is accepted and equals 0.
  EXPECT_EQ(parse_zone_offset("-0000"), 0);
  // Surrounding white space is trimmed before the length is checked.
  EXPECT_EQ(parse_zone_offset(" +0530 "), 19800);
  EXPECT_EQ(parse_zone_offset("-0130"), -5400);
  // Error texts are compared in full, so a change of wording must be made here too.
  EXPECT_EQ(parse_zone_offset("").error(),
            "\"\" has no sign; a time zone offset is +hhmm or -hhmm (RFC 5260 §4)");
  EXPECT_EQ(parse_zone_offset("+2360").error(), "\"+2360\" is not a valid time zone offset");
}

}  // namespace
}  // namespace mirvak::sieve
