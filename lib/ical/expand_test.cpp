// Recurrence expansion and the alarm scan over small calendars.
#include <gtest/gtest.h>

#include "ical/alarm.hpp"
#include "ical/recur.hpp"

namespace mirvak::ical {
namespace {

using recur::RecurError;

Component calendar(std::string body) {
  auto r = parse("BEGIN:VCALENDAR\r\n" + body + "END:VCALENDAR\r\n");
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? (*r)[0] : Component{};
}

std::int64_t t(const char* s) { return time::parse_time(s)->secs; }

std::string event(std::string props) { return "BEGIN:VEVENT\r\nUID:e\r\n" + props + "END:VEVENT\r\n"; }

constexpr const char* kNewYork =
    "BEGIN:VTIMEZONE\r\nTZID:America/New_York\r\n"
    "BEGIN:DAYLIGHT\r\nTZOFFSETFROM:-0500\r\nTZOFFSETTO:-0400\r\nDTSTART:20070311T020000\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=2SU\r\nEND:DAYLIGHT\r\n"
    "BEGIN:STANDARD\r\nTZOFFSETFROM:-0400\r\nTZOFFSETTO:-0500\r\nDTSTART:20071104T020000\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=11;BYDAY=1SU\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";

struct Expanded {
  std::vector<std::pair<std::string, std::string>> spans;  // UTC stamps
  std::optional<RecurError> error;
};

Expanded expand(const Component& cal, const char* from, const char* to, std::uint64_t budget = 1000000) {
  tz::TzIndex zones(cal);
  auto series = recur::expand_calendar(zones, cal, t(from), t(to), budget);
  Expanded out;
  for (const auto& s : series) {
    if (!s.instances) {
      out.error = s.instances.error();
      continue;
    }
    for (const auto& i : *s.instances) out.spans.emplace_back(time::format_utc(i.start), time::format_utc(i.end));
  }
  return out;
}

std::vector<std::string> starts(const Expanded& e) {
  std::vector<std::string> out;
  for (const auto& s : e.spans) out.push_back(s.first);
  return out;
}

TEST(IcalExpand, SingleEventsAndWindowEdges) {
  auto cal = calendar(event("DTSTART:20250101T100000Z\r\nDTEND:20250101T110000Z\r\n"));
  EXPECT_EQ(expand(cal, "20250101T090000Z", "20250101T120000Z").spans.size(), 1u);
  EXPECT_EQ(expand(cal, "20250101T110000Z", "20250101T120000Z").spans.size(), 0u);
  EXPECT_EQ(expand(cal, "20250101T103000Z", "20250101T103000Z").spans.size(), 1u);
  auto zero = calendar(event("DTSTART:20250101T100000Z\r\n"));
  EXPECT_EQ(expand(zero, "20250101T100000Z", "20250101T110000Z").spans.size(), 1u);
  EXPECT_EQ(expand(zero, "20250101T090000Z", "20250101T100000Z").spans.size(), 1u);
}

TEST(IcalExpand, RulesTable) {
  struct Case {
    const char* props;
    const char* from;
    const char* to;
    std::vector<std::string> starts;
  };
  const Case cases[] = {
      {"DTSTART;TZID=America/New_York:20250308T090000\r\nRRULE:FREQ=DAILY;COUNT=3\r\n", "20250101T000000Z",
       "20260101T000000Z", {"20250308T140000Z", "20250309T130000Z", "20250310T130000Z"}},
      {"DTSTART:20250101T090000Z\r\nRRULE:FREQ=WEEKLY;BYDAY=MO,WE;COUNT=3\r\n", "20241201T000000Z",
       "20260101T000000Z", {"20250101T090000Z", "20250106T090000Z", "20250108T090000Z"}},
      {"DTSTART:20250101T090000Z\r\nRRULE:FREQ=WEEKLY;BYDAY=TU;COUNT=1\r\n", "20241201T000000Z", "20260101T000000Z",
       {"20250107T090000Z"}},
      {"DTSTART:20250131T090000Z\r\nRRULE:FREQ=MONTHLY;COUNT=3\r\n", "20241201T000000Z", "20260101T000000Z",
       {"20250131T090000Z", "20250331T090000Z", "20250531T090000Z"}},
      {"DTSTART:20240229T090000Z\r\nRRULE:FREQ=YEARLY;COUNT=2\r\n", "20240101T000000Z", "20330101T000000Z",
       {"20240229T090000Z", "20280229T090000Z"}},
      {"DTSTART:20250101T090000Z\r\nRRULE:FREQ=MONTHLY;BYMONTHDAY=-1;COUNT=3\r\n", "20241201T000000Z",
       "20260101T000000Z", {"20250131T090000Z", "20250228T090000Z", "20250331T090000Z"}},
      {"DTSTART:20250101T090000Z\r\nRRULE:FREQ=MONTHLY;BYDAY=-1FR;COUNT=2\r\n", "20241201T000000Z",
       "20260101T000000Z", {"20250131T090000Z", "20250228T090000Z"}},
      {"DTSTART:20250101T090000Z\r\nRRULE:FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1;COUNT=3\r\n",
       "20241201T000000Z", "20260101T000000Z", {"20250131T090000Z", "20250228T090000Z", "20250331T090000Z"}},
      {"DTSTART:20250101T090000Z\r\nRRULE:FREQ=YEARLY;BYDAY=20MO;COUNT=2\r\n", "20241201T000000Z",
       "20270101T000000Z", {"20250519T090000Z", "20260518T090000Z"}},
      {"DTSTART:20250101T090000Z\r\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU;COUNT=2\r\n", "20241201T000000Z",
       "20270101T000000Z", {"20250330T090000Z", "20260329T090000Z"}},
      {"DTSTART:20250101T090000Z\r\nRRULE:FREQ=DAILY;COUNT=5\r\n", "20250201T000000Z", "20250301T000000Z", {}},
      {"DTSTART:20250101T090000Z\r\nDURATION:PT1H\r\nRRULE:FREQ=DAILY;COUNT=5\r\n", "20250103T093000Z",
       "20250104T090000Z", {"20250103T090000Z"}},
      {"DTSTART:20250101T180000\r\nRRULE:FREQ=DAILY;UNTIL=20250110\r\n", "20241201T000000Z", "20260101T000000Z",
       {"20250101T180000Z", "20250102T180000Z", "20250103T180000Z", "20250104T180000Z", "20250105T180000Z",
        "20250106T180000Z", "20250107T180000Z", "20250108T180000Z", "20250109T180000Z", "20250110T180000Z"}},
      // EXDATE forms: wall-clock, a whole day, UTC.
      {"DTSTART;TZID=America/New_York:20250101T090000\r\nRRULE:FREQ=DAILY;COUNT=4\r\n"
       "EXDATE;TZID=America/New_York:20250102T090000\r\nEXDATE;VALUE=DATE:20250103\r\nEXDATE:20250104T140000Z\r\n",
       "20241201T000000Z", "20260101T000000Z", {"20250101T140000Z"}},
      // An RDATE like DTSTART adds nothing; one with "Z" and one without are both kept.
      {"DTSTART:20250101T090000\r\nRDATE:20250101T090000\r\nRDATE:20250105T090000Z,20250105T090000\r\n",
       "20241201T000000Z", "20260101T000000Z", {"20250101T090000Z", "20250105T090000Z", "20250105T090000Z"}},
      // Skip-ahead: a daily rule from 1990 over a window in 2025.
      {"DTSTART:19900101T090000Z\r\nRRULE:FREQ=DAILY;INTERVAL=7\r\n", "20250101T000000Z", "20250115T000000Z",
       {"20250106T090000Z", "20250113T090000Z"}},
  };
  for (const auto& c : cases) {
    auto got = expand(calendar(std::string(kNewYork) + event(c.props)), c.from, c.to);
    EXPECT_FALSE(got.error) << c.props << recur::to_string(*got.error);
    EXPECT_EQ(starts(got), c.starts) << c.props;
  }
}

TEST(IcalExpand, OverridesAndGrouping) {
  auto cal = calendar(
      "BEGIN:VEVENT\r\nUID:a\r\nDTSTART:20250101T090000Z\r\nRRULE:FREQ=DAILY;COUNT=3\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:a\r\nRECURRENCE-ID:20250102T090000Z\r\nDTSTART:20250102T150000Z\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:orphan\r\nRECURRENCE-ID:20250102T090000Z\r\nDTSTART:20250107T150000Z\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:a\r\nDTSTART:20250110T090000Z\r\nEND:VEVENT\r\n"
      "BEGIN:VTODO\r\nUID:t\r\nDTSTART:20250101T090000Z\r\nEND:VTODO\r\n");
  tz::TzIndex zones(cal);
  std::uint64_t budget = 100000;
  auto series = recur::expand_calendar(zones, cal, t("20241201T000000Z"), t("20260101T000000Z"), budget);
  ASSERT_EQ(series.size(), 3u);
  ASSERT_TRUE(series[0].instances);
  ASSERT_EQ(series[0].instances->size(), 3u);
  EXPECT_EQ(time::format_utc((*series[0].instances)[1].start), "20250102T150000Z");
  EXPECT_EQ((*series[0].instances)[1].component, &cal.children[1]);
  EXPECT_EQ(time::format_utc((*series[1].instances)[0].start), "20250107T150000Z");
  EXPECT_EQ(series[2].instances->size(), 1u);

  auto range = calendar(event("DTSTART:20250101T090000Z\r\nRRULE:FREQ=DAILY\r\n") +
                        "BEGIN:VEVENT\r\nUID:e\r\nRECURRENCE-ID;RANGE=THISANDFUTURE:20250102T090000Z\r\n"
                        "DTSTART:20250102T100000Z\r\nEND:VEVENT\r\n");
  EXPECT_EQ(expand(range, "20250101T000000Z", "20250201T000000Z").error, RecurError::Unmodelled);
}

TEST(IcalExpand, ErrorsAndBounds) {
  struct Case {
    const char* props;
    RecurError error;
    std::uint64_t budget = 1000000;
  };
  const Case cases[] = {
      {"DTSTART:20250101T090000Z\r\nRRULE:FREQ=DAILY\r\n", RecurError::Exhausted},  // 1025 in the window
      {"DTSTART:20250101T090000Z\r\n", RecurError::Exhausted, 1},
      {"DTSTART;TZID=Nowhere:20250101T090000\r\n", RecurError::UnresolvableZone},
      {"DTSTART:20250101T090000Z\r\nRDATE;VALUE=PERIOD:20250101T090000Z/PT1H\r\n", RecurError::Unmodelled},
      {"SUMMARY:no start\r\n", RecurError::NoStart},
      {"DTSTART:20250101T090000Z\r\nRRULE:FREQ=DAILY\r\nRRULE:FREQ=WEEKLY\r\n", RecurError::Unmodelled},
      {"DTSTART;TZID=America/New_York:20250101T090000\r\nDTEND:20250101T100000Z\r\n", RecurError::Unmodelled},
      {"DTSTART:20250101T090000Z\r\nEXDATE:2025\r\n", RecurError::Malformed},
      {"DTSTART:20250101T090000Z\r\nRRULE:FREQ=SECONDLY;BYSETPOS=-366\r\n", RecurError::Malformed},
      {"DTSTART:20250101T090000Z\r\nRRULE:FREQ=DAILY;BYWEEKNO=1\r\n", RecurError::Unmodelled},
      {"DTSTART:20250101T090000Z\r\nRRULE:FREQ=SECONDLY\r\n", RecurError::Exhausted},
      {"DTSTART:20250101T090000Z\r\nRRULE:FREQ=DAILY;COUNT=1000000000\r\n", RecurError::Exhausted, 100000},
  };
  for (const auto& c : cases) {
    auto got = expand(calendar(std::string(kNewYork) + event(c.props)), "20250101T000000Z", "20300101T000000Z",
                      c.budget);
    EXPECT_EQ(got.error, c.error) << c.props;
  }
  // COUNT=10^9 walks from DTSTART and stops at year 9999 within a large budget.
  auto far = calendar(event("DTSTART:20250101T090000Z\r\nRRULE:FREQ=MONTHLY;COUNT=1000000000\r\n"));
  auto got = expand(far, "99990101T000000Z", "99991231T000000Z", 10000000);
  EXPECT_FALSE(got.error);
  EXPECT_EQ(got.spans.size(), 12u);
  // Once the shared budget is spent every later series fails too.
  auto two = calendar(event("DTSTART:20250101T090000Z\r\nRRULE:FREQ=DAILY;COUNT=400\r\n") +
                      "BEGIN:VEVENT\r\nUID:f\r\nDTSTART:20250101T090000Z\r\nEND:VEVENT\r\n");
  tz::TzIndex zones(two);
  std::uint64_t budget = 50;
  auto series = recur::expand_calendar(zones, two, t("20250101T000000Z"), t("20260101T000000Z"), budget);
  ASSERT_EQ(series.size(), 2u);
  EXPECT_EQ(series[0].instances.error(), RecurError::Exhausted);
  EXPECT_EQ(series[1].instances.error(), RecurError::Exhausted);
  EXPECT_EQ(budget, 0u);
}

TEST(IcalAlarm, Firings) {
  auto cal = calendar(
      "BEGIN:VEVENT\r\nUID:a\r\nDTSTART:20250101T100000Z\r\nDTEND:20250101T110000Z\r\n"
      "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\n"
      "BEGIN:VALARM\r\nACTION: email\r\nTRIGGER;RELATED=END:PT0S\r\nREPEAT:3\r\nDURATION:PT5M\r\nEND:VALARM\r\n"
      "BEGIN:VALARM\r\nACTION:X-CUSTOM\r\nTRIGGER;VALUE=DATE-TIME:20250101T090000Z\r\nEND:VALARM\r\n"
      "BEGIN:VALARM\r\nTRIGGER;VALUE=DATE-TIME:20250101T090000\r\nEND:VALARM\r\n"
      "BEGIN:VALARM\r\nTRIGGER:-P400D\r\nEND:VALARM\r\n"
      "BEGIN:VALARM\r\nTRIGGER:PT1M\r\nREPEAT:abc\r\nDURATION:PT1M\r\nEND:VALARM\r\n"
      "END:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:h\r\nDTSTART:20250101T100000Z\r\nRRULE:FREQ=DAILY;BYWEEKNO=1\r\nEND:VEVENT\r\n");
  tz::TzIndex zones(cal);
  std::uint64_t budget = 100000;
  auto s = alarm::scan(zones, cal, t("20250101T000000Z"), t("20250101T111500Z"), budget);
  std::vector<std::string> got;
  for (const auto& f : s.firings)
    got.push_back(time::format_utc(f.at) + " " + alarm::to_string(f.action) + " " +
                  time::format_utc(f.occurrence_start));
  EXPECT_EQ(got, (std::vector<std::string>{
                     "20250101T090000Z OTHER 20250101T100000Z", "20250101T094500Z DISPLAY 20250101T100000Z",
                     "20250101T100100Z OTHER 20250101T100000Z", "20250101T110000Z EMAIL 20250101T100000Z",
                     "20250101T110500Z EMAIL 20250101T100000Z", "20250101T111000Z EMAIL 20250101T100000Z"}));
  ASSERT_EQ(s.refusals.size(), 1u);
  EXPECT_EQ(s.refusals[0].uid, "h");
  EXPECT_EQ(s.refusals[0].reason, RecurError::Unmodelled);
  EXPECT_TRUE(alarm::scan(zones, cal, 5, 5, budget).firings.empty());
}

TEST(IcalAlarm, OverridesCapsAndRepeatLimit) {
  std::string alarms;
  for (int i = 0; i < 33; ++i)
    alarms += "BEGIN:VALARM\r\nTRIGGER:-PT" + std::to_string(i + 1) + "M\r\nACTION:DISPLAY\r\nEND:VALARM\r\n";
  auto cal = calendar("BEGIN:VEVENT\r\nUID:a\r\nDTSTART:20250101T100000Z\r\nRRULE:FREQ=DAILY;COUNT=20\r\n" + alarms +
                      "END:VEVENT\r\n"
                      "BEGIN:VEVENT\r\nUID:a\r\nRECURRENCE-ID:20250102T100000Z\r\nDTSTART:20250102T120000Z\r\n"
                      "BEGIN:VALARM\r\nTRIGGER:PT0S\r\nACTION:AUDIO\r\nREPEAT:100\r\nDURATION:PT1M\r\nEND:VALARM\r\n"
                      "END:VEVENT\r\n");
  tz::TzIndex zones(cal);
  std::uint64_t budget = 1000000;
  auto day2 = alarm::scan(zones, cal, t("20250102T000000Z"), t("20250103T000000Z"), budget);
  ASSERT_EQ(day2.firings.size(), 25u);  // the override's alarm and 24 repeats, not the event's
  EXPECT_EQ(day2.firings[0].component, &cal.children[1]);
  auto all = alarm::scan(zones, cal, t("20250101T000000Z"), t("20250201T000000Z"), budget);
  EXPECT_EQ(all.firings.size(), 256u);
  for (std::size_t i = 1; i < all.firings.size(); ++i) EXPECT_LE(all.firings[i - 1].at, all.firings[i].at);
  EXPECT_EQ(all.firings[0].at, t("20250101T092800Z"));  // the 33rd alarm (-PT33M) is never looked at
}

TEST(IcalAlarm, EarliestFiringsAreKeptAndFilteredByAction) {
  // Eleven hourly-before alarms with 24 repeats each (275 firings) come
  // first; the day-before alarm, earlier than all of them, is still found.
  std::string alarms;
  for (int i = 0; i < 11; ++i)
    alarms += "BEGIN:VALARM\r\nACTION:EMAIL\r\nTRIGGER:-PT1H\r\nREPEAT:24\r\nDURATION:PT1M\r\nEND:VALARM\r\n";
  alarms += "BEGIN:VALARM\r\nACTION:EMAIL\r\nTRIGGER:-P1D\r\nEND:VALARM\r\n";
  auto cal = calendar("BEGIN:VEVENT\r\nUID:a\r\nDTSTART:20250102T100000Z\r\n" + alarms + "END:VEVENT\r\n");
  tz::TzIndex zones(cal);
  std::uint64_t budget = 100000;
  auto s = alarm::scan(zones, cal, t("20250101T000000Z"), t("20250103T000000Z"), budget);
  ASSERT_EQ(s.firings.size(), 256u);
  EXPECT_EQ(s.firings[0].at, t("20250101T100000Z"));
  EXPECT_EQ(s.firings[1].at, t("20250102T090000Z"));

  // Display alarms crowding the window do not hide an email alarm asked for alone.
  std::string display;
  for (int i = 0; i < 11; ++i)
    display += "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT2H\r\nREPEAT:24\r\nDURATION:PT1M\r\nEND:VALARM\r\n";
  auto mixed = calendar("BEGIN:VEVENT\r\nUID:b\r\nDTSTART:20250102T100000Z\r\n" + display +
                        "BEGIN:VALARM\r\nACTION:EMAIL\r\nTRIGGER:-PT1M\r\nEND:VALARM\r\nEND:VEVENT\r\n");
  tz::TzIndex mixed_zones(mixed);
  auto all = alarm::scan(mixed_zones, mixed, t("20250101T000000Z"), t("20250103T000000Z"), budget);
  EXPECT_EQ(all.firings.size(), 256u);
  EXPECT_EQ(all.firings.back().action, alarm::Action::Display);
  auto email = alarm::scan(mixed_zones, mixed, t("20250101T000000Z"), t("20250103T000000Z"), budget,
                           alarm::Action::Email);
  ASSERT_EQ(email.firings.size(), 1u);
  EXPECT_EQ(email.firings[0].at, t("20250102T095900Z"));
}

}  // namespace
}  // namespace mirvak::ical
