/*
 * Checks the recurrence code through its public functions, from fixed texts to expected values.
 * The first two tests feed RRULE strings to RRule::parse and compare the fields read or the kind
 * of RecurError returned. The later two wrap small VEVENTs in a complete calendar text and work
 * from there: text_span takes the raw text, while calendar_times takes a component parsed first.
 * Expected times are written as offsets in seconds from one fixed midnight, so each can be
 * recomputed by hand. The tests share no state, and every table row carries its own input.
 */
#include "ical/recur.hpp"

#include <gtest/gtest.h>

namespace mirvak::ical::recur {
namespace {

using R = std::expected<RRule, RecurError>;

TEST(IcalRRule, Reads) {
  // Names and values are matched without regard to case. INTERVAL and WKST are absent here, so the
  // checks on them below pin the defaults of 1 and Monday.
  auto r = RRule::parse("freq=weekly;byday=mo,we,fr");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->freq, Freq::Weekly);
  EXPECT_EQ(r->by_day, (std::vector<ByDay>{{std::nullopt, 1}, {std::nullopt, 3}, {std::nullopt, 5}}));
  EXPECT_EQ(r->interval, 1u);
  EXPECT_EQ(r->wkst, 1u);
  // Blanks around the names, the equals sign and the values are dropped. The ordinal stays apart
  // from the weekday: -1FR becomes {-1, 5}, whereas a bare weekday has no ordinal.
  r = RRule::parse(" FREQ = MONTHLY ; BYDAY = -1FR ");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->by_day, (std::vector<ByDay>{{-1, 5}}));
  // Empty parts between or after semicolons are skipped. An empty item inside a list is not: the
  // table below refuses "BYDAY=MO,".
  EXPECT_TRUE(RRule::parse("FREQ=DAILY;;"));
}

