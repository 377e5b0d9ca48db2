/*
 * Exercises the scheduling view, the verdicts and the reply text, and also the PARTSTAT editor and
 * the mail form built on them. Calendars are either parsed from text through calendar() or, for
 * verdicts, assembled directly by view(), so judgement is tested apart from parsing. Verdicts are
 * compared through their debug() text, which makes that text part of what the tests fix. Mail
 * messages are examined as raw strings, with header() picking out single fields. The tests share
 * no state and can run in any order.
 */
#include "ical/itip.hpp"

#include <gtest/gtest.h>

#include "ical/edit.hpp"
#include "ical/imip.hpp"
#include "core/bytes.hpp"

namespace mirvak::ical::itip {
namespace {

// `body` must end in CR LF, as the END line is appended straight after it. A parse failure is
// recorded without stopping the test, and an empty Component is returned so that the result is not
// dereferenced.
Component calendar(std::string body) {
  auto r = parse("BEGIN:VCALENDAR\r\n" + body + "END:VCALENDAR\r\n");
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? (*r)[0] : Component{};
}

TEST(IcalItip, Addresses) {
  // All of these reduce to one address: prefix removal, trimming, the cut at "?" or "," and
  // lower-casing are each needed by at least one of them.
  for (auto v : {"mailto:Ann@Example.COM", "MAILTO:ann@example.com", "  ann@example.com  ",
                 "mailto:ann@example.com?subject=x", "mailto:ann@example.com,bob@example.com"})
    EXPECT_EQ(mailto_address(v), "ann@example.com") << v;
  // Each value fails for its own reason: a mixed-case prefix left in place, a scheme without "@",
  // no "@" after the prefix, empty text, and an "@" inside another scheme's value.
  for (auto v : {"Mailto:ann@example.com", "urn:uuid:1234", "mailto:nobody", "", "https://x@y/"})
    EXPECT_FALSE(mailto_address(v)) << v;
  EXPECT_EQ(parse_partstat(" accepted "), PartStat::Accepted);
  EXPECT_EQ(parse_partstat("IN-PROCESS"), PartStat::NeedsAction);
  EXPECT_EQ(parse_method(" request "), Method::Request);
  EXPECT_FALSE(parse_method("X-FOO"));
}

TEST(IcalItip, View) {
  // The VTIMEZONE stands before the VTODO to show that the first child is not simply taken. The
  // padded UID, the "+3" and the lower-case method, PARTSTAT and RSVP values each need normalising
  // to meet the expectations below.
  auto cal = calendar(
      "METHOD:request\r\nBEGIN:VTIMEZONE\r\nTZID:x\r\nEND:VTIMEZONE\r\nBEGIN:VTODO\r\nUID: u1 \r\nSEQUENCE:+3\r\n"
      "ORGANIZER;CN=Org:mailto:Org@Example.com\r\n"
      "ATTENDEE;PARTSTAT=accepted;RSVP=true;CN=Ann:mailto:ann@example.com\r\n"
      "ATTENDEE;PARTSTAT=IN-PROCESS:mailto:bob@example.com\r\nEND:VTODO\r\n");
  auto v = parse_scheduling(cal);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->method, Method::Request);
  EXPECT_EQ(v->kind, "VTODO");
  EXPECT_EQ(v->uid, "u1");
  EXPECT_EQ(v->sequence, 3u);
  EXPECT_EQ(v->organizer, "org@example.com");
  ASSERT_EQ(v->attendees.size(), 2u);
  EXPECT_TRUE(v->attendees[0].rsvp);
  EXPECT_EQ(v->attendees[0].cn, "Ann");
  // The lookup uses a different case from the stored address. The pointer is dereferenced
  // unchecked, so a failed match would crash here rather than report.
  EXPECT_EQ(v->attendee("ANN@example.com")->partstat, PartStat::Accepted);
  EXPECT_EQ(v->attendees[1].partstat, PartStat::NeedsAction);
  // A sign, a trailing letter and 2^64, one past the largest value, all fall back to 0 without
  // rejecting the calendar.
  for (auto seq : {"-1", "3a", "18446744073709551616"}) {
    auto c = calendar(std::string("METHOD:PUBLISH\r\nBEGIN:VEVENT\r\nUID:x\r\nSEQUENCE:") + seq +
                      "\r\nEND:VEVENT\r\n");
    EXPECT_EQ(parse_scheduling(c)->sequence, 0u) << seq;
  }
  // The largest 64-bit value must survive, which pins the overflow check to the exact limit.
  EXPECT_EQ(parse_scheduling(calendar("METHOD:PUBLISH\r\nBEGIN:VEVENT\r\nUID:x\r\nSEQUENCE:18446744073709551615\r\n"
                                      "END:VEVENT\r\n"))->sequence, 18446744073709551615u);
  // These three lack, in turn, a known method, a scheduled component and a UID that is more than
  // blanks; one missing item is enough for no view.
  EXPECT_FALSE(parse_scheduling(calendar("METHOD:X-FOO\r\nBEGIN:VEVENT\r\nUID:x\r\nEND:VEVENT\r\n")));
  EXPECT_FALSE(parse_scheduling(calendar("METHOD:REQUEST\r\nBEGIN:VTIMEZONE\r\nEND:VTIMEZONE\r\n")));
  EXPECT_FALSE(parse_scheduling(calendar("METHOD:REQUEST\r\nBEGIN:VEVENT\r\nUID: \r\nEND:VEVENT\r\n")));
}

// Builds a view with two attendees, ann who accepted and me who has not answered, and sequence 0.
// Passing nullopt gives a view without an organizer, which differs from an empty address.
Scheduling view(Method m, std::optional<std::string> organizer = "org@example.com") {
  Scheduling s;
  s.method = m;
  s.uid = "u";
  s.kind = "VEVENT";
  s.organizer = std::move(organizer);
  // Naming std::pair on the first entry fixes the element type, which lets the second be written
  // with bare braces.
  for (auto [a, p] : {std::pair{"ann@example.com", PartStat::Accepted}, {"me@local.test", PartStat::NeedsAction}}) {
    Attendee at;
    at.address = std::string("mailto:") + a;
    at.email = a;
    at.partstat = p;
    s.attendees.push_back(at);
  }
  return s;
}

TEST(IcalItip, EvaluateTrustsOnlyEstablishedSenders) {
  const SenderEvidence none;
  // Written in mixed case on purpose: it must still equal the lower-case organizer in the view.
  const SenderEvidence dmarc{"Org@Example.com", std::nullopt};
  // An established address from the organizer's domain, but not the organizer's own, so it must
  // verify nothing.
  const SenderEvidence colleague{"boss@example.com", std::nullopt};
  const SenderEvidence local{std::nullopt, "org@example.com"};
  struct Case {
    Method method;
    const char* sender;
    const char* recipient;
    const SenderEvidence* evidence;
    std::string verdict;
  };
  // No held sequence is passed in this table, so an unverified REQUEST is accepted with its flag
  // false, while CANCEL, ADD and DECLINECOUNTER under the same evidence are refused. Comparing
  // whole debug strings checks the kind, the normalised addresses and the flags together.
  const Case cases[] = {
      // The envelope sender alone, or the organizer's domain, proves nothing.
      {Method::Request, "org@example.com", "me@local.test", &none, "FromOrganizer { verified: false }"},
      {Method::Request, "org@example.com", "me@local.test", &colleague, "FromOrganizer { verified: false }"},
      {Method::Request, "ORG@example.com ", "me@local.test", &dmarc, "FromOrganizer { verified: true }"},
      {Method::Cancel, "org@example.com", "me@local.test", &none,
       "Refuse(OrganizerNotSender { claimed: \"org@example.com\", sender: \"org@example.com\" })"},
      {Method::Cancel, "x@example.com", "me@local.test", &colleague,
       "Refuse(OrganizerNotSender { claimed: \"org@example.com\", sender: \"x@example.com\" })"},
      {Method::Cancel, "org@example.com", "me@local.test", &dmarc, "Cancel"},
      {Method::Cancel, "org@example.com", "me@local.test", &local, "Cancel"},
      {Method::Add, "org@example.com", "me@local.test", &dmarc, "FromOrganizer { verified: true }"},
      {Method::Add, "org@example.com", "me@local.test", &none,
       "Refuse(OrganizerNotSender { claimed: \"org@example.com\", sender: \"org@example.com\" })"},
      {Method::Cancel, "org@example.com", "stranger@local.test", &dmarc,
       "Refuse(NotAnAttendee { recipient: \"stranger@local.test\" })"},
      {Method::Reply, "Ann@example.com", "me@local.test", &none,
       "Reply { sender: \"ann@example.com\", partstat: ACCEPTED }"},
      {Method::Reply, "eve@evil.test", "me@local.test", &none,
       "Refuse(ReplyFromNonAttendee { sender: \"eve@evil.test\" })"},
      {Method::Refresh, "ann@example.com", "me@local.test", &dmarc, "Refuse(UnsupportedMethod(\"REFRESH\"))"},
      {Method::Counter, "ann@example.com", "me@local.test", &none,
       "Counter { sender: \"ann@example.com\", decline: false }"},
      {Method::Counter, "eve@evil.test", "me@local.test", &none,
       "Refuse(ReplyFromNonAttendee { sender: \"eve@evil.test\" })"},
      {Method::DeclineCounter, "org@example.com", "me@local.test", &dmarc,
       "Counter { sender: \"org@example.com\", decline: true }"},
      {Method::DeclineCounter, "org@example.com", "me@local.test", &none,
       "Refuse(OrganizerNotSender { claimed: \"org@example.com\", sender: \"org@example.com\" })"},
      {Method::Publish, "org@example.com", "me@local.test", &dmarc, "FromOrganizer { verified: true }"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(evaluate(view(c.method), c.sender, c.recipient, *c.evidence).debug(), c.verdict)
        << to_string(c.method) << " " << c.sender;
  // Without an organizer a REQUEST is refused even though the recipient is listed and some address
  // is established; PUBLISH, next, goes through unverified.
  EXPECT_EQ(evaluate(view(Method::Request, std::nullopt), "a@b", "me@local.test", dmarc).debug(),
            "Refuse(NoOrganizer)");
  EXPECT_EQ(evaluate(view(Method::Publish, std::nullopt), "a@b", "me@local.test", dmarc).debug(),
            "FromOrganizer { verified: false }");
  // Against a held copy: an older message is stale; an unverified REQUEST may not update it.
  Scheduling v = view(Method::Request);
  // The message stays at 2 while the held number goes 3, 2, 1: stale, then equal and allowed, then
  // newer but refused because no evidence supports the organizer.
  v.sequence = 2;
  EXPECT_EQ(evaluate(v, "org@example.com", "me@local.test", dmarc, 3).debug(),
            "Refuse(StaleSequence { got: 2, have: 3 })");
  EXPECT_EQ(evaluate(v, "org@example.com", "me@local.test", dmarc, 2).debug(), "FromOrganizer { verified: true }");
  EXPECT_EQ(evaluate(v, "org@example.com", "me@local.test", none, 1).debug(),
            "Refuse(OrganizerNotSender { claimed: \"org@example.com\", sender: \"org@example.com\" })");
}

TEST(IcalItip, BuildReply) {
  Scheduling s;
  s.kind = "VTODO";
  s.uid = "a,b";
  s.sequence = 2;
  const std::string r = build_reply(s, " Me@Local.Test\r\nX:1", PartStat::Accepted);
  std::vector<std::string> lines;
  // The split relies on each line ending in CR LF: the search result is used unchecked, and `e +
  // 2` steps over the pair.
  for (std::size_t p = 0; p < r.size();) {
    auto e = r.find("\r\n", p);
    lines.push_back(r.substr(p, e - p));
    p = e + 2;
  }
  // Eleven lines because this view has no organizer; with one, an ORGANIZER line would come before
  // ATTENDEE and shift the later indexes.
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[0], "BEGIN:VCALENDAR");
  EXPECT_EQ(lines[2], "PRODID:-//Quorvel//iTIP//EN");
  EXPECT_EQ(lines[4], "BEGIN:VTODO");
  EXPECT_EQ(lines[5], "UID:a\\,b");
  EXPECT_EQ(lines[6], "SEQUENCE:2");
  EXPECT_EQ(lines[7], "ATTENDEE;PARTSTAT=ACCEPTED:mailto:me@local.testx:1");
  EXPECT_TRUE(lines[8].starts_with("DTSTAMP:")) << lines[8];
  EXPECT_EQ(lines[10], "END:VCALENDAR");
  // Reading the reply back shows that it parses as a calendar and still has the METHOD, component
  // and UID that parse_scheduling requires.
  auto parsed = parse(r);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parse_scheduling((*parsed)[0]) ? 1 : 0, 1);
}

TEST(IcalEdit, SetPartstat) {
  const std::string ann = "ATTENDEE;CN=Ann;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:Ann@Example.com";
  // The input has bare LF line ends, an empty line, a PARTSTAT look-alike inside a quoted CN and a
  // folded address. Both of Ann's lines must change, the quoted text must not, and the output is
  // unfolded with CR LF ends.
  auto r = edit::set_partstat("BEGIN:VEVENT\n" + ann + "\n\nATTENDEE;CN=\"x;PARTSTAT=y:z\":MAILTO:ann@example.COM\n"
                              "ATTENDEE:urn:uuid:1\nATTENDEE;CN=Bob:mailto:bob@\n example.com\nEND:VEVENT\n",
                              " ANN@example.com ", PartStat::Accepted);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "BEGIN:VEVENT\r\nATTENDEE;CN=Ann;PARTSTAT=ACCEPTED;RSVP=TRUE:mailto:Ann@Example.com\r\n"
                "ATTENDEE;CN=\"x;PARTSTAT=y:z\";PARTSTAT=ACCEPTED:MAILTO:ann@example.COM\r\n"
                "ATTENDEE:urn:uuid:1\r\nATTENDEE;CN=Bob:mailto:bob@example.com\r\nEND:VEVENT\r\n");
  auto bob = edit::set_partstat(*r, "bob@example.com", PartStat::Declined);
  ASSERT_TRUE(bob);
  EXPECT_NE(bob->find("ATTENDEE;CN=Bob;PARTSTAT=DECLINED:mailto:bob@example.com\r\n"), std::string::npos);
  // An address that matches no attendee yields no result, not an unchanged copy.
  EXPECT_FALSE(edit::set_partstat(*r, "carol@example.com", PartStat::Declined));
  // A long line comes back folded at 75 octets.
  auto longer = edit::set_partstat("ATTENDEE;CN=" + std::string(100, 'n') + ":mailto:a@b\r\n", "a@b",
                                   PartStat::Tentative);
  ASSERT_TRUE(longer);
  // Octets 0 to 74 form the first line, so the break and the leading space of the next begin at
  // index 75.
  EXPECT_EQ(longer->substr(75, 3), "\r\n ");
}

