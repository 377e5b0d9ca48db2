// The checks a PUT body passes before anything is stored: size, UTF-8,
// syntax, the calendar rules and the calendar's accepted component types.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "http/message.hpp"
#include "ical/content.hpp"
#include "store/dav/dav.hpp"

namespace mirvak::davd {

// The component names of the tree in pre-order, ASCII upper case, the
// roots included.
void collect_component_names(const std::vector<ical::Component>& components, std::vector<std::string>& out);

struct CheckedObject {
  std::vector<ical::Component> roots;
};

// The parsed object, or the refusal to send: 413 over 4 MiB, the kind's
// precondition for invalid UTF-8 or a calendar rule, 415 for text that
// does not parse, "supported-calendar-component" for a component the
// calendar does not accept (`accepted` empty: every component). Refusals
// store nothing.
std::variant<CheckedObject, http::Response> check_object_body(store::dav::DavKind kind, std::string_view body,
                                                              const std::vector<std::string>& accepted);

}  // namespace mirvak::davd
