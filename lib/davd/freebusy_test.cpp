// Free/busy: what blocks time, clipping, merging and the VFREEBUSY text.
#include "davd/freebusy.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "ical/time.hpp"
#include "store/keys/keyspace.hpp"
#include "store/testing/store_fixture.hpp"

namespace mirvak::davd::freebusy {
namespace {

// 2026-01-05 10:00:00 UTC.
constexpr std::int64_t kTen = 1767607200;

// extra goes in just before END:VEVENT, so it must be whole property lines, each with its own
// CRLF; without that the last property would run into the END line.
std::string event(std::string_view uid, std::string_view start, std::string_view end, std::string_view extra = "") {
  return "BEGIN:VEVENT\r\nUID:" + std::string(uid) + "\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:" + std::string(start) +
         "\r\nDTEND:" + std::string(end) + "\r\n" + std::string(extra) + "END:VEVENT\r\n";
}

// Wraps the events in one VCALENDAR and returns the periods of its first root as object_busy gives
// them, before any merging. The budget is fresh on each call, so one test's expansion cannot cut
// short another's. An unparsable fixture is reported by the EXPECT, but the function still goes on
// to read the result.
std::vector<BusyPeriod> busy_of(std::string_view events, std::int64_t start, std::int64_t end) {
  auto roots = ical::parse_icalendar("BEGIN:VCALENDAR\r\nVERSION:2.0\r\n" + std::string(events) + "END:VCALENDAR\r\n");
  EXPECT_TRUE(roots.has_value());
  std::uint64_t budget = kExpansionBudget;
  return object_busy(roots->front(), start, end, budget);
}

// Six events cover the cases that count and those that do not. The opaque ones (a, b, f) are busy,
// the tentative c has its own type, and the transparent d and the cancelled e give nothing.
TEST(DavFreeBusy, WhatBlocksTimeAndMerging) {
  const std::string events =
      event("a", "20260105T100000Z", "20260105T110000Z") + event("b", "20260105T110000Z", "20260105T120000Z") +
      event("c", "20260105T103000Z", "20260105T113000Z", "STATUS:TENTATIVE\r\n") +
      event("d", "20260105T130000Z", "20260105T140000Z", "TRANSP:TRANSPARENT\r\n") +
      event("e", "20260105T150000Z", "20260105T160000Z", "STATUS:CANCELLED\r\n") +
      event("f", "20260105T080000Z", "20260105T093000Z");
  // The window runs from 09:00 on 5 January to 10:00 on the 6th. Clipping has to come from
  // object_busy, since merge_typed is not told the window: f, 08:00 to 09:30, arrives as 09:00 to
  // 09:30.
  auto groups = merge_typed(busy_of(events, kTen - 3600, kTen + 86400));
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].first, FbType::Busy);
  // f clipped to the range start; a and b joined where they touch.
  EXPECT_EQ(groups[0].second, (std::vector<Period>{{kTen - 3600, kTen - 1800}, {kTen, kTen + 7200}}));
  // c, 10:30 to 11:30, lies wholly inside the busy 10:00 to 12:00 and is still reported. Merging
  // joins periods of one type and does not take busy time away from tentative time.
  EXPECT_EQ(groups[1].second, (std::vector<Period>{{kTen + 1800, kTen + 5400}}));
}

// The master and its two overrides share the UID w, and each override replaces the occurrence
// named by its RECURRENCE-ID. The five starts are 5, 12, 19 and 26 January and 2 February; the
// second moves to 15:00 and the third is cancelled, so neither may still show at its old time.
TEST(DavFreeBusy, WeeklySeriesWithOverrides) {
  const std::string events =
      event("w", "20260105T100000Z", "20260105T110000Z", "RRULE:FREQ=WEEKLY;COUNT=5\r\n") +
      event("w", "20260112T150000Z", "20260112T160000Z", "RECURRENCE-ID:20260112T100000Z\r\n") +
      event("w", "20260119T100000Z", "20260119T110000Z", "RECURRENCE-ID:20260119T100000Z\r\nSTATUS:CANCELLED\r\n");
  // The end is exclusive: kTen plus 21 days is 26 January 10:00, exactly when the fourth
  // occurrence starts, so it does not count. The start is one second before the first occurrence,
  // so nothing here is clipped.
  auto groups = merge_typed(busy_of(events, kTen - 1, kTen + 21 * 86400));
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].second,
            (std::vector<Period>{{kTen, kTen + 3600}, {kTen + 7 * 86400 + 5 * 3600, kTen + 7 * 86400 + 6 * 3600}}));
}

