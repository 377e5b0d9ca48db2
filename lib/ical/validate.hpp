// The semantic check of a calendar object before it is stored: within every
// VEVENT, DTEND has DTSTART's value type and is floating exactly when
// DTSTART is (RFC 5545, section 3.8.2.2).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ical/content.hpp"

namespace mirvak::ical {

struct InvalidCalendarData {
  enum class Kind { ValueType, Floating };
  Kind kind = Kind::ValueType;
  std::string component;  // upper-cased, "VEVENT"
  std::string property;   // "DTEND"
  std::string message() const;
};

enum class Anchor { Date, Utc, Zoned, Floating };

// The anchor class of a DTSTART or DTEND property.
Anchor anchor_of(const Property& p);
// The first finding in the component and its descendants, depth first.
std::optional<InvalidCalendarData> check_component(const Component& c);
// The first finding over the roots in order.
std::optional<InvalidCalendarData> validate_calendar_object(const std::vector<Component>& roots);

}  // namespace mirvak::ical
