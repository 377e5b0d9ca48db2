// The checks of a PUT body: what is refused, with which answer.
#include "davd/put_checks.hpp"

#include <gtest/gtest.h>

namespace mirvak::davd {
namespace {

using store::dav::DavKind;

// Holds VTIMEZONE, STANDARD and VALARM besides its VEVENT, so accepting it with a list of VEVENT
// alone shows that those three are not judged.
const std::string kEvent =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//t//t//EN\r\nBEGIN:VTIMEZONE\r\nTZID:X\r\nBEGIN:STANDARD\r\n"
    "DTSTART:19700101T000000\r\nTZOFFSETFROM:+0000\r\nTZOFFSETTO:+0000\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n"
    "BEGIN:VEVENT\r\nUID:e1\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:20260101T100000Z\r\nDTEND:20260101T110000Z\r\n"
    "SUMMARY:x\r\nBEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT5M\r\nEND:VALARM\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
const std::string kTodo =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//t//t//EN\r\nBEGIN:VTODO\r\nUID:t1\r\nDTSTAMP:20260101T000000Z\r\n"
    "END:VTODO\r\nEND:VCALENDAR\r\n";
const std::string kCard = "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:A\r\nUID:c1\r\nEND:VCARD\r\n";

// 0 stands for an accepted body, as it is not an HTTP status.
unsigned status_of(const std::variant<CheckedObject, http::Response>& r) {
  return std::holds_alternative<CheckedObject>(r) ? 0 : std::get<http::Response>(r).status;
}

// An accepted object has no answer body, so it gives an empty string.
std::string body_of(const std::variant<CheckedObject, http::Response>& r) {
  return std::holds_alternative<CheckedObject>(r) ? "" : std::get<http::Response>(r).body;
}

TEST(DavPutChecks, RefusalsAndTheirAnswers) {
  // The empty list lets every component type through, while the other one lets in events.
  const std::vector<std::string> any, events{"VEVENT"};
  EXPECT_EQ(status_of(check_object_body(DavKind::Calendar, kEvent, events)), 0u);
  EXPECT_EQ(status_of(check_object_body(DavKind::Calendar, kTodo, any)), 0u);
  EXPECT_EQ(status_of(check_object_body(DavKind::AddressBook, kCard, any)), 0u);

  auto todo = check_object_body(DavKind::Calendar, kTodo, events);
  EXPECT_EQ(status_of(todo), 403u);
  EXPECT_NE(body_of(todo).find("supported-calendar-component"), std::string::npos);
  EXPECT_NE(body_of(todo).find("this collection accepts VEVENT and the object contains a VTODO"), std::string::npos);

  // One byte more than 4 * 1024 * 1024 = 4194304. The content is not a calendar either, so a 413
  // also shows that the size is judged before the syntax.
  auto big = check_object_body(DavKind::Calendar, std::string(4194305, 'x'), any);
  EXPECT_EQ(status_of(big), 413u);
  EXPECT_EQ(body_of(big), "object too large: 4194305 bytes exceeds the 4194304-byte limit");
  // 4194304 bytes pass the size step (and fail later, as text).
  EXPECT_EQ(status_of(check_object_body(DavKind::Calendar, std::string(4194304, 'x'), any)), 415u);

  // The byte 0xFF cannot occur in UTF-8. The check comes before the parser, hence a 403 with the
  // kind's precondition and not the 415 of unparseable text.
  auto cal_utf8 = check_object_body(DavKind::Calendar, "BEGIN:VCALENDAR\xff", any);
  EXPECT_EQ(status_of(cal_utf8), 403u);
  EXPECT_NE(body_of(cal_utf8).find("valid-calendar-data"), std::string::npos);
  auto card_utf8 = check_object_body(DavKind::AddressBook, "BEGIN:VCARD\xff", any);
  EXPECT_NE(body_of(card_utf8).find("<C:valid-addressbook-object-resource xmlns:C=\"urn:ietf:params:xml:ns:carddav\"/>"),
            std::string::npos);

  auto junk = check_object_body(DavKind::Calendar, "not a calendar", any);
  EXPECT_EQ(status_of(junk), 415u);
  EXPECT_TRUE(body_of(junk).starts_with("unparseable object: "));
  // Well-formed text of the other kind counts as text that does not parse: a vCard sent to a
  // calendar, and a calendar sent to an address book.
  EXPECT_EQ(status_of(check_object_body(DavKind::Calendar, kCard, any)), 415u);
  EXPECT_EQ(status_of(check_object_body(DavKind::AddressBook, kEvent, any)), 415u);

  std::string mixed = kEvent;
  // Replaces the 22 characters of the DTEND line. DTSTART keeps its date and time while DTEND
  // becomes a bare date, so the text still parses and the calendar rules have to refuse it, with
  // 403 and not 415.
  mixed.replace(mixed.find("DTEND:20260101T110000Z"), 22, "DTEND;VALUE=DATE:20260102");
  auto rule = check_object_body(DavKind::Calendar, mixed, any);
  EXPECT_EQ(status_of(rule), 403u);
  EXPECT_NE(body_of(rule).find("valid-calendar-data"), std::string::npos);
}

}  // namespace
}  // namespace mirvak::davd
