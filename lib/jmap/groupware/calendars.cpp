/*
 * Describes calendar events to the shared groupware code: kind() bundles names, converters,
 * callbacks and property lists, and condition and field_text are two of those callbacks.
 * groupware::matches calls condition first and turns to its common conditions only when condition
 * answers none; for a name in kTexts it then reads field_text. Sort keys for "start" and "title"
 * come from field_text too, so filter and sort see the same text.
 */
#include "jmap/groupware/calendars.hpp"

#include "jmap/groupware/jscalendar.hpp"
#include "jmap/groupware/text.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <array>
#include <vector>

namespace mirvak::jmap::calendars {

namespace json = boost::json;

namespace {

// A name added here needs a branch in field_text: sort_value reads its key there, and a none
// becomes an empty key that leaves the events tied.
constexpr std::array<std::string_view, 2> kSortable = {"start", "title"};
constexpr std::array<std::string_view, 5> kTexts = {"title", "start", "description", "location", "participants"};

// The entries of an object in ascending member-name order.
std::vector<const json::key_value_pair*> by_name(const json::object& o) {
  // Pointers into the object, good only while it is unchanged. Sorting them makes the text
  // independent of the order the members were added in.
  std::vector<const json::key_value_pair*> out;
  for (const auto& kv : o) out.push_back(&kv);
  std::sort(out.begin(), out.end(), [](const auto* a, const auto* b) { return a->key() < b->key(); });
  return out;
}

// The trailing space parts neighbouring entries: "Room" and "Lab" give "Room Lab ", not "RoomLab".
// A missing or non-string value adds nothing.
void append(std::string& out, const json::value* v) {
  if (!v || !v->is_string()) return;
  out.append(v->get_string().data(), v->get_string().size());
  out.push_back(' ');
}

}  // namespace

const groupware::GroupwareKind& kind() {
  static const groupware::GroupwareKind k{
      "personal",      "Calendar",           "CalendarEvent", "calendarIds", jscalendar::ical_to_jscalendar,
      jscalendar::searchable, field_text,    condition,       kSortable,     kTexts,
      false,           jscalendar::ical_to_members,
  };
  return k;
}

json::object account_capability() {
  json::object o;
  o["maxCalendarsPerEvent"] = 1;
  o["mayCreateCalendar"] = true;
  o["mayExpandRecurrences"] = false;
  o["mirvakImplements"] = "draft-ietf-jmap-calendars-28";
  return o;
}

groupware::Verdict condition(std::string_view name, const json::value& argument, const json::object& event) {
  if (name == "uid") {
    const json::value* mine = event.if_contains("uid");
    const bool has = mine && mine->is_string();
    // A null or other non-string argument asks for the events without a string uid.
    if (!argument.is_string()) return std::expected<bool, json::value>(!has);
    return std::expected<bool, json::value>(has && mine->get_string() == argument.get_string());
  }
  if (name == "inCalendar") return std::expected<bool, json::value>(groupware::in_container(kind(), argument, event));
  if (name == "after" || name == "before") {
    // "after": the event's last occurrence ends after the date; "before":
    // its first one starts before it (null: no bound).
    if (argument.is_null()) return std::expected<bool, json::value>(true);
    auto date = argument.is_string() ? groupware::parse_utc_date(argument.get_string()) : std::nullopt;
    if (!date)
      return std::expected<bool, json::value>(std::unexpect,
                                              groupware::invalid(std::string(name) + " must be a UTCDate string"));
    // Reads what set_span stored in the event; without a span neither bound matches, and that is
    // no error.
    auto span = groupware::span_of(event);
    if (!span) return std::expected<bool, json::value>(false);
    // Both bounds are strict: for a span of 100 to 200, "after" 200 and "before" 100 are false,
    // "after" 199 and "before" 101 true.
    return std::expected<bool, json::value>(name == "after" ? span->second > *date : span->first < *date);
  }
  return std::nullopt;
}

std::optional<std::string> field_text(const json::object& event, std::string_view name) {
  if (name == "title" || name == "start" || name == "description") {
    const json::value* v = event.if_contains(name);
    if (!v || !v->is_string()) return std::nullopt;
    return std::string(v->get_string()) + " ";
  }
  if (name == "location") {
    const json::value* v = event.if_contains("locations");
    // None matches no filter at all, while a locations object without names gives an empty text,
    // which a blank query still matches.
    if (!v || !v->is_object()) return std::nullopt;
    std::string out;
    for (const auto* kv : by_name(v->get_object()))
      if (kv->value().is_object()) append(out, kv->value().get_object().if_contains("name"));
    return out;
  }
  if (name == "participants") {
    const json::value* v = event.if_contains("participants");
    if (!v || !v->is_object()) return std::nullopt;
    std::string out;
    for (const auto* kv : by_name(v->get_object()))
      if (kv->value().is_object()) {
        append(out, kv->value().get_object().if_contains("email"));
        append(out, kv->value().get_object().if_contains("name"));
      }
    return out;
  }
  return std::nullopt;
}

}  // namespace mirvak::jmap::calendars
