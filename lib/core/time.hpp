// Clocks. Wall-clock time is for stored records (milliseconds or seconds since
// the Unix epoch); monotonic time is for measuring durations and deadlines.
#pragma once

#include <chrono>
#include <cstdint>

namespace mirvak::core {

std::int64_t now_ms();    // wall clock, milliseconds since the Unix epoch
std::int64_t now_secs();  // wall clock, seconds since the Unix epoch

using MonoClock = std::chrono::steady_clock;
using MonoTime = MonoClock::time_point;

inline MonoTime mono_now() { return MonoClock::now(); }
// Milliseconds on the monotonic clock (arbitrary origin; only differences mean anything).
std::int64_t mono_ms();
// Milliseconds elapsed since `start`.
inline std::int64_t elapsed_ms(MonoTime start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(MonoClock::now() - start).count();
}

// Proleptic Gregorian calendar arithmetic on day numbers (days since
// 1970-01-01, negative before it), valid over the whole int64 second range
// the callers use.
struct CivilDate {
  std::int64_t year = 1970;
  unsigned month = 1;  // 1..12
  unsigned day = 1;    // 1..31
};
// The day number of a date; `month` must be 1..12. The day is not checked
// against the month: it counts on from the month's first day in either
// direction (31 February is 2 or 3 March, day 0 is the last day before).
// Defined for any input: a year beyond +-kMaxCivilYear, a day beyond
// +-kMaxCivilDayOffset or a month outside 1..12 is held to that bound.
inline constexpr std::int64_t kMaxCivilYear = std::int64_t{1} << 40;
inline constexpr std::int64_t kMaxCivilDayOffset = std::int64_t{1} << 48;
std::int64_t days_from_civil(std::int64_t year, unsigned month, std::int64_t day);
CivilDate civil_from_days(std::int64_t days);
// Day of the week of a day number, 0 for Sunday.
unsigned weekday_from_days(std::int64_t days);

}  // namespace mirvak::core
