// A lighter read of iCalendar text for readers that need only some of its
// components.
#pragma once

#include "ical/content.hpp"

#include <expected>
#include <string_view>
#include <vector>

namespace mirvak::ical {

// As parse_icalendar, with the components named `skip` (upper case) below
// the roots, and everything inside them, left out of the result. They are
// still read and checked line by line as parse_icalendar checks them (limits,
// BEGIN and END pairs, parameters), so the text parses here exactly when it
// parses there, and the rest of the result is the same.
std::expected<std::vector<Component>, IcalError> parse_icalendar_skipping(std::string_view text,
                                                                          std::string_view skip);

}  // namespace mirvak::ical
