// The JSContact and JSCalendar projections, field by field against
// hand-checked cards and events, on objects written into an embedded store
// through the DAV storage and read back by the groupware loader.
#include "jmap/groupware/calendars.hpp"
#include "jmap/groupware/contacts.hpp"
#include "jmap/groupware/jscalendar.hpp"
#include "jmap/groupware/jscontact.hpp"
#include "jmap/groupware/methods.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "store/testing/store_fixture.hpp"

namespace mirvak::jmap::groupware {
namespace {

namespace json = boost::json;
using store::dav::DavKind;
using store::testing::ok;

// Parses a wanted literal into a value, so spacing and member order in it do not matter when it is
// compared. A literal that is not valid JSON throws and fails the test, rather than comparing
// unequal.
json::value json_in(std::string_view s) { return json::parse(s); }

// The literals in the case tables are written with bare line feeds; this gives them the CRLF line
// ends that vCard and iCalendar use. Text that already has CRLF would come out with the carriage
// return doubled, so pass bare line feeds. An escaped line break inside a value is a backslash and
// an "n" here and passes through unchanged.
std::string crlf_text(std::string_view lines) {
  std::string out;
  for (char c : lines) {
    if (c == '\n') out += "\r\n";
    else out += c;
  }
  return out;
}

// Fixture of the tests that take an object through the store. The JsCalendar tests at the end call
// the conversion functions directly and do without it.
class ProjectionTest : public store::testing::StoreTest {
 protected:
  // Both the write and the load in shown() use this account, so an object is looked up where it
  // was written.
  BoundAccount acct{"t1", "alice@example.com", "alice@example.com"};