TEST(IcalImip, Fold) {
  EXPECT_EQ(imip::fold(std::string(75, 'a')), std::string(75, 'a') + "\r\n");
  EXPECT_EQ(imip::fold(std::string(76, 'a')), std::string(75, 'a') + "\r\n a\r\n");
  // 74 letters and a two-byte character make 76 octets. A cut at 75 would split the character, so
  // it moves whole to the next line.
  EXPECT_EQ(imip::fold(std::string(74, 'a') + "\xC3\xA9"), std::string(74, 'a') + "\r\n \xC3\xA9\r\n");
  EXPECT_EQ(imip::fold("A\r\n\r\nB"), "A\r\nB\r\n");
  // A bare LF does not end a line for fold, so this is one content line that keeps its LFs and
  // gains a CR LF at the end.
  EXPECT_EQ(imip::fold("A\nB\n"), "A\nB\n\r\n");
  EXPECT_EQ(imip::fold(""), "");
  // 57 bytes are 19 groups of three, giving 19 * 4 = 76 characters on one line. One byte more
  // makes 20 groups, 80 characters, plus 2 for the CR LF between the lines, hence 82.
  EXPECT_EQ(imip::base64_wrapped(std::string(57, 'x')).size(), 76u);
  EXPECT_EQ(imip::base64_wrapped(std::string(58, 'x')).size(), 82u);
  EXPECT_EQ(imip::escape_html("<b>'\"&"), "&lt;b&gt;&#39;&quot;&amp;");
}