TEST(DavFreeBusy, VfreebusyText) {
  const std::string text = vfreebusy(std::pair<std::string, std::string>{"o@x.test", "a@x.test"}, kTen, kTen + 7200,
                                     {{FbType::BusyTentative, {{kTen, kTen + 60}}}});
  EXPECT_NE(text.find("METHOD:REPLY\r\nBEGIN:VFREEBUSY\r\n"), std::string::npos);
  EXPECT_NE(text.find("DTSTART:20260105T100000Z\r\nDTEND:20260105T120000Z\r\nORGANIZER:mailto:o@x.test\r\n"
                      "ATTENDEE:mailto:a@x.test\r\n"),
            std::string::npos);
  // The period is written as start and end in UTC, not as start and duration: 60 seconds from
  // 10:00:00 gives 10:01:00.
  EXPECT_NE(text.find("FREEBUSY;FBTYPE=BUSY-TENTATIVE:20260105T100000Z/20260105T100100Z\r\n"), std::string::npos);
  // Without a party the text is the REPORT form, which has no METHOD because it is not a
  // scheduling reply. An empty list of groups is valid input and means nothing is busy.
  EXPECT_EQ(vfreebusy(std::nullopt, kTen, kTen + 1, {}).find("METHOD"), std::string::npos);
}

TEST(DavFreeBusy, ParseRequest) {
  // method is a whole line with its CRLF, so a row can change it freely. The asker is given with
  // spaces and mixed case, while the organizer lines use another casing and an upper-case MAILTO;
  // the accepted row passes only if both are normalized before they are compared.
  auto parse = [](std::string_view method, std::string_view body) {
    auto roots = ical::parse_icalendar("BEGIN:VCALENDAR\r\n" + std::string(method) + "BEGIN:VFREEBUSY\r\n" +
                                       std::string(body) + "END:VFREEBUSY\r\nEND:VCALENDAR\r\n");
    EXPECT_TRUE(roots.has_value());
    return parse_request(roots->front(), " Me@X.test ");
  };
  // From 1 January 2026 to 2 January 2027 is 366 days, or 31622400 seconds, exactly kMaxRange. The
  // accepted row therefore tests that the limit itself is allowed, and the last row, one second
  // longer, that the limit is not exceeded.
  const std::string range = "DTSTART:20260101T000000Z\r\nDTEND:20270102T000000Z\r\n";
  const std::string org = "ORGANIZER:MAILTO:me@x.TEST\r\n";
  std::string many;
  // One more than kMaxRecipients. The addresses must differ, since repeated recipients collapse
  // into one and would not reach the limit.
  for (int i = 0; i < 21; ++i) many += "ATTENDEE:mailto:u" + std::to_string(i) + "@x.test\r\n";
  struct Row {
    const char* what;
    std::string method, body;
    std::optional<ParseError> error;
  };
  // The error rows also fix part of the order of the checks: "someone else" names no attendee, yet
  // must give OrganizerIsNotYou and not NoRecipients. In "nobody asked" the attendee is not a
  // mailto address, so it does not count as a recipient.
  const std::vector<Row> rows = {
      {"a request", "METHOD:REQUEST\r\n", org + range + "ATTENDEE:mailto:a@x.test\r\nATTENDEE:mailto:A@x.test\r\n",
       std::nullopt},
      {"not a request", "METHOD:REPLY\r\n", org + range + "ATTENDEE:mailto:a@x.test\r\n", ParseError::NotFreeBusy},
      {"no organizer", "METHOD:REQUEST\r\n", range + "ATTENDEE:mailto:a@x.test\r\n", ParseError::NoOrganizer},
      {"someone else", "METHOD:REQUEST\r\n", "ORGANIZER:mailto:b@x.test\r\n" + range, ParseError::OrganizerIsNotYou},
      {"nobody asked", "METHOD:REQUEST\r\n", org + range + "ATTENDEE:urn:x\r\n", ParseError::NoRecipients},
      {"too many", "METHOD:REQUEST\r\n", org + range + many, ParseError::TooManyRecipients},
      {"over 366 days", "METHOD:REQUEST\r\n",
       org + "DTSTART:20260101T000000Z\r\nDTEND:20270102T000001Z\r\nATTENDEE:mailto:a@x.test\r\n",
       ParseError::BadRange},
  };
  for (const auto& row : rows) {
    auto got = parse(row.method, row.body);
    if (row.error) {
      ASSERT_TRUE(std::holds_alternative<ParseError>(got)) << row.what;
      EXPECT_EQ(std::get<ParseError>(got), *row.error) << row.what;
    } else {
      ASSERT_TRUE(std::holds_alternative<FreeBusyRequest>(got)) << row.what;
      // The two attendees differ only in case, so they come out as one lower-case address and are
      // worked out once.
      EXPECT_EQ(std::get<FreeBusyRequest>(got).recipients, std::vector<std::string>{"a@x.test"});
    }
  }
}