  // Writes the object, loads it back by id and returns what JMAP shows.
  json::value shown(const GroupwareKind& kind, std::string_view text) {
    const DavKind sk = kind.address_book ? DavKind::AddressBook : DavKind::Calendar;
    const std::string coll(kind.default_collection);
    // Runs once per case of a table, so from the second case on the collection is there already
    // and the call still has to report success.
    EXPECT_TRUE(run(store_.dav_create_collection(acct.tenant, acct.account, sk, coll, "")));
    // Each case is stored under the same name, "obj". Within one test a write therefore replaces
    // the object of the case before it, and the load below must bring back the new text, not the
    // old one.
    ok(run(store_.dav_put_object(acct.tenant, acct.account, sk, coll, "obj", crlf_text(text),
                                 store::dav::WriteCondition::none())));
    // The id joins collection and object name with a colon, such as "contacts:obj". It is the one
    // id asked for, so the first item is the object just written.
    auto loaded = run(load(kind, store_, acct, std::vector<std::string>{coll + ":obj"}, nullptr, true));
    if (!loaded) return loaded.error();
    // An empty result becomes a JSON null, which fails the callers' is_object check instead of
    // reading past an empty list.
    if (loaded->items.empty()) return nullptr;
    return loaded->items[0].object;
  }
};

// An unescaped comma in N separates values, so "John,Paul" gives two "given" components, while an
// escaped one stays in its value, "Q,R". An unknown KIND, a REV without a time and an empty FN
// leave their members out, but an empty UID is kept as an empty "uid". URL and BDAY have no
// counterpart in the wanted card. Whole cards are compared, so a projection that starts to emit
// one of them needs its case changed here.
TEST_F(ProjectionTest, ContactCards) {
  // One row of the table; `name` is printed with a failed check, since the checks in the loop are
  // the same lines for each case.
  struct Case {
    const char* name;
    const char* vcard;
    const char* want;  // the card without its "id" and "addressBookIds"
  };
  const Case cases[] = {
      {"names, escaped comma, group kind, basic REV",
       "BEGIN:VCARD\nVERSION:4.0\nUID:urn:uuid:1\nKIND:Group\nREV:20240301T101530Z\nFN:Dr. John Q\\,R Doe\n"
       "N:Doe;John;Q\\,R;Dr.;Jr.\nEND:VCARD\n",
       R"({"@type":"Card","version":"1.0","uid":"urn:uuid:1","kind":"group","updated":"2024-03-01T10:15:30Z",
           "name":{"@type":"Name","full":"Dr. John Q,R Doe","components":[
             {"@type":"NameComponent","kind":"surname","value":"Doe"},
             {"@type":"NameComponent","kind":"given","value":"John"},
             {"@type":"NameComponent","kind":"given2","value":"Q,R"},
             {"@type":"NameComponent","kind":"title","value":"Dr."},
             {"@type":"NameComponent","kind":"credential","value":"Jr."}]}})"},
      {"two given names, empty FN, unknown kind, date-only REV",
       "BEGIN:VCARD\nVERSION:4.0\nFN:\nN:Doe;John,Paul;;;\nKIND:x-robot\nREV:20240301\nEND:VCARD\n",
       R"({"@type":"Card","version":"1.0","name":{"@type":"Name","components":[
             {"@type":"NameComponent","kind":"surname","value":"Doe"},
             {"@type":"NameComponent","kind":"given","value":"John"},
             {"@type":"NameComponent","kind":"given","value":"Paul"}]}})"},
      {"addresses, phones, emails with contexts and preference",
       "BEGIN:VCARD\nVERSION:4.0\nFN:A\nUID:\n"
       "ADR;TYPE=work;LABEL=\"1 Main St\\nSpringfield\";CC=US:;;1 Main St;Springfield;IL;62701;USA\n"
       "ADR:;;;;;;\nTEL;TYPE=CELL,WORK;PREF=+5:+1 555\nTEL;TYPE=\"home\",fax;PREF=101:+1 556\n"
       "TEL;TYPE=main-number;PREF=0:+1 557\nEMAIL;TYPE=home;PREF=1:a@example.com\nEMAIL:\n"
       "EMAIL;PREF=-1:b@example.com\nEND:VCARD\n",
       R"({"@type":"Card","version":"1.0","uid":"","name":{"@type":"Name","full":"A"},
           "addresses":{"0":{"@type":"Address","full":"1 Main St\nSpringfield","countryCode":"US",
             "contexts":{"work":true},"components":[
             {"@type":"AddressComponent","kind":"name","value":"1 Main St"},
             {"@type":"AddressComponent","kind":"locality","value":"Springfield"},
             {"@type":"AddressComponent","kind":"region","value":"IL"},
             {"@type":"AddressComponent","kind":"postcode","value":"62701"},
             {"@type":"AddressComponent","kind":"country","value":"USA"}]}},
           "phones":{"0":{"@type":"Phone","number":"+1 555","features":{"mobile":true},"contexts":{"work":true},"pref":5},
                     "1":{"@type":"Phone","number":"+1 556","features":{"fax":true},"contexts":{"private":true}},
                     "2":{"@type":"Phone","number":"+1 557","features":{"mainNumber":true}}},
           "emails":{"0":{"@type":"EmailAddress","address":"a@example.com","contexts":{"private":true},"pref":1},
                     "1":{"@type":"EmailAddress","address":"b@example.com"}}})"},
      {"organizations, titles, nicknames, services, notes",
       "BEGIN:VCARD\nVERSION:4.0\nORG:Acme;;Sales\nORG:;\nTITLE:Boss\nROLE:Chair\nNICKNAME:Jim,Jimmy\n"
       "IMPP;SERVICE-TYPE=XMPP:xmpp:j@example.com\nSOCIALPROFILE:https://example.com/j\nNOTE:a\\nb\\;c\n"
       "URL:https://ignored.example\nBDAY:19700101\nEND:VCARD\n",
       R"({"@type":"Card","version":"1.0",
           "organizations":{"0":{"@type":"Organization","name":"Acme","units":[{"@type":"OrgUnit","name":"Sales"}]}},
           "titles":{"0":{"@type":"Title","kind":"title","name":"Boss"},"1":{"@type":"Title","kind":"role","name":"Chair"}},
           "nicknames":{"0":{"@type":"Nickname","name":"Jim"},"1":{"@type":"Nickname","name":"Jimmy"}},
           "onlineServices":{"0":{"@type":"OnlineService","uri":"xmpp:j@example.com","service":"XMPP"},
                             "1":{"@type":"OnlineService","uri":"https://example.com/j"}},
           "notes":{"0":{"@type":"Note","note":"a\nb;c"}}})"},
      {"media and members",
       "BEGIN:VCARD\nVERSION:4.0\nPHOTO:data:image/png;base64,iVBORw0KGgo=\nPHOTO;TYPE=JPG:https://example.com/p.jpg\n"
       "LOGO;MEDIATYPE=:https://example.com/l\nMEMBER:urn:uuid:abc\nMEMBER:mailto:x@example.com\nEND:VCARD\n",
       R"({"@type":"Card","version":"1.0",
           "media":{"0":{"@type":"Media","kind":"photo","size":34},
                    "1":{"@type":"Media","kind":"photo","uri":"https://example.com/p.jpg","mediaType":"image/jpeg"},
                    "2":{"@type":"Media","kind":"logo","uri":"https://example.com/l","mediaType":""}},
           "members":{"abc":true,"mailto:x@example.com":true}})"},
  };
  for (const auto& c : cases) {
    json::value got = shown(contacts::kind(), c.vcard);
    // ASSERT rather than EXPECT, because get_object needs an object. It leaves the test at once,
    // so the cases after a failing one do not run.
    ASSERT_TRUE(got.is_object()) << c.name << ": " << json::serialize(got);
    json::object card = got.get_object();
    EXPECT_EQ(card.at("id"), "contacts:obj") << c.name;
    EXPECT_EQ(card.at("addressBookIds"), json_in(R"({"contacts":true})")) << c.name;
    // The two members that depend on where the card is stored are checked above and taken out
    // here. The rest is compared as a whole, so an unexpected extra member fails the case too.
    card.erase("id");
    card.erase("addressBookIds");
    EXPECT_EQ(json::value(card), json_in(c.want)) << c.name;
  }
}

