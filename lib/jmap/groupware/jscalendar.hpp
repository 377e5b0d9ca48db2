// The JSCalendar Event (RFC 8984) a stored iCalendar object shows JMAP
// clients: built from the object's series VEVENT (a pure function of the
// stored bytes, which the readers keep per entity tag) and never written
// back. Recurrences are described, never expanded: the rules
// (recurrenceRules, their UNTIL as a local time of the event's zone), and
// the added, moved and excluded instances (RDATE, the VEVENTs of the same
// UID with a RECURRENCE-ID, EXDATE) as recurrenceOverrides keyed by their
// local start; VALARMs are the event's alerts. Times are reformatted; only
// a recurrence id, date or rule end written in another zone (or in UTC) is
// converted, through the calendar's own VTIMEZONEs. Pure functions with
// bounded output (texts of at most 8192 bytes, at most 64 participants, 64
// rules read, 64 entries per rule list, 64 alerts, 1024 overrides).
#pragma once

#include "jmap/groupware/text.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mirvak::ical {
struct Component;
}

namespace mirvak::jmap::jscalendar {

// The event of the first VEVENT without a RECURRENCE-ID (else the first
// VEVENT) of the first VCALENDAR of the stored bytes, with its overrides
// (invalid UTF-8 replaced by U+FFFD first); none when there is none or the
// text does not parse as iCalendar.
std::optional<boost::json::object> ical_to_jscalendar(std::string_view data);
// The same event as each member's JSON text, in ascending name order: what
// member_texts() of ical_to_jscalendar's tree gives, written straight from
// the parsed calendar (only a series with added, moved or excluded
// instances goes through its tree).
std::optional<groupware::MemberTexts> ical_to_members(std::string_view data);
// The event of one parsed VEVENT on its own (no overrides; a UTC rule end
// in a zone no VTIMEZONE defines keeps its UTC clock time).
boost::json::object project(const ical::Component& vevent);
// Every string of the event (collect_strings), for the "text" filter.
std::string searchable(const boost::json::object& event);

// A UTC date-time in the extended form: an extended text ending in "Z" as
// it is, the basic form (YYYYMMDDThhmmss...Z) rewritten; none otherwise.
std::optional<std::string> utc_stamp(std::string_view text);
// Seconds since 1970-01-01T00:00:00 of a basic date or date-time read as
// UTC, zone and offset ignored; none when the text is not in that form.
std::optional<std::int64_t> epoch_secs(std::string_view text);

}  // namespace mirvak::jmap::jscalendar
