// The scheduling decision of a calendar write and the text rewrites it uses.
#include "davd/outbound.hpp"

#include <gtest/gtest.h>

#include "ical/content.hpp"

namespace mirvak::davd::outbound {
namespace {

using ical::itip::Method;

// Derives calendar texts from one base invite and checks what decide sends when an account writes
// them. event wraps a body in a fixed VCALENDAR, replaced makes a variant by one text swap, and
// parsed yields the ObjectVersion that decide takes as old or new state; an absent old state
// stands for a creation, an absent new one for a deletion. The table compares method, recipients
// and summary of the messages, and later tests look inside the calendars sent and try deliverable
// and with_method on their own. UID and DTSTAMP are fixed, so two variants differ only in the
// body.
std::string event(std::string_view body) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VTIMEZONE\r\nTZID:X\r\nEND:VTIMEZONE\r\nBEGIN:VEVENT\r\n"
         "UID:u1\r\nDTSTAMP:20260101T000000Z\r\n" +
         std::string(body) + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

// Covers several recipient rules at once: the organizer is also an attendee in other letter case,
// carl is left to the client by SCHEDULE-AGENT, and bob is listed twice. A request from the
// organizer must therefore reach bob alone, once.
constexpr std::string_view kInvite =
    "DTSTART:20260105T100000Z\r\nSUMMARY:Plan\r\nORGANIZER:MAILTO:Org@X.test\r\n"
    "ATTENDEE;PARTSTAT=NEEDS-ACTION:mailto:bob@x.test\r\n"
    "ATTENDEE;SCHEDULE-AGENT=CLIENT:mailto:carl@x.test\r\nATTENDEE:mailto:ORG@x.test\r\n"
    "ATTENDEE:mailto:bob@x.test\r\n";

// Keeps a text together with its parsed components. version() points into roots, so roots must not
// be empty, and the Parsed has to outlive each ObjectVersion taken from it.
struct Parsed {
  std::string text;
  std::vector<ical::Component> roots;
  ObjectVersion version() const { return {text, &roots.front()}; }
};

Parsed parsed(std::string text) {
  Parsed p{std::move(text), {}};
  auto r = ical::parse_icalendar(p.text);
  EXPECT_TRUE(r.has_value()) << p.text;
  if (r) p.roots = std::move(*r);
  return p;
}

// Changes the first occurrence only. A needle that is not found fails the test, because an
// unchanged variant could let a row that expects no message pass for the wrong reason.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(DavOutbound, DecisionTable) {
  const std::string invite = event(kInvite);
  const std::string accepted = replaced(invite, "PARTSTAT=NEEDS-ACTION", "PARTSTAT=ACCEPTED");
  // Built on accepted, so both the start and bob's status differ from the invite; the table
  // expects one COUNTER for it and no REPLY beside it.
  const std::string moved = replaced(accepted, "DTSTART:20260105T100000Z", "DTSTART:20260105T120000Z");
  // This variant and the next hold the same value and parameters. Only the parameter order and the
  // case of the property name differ, which must not count as a change.
  const std::string reordered = replaced(invite, "DTSTART:20260105T100000Z", "dtstart;X-B=2;X-A=1:20260105T100000Z");
  const std::string reordered2 = replaced(invite, "DTSTART:20260105T100000Z", "DTSTART;X-A=1;X-B=2:20260105T100000Z");
  const std::string described = replaced(invite, "SUMMARY:Plan", "SUMMARY:Plan\r\nDESCRIPTION:more");
  // SCHEDULE-AGENT=CLIENT on the organizer silences both sides: the table expects no message when
  // the organizer writes this object and none when bob accepts it.
  const std::string client_org = replaced(invite, "ORGANIZER:", "ORGANIZER;SCHEDULE-AGENT=CLIENT:");
  const std::string lastack = replaced(invite, "SUMMARY:Plan", "SUMMARY:Plan\r\nX-MOZ-LASTACK:20260101T000000Z");
  const std::string dropped_bob = event(
      "DTSTART:20260105T100000Z\r\nSUMMARY:Plan\r\nORGANIZER:MAILTO:Org@X.test\r\nATTENDEE:mailto:dan@x.test\r\n");
  const std::string with_dan = replaced(invite, "ATTENDEE:mailto:ORG@x.test\r\n",
                                        "ATTENDEE:mailto:ORG@x.test\r\nATTENDEE:mailto:dan@x.test\r\n");
  using Sent = std::vector<std::pair<Method, std::vector<std::string>>>;
  struct Row {
    const char* what;
    const char* me;
    std::optional<std::string> old_text, new_text;
    Sent sent;
  };
  // The messages are compared in order, so a replaced attendee means the REQUEST to dan comes
  // first and the CANCEL to bob second. The first row pads the account address with spaces and
  // mixes its case, which decide has to tolerate.
  const std::vector<Row> rows = {
      {"organizer saves: self and CLIENT attendees skipped, duplicates once", " org@x.TEST ", std::nullopt, invite,
       {{Method::Request, {"bob@x.test"}}}},
      {"organizer saves again unchanged", "org@x.test", invite, invite, {}},
      {"organizer adds a private property", "org@x.test", invite, lastack, {}},
      {"organizer stores another attendee's answer", "org@x.test", invite, accepted, {}},
      {"organizer changes the description", "org@x.test", invite, described, {{Method::Request, {"bob@x.test"}}}},
      {"organizer adds an attendee: the list changed for everybody", "org@x.test", invite, with_dan,
       {{Method::Request, {"bob@x.test", "dan@x.test"}}}},
      {"organizer replaces an attendee", "org@x.test", invite, dropped_bob,
       {{Method::Request, {"dan@x.test"}}, {Method::Cancel, {"bob@x.test"}}}},
      {"organizer deletes", "org@x.test", invite, std::nullopt, {{Method::Cancel, {"bob@x.test"}}}},
      {"organizer agent CLIENT, organizer writes", "org@x.test", std::nullopt, client_org, {}},
      {"organizer agent CLIENT, attendee writes", "bob@x.test", client_org,
       replaced(client_org, "NEEDS-ACTION", "ACCEPTED"), {}},
      {"not an attendee", "eve@x.test", invite, accepted, {}},
      {"attendee first store, needs action", "bob@x.test", std::nullopt, invite, {}},
      {"attendee first store, accepted", "bob@x.test", std::nullopt, accepted, {{Method::Reply, {"org@x.test"}}}},
      {"attendee changes partstat", "bob@x.test", invite, accepted, {{Method::Reply, {"org@x.test"}}}},
      {"attendee changes description only", "bob@x.test", invite, described, {}},
      {"attendee moves the event", "bob@x.test", invite, moved, {{Method::Counter, {"org@x.test"}}}},
      {"attendee reorders parameters and name case", "bob@x.test", reordered2, reordered, {}},
      {"attendee deletes: declines", "bob@x.test", invite, std::nullopt, {{Method::Reply, {"org@x.test"}}}},
      {"attendee deletes a declined event", "bob@x.test", replaced(invite, "NEEDS-ACTION", "DECLINED"), std::nullopt,
       {}},
  };
  for (const auto& row : rows) {
    // The Parsed objects sit in these optionals before version() is called and stay there until
    // decide returns, which keeps the component pointers valid.
    std::optional<Parsed> o, n;
    if (row.old_text) o = parsed(*row.old_text);
    if (row.new_text) n = parsed(*row.new_text);
    std::optional<ObjectVersion> ov, nv;
    if (o) ov = o->version();
    if (n) nv = n->version();
    auto got = decide(row.me, ov, nv);
    // A wrong message count ends the whole test here, so the loop below never indexes past the end
    // of row.sent.
    ASSERT_EQ(got.size(), row.sent.size()) << row.what;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].method, row.sent[i].first) << row.what;
      EXPECT_EQ(got[i].recipients, row.sent[i].second) << row.what;
      // Holds for deletions too, where only the old version can supply the summary.
      EXPECT_EQ(got[i].summary, "Plan") << row.what;
    }
  }
  // The decline names only the attendee who removed the event.
  auto o = parsed(invite);
  auto declined = decide("bob@x.test", o.version(), std::nullopt);
  ASSERT_EQ(declined.size(), 1u);
  // The stored status is NEEDS-ACTION, so this exact line shows that the decline rewrote it.
  EXPECT_NE(declined[0].calendar.find("ATTENDEE;PARTSTAT=DECLINED:mailto:bob@x.test"), std::string::npos);
}

