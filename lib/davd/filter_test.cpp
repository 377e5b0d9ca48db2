// Query filters evaluated over small calendars and cards: time ranges
// (plain, all-day, recurring with overrides and exceptions, through the
// object's own zones and the fallback zone), text matches under each
// collation, is-not-defined, CardDAV anyof/allof, and failing open.
#include "davd/filter.hpp"

#include <gtest/gtest.h>

#include "ical/recur.hpp"
#include "ical/time.hpp"

namespace mirvak::davd::filter {
namespace {

// Runs filters end to end: parse_filter wraps a filter's XML in a query, sends it through the
// request parser and the filter builder, and matches_in judges a calendar or card against the
// result. The calendar table draws on the objects defined below and labels its rows, so a failure
// prints what the row was about. Further tests spend the text and recurrence budgets, or hold the
// time cover from ical::recur against the evaluation.
dav::Filter parse_filter(const std::string& filter, bool address_book) {
  const std::string root = address_book ? "A:addressbook-query" : "C:calendar-query";
  const std::string body = "<" + root +
                           " xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\" "
                           "xmlns:A=\"urn:ietf:params:xml:ns:carddav\">" +
                           filter + "</" + root + ">";
  auto r = dav::parse_request(body);
  if (auto* e = std::get_if<dav::DavXmlError>(&r)) throw std::runtime_error(e->message);
  auto f = dav::build_filter(std::get<dav::Query>(std::get<dav::DavRequest>(r)).filter);
  if (!f) throw std::runtime_error(f.error().message);
  return *f;
}

// VCALENDAR > `comp` with the given children.
std::string in_comp(const std::string& inner, const std::string& comp = "VEVENT") {
  // The inner text sits two levels down, so its time range or property filter is judged on the
  // children of VCALENDAR, not on the calendar itself.
  return "<C:filter><C:comp-filter name=\"VCALENDAR\"><C:comp-filter name=\"" + comp + "\">" + inner +
         "</C:comp-filter></C:comp-filter></C:filter>";
}
// Both bounds go in as given, which lets a row pass words such as "soon" and see them taken as
// open bounds.
std::string range(const std::string& start, const std::string& end, const std::string& comp = "VEVENT") {
  return in_comp("<C:time-range start=\"" + start + "\" end=\"" + end + "\"/>", comp);
}
// The attributes are pasted straight after the element name, so a non-empty value has to begin
// with a space.
std::string text_on(const std::string& prop, const std::string& match, const std::string& attrs = "") {
  return in_comp("<C:prop-filter name=\"" + prop + "\"><C:text-match" + attrs + ">" + match +
                 "</C:text-match></C:prop-filter>");
}

// The body must end in a line break of its own, since the END line follows it directly.
std::string cal(const std::string& body) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\n" + body + "END:VCALENDAR\r\n";
}

// The onsets are clock times under the offset being left: 02:00 at -0500 in March is 07:00Z, and
// 02:00 at -0400 in November is 06:00Z. Without both parts the zoned rows could not tell 14:00Z
// from 13:00Z for the same 09:00.
const std::string kNewYork =
    "BEGIN:VTIMEZONE\r\nTZID:America/New_York\r\n"
    "BEGIN:DAYLIGHT\r\nDTSTART:20070311T020000\r\nTZOFFSETFROM:-0500\r\nTZOFFSETTO:-0400\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=2SU\r\nEND:DAYLIGHT\r\n"
    "BEGIN:STANDARD\r\nDTSTART:20071104T020000\r\nTZOFFSETFROM:-0400\r\nTZOFFSETTO:-0500\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=11;BYDAY=1SU\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
// The fallback zone of the table. It has one fixed offset and no change of clocks, so local times
// are simply two hours ahead of UTC and local midnight is 22:00Z of the day before.
const std::string kPlusTwo =
    "BEGIN:VCALENDAR\r\nBEGIN:VTIMEZONE\r\nTZID:Plus2\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\n"
    "TZOFFSETFROM:+0200\r\nTZOFFSETTO:+0200\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\nEND:VCALENDAR\r\n";

// Lasts from 10:00Z to 11:00Z, and several rows press on those edges. A range that ends at 10:00Z
// or starts at 11:00Z misses it, while the zero-length range at 11:00Z hits.
const std::string kMeeting =
    cal("BEGIN:VEVENT\r\nUID:m1\r\nDTSTART:20250310T100000Z\r\nDTEND:20250310T110000Z\r\n"
        "SUMMARY:Team Meeting\r\nEND:VEVENT\r\n");
// Without an end or a duration the interval has zero length, so it takes the instant case of the
// comparison, where both ends of the range count as inside.
const std::string kInstant = cal("BEGIN:VEVENT\r\nUID:i1\r\nDTSTART:20250310T100000Z\r\nEND:VEVENT\r\n");
// A date without an end lasts one day. Read as UTC it covers 10 March 00:00Z to 11 March 00:00Z;
// through the +0200 zone, 9 March 22:00Z to 10 March 22:00Z. Hence 23:30Z on the 10th hits only
// without the zone, and 22:30Z on the 9th hits with it.
const std::string kAllDay = cal("BEGIN:VEVENT\r\nUID:d1\r\nDTSTART;VALUE=DATE:20250310\r\nEND:VEVENT\r\n");
// Falls on 6, 13, 20 and 27 January. The range from the 14th to the 19th lies inside the coarse
// window but between two occurrences, so only an expansion can reject it.
const std::string kWeekly =
    cal("BEGIN:VEVENT\r\nUID:w1\r\nDTSTART:20250106T100000Z\r\nDTEND:20250106T110000Z\r\n"
        "RRULE:FREQ=WEEKLY;COUNT=4\r\nEND:VEVENT\r\n");
// Daily 09:00Z for five days; the third moved to the 20th at 15:00Z, the
// fourth cancelled.
const std::string kOverridden =
    cal("BEGIN:VEVENT\r\nUID:o1\r\nDTSTART:20250203T090000Z\r\nDURATION:PT1H\r\nRRULE:FREQ=DAILY;COUNT=5\r\n"
        "EXDATE:20250206T090000Z\r\nSUMMARY:Standup\r\nEND:VEVENT\r\n"
        "BEGIN:VEVENT\r\nUID:o1\r\nRECURRENCE-ID:20250205T090000Z\r\nDTSTART:20250220T150000Z\r\n"
        "DURATION:PT1H\r\nSUMMARY:Moved standup\r\nEND:VEVENT\r\n");
// Mondays 09:00 New York from 3 March 2025: 14:00Z, then 13:00Z once
// daylight saving starts on 9 March.
const std::string kZoned = cal(kNewYork +
                               "BEGIN:VEVENT\r\nUID:z1\r\nDTSTART;TZID=America/New_York:20250303T090000\r\n"
                               "DTEND;TZID=America/New_York:20250303T093000\r\nRRULE:FREQ=WEEKLY;COUNT=3\r\n"
                               "END:VEVENT\r\n");
// At 09:00 with no zone, from 1 to 3 April. Expansion gives the clock time as if it were UTC, and
// the fallback zone then moves 09:00 to 07:00Z. The same range at 07:00Z therefore hits with the
// zone and misses without it.
const std::string kFloatingDaily =
    cal("BEGIN:VEVENT\r\nUID:f1\r\nDTSTART:20250401T090000\r\nDURATION:PT30M\r\nRRULE:FREQ=DAILY;COUNT=3\r\n"
        "END:VEVENT\r\n");
// Every Monday 08:00Z since 1990, without end.
const std::string kSince1990 =
    cal("BEGIN:VEVENT\r\nUID:l1\r\nDTSTART:19900101T080000Z\r\nDURATION:PT1H\r\nRRULE:FREQ=WEEKLY;BYDAY=MO\r\n"
        "END:VEVENT\r\n");
// It has no date at all, so nothing can place it in time and it is expected to match even a range
// in 2030.
const std::string kTodo = cal("BEGIN:VTODO\r\nUID:t1\r\nSUMMARY:Taxes\r\nEND:VTODO\r\n");
// No VTIMEZONE defines this zone, so 10:00 may lie up to 14 hours either way, from 9 March 20:00Z
// to 11 March 00:00Z. A range at 22:00Z on the 10th is kept, and one at 01:00Z on the 11th is not.
const std::string kUnknownZone =
    cal("BEGIN:VEVENT\r\nUID:u1\r\nDTSTART;TZID=Nowhere/City:20250310T100000\r\nEND:VEVENT\r\n");
// Summary and CN both hold a backslash before the comma. Property text is unescaped before it is
// compared, parameter values are not, so a filter must name "Lunch, then" without the backslash
// but "Doe\, John" with it.
const std::string kWithAlarm =
    cal("BEGIN:VEVENT\r\nUID:a1\r\nDTSTART:20250310T100000Z\r\nDESCRIPTION:Bring slides\r\n"
        "SUMMARY:Lunch\\, then walk\r\nATTENDEE;CN=\"Doe\\, John\";LANGUAGE=en:mailto:john@example.org\r\n"
        "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\nEND:VEVENT\r\n");
// The accented letter lies outside A to Z, so ASCII case folding leaves it alone and an upper-case
// needle misses; the Unicode collation folds both sides and hits.
const std::string kSummer = cal("BEGIN:VEVENT\r\nUID:s1\r\nDTSTART:20250701T100000Z\r\nSUMMARY:été\r\nEND:VEVENT\r\n");

TEST(DavFilterEval, CalendarTable) {
  const auto plus2 = ical::tz::sole_zone(kPlusTwo);
  // Rows with a zone take the address of its content, so the test must stop here if the zone could
  // not be read.
  ASSERT_TRUE(plus2);
  struct Row {
    const char* what;
    std::string object;
    std::string filter;
    bool with_zone;
    bool expected;
  };
  // The overridden series occurs on 3, 4 and 7 February, with the 5th moved to the 20th and the
  // 6th dropped. On the 20th only the override is in range, so the summary test sees "Moved
  // standup". The row for the master's summary needs match-type equals, because "Moved standup"
  // contains "standup" as well and a plain match would hit.
  const std::vector<Row> rows = {
      {"overlapping range", kMeeting, range("20250310T103000Z", "20250310T120000Z"), false, true},
      {"range starting at the end", kMeeting, range("20250310T110000Z", "20250310T120000Z"), false, false},
      {"zero-length range at the end", kMeeting, range("20250310T110000Z", "20250310T110000Z"), false, true},
      {"range ending before", kMeeting, range("20250310T080000Z", "20250310T100000Z"), false, false},
      {"open end", kMeeting, in_comp("<C:time-range start=\"20250310T103000Z\"/>"), false, true},
      {"unreadable bounds are open", kMeeting, range("soon", "later"), false, true},
      {"instant at the range start", kInstant, range("20250310T100000Z", "20250310T110000Z"), false, true},
      {"instant at the range end", kInstant, range("20250310T090000Z", "20250310T100000Z"), false, true},
      {"all-day in UTC", kAllDay, range("20250310T233000Z", "20250310T234500Z"), false, true},
      {"all-day in the fallback zone", kAllDay, range("20250310T233000Z", "20250310T234500Z"), true, false},
      {"all-day starts earlier in the fallback zone", kAllDay, range("20250309T223000Z", "20250309T224500Z"), true,
       true},
      {"weekly: a later instance", kWeekly, range("20250113T090000Z", "20250113T103000Z"), false, true},
      {"weekly: between instances", kWeekly, range("20250114T000000Z", "20250119T000000Z"), false, false},
      {"weekly: after the last instance", kWeekly, range("20251201T000000Z", "20251231T000000Z"), false, false},
      {"override moved away", kOverridden, range("20250205T080000Z", "20250205T120000Z"), false, false},
      {"override's new time", kOverridden, range("20250220T143000Z", "20250220T153000Z"), false, true},
      {"exception date", kOverridden, range("20250206T000000Z", "20250207T000000Z"), false, false},
      {"plain instance", kOverridden, range("20250207T000000Z", "20250208T000000Z"), false, true},
      {"override's summary in its range", kOverridden,
       in_comp("<C:time-range start=\"20250220T000000Z\" end=\"20250221T000000Z\"/>"
               "<C:prop-filter name=\"SUMMARY\"><C:text-match>moved</C:text-match></C:prop-filter>"),
       false, true},
      {"master's summary outside its instances", kOverridden,
       in_comp("<C:time-range start=\"20250220T000000Z\" end=\"20250221T000000Z\"/>"
               "<C:prop-filter name=\"SUMMARY\"><C:text-match match-type=\"equals\">standup</C:text-match>"
               "</C:prop-filter>"),
       false, false},
      {"zoned: standard time", kZoned, range("20250303T140000Z", "20250303T141500Z"), false, true},
      {"zoned: daylight time", kZoned, range("20250310T130000Z", "20250310T131500Z"), false, true},
      {"zoned: not the standard-time hour", kZoned, range("20250310T140500Z", "20250310T150000Z"), false, false},
      {"floating series in the fallback zone", kFloatingDaily, range("20250402T070000Z", "20250402T071500Z"), true,
       true},
      {"floating series as UTC", kFloatingDaily, range("20250402T070000Z", "20250402T071500Z"), false, false},
      {"floating series as UTC, its hour", kFloatingDaily, range("20250402T090000Z", "20250402T091500Z"), false, true},
      {"long series: a Monday decades on", kSince1990, range("20261005T000000Z", "20261006T000000Z"), false, true},
      {"long series: a Tuesday decades on", kSince1990, range("20261006T000000Z", "20261007T000000Z"), false, false},
      {"long series over ten thousand years", kSince1990, range("00010101T000000Z", "99991231T235959Z"), false, true},
      {"todo without a start", kTodo, range("20300101T000000Z", "20300102T000000Z", "VTODO"), false, true},
      {"unknown zone: widened by 14 hours", kUnknownZone, range("20250310T220000Z", "20250310T230000Z"), false, true},
      {"unknown zone: beyond the margin", kUnknownZone, range("20250311T010000Z", "20250311T020000Z"), false, false},
      {"no alarm defined", kMeeting, in_comp("<C:comp-filter name=\"VALARM\"><C:is-not-defined/></C:comp-filter>"),
       false, true},
      {"alarm defined", kWithAlarm, in_comp("<C:comp-filter name=\"VALARM\"><C:is-not-defined/></C:comp-filter>"),
       false, false},
      {"alarm present", kWithAlarm, in_comp("<C:comp-filter name=\"VALARM\"/>"), false, true},
      {"no description", kMeeting, in_comp("<C:prop-filter name=\"DESCRIPTION\"><C:is-not-defined/></C:prop-filter>"),
       false, true},
      {"description present", kWithAlarm,
       in_comp("<C:prop-filter name=\"DESCRIPTION\"><C:is-not-defined/></C:prop-filter>"), false, false},
      {"ascii case ignored by default", kMeeting, text_on("SUMMARY", "team meeting"), false, true},
      {"octet keeps case", kMeeting, text_on("summary", "team", " collation=\"i;octet\""), false, false},
      {"octet exact", kMeeting, text_on("SUMMARY", "Team", " collation=\"i;octet\" match-type=\"starts-with\""), false,
       true},
      {"ends-with", kMeeting, text_on("SUMMARY", "MEETING", " match-type=\"ends-with\""), false, true},
      {"equals is whole", kMeeting, text_on("SUMMARY", "team", " match-type=\"equals\""), false, false},
      {"negated", kMeeting, text_on("SUMMARY", "lunch", " negate-condition=\"yes\""), false, true},
      {"negated on a missing property", kMeeting, text_on("LOCATION", "x", " negate-condition=\"yes\""), false, false},
      {"non-ASCII case, ascii-casemap", kSummer, text_on("SUMMARY", "ÉTÉ"), false, false},
      {"non-ASCII case, unicode-casemap", kSummer, text_on("SUMMARY", "ÉTÉ", " collation=\"i;unicode-casemap\""), false,
       true},
      {"escaped comma unescaped", kWithAlarm, text_on("SUMMARY", "lunch, then"), false, true},
      {"parameter as written", kWithAlarm,
       in_comp("<C:prop-filter name=\"ATTENDEE\"><C:param-filter name=\"cn\"><C:text-match>Doe\\, John"
               "</C:text-match></C:param-filter></C:prop-filter>"),
       false, true},
      {"parameter not unescaped", kWithAlarm,
       in_comp("<C:prop-filter name=\"ATTENDEE\"><C:param-filter name=\"CN\"><C:text-match>Doe, John"
               "</C:text-match></C:param-filter></C:prop-filter>"),
       false, false},
      {"parameter not defined", kWithAlarm,
       in_comp("<C:prop-filter name=\"ATTENDEE\"><C:param-filter name=\"ROLE\"><C:is-not-defined/>"
               "</C:param-filter></C:prop-filter>"),
       false, true},
      {"prop time range on a UTC value", kWithAlarm,
       in_comp("<C:prop-filter name=\"DTSTART\"><C:time-range start=\"20250310T100000Z\" end=\"20250310T100000Z\"/>"
               "</C:prop-filter>"),
       false, true},
      {"not a calendar", "this is not iCalendar", range("20000101T000000Z", "20000102T000000Z"), false, true},
      {"wrong component", kTodo, range("20300101T000000Z", "20300102T000000Z"), false, false},
      {"nameless comp-filter matches nothing", kMeeting,
       "<C:filter><C:comp-filter name=\"VCALENDAR\"><C:comp-filter/></C:comp-filter></C:filter>", false, false},
  };
  for (const auto& r : rows) {
    const auto f = parse_filter(r.filter, false);
    // A null zone leaves floating times and dates to be read as UTC, which is why the same object
    // can appear in two rows with opposite results.
    EXPECT_EQ(matches_in(r.object, f, r.with_zone ? &*plus2 : nullptr), r.expected) << r.what;
  }
}

// What the time index may admit unjudged: a range that the cover of an
// object's occurrences is sure of always matches the object. Ranges of
// every length slide over each calendar's occurrences (series in a zone
// with summer time, all-day, floating, instants, EXDATE, RDATE, overrides
// moving occurrences in and out, a month day most months lack, two UIDs, a
// second event of a UID), and the rule has to be sure of many of them.
TEST(DavFilterEval, CoverIsSureOnlyOfMatches) {
  // Summer time starts on 29 March 2026, within the first series below. Its 09:30 is 08:30Z up to
  // 23 March and 07:30Z from 30 March on, so its occurrences are not evenly spaced in UTC.
  const std::string berlin =
      "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nBEGIN:STANDARD\r\nDTSTART:19701025T030000\r\n"
      "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nEND:STANDARD\r\n"
      "BEGIN:DAYLIGHT\r\nDTSTART:19700329T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\n"
      "TZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n";
  // The properties are placed directly before the END line, so they have to end in a line break.
  auto ev = [](const std::string& uid, const std::string& props) {
    return "BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTAMP:20260101T000000Z\r\n" + props + "END:VEVENT\r\n";
  };
  // The calendars differ in how far apart their occurrences lie. The series on day 31 falls on 31
  // January, March, May, July and August, at most 61 days apart. The one with four exception dates
  // jumps from 4 to 9 June. The pair of UIDs x and y leaves 83 days between 10 June and 1
  // September.
  const std::vector<std::string> calendars = {
      cal(berlin + ev("w", "DTSTART;TZID=Europe/Berlin:20260302T093000\r\nDURATION:PT1H\r\n"
                           "RRULE:FREQ=WEEKLY;COUNT=10\r\n")),
      cal(ev("d", "DTSTART:20260601T080000Z\r\nDURATION:PT15M\r\nRRULE:FREQ=DAILY;COUNT=30\r\n"
                  "EXDATE:20260605T080000Z,20260606T080000Z,20260607T080000Z,20260608T080000Z\r\n")),
      cal(ev("m", "DTSTART:20260131T120000Z\r\nDURATION:PT2H\r\nRRULE:FREQ=MONTHLY;BYMONTHDAY=31;COUNT=5\r\n")),
      cal(ev("r", "DTSTART:20260105T100000Z\r\nDURATION:PT1H\r\nRRULE:FREQ=WEEKLY;COUNT=3\r\n"
                  "RDATE:20260301T100000Z,20260401T100000Z\r\n")),
      cal(ev("o", "DTSTART:20260504T100000Z\r\nDURATION:PT1H\r\nRRULE:FREQ=WEEKLY;COUNT=6\r\n") +
          ev("o", "RECURRENCE-ID:20260511T100000Z\r\nDTSTART:20260701T100000Z\r\nDURATION:PT1H\r\n") +
          ev("o", "RECURRENCE-ID:20260525T100000Z\r\nDTSTART:20260526T090000Z\r\nDURATION:PT4H\r\n")),
      cal(ev("a", "DTSTART;VALUE=DATE:20260601\r\nRRULE:FREQ=WEEKLY;INTERVAL=2;COUNT=6\r\n")),
      cal(ev("f", "DTSTART:20260601T233000\r\nDURATION:PT1H\r\nRRULE:FREQ=DAILY;INTERVAL=3;COUNT=8\r\n")),
      cal(ev("i", "DTSTART:20260601T000000Z\r\nRRULE:FREQ=WEEKLY;COUNT=5\r\n")),
      cal(ev("x", "DTSTART:20260610T100000Z\r\nDURATION:PT1H\r\n") +
          ev("y", "DTSTART:20260901T100000Z\r\nDURATION:P2D\r\nRRULE:FREQ=DAILY;COUNT=2\r\n")),
      cal(ev("s", "DTSTART:20260601T100000Z\r\nDTEND:20260601T110000Z\r\n") +
          ev("s", "DTSTART:20260701T100000Z\r\nDURATION:PT1H\r\nRRULE:FREQ=DAILY;COUNT=5\r\n")),
      cal(ev("v", "DTSTART:20260601T100000Z\r\nDURATION:PT1H\r\nRRULE:FREQ=WEEKLY;COUNT=4\r\n") +
          ev("v", "RECURRENCE-ID:20260608T100000Z\r\nDTSTART:20260610T100000Z\r\nDURATION:PT1H\r\n"
                  "RRULE:FREQ=DAILY;COUNT=2\r\n")),
  };
  // From one second to 200 days. The odd one, 6 days and 23 hours, is the distance between two
  // starts of the weekly Berlin series across the change to summer time; a rule that took seven
  // days for granted would go wrong near it.
  const std::vector<std::int64_t> lengths = {1, 3600, 86400, 6 * 86400 + 82800, 7 * 86400, 10 * 86400, 15 * 86400,
                                             31 * 86400, 62 * 86400, 200 * 86400};
  for (const auto& text : calendars) {
    auto roots = ical::parse(text);
    ASSERT_TRUE(roots);
    const auto cover = ical::recur::calendar_times(roots->front()).cover;
    // The loop below reads the cover's fields, so a calendar without a cover has to stop the test.
    ASSERT_TRUE(cover) << text;
    std::size_t sure = 0, by_gap = 0;
    // Starts 40 days before the cover and ends 40 days after it, so ranges wholly outside are
    // tried too. The step of 15437 seconds shares no factor with a day, so the start drifts
    // through the times of day. The rounded variant inside adds starts on the full hour, where
    // most occurrences have their edges.
    for (std::int64_t from = cover->start - 40 * 86400; from < cover->end + 40 * 86400; from += 4 * 3600 + 1037)
      for (const std::int64_t length : lengths)
        for (const std::int64_t ws : {from, from - from % 3600}) {
          const std::int64_t we = ws + length;
          // The rule is tested one way only: when it is sure, the object must match. Where it is
          // not sure, the object may match or not, and the range is passed over.
          if (!ical::recur::covered_by(*cover, ws, we)) continue;
          ++sure;
          // Counts ranges that hold neither the start nor the end of the cover. Holding one of
          // those edges is the easy case; in the others the certainty has to come from how closely
          // the occurrences lie.
          if (!(ws <= cover->start && cover->start < we) && !(ws < cover->end && cover->end <= we)) ++by_gap;
          // The filter is built from structs, without XML. Its bounds are still texts, which the
          // evaluation parses back into the same seconds.
          dav::TimeRange r{ical::time::format_utc(ws), ical::time::format_utc(we)};
          dav::CompFilter event;
          event.name = "VEVENT";
          event.time_range = r;
          dav::CompFilter calendar;
          calendar.name = "VCALENDAR";
          calendar.comps.push_back(event);
          dav::Filter f;
          f.comps.push_back(calendar);
          // Judged with no fallback zone, so the floating series is read as UTC.
          EXPECT_TRUE(matches_in(text, f, nullptr)) << *r.start << " " << *r.end << "\n" << text;
        }
    // A rule that was never sure would pass every check above, so a minimum number of sure ranges
    // is required per calendar.
    EXPECT_GT(sure, 20u) << text;
    // Calendars with a gap of 62 days or more, such as a wait from June to September, are not
    // required to have a sure range away from the edges.
    if (cover->gap < 62 * 86400) {
      EXPECT_GT(by_gap, 0u) << text;
    }
  }
}

TEST(DavFilterEval, CardTable) {
  const std::string ada =
      "BEGIN:VCARD\r\nVERSION:4.0\r\nFN:Ada Lovelace\r\nEMAIL;TYPE=work:ada@example.org\r\nEND:VCARD\r\n";
  const std::string bob = "BEGIN:VCARD\r\nVERSION:4.0\r\nFN:Bob\r\nEMAIL:bob@example.net\r\nEND:VCARD\r\n";
  // Ada passes the name filter through case folding and Bob the address filter through the ending
  // .net, and neither passes both. With anyof either card is enough, with allof neither is.
  auto two = [](const std::string& test) {
    return "<A:filter test=\"" + test +
           "\"><A:prop-filter name=\"FN\"><A:text-match>ADA</A:text-match></A:prop-filter>"
           "<A:prop-filter name=\"EMAIL\"><A:text-match match-type=\"ends-with\">.net</A:text-match>"
           "</A:prop-filter></A:filter>";
  };
  struct Row {
    const char* what;
    std::string object;
    std::string filter;
    bool expected;
  };
  // In the row with both cards under allof, the filters are each met, but by different cards,
  // which is not a match. The last row has a BEGIN without an END; it does not parse and so is
  // kept although "zzz" occurs nowhere in it.
  const std::vector<Row> rows = {
      {"anyof: the name", ada, two("anyof"), true},
      {"anyof: the address", bob, two("anyof"), true},
      {"allof: neither card alone", ada, two("allof"), false},
      {"allof: each card does one", bob + ada, two("allof"), false},
      {"a file of two cards, the second matches", bob + ada,
       "<A:filter><A:prop-filter name=\"FN\"><A:text-match>lovelace</A:text-match></A:prop-filter></A:filter>", true},
      {"parameter", ada,
       "<A:filter><A:prop-filter name=\"EMAIL\"><A:param-filter name=\"TYPE\"><A:text-match match-type=\"equals\">"
       "WORK</A:text-match></A:param-filter></A:prop-filter></A:filter>",
       true},
      {"prop-filter test anyof over its matches", bob,
       "<A:filter><A:prop-filter name=\"FN\" test=\"anyof\"><A:text-match>zed</A:text-match>"
       "<A:text-match>bo</A:text-match></A:prop-filter></A:filter>",
       true},
      {"prop-filter test allof over its matches", bob,
       "<A:filter><A:prop-filter name=\"FN\" test=\"allof\"><A:text-match>zed</A:text-match>"
       "<A:text-match>bo</A:text-match></A:prop-filter></A:filter>",
       false},
      {"not defined", bob, "<A:filter><A:prop-filter name=\"TEL\"><A:is-not-defined/></A:prop-filter></A:filter>",
       true},
      {"not a card", "BEGIN:VCARD\r\nFN:x\r\n",
       "<A:filter><A:prop-filter name=\"FN\"><A:text-match>zzz</A:text-match></A:prop-filter></A:filter>", true},
  };
  for (const auto& r : rows) {
    // The flag picks the address book root element, under which the filter is read as a CardDAV
    // one.
    const auto f = parse_filter(r.filter, true);
    EXPECT_EQ(matches_in(r.object, f, nullptr), r.expected) << r.what;
  }
}

// More than 1 MiB of compared text lets the object through; the same
// filter over a short text rejects it.
TEST(DavFilterEval, TextBudgetFailsOpen) {
  // With anyof a miss on the first needle leads on to the second, so the text is charged twice.
  const auto f =
      parse_filter(in_comp("<C:prop-filter name=\"DESCRIPTION\" test=\"anyof\"><C:text-match>needle</C:text-match>"
                           "<C:text-match>pin</C:text-match></C:prop-filter>"),
                   false);
  // The description is one letter repeated, which contains neither needle; a match can thus come
  // only from the budget.
  auto with = [](std::size_t n) {
    return cal("BEGIN:VEVENT\r\nUID:b\r\nDTSTART:20250101T000000Z\r\nDESCRIPTION:" + std::string(n, 'h') +
               "\r\nEND:VEVENT\r\n");
  };
  // Costs 1006 and 1003 bytes, far below the limit, so the true answer, no match, is given.
  EXPECT_FALSE(matches_in(with(1000), f, nullptr));
  // The first comparison takes 600006 of the 1048576 bytes and leaves 448570. The second wants
  // 600003, so the budget is spent and the object passes. One comparison alone would still have
  // fitted.
  EXPECT_TRUE(matches_in(with(600000), f, nullptr));

  Budget b;
  b.remaining = 10;
  const dav::TextMatch m{"abc", false, dav::Collation::Octet, dav::MatchType::Equals};
  // Charges three bytes of needle and four of text, which takes the budget from 10 to 3.
  EXPECT_FALSE(text_hit(m, "abcd", b));
  EXPECT_EQ(b.remaining, 3u);
  EXPECT_TRUE(text_hit(m, "abcd", b));  // 7 bytes wanted, 3 left
  EXPECT_TRUE(b.exhausted);
  // The flag is set by now, so the answer comes before the text or the negation is looked at.
  EXPECT_TRUE(text_hit(dav::TextMatch{"abc", true, dav::Collation::Octet, dav::MatchType::Equals}, "x", b));
}

// Series are expanded from a step budget per object that also pays for
// finding each series' overrides among its siblings: an object of many
// series is judged coarsely (admitted) once the budget is spent, instead of
// costing the square of its size.
TEST(DavFilterEval, RecurrenceBudgetFailsOpen) {
  // The UIDs all differ, so there are no overrides to find, but looking for them is still charged
  // for each series by the number of siblings. The occurrences are on 6 and 13 January.
  auto series = [](int n) {
    std::string body;
    for (int i = 0; i < n; ++i)
      body += "BEGIN:VEVENT\r\nUID:s" + std::to_string(i) +
              "\r\nDTSTART:20250106T100000Z\r\nDURATION:PT1H\r\nRRULE:FREQ=WEEKLY;COUNT=2\r\nEND:VEVENT\r\n";
    return cal(body);
  };
  const auto december = parse_filter(range("20251201T000000Z", "20251231T000000Z"), false);
  // Twenty series pay 20 steps each for the search, 400 in all, which leaves enough to expand them
  // and find nothing in December.
  EXPECT_FALSE(matches_in(series(20), december, nullptr));
  // Here the search costs 2000 steps per series, so at most 100 series fit into the 200000 steps.
  // The next one is judged by its coarse window, which holds any range ending after the first
  // start, and December is admitted.
  EXPECT_TRUE(matches_in(series(2000), december, nullptr));
}

TEST(DavFilterEval, Compare) {
  using dav::MatchType;
  EXPECT_TRUE(compare("abc", "", MatchType::Contains));
  EXPECT_TRUE(compare("abc", "b", MatchType::Contains));
  // The needle is longer than the text, which is a plain miss and not an error.
  EXPECT_FALSE(compare("abc", "abcd", MatchType::StartsWith));
  EXPECT_TRUE(compare("abc", "bc", MatchType::EndsWith));
  EXPECT_FALSE(compare("abc", "ab", MatchType::Equals));
  EXPECT_TRUE(compare("", "", MatchType::Equals));
}

TEST(DavFilterEval, NotNarrowingNeedsNoParse) {
  // The filter names the calendar and asks nothing of it, so it does not narrow. The empty object
  // shows that the answer is given without reading the text.
  const auto f = parse_filter("<C:filter><C:comp-filter name=\"VCALENDAR\"/></C:filter>", false);
  EXPECT_TRUE(matches_in("", f, nullptr));
}

TEST(DavFilterEval, PreconditionBodies) {
  auto cal = filter_precondition(store::dav::DavKind::Calendar, "supported-filter");
  EXPECT_EQ(cal.status, 403u);
  EXPECT_EQ(*cal.headers.get("Content-Type"), "application/xml; charset=utf-8");
  // Compared byte for byte: unlike the body of precondition_failed, it has no comment and no line
  // breaks, and the second namespace is declared on the outer element.
  EXPECT_EQ(cal.body,
            "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:error xmlns:D=\"DAV:\" "
            "xmlns:C=\"urn:ietf:params:xml:ns:caldav\"><C:supported-filter/></D:error>");
  // An address book changes the prefix as well as the URI, from C to A.
  auto card = filter_precondition(store::dav::DavKind::AddressBook, "supported-collation");
  EXPECT_EQ(card.body,
            "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:error xmlns:D=\"DAV:\" "
            "xmlns:A=\"urn:ietf:params:xml:ns:carddav\"><A:supported-collation/></D:error>");
}

}  // namespace
}  // namespace mirvak::davd::filter