// The kind matters as much as the refusal: Malformed stands for broken input, Unmodelled for a
// rule that is well formed but not expanded. A change that swaps the two fails here even though
// the rule is still refused.
TEST(IcalRRule, RefusesWithTheRightKind) {
  struct Case {
    std::string text;
    std::optional<RecurError> error;  // none: accepted
  };
  // Builds lists on both sides of kMaxListItems. The text starts with one value and the loop adds
  // 511 more, giving 512.
  std::string md512 = "FREQ=MONTHLY;BYMONTHDAY=1", md513;
  // i % 31 + 1 stays within 1..31 (i = 30 gives 31, i = 31 gives 1 again), so length is the one
  // thing that can get the list refused. The values repeat many times, which also shows that
  // duplicates are accepted.
  for (int i = 1; i < 512; ++i) md512 += "," + std::to_string(i % 31 + 1);
  md513 = md512 + ",1";
  // Some rows only make sense in pairs. X-NAME before a bad FREQ gives Unmodelled and the reverse
  // order gives Malformed, so the first offending part from the left decides. BYSETPOS is refused
  // when no other BY part stands beside it, even with a value in range. A weekday ordinal is
  // accepted with MONTHLY and YEARLY but is Malformed with HOURLY, DAILY and WEEKLY. COUNT is
  // bounded by 32 bits here (4294967295 passes, 4294967296 does not); the limit of 1024 instances
  // plays no part in parsing.
  const Case cases[] = {
      {"FREQ=HOURLY", std::nullopt},
      {"FREQ=SECONDLY;BYSETPOS=-366", RecurError::Malformed},
      {"FREQ=MINUTELY;BYSECOND=0,30;BYSETPOS=-1", std::nullopt},
      {"FREQ=DAILY;BYHOUR=9", std::nullopt},
      {"FREQ=DAILY;BYHOUR=0,23;BYMINUTE=59;BYSECOND=60", std::nullopt},
      {"FREQ=DAILY;BYHOUR=24", RecurError::Malformed},
      {"FREQ=DAILY;BYMINUTE=-1", RecurError::Malformed},
      {"FREQ=DAILY;BYSECOND=61", RecurError::Malformed},
      {"FREQ=HOURLY;BYDAY=1MO", RecurError::Malformed},
      {"FREQ=DAILY;BYWEEKNO=1", RecurError::Unmodelled},
      {"FREQ=YEARLY;BYYEARDAY=100", RecurError::Unmodelled},
      {"FREQ=DAILY;X-NAME=1", RecurError::Unmodelled},
      {"FREQ=FORTNIGHTLY", RecurError::Malformed},
      {"COUNT=5", RecurError::Malformed},
      {"FREQ=DAILY;FREQ=DAILY", RecurError::Malformed},
      {"FREQ", RecurError::Malformed},
      {"X-NAME=1;FREQ=BAD", RecurError::Unmodelled},
      {"FREQ=BAD;X-NAME=1", RecurError::Malformed},
      {"FREQ=DAILY;COUNT=0", RecurError::Malformed},
      {"FREQ=DAILY;COUNT=-1", RecurError::Malformed},
      {"FREQ=DAILY;COUNT=4294967296", RecurError::Malformed},
      {"FREQ=DAILY;COUNT=4294967295", std::nullopt},
      {"FREQ=DAILY;COUNT=+3", std::nullopt},
      {"FREQ=DAILY;COUNT=1000000000", std::nullopt},
      {"FREQ=DAILY;INTERVAL=1000", std::nullopt},
      {"FREQ=DAILY;INTERVAL=0", RecurError::Malformed},
      {"FREQ=DAILY;INTERVAL=1001", RecurError::Malformed},
      {"FREQ=DAILY;COUNT=3;UNTIL=20250101T000000Z", RecurError::Malformed},
      {"FREQ=DAILY;BYDAY=1MO", RecurError::Malformed},
      {"FREQ=WEEKLY;BYDAY=2TU", RecurError::Malformed},
      {"FREQ=MONTHLY;BYDAY=1MO;BYMONTHDAY=1", RecurError::Unmodelled},
      {"FREQ=WEEKLY;BYMONTHDAY=1", RecurError::Unmodelled},
      {"FREQ=MONTHLY;BYDAY=MO;BYMONTHDAY=13", std::nullopt},
      {"FREQ=YEARLY;BYSETPOS=1", RecurError::Malformed},
      {"FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1", std::nullopt},
      {"FREQ=MONTHLY;BYDAY=+MO", RecurError::Malformed},
      {"FREQ=MONTHLY;BYDAY=0MO", RecurError::Malformed},
      {"FREQ=YEARLY;BYDAY=54MO", RecurError::Malformed},
      {"FREQ=MONTHLY;BYDAY=MO,", RecurError::Malformed},
      {"FREQ=YEARLY;BYDAY=53MO", std::nullopt},
      {"FREQ=YEARLY;BYDAY=-53MO", std::nullopt},
      {"FREQ=MONTHLY;BYDAY=01MO,+1TU", std::nullopt},
      {"FREQ=MONTHLY;BYMONTHDAY=0", RecurError::Malformed},
      {"FREQ=MONTHLY;BYMONTHDAY=32", RecurError::Malformed},
      {"FREQ=MONTHLY;BYMONTHDAY=-31", std::nullopt},
      {"FREQ=YEARLY;BYMONTH=13", RecurError::Malformed},
      {"FREQ=YEARLY;BYMONTH=-1", RecurError::Malformed},
      {"FREQ=DAILY;WKST=XX", RecurError::Malformed},
      {"FREQ=DAILY;UNTIL=2025", RecurError::Malformed},
      {md512, std::nullopt},
      {md513, RecurError::Malformed},
  };
  for (const auto& c : cases) {
    R r = RRule::parse(c.text);
    if (c.error) {
      // Must be an ASSERT: it leaves the test when the rule was accepted, so error() on the next
      // line is read only when an error is held.
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), *c.error) << c.text;
    } else {
      // The streamed message is evaluated only when the check fails, so error() is not touched on
      // a rule that was accepted.
      EXPECT_TRUE(r) << c.text << ": " << to_string(r.error());
    }
  }
  // Blanks and case are ignored, but exactly two letters are needed: both a longer and a shorter
  // text give none.
  EXPECT_EQ(weekday_code(" mo "), 1u);
  EXPECT_FALSE(weekday_code("MON"));
  EXPECT_FALSE(weekday_code("M"));
}

