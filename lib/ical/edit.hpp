// The participation-status edit of stored calendar text: every ATTENDEE line
// of one attendee gets its PARTSTAT replaced (or appended), every other line
// keeps its content; the text is edited line by line, not re-serialised.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ical/itip.hpp"

namespace mirvak::ical::edit {

// The new text (unfolded, refolded at 75 octets, CR LF line ends, blank
// lines gone), or none when no ATTENDEE line of that address was found.
std::optional<std::string> set_partstat(std::string_view calendar, std::string_view address, itip::PartStat status);

}  // namespace mirvak::ical::edit