TEST_F(ProjectionTest, ContactBounds) {
  std::string many = "BEGIN:VCARD\nVERSION:4.0\n";
  // Writes u0 to u64, one address more than is kept. The first 64 win and the last is dropped
  // without refusing the card.
  for (int i = 0; i < 65; ++i) many += "EMAIL:u" + std::to_string(i) + "@example.com\n";
  // The limit is tested together with the boundary rule: were it one byte lower, cut() would land
  // inside the two-byte character and step back to 8190.
  many += "NOTE:" + std::string(8190, 'x') + "\xC3\xA9" + "tail\nEND:VCARD\n";
  json::value got = shown(contacts::kind(), many);
  ASSERT_TRUE(got.is_object());
  const auto& emails = got.at("emails").get_object();
  EXPECT_EQ(emails.size(), 64u);
  EXPECT_EQ(emails.at("63").at("address"), "u63@example.com");
  // 8190 bytes and a two-byte character fit; the rest is cut.
  EXPECT_EQ(got.at("notes").at("0").at("note").get_string().size(), 8192u);

  // Not a vCard, and a vCard that does not parse: no card.
  EXPECT_FALSE(jscontact::vcard_to_jscontact("BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n"));
  // The END line is missing here; no partial card is built from the FN that was read.
  EXPECT_FALSE(jscontact::vcard_to_jscontact("BEGIN:VCARD\r\nFN:x\r\n"));
  // Invalid UTF-8 is replaced, not refused.
  auto card = jscontact::vcard_to_jscontact("BEGIN:VCARD\r\nFN:a\xFF" "b\r\nEND:VCARD\r\n");
  ASSERT_TRUE(card);
  // The byte FF cannot occur in UTF-8 and comes back as U+FFFD, the bytes EF BF BD. The "b" is a
  // literal of its own because a hex escape takes in the hex digits that follow it, and b is one.
  EXPECT_EQ(card->at("name").at("full"), "a\xEF\xBF\xBD" "b");
}