// The line scan that leaves objects out before they are parsed: it keeps
// whatever can be busy in the window, and every object it leaves out gives
// no busy time when worked out in full.
TEST(DavFreeBusy, LineScanLeavesOutOnlyWhatCannotBeBusy) {
  const std::int64_t march = 1772323200;  // 2026-03-01T00:00:00Z
  const std::int64_t april = 1775001600;  // 2026-04-01T00:00:00Z
  auto cal = [](std::string_view body) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n" + std::string(body) + "END:VCALENDAR\r\n";
  };
  // Unlike event(), this adds no DTSTART or DTEND, so a row can leave them out, fold them or write
  // them badly.
  auto ev = [](std::string_view props) {
    return "BEGIN:VEVENT\r\nUID:u\r\nDTSTAMP:20250101T000000Z\r\n" + std::string(props) + "END:VEVENT\r\n";
  };
  // The zone has a start in 1970 and a yearly rule without an end. If the scan took these for the
  // event's own, an event long past would look like an open series and would be kept.
  const std::string zone =
      "BEGIN:VTIMEZONE\r\nTZID:Z\r\nBEGIN:STANDARD\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0100\r\n"
      "DTSTART:19700101T000000\r\nRRULE:FREQ=YEARLY\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
  struct Row {
    const char* what;
    std::string text;
    // true means the object must be kept, not that it is busy. The monthly series with COUNT=2
    // ended on 1 January 2026 and is still expected as true, because the scan does not work out
    // where such a rule ends.
    bool may;
  };
  // The COUNT rows turn on the last occurrence: 20 daily starts from 1 January end on the 20th,
  // well before March, while 40 starts two days apart reach 78 days on, to 20 March. The rows
  // expected as false lie more than the two days' margin outside the window, so they do not test
  // the margin's exact edge.
  const std::vector<Row> rows = {
      {"in the window", cal(ev("DTSTART:20260310T100000Z\r\nDTEND:20260310T110000Z\r\n")), true},
      {"a year before", cal(ev("DTSTART:20250310T100000Z\r\nDTEND:20250310T110000Z\r\n")), false},
      {"after", cal(ev("DTSTART;TZID=Z:20260410T100000\r\nDURATION:PT1H\r\n") + zone), false},
      {"ends inside", cal(ev("DTSTART:20260227T100000Z\r\nDURATION:P3D\r\n")), true},
      {"long, around the window", cal(ev("DTSTART:20260101T000000Z\r\nDTEND:20260601T000000Z\r\n")), true},
      {"a zone's own rule and start do not count", cal(zone + ev("DTSTART;TZID=Z:20250110T100000\r\n")), false},
      {"an alarm's duration does not count",
       cal(ev("DTSTART:20250110T100000Z\r\nBEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT5M\r\nDURATION:P400D\r\n"
              "REPEAT:2\r\nEND:VALARM\r\n")),
       false},
      {"open series from before", cal(ev("DTSTART:20250110T100000Z\r\nRRULE:FREQ=WEEKLY\r\n")), true},
      {"series starting after", cal(ev("DTSTART:20260510T100000Z\r\nRRULE:FREQ=DAILY\r\n")), false},
      {"series ended by UNTIL", cal(ev("DTSTART:20250110T100000Z\r\nRRULE:FREQ=DAILY;UNTIL=20251231T000000Z\r\n")),
       false},
      {"UNTIL inside", cal(ev("DTSTART:20250110T100000Z\r\nRRULE:FREQ=DAILY;UNTIL=20260302T000000Z\r\n")), true},
      {"daily COUNT ended", cal(ev("DTSTART:20260101T100000Z\r\nRRULE:FREQ=DAILY;COUNT=20\r\n")), false},
      {"daily COUNT reaching in", cal(ev("DTSTART:20260101T100000Z\r\nRRULE:FREQ=DAILY;INTERVAL=2;COUNT=40\r\n")),
       true},
      {"weekly COUNT ended", cal(ev("DTSTART:20251201T100000Z\r\nRRULE:FREQ=WEEKLY;BYDAY=MO,TU;COUNT=6\r\n")), false},
      {"monthly COUNT is not bounded", cal(ev("DTSTART:20251201T100000Z\r\nRRULE:FREQ=MONTHLY;COUNT=2\r\n")), true},
      {"an unreadable rule", cal(ev("DTSTART:20250110T100000Z\r\nRRULE:FREQ=SOMETIMES;UNTIL=20250201T000000Z\r\n")),
       true},
      {"RDATE", cal(ev("DTSTART:20250110T100000Z\r\nRDATE:20260310T100000Z\r\n")), true},
      {"override without an end",
       cal(ev("DTSTART:20250110T100000Z\r\nRRULE:FREQ=DAILY;COUNT=3\r\n") +
           ev("RECURRENCE-ID:20250111T100000Z\r\nDTSTART:20250111T120000Z\r\n")),
       true},
      {"override moved into the window",
       cal(ev("DTSTART:20250110T100000Z\r\nDURATION:PT1H\r\nRRULE:FREQ=DAILY;COUNT=3\r\n") +
           ev("RECURRENCE-ID:20250111T100000Z\r\nDTSTART:20260311T120000Z\r\nDURATION:PT1H\r\n")),
       true},
      {"unreadable start", cal(ev("DTSTART:2025-01-10\r\n")), true},
      {"no start", cal(ev("SUMMARY:x\r\n")), true},
      {"a folded start", cal(ev("DTST\r\n ART:2026031\r\n\t0T100000Z\r\n")), true},
      {"a folded start far away", cal(ev("DTST\r\n ART:2025031\r\n\t0T100000Z\r\n")), false},
      {"a group and lower case", cal(ev("x.dtstart:20260310T100000Z\r\n")), true},
      {"a quoted parameter holding a colon", cal(ev("DTSTART;X-A=\"a:b;c\";TZID=Z:20260310T100000\r\n") + zone),
       true},
      {"LF and CR line ends", "BEGIN:VCALENDAR\nBEGIN:VEVENT\rUID:u\nDTSTART:20260310T100000Z\rEND:VEVENT\nEND:VCALENDAR\n",
       true},
      {"a byte order mark", "\xEF\xBB\xBF" + cal(ev("DTSTART:20260310T100000Z\r\n")), true},
      {"only a task", cal("BEGIN:VTODO\r\nUID:t\r\nDTSTART:20260310T100000Z\r\nEND:VTODO\r\n"), false},
      {"unclosed", "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nDTSTART:20250310T100000Z\r\n", true},
      {"two events, the second inside",
       cal(ev("DTSTART:20250310T100000Z\r\n") + ev("DTSTART:20260310T100000Z\r\nDURATION:PT1H\r\n")), true},
  };
  for (const auto& r : rows) {
    // The first check pins the scan's answer. The rest runs just for objects left out and compares
    // that answer with the full expansion, so a row with a wrong false in the table would still be
    // caught.
    EXPECT_EQ(may_be_busy(r.text, march, april), r.may) << r.what;
    if (may_be_busy(r.text, march, april)) continue;
    auto roots = ical::parse(r.text);
    if (!roots) continue;
    for (const auto& root : *roots) {
      // A fresh budget for each root matters: a spent one would make the expansion stop early and
      // return too little, and the check for emptiness would then prove nothing.
      std::uint64_t budget = kExpansionBudget;
      EXPECT_TRUE(object_busy(root, march, april, budget).empty()) << r.what;
    }
  }
}

