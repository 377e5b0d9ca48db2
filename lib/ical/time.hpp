// DATE, DATE-TIME and DURATION values as whole seconds, civil dates from day
// numbers, and the coarse UTC window of a component that needs no time-zone
// data. Calendar time is signed 64-bit seconds since 1970-01-01T00:00:00 in
// the proleptic Gregorian calendar, without leap seconds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mirvak::ical {

// "No end" of an open-ended window: 2^61 - 1.
inline constexpr std::int64_t kNoEnd = 2305843009213693951;

// A DATE or DATE-TIME value as read.
struct IcalTime {
  enum class Kind { DateTime, Date };
  Kind kind = Kind::DateTime;
  std::int64_t secs = 0;  // the wall-clock time as written, taken as if UTC (a date: its midnight)
  bool utc = false;       // the text ended in "Z"
  bool is_date() const { return kind == Kind::Date; }
  friend bool operator==(const IcalTime&, const IcalTime&) = default;
};

struct CivilDate {
  std::int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
  friend bool operator==(const CivilDate&, const CivilDate&) = default;
};

namespace time {

// YYYYMMDD or YYYYMMDDTHHMMSS, each optionally followed by "Z", after
// trimming; a day past the month's end rolls over; seconds up to 60.
std::optional<IcalTime> parse_time(std::string_view text);
// The number spelled by exactly two ASCII digits, else none.
std::optional<unsigned> digits(std::string_view two);
// YYYYMMDDTHHMMSSZ of a UTC instant (years before 1000 with leading zeros).
std::string format_utc(std::int64_t secs);
// Days since 1970-01-01 <-> civil date.
CivilDate civil_from_days(std::int64_t days) noexcept;
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) noexcept;
// Weekday of a day number: 0 Sunday .. 6 Saturday.
unsigned weekday_of(std::int64_t days) noexcept;
// floor(a / b) for b > 0.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}
// A DURATION ("-P1DT2H", "PT15M", "P1W") in signed seconds, else none.
std::optional<std::int64_t> parse_duration(std::string_view text);

// Saturating arithmetic on seconds.
std::int64_t sat_add(std::int64_t a, std::int64_t b) noexcept;
std::int64_t sat_mul(std::int64_t a, std::int64_t b) noexcept;

}  // namespace time

}  // namespace mirvak::ical