// Finds a field at the very start or after a CR LF, and returns its text up to the next CR LF, so
// folded continuation lines are not included. An absent field and an empty one both give "", and
// the search runs on past the top headers into the parts.
std::string header(const std::string& msg, const std::string& name) {
  auto p = msg.find("\r\n" + name + ": ");
  if (msg.starts_with(name + ": ")) p = 0;
  else if (p == std::string::npos) return "";
  else p += 2;
  auto e = msg.find("\r\n", p);
  return msg.substr(p + name.size() + 2, e - p - name.size() - 2);
}

TEST(IcalImip, Message) {
  const std::string cal = "BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\nEND:VCALENDAR\r\n";
  auto m = imip::build_message(Method::Request, cal, "org@example.com", {"a@x.test", "b@y.test"}, "Team sync",
                               "example.com", "20250102T030405Z");
  EXPECT_EQ(m.to, (std::vector<std::string>{"a@x.test", "b@y.test"}));
  EXPECT_EQ(header(m.data, "To"), "a@x.test, b@y.test");
  EXPECT_EQ(header(m.data, "Subject"), "Invitation: Team sync");
  EXPECT_EQ(header(m.data, "Date"), "Thu, 02 Jan 2025 03:04:05 +0000");
  EXPECT_NE(m.data.find("Content-Type: text/calendar; charset=UTF-8; method=REQUEST\r\n"), std::string::npos);
  EXPECT_NE(m.data.find("filename=\"invite.ics\""), std::string::npos);
  EXPECT_NE(m.data.find(imip::base64_wrapped(cal)), std::string::npos);
  // Differs from the first message in all but method, calendar and domain. It has no recipients,
  // an empty date that falls back to the epoch, and a summary with a line break and a non-ASCII
  // letter, so the subject loses the break and becomes a base64 encoded word.
  auto again = imip::build_message(Method::Request, cal, "other@example.com", {}, "Caf\xC3\xA9\nx", "example.com", "");
  EXPECT_EQ(header(again.data, "To"), "");
  EXPECT_EQ(header(again.data, "Date"), "Thu, 01 Jan 1970 00:00:00 +0000");
  EXPECT_EQ(header(again.data, "Subject"), "=?UTF-8?B?" + imip::base64("Invitation: Caf\xC3\xA9x") + "?=");
  EXPECT_NE(header(again.data, "Message-ID"), header(m.data, "Message-ID"));
  // The 40 characters take in the 10 of the boundary parameter's opening and 30 after it. They
  // must agree although sender, recipients, summary and date differ, while the Message-ID must
  // not.
  auto b1 = m.data.substr(m.data.find("boundary=\""), 40), b2 = again.data.substr(again.data.find("boundary=\""), 40);
  EXPECT_EQ(b1, b2);
  // No input text adds a header field.
  auto inj = imip::build_message(Method::Reply, cal, "a@b\r\nBcc: victim@x", {"c@d\r\nX: y"}, "s", "d\r\nZ: 1", "");
  EXPECT_EQ(inj.data.find("\r\nBcc:"), std::string::npos);
  EXPECT_EQ(inj.data.find("\r\nX: y"), std::string::npos);
  EXPECT_EQ(inj.data.find("\r\nZ: 1"), std::string::npos);
  // Finding the HTML part here proves the search text is right, so its absence from the inline
  // layout below means something.
  auto html_part = m.data.find("text/html");
  ASSERT_NE(html_part, std::string::npos);
  auto inl = imip::build_message_with_layout(Method::Cancel, cal, "o@x", {"a@x"}, "s", "x", "", imip::Layout::Inline);
  EXPECT_EQ(inl.data.find("text/html"), std::string::npos);
  EXPECT_NE(inl.data.find("Subject: Cancelled: s"), std::string::npos);
}

}  // namespace
}  // namespace mirvak::ical::itip