TEST(DavOutbound, CarriedCalendars) {
  const std::string invite = event(kInvite);
  auto n = parsed(invite);
  auto requests = decide("org@x.test", std::nullopt, n.version());
  ASSERT_EQ(requests.size(), 1u);
  const auto* request = &requests[0];
  // 33 is the length of both lines with their line ends, 17 for BEGIN:VCALENDAR and 16 for
  // METHOD:REQUEST, so METHOD must directly follow BEGIN, ahead of VERSION.
  EXPECT_EQ(request->calendar.substr(0, 33), "BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\n");

  // A REPLY names only the replying attendee, with the new status.
  auto o = parsed(invite);
  auto a = parsed(replaced(invite, "PARTSTAT=NEEDS-ACTION", "PARTSTAT=TENTATIVE"));
  auto replies = decide("bob@x.test", o.version(), a.version());
  ASSERT_EQ(replies.size(), 1u);
  const auto* reply = &replies[0];
  EXPECT_NE(reply->calendar.find("METHOD:REPLY"), std::string::npos);
  EXPECT_NE(reply->calendar.find("PARTSTAT=TENTATIVE"), std::string::npos);
  EXPECT_EQ(reply->calendar.find("carl@x.test"), std::string::npos);

  // A TZID's letter case is a change of timing.
  auto z1 = parsed(replaced(invite, "DTSTART:", "DTSTART;TZID=Europe/Paris:"));
  auto z2 = parsed(replaced(invite, "DTSTART:", "DTSTART;TZID=europe/paris:"));
  // Bob's status is the same in both versions, so the COUNTER can come only from the changed TZID
  // text.
  auto counters = decide("bob@x.test", z1.version(), z2.version());
  ASSERT_EQ(counters.size(), 1u);
  const auto* counter = &counters[0];
  EXPECT_EQ(counter->method, Method::Counter);
}

