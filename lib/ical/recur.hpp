// Recurrence: the RRULE reader (RFC 5545, section 3.3.10, the subset that is
// expanded: SECONDLY to YEARLY rules with BYMONTH, BYMONTHDAY, BYDAY,
// BYHOUR, BYMINUTE, BYSECOND, BYSETPOS, COUNT, UNTIL, INTERVAL and WKST) and the expansion of a
// calendar's events into occurrences inside a UTC window, with RDATE,
// EXDATE and RECURRENCE-ID overrides, through the calendar's own zones.
//
// All work is paid from a budget the caller owns (one counter for a whole
// calendar, decremented in place); every series holds at most 1024
// instances. An event that cannot be expanded gets a RecurError of its own;
// the other events are still expanded. Pure functions, safe on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ical/content.hpp"
#include "ical/time.hpp"
#include "ical/tz.hpp"

namespace mirvak::ical::recur {

// The one error of recurrence work.
enum class RecurError {
  NoStart,           // no DTSTART
  Unmodelled,        // well-formed, not expanded (BYYEARDAY, BYWEEKNO, RANGE, PERIOD, ...)
  Malformed,         // broken syntax or a value out of bounds
  UnresolvableZone,  // a TZID the calendar does not define
  Exhausted,         // the work budget ran out, or a 1025th instance
};
// The variant's name ("NoStart", ...).
const char* to_string(RecurError e) noexcept;

inline constexpr std::size_t kMaxListItems = 512;    // per RRULE list part
inline constexpr std::size_t kMaxInstances = 1024;   // per series
inline constexpr std::size_t kMaxDateList = 512;     // RDATE or EXDATE values per event
inline constexpr std::int64_t kLastYear = 9999;
inline constexpr std::int64_t kZoneMargin = 50400;   // 14 hours

enum class Freq { Secondly, Minutely, Hourly, Daily, Weekly, Monthly, Yearly };

struct ByDay {
  std::optional<int> ordinal;  // 1..53 or -53..-1; none for a bare weekday
  unsigned weekday = 0;        // 0 Sunday .. 6 Saturday
  friend bool operator==(const ByDay&, const ByDay&) = default;
};

// "SU".."SA" (trimmed, ASCII case ignored) -> 0..6.
std::optional<unsigned> weekday_code(std::string_view text);

struct RRule {
  Freq freq = Freq::Daily;
  std::uint32_t interval = 1;           // 1..1000
  std::optional<std::uint32_t> count;   // never together with until
  std::optional<IcalTime> until;
  std::vector<int> by_month;            // 1..12
  std::vector<int> by_month_day;        // 1..31, -31..-1
  std::vector<ByDay> by_day;
  std::vector<int> by_hour;             // 0..23
  std::vector<int> by_minute;           // 0..59
  std::vector<int> by_second;           // 0..60
  std::vector<int> by_set_pos;          // 1..366, -366..-1
  unsigned wkst = 1;                    // Monday

  // One RRULE value (without the property name).
  static std::expected<RRule, RecurError> parse(std::string_view text);
};

// What a component contributes as a template.
struct Plan {
  const tz::VTimezone* zone = nullptr;  // DTSTART's zone; none for UTC and floating
  std::int64_t start = 0;               // DTSTART as a wall-clock value (UTC for a UTC DTSTART)
  std::int64_t duration = 0;            // never negative
  bool date = false;                    // DTSTART is a DATE
  bool utc = false;                     // DTSTART ended in "Z"
  static std::expected<Plan, RecurError> read(const Component& c, const tz::TzIndex& zones);
};

// One occurrence; component points into the calendar that was expanded.
struct Instance {
  const Component* component = nullptr;  // the event, or the override replacing this occurrence
  std::int64_t start = 0;                // UTC
  std::int64_t end = 0;                  // UTC, never before start
};

// The result for one event.
struct Series {
  const Component* component = nullptr;  // the VEVENT that was expanded
  std::expected<std::vector<Instance>, RecurError> instances;
};

// Every RDATE or EXDATE value of the component, in order.
std::expected<std::vector<IcalTime>, RecurError> read_date_list(const Component& c, std::string_view name,
                                                                std::optional<std::string_view> dtstart_tzid);

// One event with its overrides, over [window_start, window_end].
std::expected<std::vector<Instance>, RecurError> expand_series(const tz::TzIndex& zones, const Component& event,
                                                               const std::vector<const Component*>& overrides,
                                                               std::int64_t window_start, std::int64_t window_end,
                                                               std::uint64_t& budget);

// Every VEVENT child of the calendar, grouped by UID (overrides go to the
// first event of their UID without RECURRENCE-ID), one Series per expansion
// in document order.
std::vector<Series> expand_calendar(const tz::TzIndex& zones, const Component& calendar, std::int64_t window_start,
                                    std::int64_t window_end, std::uint64_t& budget);

// The span of a calendar's events: [the first occurrence's start, the last
// occurrence's end] in UTC over every VEVENT (RECURRENCE-ID overrides
// included; floating times read as UTC). A series without an end (an
// RRULE without COUNT or UNTIL), or one that cannot be expanded whole (more
// than kMaxInstances occurrences, an unmodelled rule, the budget spent),
// runs from its DTSTART to kNoEnd (time.hpp). None when no event has a
// readable start.
std::optional<std::pair<std::int64_t, std::int64_t>> calendar_span(const Component& calendar);
// The same of an iCalendar text's first root; none when it does not parse.
std::optional<std::pair<std::int64_t, std::int64_t>> text_span(std::string_view text);

// What a calendar query's VEVENT time range, with no zone for floating
// times, is certain to find in a calendar: the occurrences it tests, as
// the query's evaluation tests them (each series' own occurrences, from the
// first event of its UID that is not an override; the interval of an event
// without RRULE or RDATE, an override among them), summed up as their hull
// [start, end] and the longest stretch inside the hull that none of them
// covers (`gap`, 0 when they leave none). A range meets one of those
// occurrences when it holds `start` or `end`, or when its part inside the
// hull is longer than `gap` (covered_by). Events it cannot be sure of (an
// unknown zone, a series not expanded whole, a second event of a UID, an
// override with its own RRULE) are left out; none when nothing is left, or
// when the evaluation could run out of its recurrence budget
// (kCoverBudget steps an object) or miss occurrences (a zone offset
// beyond kZoneMargin).
struct Cover {
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::int64_t gap = 0;
  friend bool operator==(const Cover&, const Cover&) = default;
};
inline constexpr std::uint64_t kCoverBudget = 200000;
struct CalendarTimes {
  std::optional<std::pair<std::int64_t, std::int64_t>> span;  // calendar_span
  std::optional<Cover> cover;
};
// calendar_span and the cover, from one expansion.
CalendarTimes calendar_times(const Component& calendar);
// Whether a range [ws, we] (the query's overlap rule: instants inclusive,
// proper intervals exclusive at both ends) surely meets an occurrence of
// the cover.
bool covered_by(const Cover& cover, std::int64_t ws, std::int64_t we) noexcept;

// Whether an occurrence [s, e] lies in the window [ws, we] (half-open for
// spans, inclusive for instants and empty windows).
bool in_window(std::int64_t s, std::int64_t e, std::int64_t ws, std::int64_t we) noexcept;

}  // namespace mirvak::ical::recur
