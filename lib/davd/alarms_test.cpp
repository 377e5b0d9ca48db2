// The alarm index's next firing and the reminders of one second.
#include "davd/alarms.hpp"

#include <gtest/gtest.h>

namespace mirvak::davd::alarms {
namespace {

// 2026-01-05 10:00:00 UTC.
constexpr std::int64_t kTen = 1767607200;

// The event runs for one hour from kTen. It has no SUMMARY unless props adds one, which the
// fallback test below relies on. Both arguments must be whole lines ending in CRLF.
std::string event(std::string_view props, std::string_view alarms) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:a\r\nDTSTAMP:20260101T000000Z\r\n"
         "DTSTART:20260105T100000Z\r\nDTEND:20260105T110000Z\r\n" +
         std::string(props) + std::string(alarms) + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

// The extra text goes inside the VALARM, so a SUMMARY given here belongs to the alarm and not to
// the event.
std::string alarm(std::string_view action, std::string_view trigger, std::string_view extra = "") {
  return "BEGIN:VALARM\r\nACTION:" + std::string(action) + "\r\nTRIGGER:" + std::string(trigger) + "\r\n" +
         std::string(extra) + "END:VALARM\r\n";
}

TEST(DavAlarms, NextFiring) {
  const std::string email15 = alarm("EMAIL", "-PT15M");
  struct Row {
    const char* what;
    std::string text;
    std::int64_t now;
    std::optional<std::int64_t> next;
  };
  // A trigger of -PT15M fires at kTen - 900. In the second row now is that very second, so the
  // window opens at kTen - 899, misses it, and the answer is now + kLookAhead. In the row with two
  // alarms the later one is listed first, so the result cannot depend on their order. The last row
  // has no END line and does not parse.
  const std::vector<Row> rows = {
      {"15 minutes before", event("", email15), kTen - 3600, kTen - 900},
      {"written at the firing second", event("", email15), kTen - 900, kTen + kLookAhead - 900},
      {"display and audio only", event("", alarm("DISPLAY", "-PT5M") + alarm("AUDIO", "-PT1M")), kTen - 3600,
       std::nullopt},
      {"all in the past: a revisit at the window's end", event("", email15), kTen, kTen + kLookAhead},
      {"the earliest of two", event("", email15 + alarm("EMAIL", "-PT30M")), kTen - 3600, kTen - 1800},
      {"not iCalendar", "BEGIN:VCALENDAR\r\n", kTen, std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(next_firing(row.text, row.now), row.next) << row.what;
}

TEST(DavAlarms, RemindersAtOneSecond) {
  // All three alarms fire at the same second. The DISPLAY one stands between the two EMAIL ones,
  // so the filter has to skip it and go on.
  const std::string text =
      event("LOCATION:Room\\n 4\r\n", alarm("EMAIL", "-PT15M", "SUMMARY:from alarm\r\nDESCRIPTION:a\\nb\r\n") +
                                          alarm("DISPLAY", "-PT15M") + alarm("EMAIL", "-PT15M"));
  auto got = firings_at(text, kTen - 900);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].summary, "from alarm");  // the event has no SUMMARY
  EXPECT_EQ(got[0].description, "a b");
  // The escaped line break becomes a space and the space after it stays, so there are two: runs of
  // spaces are not merged.
  EXPECT_EQ(got[0].location, "Room  4");
  // The anchor is the start of the event, not the alarm's time 900 seconds earlier.
  EXPECT_EQ(got[0].anchor, kTen);
  EXPECT_EQ(got[1].description, std::nullopt);
  EXPECT_TRUE(firings_at(text, kTen - 899).empty());
}

TEST(DavAlarms, TextOf) {
  ical::Component c;
  c.properties.push_back({"SUMMARY", {}, std::string(500, 'x'), std::nullopt});
  c.properties.push_back({"LOCATION", {}, "   ", std::nullopt});
  // The property is stored as SUMMARY and asked for as summary, so the lookup ignores case as well
  // as cutting 500 characters to 400.
  EXPECT_EQ(text_of(c, "summary")->size(), 400u);
  // A value of spaces alone counts as absent.
  EXPECT_EQ(text_of(c, "LOCATION"), std::nullopt);
  EXPECT_EQ(text_of(c, "DESCRIPTION"), std::nullopt);
}

TEST(DavAlarms, Indexable) {
  EXPECT_TRUE(indexable(store::dav::DavKind::Calendar, "personal"));
  EXPECT_FALSE(indexable(store::dav::DavKind::Calendar, "INBOX"));
  EXPECT_FALSE(indexable(store::dav::DavKind::Calendar, "outbox"));
  // The same name is accepted for a calendar above, so here it is the kind that rules it out.
  EXPECT_FALSE(indexable(store::dav::DavKind::AddressBook, "personal"));
}

}  // namespace
}  // namespace mirvak::davd::alarms