// An instance with a RECURRENCE-ID becomes a patch in "recurrenceOverrides" that holds its
// differences from the series: a changed member with its new value, a member the instance lacks as
// null, an equal one not at all. In the first case the moved day has no DTSTAMP, CREATED, DTEND,
// TRANSP or alarm, so five members are null. A VEVENT with another UID adds nothing to the event.
TEST_F(ProjectionTest, CalendarEvents) {
  // The wanted text also pins down what is chosen or left out. DURATION wins over DTEND, so
  // "PT15M" stands although DTEND is two hours after the start. Midnight to one second past the
  // next midnight is 86401 seconds, "P1DT1S", and a DTEND equal to DTSTART gives no duration.
  // INTERVAL=1 is omitted, an unreadable BYDAY entry is dropped from its list, and an RRULE
  // without FREQ gives no rule.
  struct Case {
    const char* name;
    const char* ical;
    const char* want;  // the event without "id" and "calendarIds"
  };
  // Override keys and rule ends are clock times in the event's zone. With Berlin at +01:00, the
  // RECURRENCE-ID 20240303T090000Z is keyed 2024-03-03T10:00:00, and an UNTIL of 09:00 UTC ends
  // the rule at 10:00. An UNTIL that is a bare date runs to 23:59:59 of that day. A plain RDATE
  // gives an empty patch, one with a period adds its duration. An alarm without a UID is keyed by
  // its position counted from 1, so the second one is "2" although the first has a UID as key; one
  // with an unreadable trigger is dropped.
  const Case cases[] = {
      {"all day, derived duration, an alarm and a moved instance",
       "BEGIN:VCALENDAR\nVERSION:2.0\nBEGIN:VEVENT\nUID:e1\nDTSTAMP:20240201T080000Z\nCREATED:2024-01-01T00:00:00Z\n"
       "DTSTART;VALUE=DATE:20240301\nDTEND;VALUE=DATE:20240302\nSUMMARY:Holiday\nTRANSP:Transparent\n"
       "BEGIN:VALARM\nACTION:DISPLAY\nTRIGGER:-PT15M\nEND:VALARM\nEND:VEVENT\n"
       "BEGIN:VEVENT\nUID:e1\nRECURRENCE-ID;VALUE=DATE:20240308\nDTSTART;VALUE=DATE:20240309\nSUMMARY:Moved\nEND:VEVENT\n"
       "END:VCALENDAR\n",
       R"({"@type":"Event","uid":"e1","updated":"2024-02-01T08:00:00Z","created":"2024-01-01T00:00:00Z",
           "start":"2024-03-01T00:00:00","showWithoutTime":true,"duration":"P1D","title":"Holiday",
           "freeBusyStatus":"free",
           "alerts":{"1":{"@type":"Alert","action":"display",
                          "trigger":{"@type":"OffsetTrigger","offset":"-PT15M"}}},
           "recurrenceOverrides":{"2024-03-08T00:00:00":{"start":"2024-03-09T00:00:00","title":"Moved",
             "updated":null,"created":null,"duration":null,"freeBusyStatus":null,"alerts":null}}})"},
      {"time zone, recurrence rule, status, privacy, sequence",
       "BEGIN:VCALENDAR\nVERSION:2.0\nBEGIN:VTIMEZONE\nTZID:Europe/Berlin\nBEGIN:STANDARD\nDTSTART:19701025T030000\n"
       "TZOFFSETFROM:+0200\nTZOFFSETTO:+0100\nEND:STANDARD\nEND:VTIMEZONE\nBEGIN:VEVENT\nUID:e2\n"
       "DTSTART;TZID=Europe/Berlin:20240301T100000\nDTEND;TZID=Europe/Berlin:20240301T113000\nSEQUENCE:+3\n"
       "STATUS:CONFIRMED\nCLASS:confidential\nTRANSP:OPAQUE\nLOCATION:Room 1\\, east\n"
       "RRULE:FREQ=WEEKLY;BYDAY=MO,-1FR,xx;COUNT=10;INTERVAL=1\nRRULE:freq=monthly;INTERVAL=2;BYMONTHDAY=1,-1,x;"
       "BYMONTH=1,,3;UNTIL=20241231\nRRULE:BYDAY=MO\nEXDATE;TZID=Europe/Berlin:20240308T100000\nEND:VEVENT\n"
       "END:VCALENDAR\n",
       R"({"@type":"Event","uid":"e2","start":"2024-03-01T10:00:00","timeZone":"Europe/Berlin","duration":"PT1H30M",
           "sequence":3,"status":"confirmed","privacy":"secret","freeBusyStatus":"busy",
           "locations":{"0":{"@type":"Location","name":"Room 1, east"}},
           "recurrenceRules":[
             {"@type":"RecurrenceRule","frequency":"weekly","count":10,
              "byDay":[{"@type":"NDay","day":"mo"},{"@type":"NDay","day":"fr","nthOfPeriod":-1}]},
             {"@type":"RecurrenceRule","frequency":"monthly","interval":2,"byMonthDay":[1,-1],
              "byMonth":["1","","3"],"until":"2024-12-31T23:59:59"}],
           "recurrenceOverrides":{"2024-03-08T10:00:00":{"excluded":true}}})"},
      {"rule end, moved, added and excluded instances written in UTC read in the event's zone",
       "BEGIN:VCALENDAR\nVERSION:2.0\nBEGIN:VTIMEZONE\nTZID:Europe/Berlin\nBEGIN:STANDARD\nDTSTART:19701025T030000\n"
       "TZOFFSETFROM:+0200\nTZOFFSETTO:+0100\nEND:STANDARD\nEND:VTIMEZONE\n"
       "BEGIN:VEVENT\nUID:e6\nRECURRENCE-ID:20240303T090000Z\nDTSTART;TZID=Europe/Berlin:20240303T120000\n"
       "DURATION:PT1H\nSUMMARY:Daily\nEND:VEVENT\n"
       "BEGIN:VEVENT\nUID:other\nRECURRENCE-ID:20240302T090000Z\nDTSTART:20240302T090000Z\nEND:VEVENT\n"
       "BEGIN:VEVENT\nUID:e6\nDTSTART;TZID=Europe/Berlin:20240301T100000\nDURATION:PT1H\nSUMMARY:Daily\n"
       "RRULE:FREQ=DAILY;UNTIL=20240305T090000Z\nEXDATE:20240304T090000Z,20240305T090000Z\n"
       "RDATE;TZID=Europe/Berlin:20240310T100000\nRDATE;VALUE=PERIOD:20240311T090000Z/PT2H\n"
       "BEGIN:VALARM\nUID:a-end\nACTION:EMAIL\nTRIGGER;RELATED=END:PT5M\nACKNOWLEDGED:20240301T090500Z\nEND:VALARM\n"
       "BEGIN:VALARM\nACTION:AUDIO\nTRIGGER;VALUE=DATE-TIME:20240229T230000Z\nEND:VALARM\n"
       "BEGIN:VALARM\nACTION:DISPLAY\nTRIGGER:soon\nEND:VALARM\nEND:VEVENT\nEND:VCALENDAR\n",
       R"({"@type":"Event","uid":"e6","start":"2024-03-01T10:00:00","timeZone":"Europe/Berlin","duration":"PT1H",
           "title":"Daily",
           "recurrenceRules":[{"@type":"RecurrenceRule","frequency":"daily","until":"2024-03-05T10:00:00"}],
           "alerts":{
             "a-end":{"@type":"Alert","action":"email","acknowledged":"2024-03-01T09:05:00Z",
                      "trigger":{"@type":"OffsetTrigger","offset":"PT5M","relativeTo":"end"}},
             "2":{"@type":"Alert","action":"display",
                  "trigger":{"@type":"AbsoluteTrigger","when":"2024-02-29T23:00:00Z"}}},
           "recurrenceOverrides":{
             "2024-03-03T10:00:00":{"start":"2024-03-03T12:00:00","alerts":null},
             "2024-03-04T10:00:00":{"excluded":true},
             "2024-03-05T10:00:00":{"excluded":true},
             "2024-03-10T10:00:00":{},
             "2024-03-11T10:00:00":{"duration":"PT2H"}}})"},
      {"a UTC series ends at the UTC clock time, a floating one at its own",
       "BEGIN:VCALENDAR\nBEGIN:VEVENT\nUID:e7\nDTSTART:20240301T100000Z\nRRULE:FREQ=WEEKLY;UNTIL=20240329T100000Z\n"
       "RRULE:FREQ=MONTHLY;UNTIL=20240601T100000\nEND:VEVENT\nEND:VCALENDAR\n",
       R"({"@type":"Event","uid":"e7","start":"2024-03-01T10:00:00","timeZone":"Etc/UTC",
           "recurrenceRules":[{"@type":"RecurrenceRule","frequency":"weekly","until":"2024-03-29T10:00:00"},
                              {"@type":"RecurrenceRule","frequency":"monthly","until":"2024-06-01T10:00:00"}]})"},
      {"participants: organizer also attendee, mixed-case prefix, chair, reply",
       "BEGIN:VCALENDAR\nVERSION:2.0\nBEGIN:VEVENT\nUID:e3\nDTSTART:20240301T100000Z\nDURATION:PT15M\n"
       "DTEND:20240301T120000Z\nORGANIZER;CN=\"Boss\\, Big\":mailto:boss@example.com\n"
       "ATTENDEE;ROLE=chair;PARTSTAT=accepted;RSVP=TRUE:MAILTO:boss@example.com\n"
       "ATTENDEE;PARTSTAT=maybe;RSVP=no:Mailto:x@example.com\nSTATUS:FINAL\nEND:VEVENT\nEND:VCALENDAR\n",
       R"({"@type":"Event","uid":"e3","start":"2024-03-01T10:00:00","timeZone":"Etc/UTC","duration":"PT15M",
           "participants":{
             "boss@example.com":{"@type":"Participant","email":"boss@example.com",
               "sendTo":{"imip":"mailto:boss@example.com"},"roles":{"attendee":true,"chair":true},
               "participationStatus":"accepted","expectReply":true},
             "Mailto:x@example.com":{"@type":"Participant","email":"Mailto:x@example.com",
               "sendTo":{"imip":"mailto:Mailto:x@example.com"},"roles":{"attendee":true},"expectReply":false}}})"},
      {"spans and a DTEND before DTSTART",
       "BEGIN:VCALENDAR\nBEGIN:VEVENT\nUID:\nDTSTART:20240301T000000\nDTEND:20240302T000001\nEND:VEVENT\nEND:VCALENDAR\n",
       R"({"@type":"Event","uid":"","start":"2024-03-01T00:00:00","duration":"P1DT1S"})"},
      {"end before start",
       "BEGIN:VCALENDAR\nBEGIN:VEVENT\nDTSTART:20240301T100000\nDTEND:20240301T100000\nEND:VEVENT\nEND:VCALENDAR\n",
       R"({"@type":"Event","start":"2024-03-01T10:00:00"})"},
  };
  for (const auto& c : cases) {
    json::value got = shown(calendars::kind(), c.ical);
    ASSERT_TRUE(got.is_object()) << c.name << ": " << json::serialize(got);
    json::object ev = got.get_object();
    // "personal" is the default collection that shown() wrote to, as "contacts" is for cards;
    // renaming either in its kind breaks these checks.
    EXPECT_EQ(ev.at("calendarIds"), json_in(R"({"personal":true})")) << c.name;
    // Unlike in the card test, the id is removed without a check of its value.
    ev.erase("id");
    ev.erase("calendarIds");
    EXPECT_EQ(json::value(ev), json_in(c.want)) << c.name;
  }
  // A calendar holding only a to-do shows no event.
  EXPECT_FALSE(jscalendar::ical_to_jscalendar("BEGIN:VCALENDAR\r\nBEGIN:VTODO\r\nUID:t\r\nEND:VTODO\r\nEND:VCALENDAR\r\n"));
}

