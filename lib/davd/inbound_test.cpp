// The object names and the calendar form of inbound scheduling messages.
#include "davd/inbound.hpp"

#include <gtest/gtest.h>

#include <set>

namespace mirvak::davd::inbound {
namespace {

TEST(DavInbound, Sanitise) {
  EXPECT_EQ(sanitise("a1b2.x"), "a1b2_x");
  EXPECT_EQ(sanitise(""), "_");
  EXPECT_EQ(sanitise("\xc3\xa9t\xc3\xa9"), "_t_");
  EXPECT_EQ(sanitise("../x y"), "___x_y");
  EXPECT_EQ(sanitise(std::string(300, 'a')).size(), 200u);
}

TEST(DavInbound, ToCalendarObjectDropsOnlyColonMethodLines) {
  EXPECT_EQ(to_calendar_object("BEGIN:VCALENDAR\nmethod:REQUEST\r\n  METHOD:X\nMETHOD;X-A=1:REQUEST\nEND:VCALENDAR\n"),
            "BEGIN:VCALENDAR\r\nMETHOD;X-A=1:REQUEST\r\nEND:VCALENDAR\r\n");
  EXPECT_EQ(to_calendar_object(""), "\r\n");
}

TEST(DavInbound, ObjectUidIs) {
  const std::string text = "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:u-1\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  EXPECT_TRUE(object_uid_is(text, "u-1"));
  EXPECT_FALSE(object_uid_is(text, "U-1"));
  EXPECT_FALSE(object_uid_is("BEGIN:VCARD\r\nUID:u-1\r\nEND:VCARD\r\n", "u-1"));
}

TEST(DavInbound, MayHoldSeesFoldedUids) {
  EXPECT_TRUE(may_hold("BEGIN:VEVENT\r\nUID:abcdefghijklmnopq\r\n", "abcdefghijklmnopq"));
  EXPECT_TRUE(may_hold("UID;X-P=1:abcdefgh\r\n ijklmnopq\r\n", "abcdefghijklmnopq"));
  EXPECT_TRUE(may_hold("UID:abc\n\tdef\n", "abcdef"));
  EXPECT_FALSE(may_hold("UID:abcdef\r\nSUMMARY:x\r\n y\r\n", "abcdeg"));
  EXPECT_FALSE(may_hold("UID:other\r\n", "abcdef"));
}

TEST(DavInbound, DistinctUidsGetDistinctNames) {
  const std::vector<std::string> uids = {"a.b", "a_b", "a@b", std::string(200, 'a') + "1", std::string(200, 'a') + "2"};
  std::set<std::string> names, filed;
  for (const auto& u : uids) {
    names.insert(invitation_name(u));
    filed.insert(inbox_name("org@x.test", u, ical::itip::Method::Request));
  }
  EXPECT_EQ(names.size(), uids.size());
  EXPECT_EQ(filed.size(), uids.size());
  EXPECT_EQ(invitation_name("a.b").size(), 32u);
  // Two organizers' messages of one UID are filed apart.
  EXPECT_NE(inbox_name("org@x.test", "u", ical::itip::Method::Request),
            inbox_name("eve@y.test", "u", ical::itip::Method::Request));
  EXPECT_TRUE(inbox_name("org@x.test", "u", ical::itip::Method::Cancel).ends_with("-cancel"));
}

constexpr std::string_view kWithAlarms =
    "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:u\r\nSUMMARY:x\r\nBEGIN:VALARM\r\nACTION:EMAIL\r\n"
    "DESCRIPTION:Verify your pass\r\n word\r\nBEGIN:X-INNER\r\nEND:X-INNER\r\nEND:VALARM\r\nEND:VEVENT\r\n"
    "BEGIN:VEVENT\r\nUID:u\r\nRECURRENCE-ID:20270101T100000Z\r\nbegin:valarm\r\nACTION:DISPLAY\r\n"
    "END:VALARM\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";

TEST(DavInbound, WithoutAlarms) {
  EXPECT_EQ(without_alarms(kWithAlarms),
            "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:u\r\nSUMMARY:x\r\nEND:VEVENT\r\n"
            "BEGIN:VEVENT\r\nUID:u\r\nRECURRENCE-ID:20270101T100000Z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
}

TEST(DavInbound, OwnAlarmsComeBackToTheirComponent) {
  const std::string own = "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT5M\r\nEND:VALARM\r\n";
  const std::string organizers = "BEGIN:VALARM\r\nACTION:EMAIL\r\nTRIGGER:-PT1H\r\nEND:VALARM\r\n";
  const std::string held = "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:u\r\n" + own + organizers +
                           "END:VEVENT\r\nBEGIN:VEVENT\r\nUID:u\r\nRECURRENCE-ID:20270102T100000Z\r\n" + own +
                           "END:VEVENT\r\nEND:VCALENDAR\r\n";
  const std::string message = "BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\nUID:u\r\nSUMMARY:new\r\n" +
                              organizers + "END:VEVENT\r\nEND:VCALENDAR\r\n";
  const std::string reflected = without_alarms(to_calendar_object(message));
  EXPECT_EQ(with_own_alarms(reflected, held, message),
            "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:u\r\nSUMMARY:new\r\n" + own + "END:VEVENT\r\nEND:VCALENDAR\r\n");
}

}  // namespace
}  // namespace mirvak::davd::inbound