TEST(DavOutbound, DeliverableIsTheSubmissionPathRule) {
  struct Case {
    std::string address;
    bool ok;
  };
  // Quotes are accepted around a plain local part but do not make a space acceptable. The long
  // address has 327 characters. The literal with control characters is split before bcc because b
  // and c are hex digits and would otherwise join the \x0c escape.
  const std::vector<Case> cases = {
      {"bob@x.test", true},
      {"\"b.o\"@x.test", true},
      {"bob@x.test> notify=success orcpt=rfc822", false},
      {"bob@x.test <eve@y.test>", false},
      {"bob@x.test eve@y.test", false},
      {"\"b x\"@x.test", false},
      {"bob@x.test\x0b\x0c" "bcc: eve@y.test", false},
      {"<bob@x.test>", false},
      {" bob@x.test", false},
      {"@relay.test:bob@x.test", false},
      {"bob@x.test;x", false},
      {std::string(320, 'b') + "@x.test", false},
      {"bob", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(deliverable(c.address), c.ok) << c.address;
}

TEST(DavOutbound, WithMethodRewritesTheMethodLine) {
  // The input has a folded METHOD, an empty line, a second method in lower case and mixed line
  // ends. One METHOD line must remain, with its folded continuation gone and each line ending in
  // CRLF.
  EXPECT_EQ(with_method("BEGIN:VCALENDAR\nMETHOD:PUB\n LISH\n\nmethod:x\r\nBEGIN:VEVENT\nEND:VEVENT\nEND:VCALENDAR\n",
                        Method::Cancel),
            "BEGIN:VCALENDAR\r\nMETHOD:CANCEL\r\nBEGIN:VEVENT\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
  // Without a VCALENDAR line there is no place for a METHOD, so the text comes back as it was.
  EXPECT_EQ(with_method("BEGIN:VEVENT\r\nEND:VEVENT\r\n", Method::Request), "BEGIN:VEVENT\r\nEND:VEVENT\r\n");
}

}  // namespace
}  // namespace mirvak::davd::outbound
