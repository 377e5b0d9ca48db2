/*
 * Runs extract() over whole messages built in memory and compares a one-line summary of each
 * outcome with the expected string. part() and calendar() produce the pieces, message() wraps them
 * in a multipart envelope, and result() flattens either outcome to text. One table can therefore
 * cover both accepted and refused messages.
 */
#include "smtp/imip_in.hpp"

#include <gtest/gtest.h>

#include "core/bytes.hpp"

namespace mirvak::smtp::imip_in {
namespace {

// `method` goes into the calendar body only. The part's Content-Type parameter is written
// separately by each case, which is how the mismatch case makes the two disagree. The UID u1 is
// what accepted cases print last.
std::string calendar(const std::string& method) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nMETHOD:" + method +
         "\r\nBEGIN:VEVENT\r\nUID:u1\r\nORGANIZER:mailto:org@example.com\r\n"
         "ATTENDEE;PARTSTAT=NEEDS-ACTION:mailto:me@local.test\r\nDTSTART:20250101T100000Z\r\nEND:VEVENT\r\n"
         "END:VCALENDAR\r\n";
}

// `parts` has to be a run of part() results, since the boundary "b" is fixed in both helpers and
// only the closing delimiter is added here.
std::string message(const std::string& parts) {
  return "From: org@example.com\r\nTo: me@local.test\r\nSubject: x\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n" +
         parts + "--b--\r\n";
}

// Give `headers` without a final line break; it and the blank line are added here. In MIME the
// line break before a boundary belongs to the boundary, not the body, so a body of 1048576
// characters stays exactly at the size limit.
std::string part(const std::string& headers, const std::string& body) {
  return "--b\r\n" + headers + "\r\n\r\n" + body + "\r\n";
}

// The variant has two alternatives, so once get_if fails the std::get cannot throw.
std::string result(std::string_view msg) {
  auto r = extract(msg);
  if (auto* ok = std::get_if<InboundScheduling>(&r))
    return std::string("scheduling ") + ical::itip::to_string(ok->method) + " " + ok->scheduling.uid;
  return std::get<NotScheduling>(r).debug();
}

TEST(ImipIn, Cases) {
  const std::string text = "Content-Type: text/plain\r\n\r\nhello";
  struct Case {
    std::string name, msg, want;
  };
  // Several rows pin down precedence: a bad calendar is reported before a missing method, and an
  // inline calendar hides an attached CANCEL. For the size row, 2 * 1048576 gives the 2097152 in
  // the expected text.
  const Case cases[] = {
      {"inline request", message(part("Content-Type: text/calendar; method=REQUEST", calendar("REQUEST"))),
       "scheduling REQUEST u1"},
      {"mismatch", message(part("Content-Type: text/calendar; method=REQUEST", calendar("CANCEL"))),
       "MethodMismatch { part: \"REQUEST\", body: \"CANCEL\" }"},
      {"case and spaces", message(part("Content-Type: TEXT/Calendar; method=\" reply \"", calendar("REPLY"))),
       "scheduling REPLY u1"},
      {"unknown method", message(part("Content-Type: text/calendar; method=X-FOO", calendar("REQUEST"))),
       "UnknownMethod(\"X-FOO\")"},
      {"no method", message(part("Content-Type: text/calendar", calendar("REQUEST"))), "NoMethod"},
      {"unparseable before no method", message(part("Content-Type: text/calendar", "BEGIN:VCALENDAR\r\n")),
       "Unparseable"},
      {"inline hides the attached file",
       message(part("Content-Type: text/calendar; method=REQUEST", calendar("REQUEST")) +
               part("Content-Type: application/ics; name=invite.ics; method=CANCEL\r\n"
                    "Content-Disposition: attachment; filename=invite.ics\r\nContent-Transfer-Encoding: base64",
                    core::base64_encode(calendar("CANCEL")))),
       "scheduling REQUEST u1"},
      {"two inline parts",
       message(part("Content-Type: text/calendar; method=REQUEST", calendar("REQUEST")) +
               part("Content-Type: text/calendar; method=REQUEST\r\nContent-Disposition: attachment", calendar("REQUEST"))),
       "AmbiguousParts(2)"},
      {"attached file only",
       message(part("Content-Type: application/ics; method=REQUEST\r\n"
                    "Content-Disposition: attachment; filename=Invite.ICS\r\nContent-Transfer-Encoding: base64",
                    core::base64_encode(calendar("REQUEST")))),
       "scheduling REQUEST u1"},
      {"attached file not UTF-8",
       message(part("Content-Type: application/ics; method=REQUEST\r\n"
                    "Content-Disposition: attachment; filename=Invite.ICS\r\nContent-Transfer-Encoding: base64",
                    core::base64_encode("BEGIN:VCALENDAR\r\nX:\xff\r\nEND:VCALENDAR\r\n"))),
       "NoCalendarPart"},
      {"too large", message(part("Content-Type: text/calendar; method=REQUEST", std::string(2 * 1048576, 'x'))),
       "TooLarge(2097152)"},
      {"exactly the limit passes the size check",
       message(part("Content-Type: text/calendar; method=REQUEST", std::string(1048576, 'x'))), "Unparseable"},
      {"no VCALENDAR wrapper",
       message(part("Content-Type: text/calendar; method=REQUEST",
                    "BEGIN:VEVENT\r\nUID:u1\r\nEND:VEVENT\r\n")),
       "Unparseable"},
      {"plain mail", message(part("Content-Type: text/plain", "hello")), "NoCalendarPart"},
      {"subtype missing", message(part("Content-Type: text; method=REQUEST", calendar("REQUEST"))), "NoCalendarPart"},
  };
  // EXPECT_EQ lets the remaining rows run after a failure, and the streamed name tells which row
  // it was.
  for (const auto& c : cases) EXPECT_EQ(result(c.msg), c.want) << c.name;
}

}  // namespace
}  // namespace mirvak::smtp::imip_in
