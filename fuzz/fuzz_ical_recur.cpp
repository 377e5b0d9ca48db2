// RRULE values (ical/recur.hpp) and the expansion of a calendar's events in a
// window, with the alarm scan over them (ical/alarm.hpp).
//
// The input is either a whole calendar (it starts with "BEGIN:"), expanded
// over a fixed window, or an RRULE value, optionally followed by a NUL byte
// and more content lines for the event (DTSTART, EXDATE, RDATE, VALARM, ...),
// set in a calendar with a zone that has daylight saving time.
//
// Properties: reading a rule is deterministic; work stops within the budget
// (the budget never grows, and every series of a spent budget fails with
// Exhausted); a series holds at most 1024 instances, sorted by start then
// end, each with end >= start and inside the window; an alarm scan holds at
// most 256 firings, sorted, each within its window.
#include "fuzz_check.hpp"
#include "ical/alarm.hpp"
#include "ical/recur.hpp"

#include <string>

using namespace mirvak;
using namespace mirvak::ical;

namespace {

constexpr const char* kZone =
    "BEGIN:VTIMEZONE\r\nTZID:Z\r\n"
    "BEGIN:STANDARD\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nDTSTART:19701025T030000\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nEND:STANDARD\r\n"
    "BEGIN:DAYLIGHT\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nDTSTART:19700329T020000\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n";

void check_calendar(const Component& cal, std::int64_t from, std::int64_t to) {
  tz::TzIndex zones(cal);
  std::uint64_t budget = 200000;
  const auto series = recur::expand_calendar(zones, cal, from, to, budget);
  FUZZ_CHECK(budget <= 200000);
  for (const auto& s : series) {
    if (!s.instances) continue;
    FUZZ_CHECK(s.instances->size() <= recur::kMaxInstances);
    for (std::size_t i = 0; i < s.instances->size(); ++i) {
      const auto& in = (*s.instances)[i];
      FUZZ_CHECK(in.end >= in.start);
      FUZZ_CHECK(recur::in_window(in.start, in.end, from, to));
      if (i) {
        const auto& prev = (*s.instances)[i - 1];
        FUZZ_CHECK(prev.start < in.start || (prev.start == in.start && prev.end <= in.end));
      }
    }
  }
  if (budget == 0) {
    std::uint64_t spent = 0;
    for (const auto& s : recur::expand_calendar(zones, cal, from, to, spent))
      FUZZ_CHECK(!s.instances && s.instances.error() == recur::RecurError::Exhausted);
  }
  std::uint64_t alarm_budget = 200000;
  const auto scan = alarm::scan(zones, cal, from, to, alarm_budget);
  FUZZ_CHECK(scan.firings.size() <= alarm::kFiringsPerScan);
  for (std::size_t i = 0; i < scan.firings.size(); ++i) {
    FUZZ_CHECK(scan.firings[i].at >= from && scan.firings[i].at < to);
    if (i) FUZZ_CHECK(scan.firings[i - 1].at <= scan.firings[i].at);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  const std::int64_t from = 1735689600, to = 1767225600;  // 2025
  if (input.starts_with("BEGIN:")) {
    if (auto roots = parse(input))
      for (const auto& r : *roots) check_calendar(r, from, to);
    return 0;
  }
  std::string_view rule = input, rest;
  if (const auto cut = input.find('\0'); cut != std::string_view::npos) {
    rule = input.substr(0, cut);
    rest = input.substr(cut + 1);
  }
  const auto a = recur::RRule::parse(rule);
  const auto b = recur::RRule::parse(rule);
  FUZZ_CHECK(a.has_value() == b.has_value());
  if (!a) FUZZ_CHECK(a.error() == b.error());
  if (rule.find_first_of("\r\n") != std::string_view::npos) return 0;
  std::string cal = "BEGIN:VCALENDAR\r\n" + std::string(kZone) + "BEGIN:VEVENT\r\nUID:f\r\n";
  if (rest.find("DTSTART") == std::string_view::npos) cal += "DTSTART;TZID=Z:20250301T023000\r\nDURATION:PT1H\r\n";
  cal += "RRULE:" + std::string(rule) + "\r\n" + std::string(rest) + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  if (auto roots = parse(cal))
    for (const auto& r : *roots) check_calendar(r, from, to);
  return 0;
}
