// Free/busy: what blocks time, clipping, merging and the VFREEBUSY text.
#include "davd/freebusy.hpp"

#include <gtest/gtest.h>

#include "ical/time.hpp"

namespace mirvak::davd::freebusy {
namespace {

// 2026-01-05 10:00:00 UTC.
constexpr std::int64_t kTen = 1767607200;

std::string event(std::string_view uid, std::string_view start, std::string_view end, std::string_view extra = "") {
  return "BEGIN:VEVENT\r\nUID:" + std::string(uid) + "\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:" + std::string(start) +
         "\r\nDTEND:" + std::string(end) + "\r\n" + std::string(extra) + "END:VEVENT\r\n";
}

std::vector<BusyPeriod> busy_of(std::string_view events, std::int64_t start, std::int64_t end) {
  auto roots = ical::parse_icalendar("BEGIN:VCALENDAR\r\nVERSION:2.0\r\n" + std::string(events) + "END:VCALENDAR\r\n");
  EXPECT_TRUE(roots.has_value());
  std::uint64_t budget = kExpansionBudget;
  return object_busy(roots->front(), start, end, budget);
}

TEST(DavFreeBusy, WhatBlocksTimeAndMerging) {
  const std::string events =
      event("a", "20260105T100000Z", "20260105T110000Z") + event("b", "20260105T110000Z", "20260105T120000Z") +
      event("c", "20260105T103000Z", "20260105T113000Z", "STATUS:TENTATIVE\r\n") +
      event("d", "20260105T130000Z", "20260105T140000Z", "TRANSP:TRANSPARENT\r\n") +
      event("e", "20260105T150000Z", "20260105T160000Z", "STATUS:CANCELLED\r\n") +
      event("f", "20260105T080000Z", "20260105T093000Z");
  auto groups = merge_typed(busy_of(events, kTen - 3600, kTen + 86400));
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].first, FbType::Busy);
  // f clipped to the range start; a and b joined where they touch.
  EXPECT_EQ(groups[0].second, (std::vector<Period>{{kTen - 3600, kTen - 1800}, {kTen, kTen + 7200}}));
  EXPECT_EQ(groups[1].second, (std::vector<Period>{{kTen + 1800, kTen + 5400}}));
}

TEST(DavFreeBusy, WeeklySeriesWithOverrides) {
  const std::string events =
      event("w", "20260105T100000Z", "20260105T110000Z", "RRULE:FREQ=WEEKLY;COUNT=5\r\n") +
      event("w", "20260112T150000Z", "20260112T160000Z", "RECURRENCE-ID:20260112T100000Z\r\n") +
      event("w", "20260119T100000Z", "20260119T110000Z", "RECURRENCE-ID:20260119T100000Z\r\nSTATUS:CANCELLED\r\n");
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
  EXPECT_NE(text.find("FREEBUSY;FBTYPE=BUSY-TENTATIVE:20260105T100000Z/20260105T100100Z\r\n"), std::string::npos);
  EXPECT_EQ(vfreebusy(std::nullopt, kTen, kTen + 1, {}).find("METHOD"), std::string::npos);
}

TEST(DavFreeBusy, ParseRequest) {
  auto parse = [](std::string_view method, std::string_view body) {
    auto roots = ical::parse_icalendar("BEGIN:VCALENDAR\r\n" + std::string(method) + "BEGIN:VFREEBUSY\r\n" +
                                       std::string(body) + "END:VFREEBUSY\r\nEND:VCALENDAR\r\n");
    EXPECT_TRUE(roots.has_value());
    return parse_request(roots->front(), " Me@X.test ");
  };
  const std::string range = "DTSTART:20260101T000000Z\r\nDTEND:20270102T000000Z\r\n";
  const std::string org = "ORGANIZER:MAILTO:me@x.TEST\r\n";
  std::string many;
  for (int i = 0; i < 21; ++i) many += "ATTENDEE:mailto:u" + std::to_string(i) + "@x.test\r\n";
  struct Row {
    const char* what;
    std::string method, body;
    std::optional<ParseError> error;
  };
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
      EXPECT_EQ(std::get<FreeBusyRequest>(got).recipients, std::vector<std::string>{"a@x.test"});
    }
  }
}

}  // namespace
}  // namespace mirvak::davd::freebusy
