// The calendar kind: Calendar containers and CalendarEvent items, their own
// filter conditions and property texts, and the account capability.
#pragma once

#include "jmap/groupware/groupware.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace mirvak::jmap::calendars {

inline constexpr std::string_view kCapability = "urn:ietf:params:jmap:calendars";

const groupware::GroupwareKind& kind();
boost::json::object account_capability();

// "uid", "inCalendar", and the refused time-range conditions "after" and
// "before"; none for every other name.
groupware::Verdict condition(std::string_view name, const boost::json::value& argument,
                             const boost::json::object& event);
// "title", "start", "description", "location", "participants".
std::optional<std::string> field_text(const boost::json::object& event, std::string_view name);

}  // namespace mirvak::jmap::calendars