// The span of a calendar's events: first start to last end over every
// occurrence, open for a series without an end or one too long to expand.
TEST(IcalSpan, FirstStartToLastEnd) {
  // Zones are written before the events. Both arguments must be whole lines ending in CRLF, since
  // the closing END line is appended directly.
  auto cal = [](const std::string& events, const std::string& zones = "") {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n" + zones + events + "END:VCALENDAR\r\n";
  };
  auto ev = [](const std::string& uid, const std::string& props) {
    return "BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTAMP:20260101T000000Z\r\n" + props + "END:VEVENT\r\n";
  };
  // Winter time is +0100, so 10:00 on 5 January in this zone is 09:00 UTC. That is why the zone
  // row below expects jan5 + 32400 and not 36000.
  const std::string berlin =
      "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nBEGIN:STANDARD\r\nDTSTART:19701025T030000\r\n"
      "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nEND:STANDARD\r\n"
      "BEGIN:DAYLIGHT\r\nDTSTART:19700329T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\n"
      "TZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n";
  const std::int64_t jan5 = 1767571200;  // 2026-01-05 00:00:00 UTC
  using S = std::optional<std::pair<std::int64_t, std::int64_t>>;
  struct Case {
    const char* what;
    std::string text;
    S want;
  };
  // 10:00 is 36000 seconds into the day and 11:00 is 39600. With COUNT=3 the last occurrence falls
  // two days on, ending at jan5 + 2 * 86400 + 39600; excluding it moves the end back one day. The
  // moved instance ends on 10 January, five days on, beyond anything the rule itself yields. An
  // event with neither DTEND nor DURATION is an instant, except that a DATE start fills its whole
  // day.
  const std::vector<Case> cases = {
      {"one event", cal(ev("a", "DTSTART:20260105T100000Z\r\nDTEND:20260105T110000Z\r\n")),
       S{{jan5 + 36000, jan5 + 39600}}},
      {"in a zone", cal(ev("a", "DTSTART;TZID=Europe/Berlin:20260105T100000\r\nDURATION:PT1H\r\n"), berlin),
       S{{jan5 + 32400, jan5 + 36000}}},
      {"floating, read as UTC", cal(ev("a", "DTSTART:20260105T100000\r\nDURATION:PT30M\r\n")),
       S{{jan5 + 36000, jan5 + 37800}}},
      {"a day", cal(ev("a", "DTSTART;VALUE=DATE:20260105\r\n")), S{{jan5, jan5 + 86400}}},
      {"three days", cal(ev("a", "DTSTART:20260105T100000Z\r\nDURATION:PT1H\r\nRRULE:FREQ=DAILY;COUNT=3\r\n")),
       S{{jan5 + 36000, jan5 + 2 * 86400 + 39600}}},
      {"the last one excluded",
       cal(ev("a", "DTSTART:20260105T100000Z\r\nDURATION:PT1H\r\nRRULE:FREQ=DAILY;COUNT=3\r\n"
                   "EXDATE:20260107T100000Z\r\n")),
       S{{jan5 + 36000, jan5 + 86400 + 39600}}},
      {"an instance moved past the end",
       cal(ev("a", "DTSTART:20260105T100000Z\r\nDURATION:PT1H\r\nRRULE:FREQ=DAILY;COUNT=2\r\n") +
           ev("a", "RECURRENCE-ID:20260106T100000Z\r\nDTSTART:20260110T100000Z\r\nDURATION:PT1H\r\n")),
       S{{jan5 + 36000, jan5 + 5 * 86400 + 39600}}},
      {"no end", cal(ev("a", "DTSTART:20260105T100000Z\r\nDURATION:PT1H\r\nRRULE:FREQ=WEEKLY\r\n")),
       S{{jan5 + 36000, kNoEnd}}},
      {"too long to expand", cal(ev("a", "DTSTART:20260105T100000Z\r\nDURATION:PT1H\r\nRRULE:FREQ=DAILY;COUNT=5000\r\n")),
       S{{jan5 + 36000, kNoEnd}}},
      {"two events", cal(ev("a", "DTSTART:20260105T100000Z\r\n") + ev("b", "DTSTART:20250105T100000Z\r\n")),
       S{{jan5 + 36000 - 365 * 86400, jan5 + 36000}}},
      {"no start", cal(ev("a", "SUMMARY:x\r\n")), std::nullopt},
      {"not iCalendar", "BEGIN:VCARD\r\nFN:x\r\nEND:VCARD\r\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(text_span(c.text), c.want) << c.what;
}

// What a query's time range is sure to find: the hull of the occurrences
// the query tests and the longest stretch between them, event by event as
// the query judges them.
TEST(IcalCover, HullAndLongestGap) {
  auto cal = [](const std::string& events, const std::string& zones = "") {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n" + zones + events + "END:VCALENDAR\r\n";
  };
  auto ev = [](const std::string& uid, const std::string& props) {
    return "BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTAMP:20260101T000000Z\r\n" + props + "END:VEVENT\r\n";
  };
  // An offset of 20 hours is 72000 seconds, beyond kZoneMargin (50400). The row using it has a
  // finite rule and a defined zone, so the offset alone must make the cover none.
  const std::string far_zone =
      "BEGIN:VTIMEZONE\r\nTZID:Far\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\nTZOFFSETFROM:+2000\r\n"
      "TZOFFSETTO:+2000\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
  const std::int64_t jan5 = 1767571200;  // 2026-01-05 00:00:00 UTC, a Monday
  const std::int64_t h = 3600, d = 86400;
  using C = std::optional<Cover>;
  // A want of none means that nothing is certain to be found, not that the calendar has no
  // occurrences: the endless weekly series expects none as well.
  struct Case {
    const char* what;
    std::string text;
    C want;
  };
  // Weekly from 5 January with one-hour events, the free stretch runs from 11:00 to 10:00 a week
  // later, hence 7 * d - h. Excluded dates still use up COUNT: of 5, 12, 19 and 26 January the
  // first and last remain, leaving 21 * d - h. With the override, 5 January, 19 January and 1
  // February remain; the stretches are 14 * d - h and 13 * d - h, and the longer one counts. The
  // 30-hour daily events each run six hours past the next start, so the gap is 0.
  const std::vector<Case> cases = {
      {"one event", cal(ev("a", "DTSTART:20260105T100000Z\r\nDURATION:PT1H\r\n")), C{{jan5 + 10 * h, jan5 + 11 * h, 0}}},
      {"weekly", cal(ev("a", "DTSTART:20260105T100000Z\r\nDURATION:PT1H\r\nRRULE:FREQ=WEEKLY;COUNT=3\r\n")),
       C{{jan5 + 10 * h, jan5 + 14 * d + 11 * h, 7 * d - h}}},
      {"an exdate widens the gap",
       cal(ev("a", "DTSTART:20260105T100000Z\r\nDURATION:PT1H\r\nRRULE:FREQ=WEEKLY;COUNT=4\r\n"
                   "EXDATE:20260112T100000Z,20260119T100000Z\r\n")),
       C{{jan5 + 10 * h, jan5 + 21 * d + 11 * h, 21 * d - h}}},
      {"an override is tested by its own times, the occurrence it replaces is not",
       cal(ev("a", "DTSTART:20260105T100000Z\r\nDURATION:PT1H\r\nRRULE:FREQ=WEEKLY;COUNT=3\r\n") +
           ev("a", "RECURRENCE-ID:20260112T100000Z\r\nDTSTART:20260201T100000Z\r\nDURATION:PT1H\r\n")),
       C{{jan5 + 10 * h, jan5 + 27 * d + 11 * h, 14 * d - h}}},
      {"overlapping occurrences leave no gap",
       cal(ev("a", "DTSTART:20260105T100000Z\r\nDURATION:PT30H\r\nRRULE:FREQ=DAILY;COUNT=3\r\n")),
       C{{jan5 + 10 * h, jan5 + 2 * d + 40 * h, 0}}},
      {"two events apart", cal(ev("a", "DTSTART:20260105T100000Z\r\n") + ev("b", "DTSTART:20260106T100000Z\r\n")),
       C{{jan5 + 10 * h, jan5 + d + 10 * h, d}}},
      {"an unknown zone is left out",
       cal(ev("a", "DTSTART;TZID=Nowhere:20260105T100000\r\n") + ev("b", "DTSTART:20260106T100000Z\r\n")),
       C{{jan5 + d + 10 * h, jan5 + d + 10 * h, 0}}},
      {"a second event of a UID is left out",
       cal(ev("a", "DTSTART:20260105T100000Z\r\n") +
           ev("a", "DTSTART:20260201T100000Z\r\nDURATION:PT1H\r\nRRULE:FREQ=DAILY;COUNT=2\r\n")),
       C{{jan5 + 10 * h, jan5 + 10 * h, 0}}},
      {"a series without an end", cal(ev("a", "DTSTART:20260105T100000Z\r\nRRULE:FREQ=WEEKLY\r\n")), std::nullopt},
      {"a zone beyond the margin",
       cal(ev("a", "DTSTART;TZID=Far:20260105T100000\r\nDURATION:PT1H\r\nRRULE:FREQ=DAILY;COUNT=2\r\n"), far_zone),
       std::nullopt},
      {"no start", cal(ev("a", "SUMMARY:x\r\n")), std::nullopt},
  };
  for (const auto& c : cases) {
    auto roots = parse(c.text);
    // Ends the test on a text that does not parse, because the calls below dereference the result.
    ASSERT_TRUE(roots) << c.what;
    EXPECT_EQ(calendar_times(roots->front()).cover, c.want) << c.what;
    // The span is computed by two entry points, and they must agree on every row, including those
    // whose cover is none.
    EXPECT_EQ(calendar_times(roots->front()).span, calendar_span(roots->front())) << c.what;
  }

  // The range rule: the hull's ends, or a part of the hull longer than the gap.
  const Cover weekly{jan5 + 10 * h, jan5 + 14 * d + 11 * h, 7 * d - h};
  // When sure is false the range may still meet an occurrence; it only means that the cover cannot
  // promise it.
  struct Range {
    std::int64_t from, to;
    bool sure;
  };
  // The boundary rows guard the exclusive ends. A range from 11:00 to 10:00 a week later touches
  // two occurrences without overlapping either, so a length equal to the gap is not enough; one
  // more second reaches into the second occurrence. Starting exactly at the last end fails for the
  // same reason, while starting one second earlier succeeds. The instant at the first start is
  // expected false although an occurrence begins there, so it is not promised.
  for (const auto& r : std::vector<Range>{
           {jan5, jan5 + 30 * d, true},                          // holds the whole hull
           {jan5 + 10 * h, jan5 + 10 * h + 1, true},             // the first start
           {jan5 + 14 * d + 11 * h - 1, jan5 + 20 * d, true},    // the last end
           {jan5 + 11 * h, jan5 + 7 * d + 10 * h, false},        // the gap exactly
           {jan5 + 11 * h, jan5 + 7 * d + 10 * h + 1, true},     // one second more than the gap
           {jan5 + 12 * h, jan5 + 7 * d + 9 * h, false},         // inside the gap
           {jan5 + 10 * h, jan5 + 10 * h, false},                // an instant: judged
           {jan5 - 30 * d, jan5, false},                         // before the hull
           {jan5 + 14 * d + 11 * h, jan5 + 40 * d, false},       // from the last end on
       })
    EXPECT_EQ(covered_by(weekly, r.from, r.to), r.sure) << r.from - jan5 << " " << r.to - jan5;
}

}  // namespace
}  // namespace mirvak::ical::recur
