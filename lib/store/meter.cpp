/*
 * Turns times into day numbers, day numbers into month texts and month texts back into day ranges,
 * and names the counters. Two calendar helpers do the date work in opposite directions, and
 * everything is computed in whole days with no time zone applied. Nothing is kept between calls,
 * so there is no order to observe.
 */
#include "store/meter.hpp"

#include <fmt/format.h>

#include <chrono>

#include "core/time.hpp"

namespace mirvak::store::meter {

namespace {
constexpr std::int64_t kSecsPerDay = 86400;

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's
// days_from_civil).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as the end of the previous year, which puts the leap day last.
  // 1970-01-01 becomes year 1969 with day-of-year 306, and the sum comes to 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// (year, month) of a day number.
std::pair<std::int64_t, unsigned> civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  // Months are counted from March here, so 10 and 11 are January and February and the year goes up
  // by one. Day 59 gives 0, hence 1970-03.
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m};
}

// Empty text gives 0 and overflow is not checked; month_range passes only four or two bytes.
std::optional<unsigned> digits(std::string_view s) {
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v;
}
}  // namespace

std::string_view counter_name(Counter c) {
  switch (c) {
    case Counter::MsgsIn: return "msgs_in";
    case Counter::BytesIn: return "bytes_in";
    case Counter::MsgsOut: return "msgs_out";
    case Counter::RcptsOut: return "rcpts_out";
    case Counter::BytesOut: return "bytes_out";
  }
  return "msgs_in";
}

std::uint64_t day_of_secs(std::int64_t secs) {
  return secs <= 0 ? 0 : static_cast<std::uint64_t>(secs / kSecsPerDay);
}

std::uint64_t today() { return day_of_secs(core::now_secs()); }

std::string month_of(std::uint64_t day) {
  auto [y, m] = civil_from_days(static_cast<std::int64_t>(day));
  return fmt::format("{:04}-{:02}", y, m);
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> month_range(std::string_view text) {
  // The length test comes first so that both substr calls stay in bounds.
  if (text.size() != 7 || text.find('-') != 4) return std::nullopt;
  auto year = digits(text.substr(0, 4));
  auto month = digits(text.substr(5, 2));
  if (!year || !month) return std::nullopt;
  if (*month < 1 || *month > 12 || *year < 1970 || *year > 9999) return std::nullopt;
  std::int64_t first = days_from_civil(*year, *month, 1);
  // The last day is the day before the next month starts, which handles leap years without a
  // table: "1970-02" gives 31 and 59 - 1 = 58. December steps into the next year.
  std::int64_t next = *month == 12 ? days_from_civil(*year + 1, 1, 1)
                                   : days_from_civil(*year, *month + 1, 1);
  return std::pair{static_cast<std::uint64_t>(first), static_cast<std::uint64_t>(next - 1)};
}

}  // namespace mirvak::store::meter