// The same over the calendars of real clients in the calendar library's
// test data, one object a UID (with the calendar's zones), over every month
// from 2018 to 2031: what the scan leaves out gives no busy time when
// worked out in full, and it does leave out most object-months.
TEST(DavFreeBusy, LineScanOverClientCalendars) {
  namespace fs = std::filesystem;
  // The environment variable takes precedence over the path built in at compile time, so the test
  // can run against a source tree in another place.
  const char* env = std::getenv("MIRVAK_SOURCE_DIR");
  const fs::path data = fs::path(env ? env : MIRVAK_SOURCE_DIR_FALLBACK) / "lib/ical/testdata";
  std::vector<std::string> objects;
  for (const fs::path& file : {data / "apple_sydney.ics", data / "google_publish.ics", data / "outlook_request.ics",
                               data / "recur/mixed.ics", data / "recur/north.ics", data / "recur/south.ics"}) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    auto roots = ical::parse(ss.str());
    ASSERT_TRUE(roots) << file;
    // Raw blocks of the text: zones, and events grouped by UID.
    std::string zones, block, uid;
    std::map<std::string, std::string> by_uid;
    // Depth 1 is the VCALENDAR and depth 2 a component directly in it. BEGIN raises the depth
    // before the line is added and END lowers it afterwards, so a block holds both of its border
    // lines. Only a UID at depth 2 names the event; one inside an alarm is deeper and is ignored.
    int depth = 0;
    std::istringstream lines(ss.str());
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.rfind("BEGIN:", 0) == 0) ++depth;
      if (depth >= 2) block += line + "\r\n";
      if (depth == 2 && line.rfind("UID:", 0) == 0) uid = line.substr(4);
      // The decrement sits behind the && so that it runs on END lines alone, and the comparison
      // sees the depth before it. An alarm's END goes from 3 to 2 and leaves the block open; the
      // event's END goes from 2 to 1 and closes it.
      if (line.rfind("END:", 0) == 0 && depth-- == 2) {
        if (line == "END:VTIMEZONE") zones += block;
        // Appending keeps a series and its overrides, which share a UID, in one object, as they
        // would be stored. Blocks of other kinds, such as tasks, are dropped.
        if (line == "END:VEVENT") by_uid[uid] += block;
        block.clear();
        uid.clear();
      }
    }
    // Built after the whole file has been read, so an object also gets zones that the file lists
    // after its events.
    for (const auto& [u, events] : by_uid)
      objects.push_back("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\n" + zones + events +
                        "END:VCALENDAR\r\n");
  }
  // Guards against a split that finds next to nothing, in which case the loops below would pass
  // without testing much.
  ASSERT_GE(objects.size(), 20u);
  std::size_t left_out = 0, kept = 0;
  for (const auto& text : objects) {
    auto roots = ical::parse(text);
    ASSERT_TRUE(roots) << text;
    for (int year = 2018; year <= 2031; ++year)
      for (unsigned month = 1; month <= 12; ++month) {
        const std::int64_t from = ical::time::days_from_civil(year, month, 1) * 86400;
        // In December the year goes up by one and 12 % 12 + 1 gives month 1, so the window ends at
        // the next 1 January. The end is exclusive, and the windows of neighbouring months touch
        // without overlapping.
        const std::int64_t to = ical::time::days_from_civil(year + (month == 12), month % 12 + 1, 1) * 86400;
        if (may_be_busy(text, from, to)) {
          ++kept;
          continue;
        }
        ++left_out;
        for (const auto& root : *roots) {
          std::uint64_t budget = kExpansionBudget;
          EXPECT_TRUE(object_busy(root, from, to, budget).empty()) << year << "-" << month << "\n" << text;
        }
      }
  }
  // The checks above would also hold for a scan that kept everything. This one makes sure the scan
  // is of use.
  EXPECT_GT(left_out, kept);
}