// utc_stamp writes the extended form, drops a fraction of a second and trims spaces around the
// input; a time without "Z" or a date alone gives nothing. epoch_secs does take a date alone, as
// its midnight.
TEST(JsCalendarTimes, StampsAndSeconds) {
  EXPECT_EQ(jscalendar::utc_stamp("20240301T101530.25Z"), "2024-03-01T10:15:30Z");
  EXPECT_EQ(jscalendar::utc_stamp(" 2024-03-01T10:15:30Z "), "2024-03-01T10:15:30Z");
  EXPECT_EQ(jscalendar::utc_stamp("20240301T101530"), std::nullopt);
  EXPECT_EQ(jscalendar::utc_stamp("20240301"), std::nullopt);
  EXPECT_EQ(jscalendar::epoch_secs("19700101"), 0);
  // 19783 days since 1970 make 1709251200 seconds, and 10:15:30 adds 36930.
  EXPECT_EQ(jscalendar::epoch_secs("20240301T101530Z"), 1709288130);
  // Month 13 runs on into January of the next year.
  EXPECT_EQ(jscalendar::epoch_secs("20231301"), jscalendar::epoch_secs("20240101"));
  // Seven digits are one short of a date and are refused, not read as a shorter one.
  EXPECT_EQ(jscalendar::epoch_secs("2024030"), std::nullopt);
}

