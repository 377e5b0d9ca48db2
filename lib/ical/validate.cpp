/*
 * Checks that a VEVENT's DTEND agrees with its DTSTART, both in being a date and in being
 * floating. anchor_of reduces each property to a class, check_component compares the two and
 * descends into the children, and the first mismatch ends the walk.
 */
#include "ical/validate.hpp"

namespace mirvak::ical {

std::string InvalidCalendarData::message() const {
  // The section sign is spelled as UTF-8 bytes, and the literal is split after \xA7 because the
  // hex escape would otherwise take in the "3" that follows.
  if (kind == Kind::ValueType)
    return component + ": " + property + " must have the same value type as DTSTART (RFC 5545 \xC2\xA7" "3.8.2.2)";
  return component + ": " + property + " must be a floating time if and only if DTSTART is (RFC 5545 \xC2\xA7" "3.8.2.2)";
}

Anchor anchor_of(const Property& p) {
  if (const Param* v = p.find_param("VALUE"); v && !v->values.empty() && iequals(v->values.front(), "DATE"))
    return Anchor::Date;
  const std::string_view value = trim(p.value);
  // Eight characters without a "T", such as 20240131, count as a date even without VALUE=DATE.
  if (value.size() == 8 && value.find('T') == std::string_view::npos) return Anchor::Date;
  if (!value.empty() && (value.back() == 'Z' || value.back() == 'z')) return Anchor::Utc;
  if (p.param("TZID")) return Anchor::Zoned;
  return Anchor::Floating;
}

std::optional<InvalidCalendarData> check_component(const Component& c) {
  if (iequals(c.name, "VEVENT")) {
    const Property* s = c.get("DTSTART");
    const Property* e = c.get("DTEND");
    // Passes when either property is absent.
    if (s && e) {
      const Anchor as = anchor_of(*s), ae = anchor_of(*e);
      if ((as == Anchor::Date) != (ae == Anchor::Date))
        return InvalidCalendarData{InvalidCalendarData::Kind::ValueType, ascii_upper(c.name), "DTEND"};
      if ((as == Anchor::Floating) != (ae == Anchor::Floating))
        return InvalidCalendarData{InvalidCalendarData::Kind::Floating, ascii_upper(c.name), "DTEND"};
    }
  }
  for (const auto& child : c.children)
    if (auto f = check_component(child)) return f;
  return std::nullopt;
}

std::optional<InvalidCalendarData> validate_calendar_object(const std::vector<Component>& roots) {
  for (const auto& r : roots)
    if (auto f = check_component(r)) return f;
  return std::nullopt;
}

}  // namespace mirvak::ical
