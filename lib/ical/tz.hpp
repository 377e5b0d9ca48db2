// Local time to UTC through the VTIMEZONE components a calendar carries
// itself, and for a TZID that names a zone of the system's time-zone
// database (/usr/share/zoneinfo) without a usable VTIMEZONE, through that
// database (read once per zone and kept). A zone is read into its
// observances (STANDARD and DAYLIGHT), each with listed onsets and at most
// one yearly rule; a VTIMEZONE that breaks any rule is unusable as a whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ical/content.hpp"
#include "ical/time.hpp"

namespace mirvak::ical::tz {

inline constexpr std::size_t kMaxObservances = 256;
inline constexpr std::size_t kMaxOnsets = 10000;  // per observance, DTSTART included

// The one recurrence a zone may use: a yearly onset on a day of a month or
// on the n-th (or n-th last) weekday of a month.
struct YearlyRule {
  std::optional<std::int64_t> until;  // UNTIL's seconds as read, used as an instant
  bool by_day = false;
  unsigned month = 1;          // 1..12
  int day = 1;                 // day of month; with by_day the ordinal -4..4 (not 0)
  unsigned weekday = 0;        // 0 Sunday .. 6 Saturday
  std::int64_t time_of_day = 0;  // seconds after local midnight
};

struct Observance {
  std::optional<YearlyRule> rule;
  std::vector<std::int64_t> onsets;  // UTC, ascending
  std::int64_t first_onset = 0;
  std::int64_t start_year = 0;
  std::int64_t offset_from = 0;  // seconds east of UTC
  std::int64_t offset_to = 0;
};

class VTimezone {
 public:
  // None when the component is not a usable VTIMEZONE.
  static std::optional<VTimezone> from_component(const Component& c);
  // A zone of the given observances (none when there are none).
  static std::optional<VTimezone> from_observances(std::vector<Observance> observances);
  // UTC seconds of a local wall-clock time (local seconds counted as if UTC).
  // A time in a spring-forward gap and an ambiguous time of a fall-back
  // overlap are both read with the offset before the transition.
  std::int64_t resolve(std::int64_t local) const;
  const std::vector<Observance>& observances() const { return observances_; }

 private:
  std::vector<Observance> observances_;
};

// A calendar's zones by TZID (first VTIMEZONE of a TZID wins).
class TzIndex {
 public:
  struct Entry {
    std::string tzid;                // trimmed
    std::optional<VTimezone> zone;   // none: unreadable
  };
  TzIndex() = default;
  // Reads the direct VTIMEZONE children of a (VCALENDAR) component. Never fails.
  explicit TzIndex(const Component& calendar);
  static TzIndex of(const Component& calendar) { return TzIndex(calendar); }
  // Exact TZID first, then ASCII case ignored; none for an unreadable zone.
  const VTimezone* get(std::string_view tzid) const;
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

// (UTC seconds, is a date) of a DTSTART/DTEND-like property: "Z" as is,
// TZID through the index (unknown or unreadable: none), else through the
// floating zone when given, else as UTC.
std::optional<std::pair<std::int64_t, bool>> resolve_prop(const TzIndex& zones, const Property& p,
                                                          const VTimezone* floating = nullptr);
// The component's [start, end) in UTC from DTSTART and DTEND or DURATION;
// RRULE and RDATE are not looked at. None without a resolvable DTSTART or
// with an unresolvable DTEND.
std::optional<std::pair<std::int64_t, std::int64_t>> utc_interval_in(const TzIndex& zones, const Component& c,
                                                                     const VTimezone* floating);
std::optional<std::pair<std::int64_t, std::int64_t>> utc_interval(const TzIndex& zones, const Component& c);
// The zone of a CALDAV:timezone text: the first root defining exactly one
// usable zone, else a bare VTIMEZONE root; none otherwise.
std::optional<VTimezone> sole_zone(std::string_view text);

// The system database's zone of an IANA name ("Europe/Berlin"), read from
// its compiled file and kept for the life of the process; none for a name
// the database does not hold or that is no plain zone name. Thread-safe.
const VTimezone* system_zone(std::string_view name);
// A zone of the compiled (TZif) bytes of one zone file; none when they do
// not read as one.
std::optional<VTimezone> zone_of_tzif(std::string_view bytes);

// ±HHMM or ±HHMMSS in signed seconds.
std::optional<std::int64_t> parse_utc_offset(std::string_view text);
std::optional<YearlyRule> parse_yearly_rule(std::string_view rrule, std::int64_t dtstart_local);
// Day of the month of the n-th (n > 0) or (-n)-th last (n < 0) weekday; none when the month has none.
std::optional<unsigned> nth_weekday_of_month(std::int64_t year, unsigned month, int n, unsigned weekday);
unsigned days_in_month(std::int64_t year, unsigned month);

}  // namespace mirvak::ical::tz