// The organizer takes one of the 64 places, which leaves 63 for a0 to a62; a63 would be the 65th
// participant. The surplus is dropped and the event is still built.
TEST(JsCalendarParticipants, SixtyFourAtMost) {
  std::string text = "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nORGANIZER:mailto:o@example.com\r\n";
  for (int i = 0; i < 70; ++i) text += "ATTENDEE:mailto:a" + std::to_string(i) + "@example.com\r\n";
  text += "END:VEVENT\r\nEND:VCALENDAR\r\n";
  auto ev = jscalendar::ical_to_jscalendar(text);
  ASSERT_TRUE(ev);
  const auto& p = ev->at("participants").get_object();
  EXPECT_EQ(p.size(), 64u);
  EXPECT_TRUE(p.contains("o@example.com"));
  EXPECT_TRUE(p.contains("a62@example.com"));
  EXPECT_FALSE(p.contains("a63@example.com"));
}

// The series is the event wherever its moved instances stand in the object;
// an object holding only moved instances shows the first of them.
TEST(JsCalendarSeries, MovedInstancesDoNotStandForTheSeries) {
  // Both blocks carry the same UID, so RECURRENCE-ID is what marks this one as an instance.
  // Neither has a DTSTART: the test also relies on an event being built without one.
  const std::string moved = "BEGIN:VEVENT\r\nUID:s\r\nRECURRENCE-ID:20240311T090000Z\r\nSUMMARY:Moved\r\nEND:VEVENT\r\n";
  const std::string series = "BEGIN:VEVENT\r\nUID:s\r\nRRULE:FREQ=WEEKLY\r\nSUMMARY:Series\r\nEND:VEVENT\r\n";
  // `body` owns its text because the joined strings are temporaries; `title` may be a view, as it
  // points at literals.
  struct Case {
    std::string body;
    std::string_view title;
  };
  // The first two bodies hold the same blocks in both orders, so a projection that simply took the
  // first or the last VEVENT would fail one of them.
  for (const Case& c : {Case{series + moved, "Series"}, Case{moved + series, "Series"}, Case{moved, "Moved"}}) {
    auto ev = jscalendar::ical_to_jscalendar("BEGIN:VCALENDAR\r\n" + c.body + "END:VCALENDAR\r\n");
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->at("title").as_string(), c.title) << c.body;
  }
}

}  // namespace
}  // namespace mirvak::jmap::groupware
