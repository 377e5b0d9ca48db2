// The object names and the calendar form of inbound scheduling messages.
#include "davd/inbound.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace mirvak::davd::inbound
