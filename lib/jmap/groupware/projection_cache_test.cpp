// The item writer against the tree it stands in for, and the bounds and
// keys of the projection cache.
#include "jmap/groupware/projection_cache.hpp"

#include "core/json.hpp"
#include "jmap/envelope.hpp"
#include "jmap/groupware/calendars.hpp"
#include "jmap/groupware/contacts.hpp"
#include "jmap/groupware/groupware.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>

namespace mirvak::jmap::groupware {
namespace {

namespace json = boost::json;

std::string crlf(std::string_view lines) {
  std::string out;
  for (char c : lines) {
    if (c == '\n') out += "\r\n";
    else out += c;
  }
  return out;
}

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
  picked["id"] = item.at("id");
  for (auto name : *properties)
    if (const json::value* v = item.if_contains(name)) picked[name] = *v;
  return sorted_json(picked);
}

TEST(ProjectionWriter, WritesWhatTheTreeWriterWrites) {
  struct Case {
    const GroupwareKind& kind;
    const char* text;
  };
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
  const std::vector<std::string_view> picks[] = {
      {},
      {"title", "uid"},
      {"calendarIds", "addressBookIds", "id", "nope", "@type", "start"},
      {"zzz", "recurrenceOverrides", "alerts", "name", "emails"},
  };
  for (const auto& c : cases) {
    auto projected = c.kind.project(crlf(c.text));
    ASSERT_TRUE(projected) << c.text;
    const auto p = make_projection(*projected);
    for (std::string_view collection : {"personal", "a \"quoted\" one"}) {
      const std::string id = std::string(collection) + ":obj\\1.ics";
      const json::object tree = with_ids(*projected, c.kind, collection, id);
      EXPECT_EQ(written(c.kind, *p, collection, id), from_tree(tree, nullptr)) << c.text;
      for (auto names : picks) {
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

// Ill-formed bytes in a stored event are read as U+FFFD.
TEST(ProjectionWriter, IllFormedTextIsRepaired) {
  auto bad = calendars::kind().project(
      crlf("BEGIN:VCALENDAR\nBEGIN:VEVENT\nUID:u\nSUMMARY:a\xFF" "b\nEND:VEVENT\nEND:VCALENDAR\n"));
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->at("title"), "a\xEF\xBF\xBD" "b");
}

TEST(ProjectionCache, KeysBudgetAndOrder) {
  const auto& cal = calendars::kind();
  const auto& card = contacts::kind();
  const auto event = make_projection(*cal.project(crlf(
      "BEGIN:VCALENDAR\nBEGIN:VEVENT\nUID:x\nSUMMARY:One\nEND:VEVENT\nEND:VCALENDAR\n")));
  ProjectionCache cache(event->bytes * 3 + 600);
  EXPECT_EQ(cache.get(cal, "t1"), nullptr);
  cache.put(cal, "t1", event);
  EXPECT_EQ(cache.get(cal, "t1"), event);
  // The kinds are apart.
  EXPECT_EQ(cache.get(card, "t1"), nullptr);
  cache.put(cal, "t2", event);
  cache.put(cal, "t3", event);
  EXPECT_EQ(cache.entries(), 3u);
  ASSERT_NE(cache.get(cal, "t1"), nullptr);  // t2 is now the one used longest ago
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
  tiny.put(cal, "t1", event);
  EXPECT_EQ(tiny.entries(), 0u);
  ProjectionCache off(0);
  off.put(cal, "t1", event);
  EXPECT_EQ(off.get(cal, "t1"), nullptr);
}

}  // namespace
}  // namespace mirvak::jmap::groupware
