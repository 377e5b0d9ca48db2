/*
 * Reads the clocks as integer counts and converts between civil dates and day numbers, with
 * 1970-01-01 as day 0. Both conversions count years from March and share the offset 719468, the
 * days from 0000-03-01 to 1970-01-01, so they must change together. Out-of-range input is clamped,
 * not reported.
 */
#include "core/time.hpp"

#include <algorithm>
#include <limits>

namespace mirvak::core {

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::int64_t now_secs() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::int64_t mono_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(MonoClock::now().time_since_epoch()).count();
}

// The era method: 400-year eras counted from 0000-03-01, so that the leap
// day is the last day of each counted year.
std::int64_t days_from_civil(std::int64_t year, unsigned month, std::int64_t day) {
  // Held to bounds whose day numbers the arithmetic below can represent.
  year = std::clamp(year, -kMaxCivilYear, kMaxCivilYear);
  day = std::clamp(day, -kMaxCivilDayOffset, kMaxCivilDayOffset);
  // Month 13 becomes 12 and does not roll into the next year, whereas a day outside its month does
  // roll: March 0 is the last day of February.
  month = month < 1 ? 1 : month > 12 ? 12 : month;
  year -= month <= 2 ? 1 : 0;
  // Division truncates toward zero, so negative years are shifted to round down: year -1 gives era
  // -1 and yoe 399.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto yoe = static_cast<std::int64_t>(year - era * 400);
  const std::int64_t mp = (static_cast<std::int64_t>(month) + 9) % 12;
  // Days before month mp, counted from March: 0, 31, 61, 92 for mp 0 to 3.
  const std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

CivilDate civil_from_days(std::int64_t days) {
  // Halving the range leaves room for the additions below to stay clear of overflow.
  days = std::clamp(days, std::numeric_limits<std::int64_t>::min() / 2, std::numeric_limits<std::int64_t>::max() / 2);
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing. On the era's last day, 146096, the final term keeps
  // the result at 399 instead of 400.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  CivilDate out;
  out.day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  out.month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  out.year = yoe + era * 400 + (out.month <= 2 ? 1 : 0);
  return out;
}

// 0 is Sunday: day 0, a Thursday, gives 4. Adding 11 keeps the sum positive for negative days, so
// day -1 gives 3.
unsigned weekday_from_days(std::int64_t days) { return static_cast<unsigned>(((days % 7) + 11) % 7); }

}  // namespace mirvak::core