// The answer over a real store: a calendar of several read batches whose
// few busy objects lie among many outside the range, a second calendar,
// the schedule inbox left out, and a chunked object that no longer matches
// its tag, which costs only itself.
class DavFreeBusyStore : public store::testing::StoreTest {};

TEST_F(DavFreeBusyStore, AnswerReadsInBatchesAndSkipsOnlyTheUnreadable) {
  using store::dav::DavKind;
  using store::dav::WriteCondition;
  const std::string me = "me@x.test";
  // The assertion returns from this lambda, not from the test, so after a failed write the test
  // body carries on.
  auto put = [&](const std::string& collection, const std::string& name, const std::string& text) {
    ASSERT_TRUE(run(store_.dav_put_object("t", me, DavKind::Calendar, collection, name, text, WriteCondition::none())));
  };
  auto one = [](std::string_view start, std::string_view end, std::string_view extra = "") {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n" + event("u", start, end, extra) + "END:VCALENDAR\r\n";
  };
  // The inbox is created in the same way as the other two, so nothing but its name sets it apart
  // here.
  for (const char* c : {"personal", "work", "inbox"})
    ASSERT_TRUE(run(store_.dav_create_collection("t", me, DavKind::Calendar, c, c)));
  // 266 objects, more than two batches of 128. Those with i % 200 == 7 are 7 and 207, far enough
  // apart to fall into different batches by name, and names from 1000 to 1265 keep the same order
  // as text and as numbers.
  const std::size_t many = 2 * kReadBatch + 10;
  for (std::size_t i = 0; i < many; ++i) {
    const std::string n = std::to_string(1000 + i);
    if (i % 200 == 7)  // 2026-01-05 10:00 + i hours, inside the range
      put("personal", n + ".ics",
          one(ical::time::format_utc(kTen + static_cast<std::int64_t>(i) * 3600),
              ical::time::format_utc(kTen + static_cast<std::int64_t>(i) * 3600 + 1800)));
    else
      put("personal", n + ".ics", one("20240105T100000Z", "20240105T110000Z"));
  }
  put("work", "w.ics", one("20260106T090000Z", "20260106T093000Z", "STATUS:TENTATIVE\r\n"));
  put("inbox", "i.ics", one("20260106T120000Z", "20260106T130000Z"));
  // A chunked object whose stored chunk was altered behind the store.
  std::string big = one("20260107T100000Z", "20260107T110000Z");
  // The padding goes inside the event, so the object remains a well-formed calendar, and makes it
  // large enough to be stored in chunks.
  big.insert(big.find("END:VEVENT"), "X-PAD:" + std::string(70000, 'p') + "\r\n");
  put("work", "big.ics", big);
  const std::string chunks = store::Keyspace::dav_object_chunk_prefix("t", me, "cal", "work", "big.ics");
  // The database and the prefix are parameters rather than captures, so the coroutine's frame
  // holds its own copies. The inner lambda may refer to them because the outer coroutine waits for
  // it.
  auto rows = run([](kv::Database db, std::string prefix) -> boost::asio::awaitable<kv::Result<kv::RangeResult>> {
    co_return co_await db.run([&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<kv::RangeResult>> {
      co_return co_await tr.get_range(prefix, store::Keyspace::prefix_end(prefix), 0, false, true);
    });
  }(db_, chunks));
  ASSERT_TRUE(rows && !rows->rows.empty());
  // The qualified name is needed because the local lambda put hides the fixture's function. This
  // one writes the raw key, so the object's tag remains that of the old text.
  store::testing::StoreTest::put({{rows->rows.front().key, "altered"}});

  FreeBusyRequest request{"o@x.test", {me, "nobody@x.test"}, kTen - 86400, kTen + 30 * 86400};
  auto results = run(answer(store_, "t", request));
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1].request_status, "5.3;No scheduling support for user");
  ASSERT_TRUE(results[0].calendar_data);
  const std::string& text = *results[0].calendar_data;
  // All periods of one type go into one property, separated by commas. The expected ones are 5
  // January 17:00 to 17:30 and 14 January 01:00 to 01:30.
  std::string busy = "FREEBUSY;FBTYPE=BUSY:";
  for (std::size_t i = 7; i < many; i += 200) {
    if (i != 7) busy += ",";
    busy += ical::time::format_utc(kTen + static_cast<std::int64_t>(i) * 3600) + "/" +
            ical::time::format_utc(kTen + static_cast<std::int64_t>(i) * 3600 + 1800);
  }
  std::string unfolded;
  // Long lines are folded with CRLF and a space, which could split a time in two and make a search
  // fail. Adding 2 here and 1 in the loop header skips the three characters of a fold.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 3, "\r\n ") == 0) {
      i += 2;
      continue;
    }
    unfolded += text[i];
  }
  // The CRLF directly after the last period shows that the list ends there, with no further busy
  // time from the altered object or the inbox.
  EXPECT_NE(unfolded.find(busy + "\r\n"), std::string::npos) << unfolded;
  EXPECT_NE(unfolded.find("FREEBUSY;FBTYPE=BUSY-TENTATIVE:20260106T090000Z/20260106T093000Z\r\n"), std::string::npos)
      << unfolded;
  EXPECT_EQ(unfolded.find("20260106T120000Z"), std::string::npos) << "the inbox counts for nothing";
  EXPECT_EQ(unfolded.find("20260107T100000Z"), std::string::npos) << "the unreadable object is left out";
}

