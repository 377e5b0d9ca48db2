// The item writer against the tree it stands in for, and the bounds and
// keys of the projection cache.
#include "jmap/groupware/projection_cache.hpp"

#include "core/json.hpp"
#include "jmap/envelope.hpp"
#include "jmap/groupware/calendars.hpp"
#include "jmap/groupware/contacts.hpp"
#include "jmap/groupware/groupware.hpp"
#include "jmap/groupware/jscalendar.hpp"
#include "jmap/groupware/text.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>

namespace mirvak::jmap::groupware {
namespace {

namespace json = boost::json;

// The cases are written with bare newlines for legibility, while iCalendar and vCard lines end in
// CRLF. A text that already has CRLF must not pass through here, as its line ends would become CR
// CR LF.
std::string crlf(std::string_view lines) {
  std::string out;
  for (char c : lines) {
    if (c == '\n') out += "\r\n";
    else out += c;
  }
  return out;
}

// Gives each call a writer of its own, so the result is the text of exactly one item and can be
// compared byte for byte.
std::string written(const GroupwareKind& kind, const Projection& p, std::string_view collection, std::string_view id,
                    const std::vector<std::string_view>* properties = nullptr) {
  core::JsonWriter w;
  write_item(w, kind, p, collection, id, properties);
  return w.take();
}

// What item get answers from the tree: the whole object, or "id" and each
// named member the object has.
std::string from_tree(const json::object& item, const std::vector<std::string_view>* properties) {
  if (!properties) return sorted_json(item);
  json::object picked;
  // Taken whether or not it is named, as write_item does. at() throws when the member is missing,
  // so the item must have gone through with_ids first. Naming "id" again in the list merely
  // assigns the same value, and the order of picking does not matter because sorted_json orders
  // the result.
  picked["id"] = item.at("id");
  for (auto name : *properties)
    if (const json::value* v = item.if_contains(name)) picked[name] = *v;
  return sorted_json(picked);
}

// Compares two independent routes to the same answer: write_item splicing stored member texts, and
// sorted_json walking a full tree that with_ids completed. Each of the four cases runs with two
// collection names and five choices of properties (all of them, and the four lists), which makes
// 40 comparisons.
TEST(ProjectionWriter, WritesWhatTheTreeWriterWrites) {
  struct Case {
    const GroupwareKind& kind;
    const char* text;
  };
  // The first event mixes a zone, escapes, non-ASCII text, participants, a rule, an alarm and a
  // moved instance. Its location is stored with an escaped comma and backslash and reads Room "1",
  // east\west, so the quotes and the backslash must be escaped anew for JSON. The third has a UID
  // and nothing else, and the last is a card, to run the other kind's container-ids member through
  // the merge.
  const Case cases[] = {
      {calendars::kind(),
       "BEGIN:VCALENDAR\nVERSION:2.0\nBEGIN:VTIMEZONE\nTZID:Europe/Berlin\nBEGIN:STANDARD\nDTSTART:19701025T030000\n"
       "TZOFFSETFROM:+0200\nTZOFFSETTO:+0100\nEND:STANDARD\nEND:VTIMEZONE\nBEGIN:VEVENT\nUID:e2\n"
       "DTSTART;TZID=Europe/Berlin:20240301T100000\nDTEND;TZID=Europe/Berlin:20240301T113000\nSEQUENCE:3\n"
       "STATUS:CONFIRMED\nCLASS:PRIVATE\nLOCATION:Room \"1\"\\, east\\\\west\nSUMMARY:Caf\xC3\xA9 \xE2\x80\x94 plan\n"
       "DESCRIPTION:line one\\nline two\\ttab\nORGANIZER;CN=Ann:mailto:ann@example.com\n"
       "ATTENDEE;PARTSTAT=ACCEPTED;RSVP=TRUE:mailto:bob@example.com\n"
       "RRULE:FREQ=WEEKLY;BYDAY=MO,-1FR;COUNT=10\nEXDATE;TZID=Europe/Berlin:20240308T100000\n"
       "BEGIN:VALARM\nACTION:DISPLAY\nTRIGGER:-PT15M\nEND:VALARM\nEND:VEVENT\n"
       "BEGIN:VEVENT\nUID:e2\nRECURRENCE-ID;TZID=Europe/Berlin:20240315T100000\n"
       "DTSTART;TZID=Europe/Berlin:20240315T120000\nDURATION:PT1H\nSUMMARY:Moved\nEND:VEVENT\nEND:VCALENDAR\n"},
      {calendars::kind(),
       "BEGIN:VCALENDAR\nVERSION:2.0\nBEGIN:VEVENT\nUID:e1\nDTSTAMP:20240201T080000Z\nCREATED:20240101T000000Z\n"
       "DTSTART;VALUE=DATE:20240301\nSUMMARY:Holiday\nTRANSP:TRANSPARENT\nEND:VEVENT\nEND:VCALENDAR\n"},
      {calendars::kind(), "BEGIN:VCALENDAR\nVERSION:2.0\nBEGIN:VEVENT\nUID:bare\nEND:VEVENT\nEND:VCALENDAR\n"},
      {contacts::kind(),
       "BEGIN:VCARD\nVERSION:4.0\nUID:urn:uuid:1\nFN:Dr. John Q\\,R Doe\nN:Doe;John;Q\\,R;Dr.;Jr.\n"
       "EMAIL;TYPE=home;PREF=1:a@example.com\nTEL;TYPE=CELL:+1 555\nEND:VCARD\n"},
  };
  // The empty list must still give "id". The third names "id" itself, the ids members of both
  // kinds, of which an item has just its own, and a name that no item has. The lists stand
  // unsorted here and are put in order before use.
  const std::vector<std::string_view> picks[] = {
      {},
      {"title", "uid"},
      {"calendarIds", "addressBookIds", "id", "nope", "@type", "start"},
      {"zzz", "recurrenceOverrides", "alerts", "name", "emails"},
  };
  for (const auto& c : cases) {
    auto projected = c.kind.project(crlf(c.text));
    ASSERT_TRUE(projected) << c.text;
    // Passes a copy, because make_projection takes its object by value and the original is still
    // needed for with_ids below.
    const auto p = make_projection(*projected);
    // The collection is written as a JSON key and the id as a value, so the quotes here and the
    // backslash in the id check escaping in both places: obj\1.ics must come out as obj\\1.ics.
    for (std::string_view collection : {"personal", "a \"quoted\" one"}) {
      const std::string id = std::string(collection) + ":obj\\1.ics";
      const json::object tree = with_ids(*projected, c.kind, collection, id);
      EXPECT_EQ(written(c.kind, *p, collection, id), from_tree(tree, nullptr)) << c.text;
      // A copy of each list, since the originals are const and the next lines change it.
      for (auto names : picks) {
        // write_item looks names up by binary search, so its list has to be sorted; from_tree
        // would take any order. The third list becomes @type, addressBookIds, calendarIds, id,
        // nope, start.
        std::sort(names.begin(), names.end());
        names.erase(std::unique(names.begin(), names.end()), names.end());
        EXPECT_EQ(written(c.kind, *p, collection, id, &names), from_tree(tree, &names)) << c.text;
      }
    }
    // The text reads back as the tree.
    EXPECT_EQ(json::parse(written(c.kind, *p, "personal", "personal:x")),
              json::value(with_ids(*projected, c.kind, "personal", "personal:x")));
  }
}

// The event's member texts written straight from the parsed calendar are
// those of its tree, byte for byte, and read back as the tree; so are the
// items written from either projection.
TEST(ProjectionWriter, TextsStraightFromTheCalendarAreTheTreesTexts) {
  // Gives Berlin both of its offsets, with summer time from the last Sunday of March, which is the
  // 31st in 2024. The March 2024 dates below are thus at +0100: an EXDATE of 20240315T090000Z is
  // the 10:00 local instance of that day.
  const std::string zone =
      "BEGIN:VTIMEZONE\nTZID:Europe/Berlin\nBEGIN:STANDARD\nDTSTART:19701025T030000\n"
      "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\nTZOFFSETFROM:+0200\nTZOFFSETTO:+0100\nEND:STANDARD\n"
      "BEGIN:DAYLIGHT\nDTSTART:19700329T020000\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\nTZOFFSETFROM:+0100\n"
      "TZOFFSETTO:+0200\nEND:DAYLIGHT\nEND:VTIMEZONE\n";
  auto cal = [](const std::string& body) { return "BEGIN:VCALENDAR\nVERSION:2.0\n" + body + "END:VCALENDAR\n"; };
  // Fixes the UID to u1, so instances written out beside it with the same UID belong to its
  // series. Cases that need another UID, an empty one or none spell out their VEVENT instead.
  auto ev = [](const std::string& props) { return "BEGIN:VEVENT\nUID:u1\n" + props + "END:VEVENT\n"; };
  // Nothing here lists an expected result: the two converters are held against each other, so a
  // case shows that they agree and not which reading is right. Broken values belong in the list
  // for that reason, since both must drop or repair them alike.
  const std::string cases[] = {
      // Times: in a zone, UTC, floating, all-day, spans from DTEND, DURATION winning.
      cal(zone + ev("DTSTART;TZID=Europe/Berlin:20240301T100000\nDTEND;TZID=Europe/Berlin:20240301T113000\n")),
      cal(ev("DTSTART:20240301T100000Z\nDTEND:20240302T100001Z\nDTSTAMP:20240201T080000Z\n")),
      cal(ev("DTSTART:20240301T100000\nDURATION:PT15M\nDTEND:20240301T120000\n")),
      cal(ev("DTSTART;VALUE=DATE:20240301\nDTEND;VALUE=DATE:20240302\nTRANSP:TRANSPARENT\n")),
      cal(ev("DTSTART:20240301\nDTEND:20240301\nCREATED:2024-01-01T00:00:00Z\nDTSTAMP:20240101\n")),
      cal(ev("DTSTART;TZID=\" Europe/Berlin \":20240301T100000Z\n")),
      cal(ev("DTSTART:garbage\nDURATION:-P1D\nSEQUENCE:+7\nSTATUS:Tentative\nCLASS:confidential\n")),
      cal(ev("SEQUENCE:99999999999999999999\nSTATUS:FINAL\nCLASS:x\nTRANSP:OPAQUE\n")),
      // Texts: escapes, control characters and other scripts, empty values.
      cal(ev("SUMMARY:Caf\xC3\xA9 \xE2\x80\x94 \"plan\"\\, a\\\\b\\;c\nDESCRIPTION:one\\ntwo\x01three\\ttab </x>\n"
             "LOCATION:Room \xF0\x9F\x98\x80 1\n")),
      cal("BEGIN:VEVENT\nUID:\nSUMMARY:   \nDESCRIPTION:\nLOCATION:\nEND:VEVENT\n"),
      cal("BEGIN:VEVENT\nSUMMARY:no uid\nEND:VEVENT\n"),
      cal(ev("SUMMARY:a\xFF" "b\n")),
      // Participants: owner also attendee, case of the prefix, names, statuses, replies.
      cal(ev("ORGANIZER;CN=\"Ann \\, Boss\";ROLE=chair:mailto:ann@example.com\n"
             "ATTENDEE;PARTSTAT=accepted;RSVP=TRUE;ROLE=CHAIR:MAILTO:bob@example.com\n"
             "ATTENDEE;PARTSTAT=X-ODD;RSVP=no:Mailto:carl@example.com\n"
             "ATTENDEE;CN=Ann:mailto:ann@example.com\nATTENDEE:\nATTENDEE:mailto:\n")),
      // Rules: every part, repeated and broken parts, ends in UTC, as dates, in another zone.
      cal(zone + ev("DTSTART;TZID=Europe/Berlin:20240301T100000\n"
                    "RRULE:FREQ=WEEKLY;BYDAY=MO,-1FR,+2tu,xx,3;COUNT=10;INTERVAL=1\n"
                    "RRULE:freq=monthly;BYMONTHDAY=1,-1,x;BYMONTH=1,,3;INTERVAL=3;UNTIL=20241231T230000Z\n"
                    "RRULE:FREQ=DAILY;UNTIL=20241231;UNTIL=bad;COUNT=+0;FREQ=never\n"
                    "RRULE:BYDAY=MO\nRRULE:FREQ=YEARLY;BYDAY=;BYMONTHDAY=;WKST=SU;BYSETPOS=1\n")),
      cal(ev("DTSTART;VALUE=DATE:20240301\nRRULE:FREQ=DAILY;UNTIL=20240310\n")),
      cal(ev("DTSTART:20240301T100000Z\nRRULE:FREQ=HOURLY;UNTIL=20240302T000000Z\n")),
      // Alarms: offsets, from the end, absolute, e-mail, their keys.
      cal(ev("DTSTART:20240301T100000Z\nBEGIN:VALARM\nACTION:DISPLAY\nTRIGGER:-PT15M\nEND:VALARM\n"
             "BEGIN:VALARM\nUID:a-2\nACTION:EMAIL\nTRIGGER;RELATED=END:PT5M\n"
             "ACKNOWLEDGED:20240301T095000Z\nEND:VALARM\n"
             "BEGIN:VALARM\nX-WR-ALARMUID:a-3\nTRIGGER;VALUE=DATE-TIME:20240301T090000Z\nEND:VALARM\n"
             "BEGIN:VALARM\nTRIGGER:soon\nEND:VALARM\nBEGIN:VALARM\nUID:a-2\nTRIGGER:PT1H\nEND:VALARM\n")),
      // Overrides: moved, added and excluded instances; a lone moved instance.
      cal(zone + ev("DTSTART;TZID=Europe/Berlin:20240301T100000\nDURATION:PT1H\nRRULE:FREQ=DAILY;COUNT=20\n"
                    "EXDATE;TZID=Europe/Berlin:20240303T100000,20240304T100000\nRDATE:20240325T090000Z/PT2H\n") +
          "BEGIN:VEVENT\nUID:u1\nRECURRENCE-ID;TZID=Europe/Berlin:20240305T100000\n"
          "DTSTART;TZID=Europe/Berlin:20240305T120000\nDURATION:PT1H\nSUMMARY:Moved\nEND:VEVENT\n"),
      cal("BEGIN:VEVENT\nUID:u1\nRECURRENCE-ID:20240305T100000Z\nDTSTART:20240305T120000Z\nSUMMARY:Only\n"
          "END:VEVENT\n" +
          ev("DTSTART:20240301T100000Z\nRRULE:FREQ=DAILY\n")),
      cal("BEGIN:VEVENT\nUID:u1\nRECURRENCE-ID:20240305T100000Z\nDTSTART:20240305T120000Z\nEND:VEVENT\n"),
      // Instances that keep their start, drop or change members, are moved
      // from another zone, or are named twice (the last one wins).
      cal(zone + ev("DTSTART;TZID=Europe/Berlin:20240301T100000\nSUMMARY:Series\nLOCATION:Here\nSEQUENCE:2\n"
                    "RRULE:FREQ=WEEKLY;UNTIL=20240601T000000Z\nRDATE;TZID=Europe/Berlin:20240402T100000/"
                    "20240402T113000,20240403T100000\nRDATE;VALUE=DATE:20240404\n"
                    "EXDATE:20240315T090000Z\nEXDATE;TZID=Europe/Berlin:20240322T100000\n") +
          "BEGIN:VEVENT\nUID:u1\nRECURRENCE-ID;TZID=Europe/Berlin:20240308T100000\n"
          "DTSTART;TZID=Europe/Berlin:20240308T100000\nSUMMARY:Series\nSEQUENCE:3\nEND:VEVENT\n"
          "BEGIN:VEVENT\nUID:u1\nRECURRENCE-ID:20240315T090000Z\nDTSTART:20240315T090000Z\n"
          "SUMMARY:Back again\nEND:VEVENT\n"
          "BEGIN:VEVENT\nUID: u1 \nRECURRENCE-ID;TZID=America/Nowhere:20240329T100000\n"
          "DTSTART;TZID=Europe/Berlin:20240329T110000\nSUMMARY:Series\nLOCATION:Here\nSEQUENCE:2\nEND:VEVENT\n"),
      cal(ev("DTSTART:20240301T100000Z\nRRULE:FREQ=DAILY\n") +
          "BEGIN:VEVENT\nUID:other\nRECURRENCE-ID:20240305T100000Z\nDTSTART:20240305T120000Z\nEND:VEVENT\n"),
  };
  for (const auto& c : cases) {
    const std::string text = crlf(c);
    auto tree = jscalendar::ical_to_jscalendar(text);
    auto texts = jscalendar::ical_to_members(text);
    ASSERT_TRUE(tree) << c;
    ASSERT_TRUE(texts) << c;
    // Compares the lists in order, so the direct converter must also give its members in the
    // ascending order that write_item merges by.
    EXPECT_EQ(*texts, member_texts(*tree)) << c;
    // Holds texts alone, so the object() call below goes through the parse; the one made from the
    // tree has its tree from the start.
    const auto straight = make_projection(*texts);
    const auto made = make_projection(*tree);
    EXPECT_EQ(json::value(straight->object()), json::value(*tree)) << c;
    // Already in ascending order, as write_item needs.
    const std::vector<std::string_view> picked = {"id", "start", "title"};
    // The cast gives both elements one type; a bare nullptr beside &picked would leave the type of
    // the list undeduced.
    for (const auto* names : {static_cast<const std::vector<std::string_view>*>(nullptr), &picked})
      EXPECT_EQ(written(calendars::kind(), *straight, "personal", "personal:x", names),
                written(calendars::kind(), *made, "personal", "personal:x", names))
          << c;
  }
  // Inputs without a usable event: a calendar with just a task, plain text, and an event that is
  // never closed. Both converters must refuse each of them. They carry their own CRLF and so
  // bypass crlf().
  for (const char* none : {"BEGIN:VCALENDAR\r\nBEGIN:VTODO\r\nUID:t\r\nEND:VTODO\r\nEND:VCALENDAR\r\n",
                           "not a calendar", "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:t\r\nEND:VCALENDAR\r\n"}) {
    EXPECT_FALSE(jscalendar::ical_to_jscalendar(none));
    EXPECT_FALSE(jscalendar::ical_to_members(none));
  }
}

// Ill-formed bytes in a stored event are read as U+FFFD.
TEST(ProjectionWriter, IllFormedTextIsRepaired) {
  // The literal is split after \xFF because a hex escape takes all hex digits that follow, and the
  // b would be read as one of them.
  auto bad = calendars::kind().project(
      crlf("BEGIN:VCALENDAR\nBEGIN:VEVENT\nUID:u\nSUMMARY:a\xFF" "b\nEND:VEVENT\nEND:VCALENDAR\n"));
  ASSERT_TRUE(bad);
  // EF BF BD is U+FFFD in UTF-8: the one bad byte becomes one replacement character, and its
  // neighbours stay.
  EXPECT_EQ(bad->at("title"), "a\xEF\xBF\xBD" "b");
}

TEST(ProjectionCache, KeysBudgetAndOrder) {
  const auto& cal = calendars::kind();
  const auto& card = contacts::kind();
  const auto event = make_projection(*cal.project(crlf(
      "BEGIN:VCALENDAR\nBEGIN:VEVENT\nUID:x\nSUMMARY:One\nEND:VEVENT\nEND:VCALENDAR\n")));
  // HeldSize adds 64 bytes and twice the key length to each entry. The spare 600 gives three
  // entries 200 bytes each, enough for keys of up to 68 bytes, but not for a fourth event.
  ProjectionCache cache(event->bytes * 3 + 600);
  EXPECT_EQ(cache.get(cal, "t1"), nullptr);
  cache.put(cal, "t1", event);
  // Compares pointers: the cache hands back the very projection it was given, not a copy.
  EXPECT_EQ(cache.get(cal, "t1"), event);
  // The kinds are apart.
  EXPECT_EQ(cache.get(card, "t1"), nullptr);
  // The same projection under another tag counts in full again, so three puts of one event fill
  // the budget like three events.
  cache.put(cal, "t2", event);
  cache.put(cal, "t3", event);
  EXPECT_EQ(cache.entries(), 3u);
  ASSERT_NE(cache.get(cal, "t1"), nullptr);  // t2 is now the one used longest ago
  // The order of use is now t2, t3, t1, so making room drops t2, while t1 stays because of the get
  // just above.
  cache.put(cal, "t4", event);
  EXPECT_LE(cache.bytes(), event->bytes * 3 + 600);
  EXPECT_EQ(cache.get(cal, "t2"), nullptr);
  EXPECT_NE(cache.get(cal, "t1"), nullptr);
  EXPECT_NE(cache.get(cal, "t4"), nullptr);
  // Putting a tag again replaces its entry without counting it twice.
  const std::size_t before = cache.bytes();
  cache.put(cal, "t4", event);
  EXPECT_EQ(cache.bytes(), before);

  // One that alone passes the budget is not kept, and pushes nothing out.
  ProjectionCache tiny(64);
  // Even a projection without members counts 96 bytes and the size of the struct, which is past 64
  // before the key is added.
  tiny.put(cal, "t1", event);
  EXPECT_EQ(tiny.entries(), 0u);
  // With a budget of zero get answers none before it looks anything up, while put still goes
  // through to the store.
  ProjectionCache off(0);
  off.put(cal, "t1", event);
  EXPECT_EQ(off.get(cal, "t1"), nullptr);
}

}  // namespace
}  // namespace mirvak::jmap::groupware