// The object cap: the first kObjectCap objects the time index names for the
// window, in calendar and name order, count, the one after them does not,
// and the answer still succeeds; objects outside the window are never read.
TEST_F(DavFreeBusyStore, ObjectCapCountsTheFirstObjectsOnly) {
  using store::dav::DavKind;
  const std::string me = "me@x.test";
  auto text = [](std::string_view start, std::string_view end) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n" + event("u", start, end) + "END:VCALENDAR\r\n";
  };
  for (const char* c : {"a", "b"}) ASSERT_TRUE(run(store_.dav_create_collection("t", me, DavKind::Calendar, c, c)));
  const std::string early = text("20260105T080000Z", "20260105T090000Z");
  // Writes kObjectCap - 1 objects, 4999, named o10000 to o14998. z-last.ics sorts after them and
  // is the 5000th, the last that counts; over.ics in the next calendar is the 5001st.
  for (std::size_t i = 0; i + 1 < kObjectCap; ++i)
    ASSERT_TRUE(run(store_.dav_put_object("t", me, DavKind::Calendar, "a", "o" + std::to_string(10000 + i) + ".ics",
                                          early, store::dav::WriteCondition::none())));
  // The far names sort before the o names. If these 50 objects were counted towards the cap,
  // z-last.ics would fall beyond it and its period would be missing below.
  for (int i = 0; i < 50; ++i)
    ASSERT_TRUE(run(store_.dav_put_object("t", me, DavKind::Calendar, "a", "far" + std::to_string(i) + ".ics",
                                          text("20200105T100000Z", "20200105T110000Z"),
                                          store::dav::WriteCondition::none())));
  ASSERT_TRUE(run(store_.dav_put_object("t", me, DavKind::Calendar, "a", "z-last.ics",
                                        text("20260105T100000Z", "20260105T110000Z"),
                                        store::dav::WriteCondition::none())));
  ASSERT_TRUE(run(store_.dav_put_object("t", me, DavKind::Calendar, "b", "over.ics",
                                        text("20260106T100000Z", "20260106T110000Z"),
                                        store::dav::WriteCondition::none())));
  FreeBusyRequest request{"o@x.test", {me}, kTen - 86400, kTen + 7 * 86400};
  auto results = run(answer(store_, "t", request));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].request_status, "2.0;Success");
  ASSERT_TRUE(results[0].calendar_data);
  // The 4999 equal periods merge into one. This can be searched for in the folded text because the
  // prefix and the first period take 54 characters, short of the point where a line is folded.
  EXPECT_NE(results[0].calendar_data->find("FREEBUSY;FBTYPE=BUSY:20260105T080000Z/20260105T090000Z,"),
            std::string::npos)
      << *results[0].calendar_data;
  std::string unfolded = *results[0].calendar_data;
  for (std::size_t at; (at = unfolded.find("\r\n ")) != std::string::npos;) unfolded.erase(at, 3);
  EXPECT_NE(unfolded.find("20260105T090000Z,20260105T100000Z/20260105T110000Z\r\n"), std::string::npos)
      << *results[0].calendar_data;
  EXPECT_EQ(results[0].calendar_data->find("20260106T100000Z"), std::string::npos) << "past the cap";
}

}  // namespace
}  // namespace mirvak::davd::freebusy
