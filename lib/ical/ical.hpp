// The calendar and contact data library: iCalendar (RFC 5545) and vCard text
// and what the DAV server, CalDAV scheduling, the alarm index, JMAP and SMTP
// delivery compute from it. Pure functions: no state, no input or output,
// safe on any thread (the only outside reading is the clock, for the stamps
// of written replies). Only the parser reports errors (IcalError) and
// recurrence reports RecurError; every other reader answers none for text it
// cannot read. Names of components, properties and parameters are compared
// without regard to ASCII case.
//
//   content.hpp   parse / parse_icalendar / parse_vcard -> Component tree
//                 (Property, Param), IcalError, the fixed limits,
//                 escape_text / unescape_text, split_unquoted
//   time.hpp      IcalTime, time::parse_time / format_utc / parse_duration,
//                 civil dates; Component::time_interval / overlaps_range
//                 (coarse UTC window, no zone data)
//   tz.hpp        tz::TzIndex (a calendar's own VTIMEZONEs by TZID),
//                 tz::VTimezone::resolve (local -> UTC), tz::utc_interval(_in),
//                 tz::sole_zone
//   validate.hpp  validate_calendar_object (DTEND against DTSTART)
//   recur.hpp     recur::RRule::parse, recur::expand_calendar / expand_series
//                 under the caller's work budget, recur::RecurError
//   alarm.hpp     alarm::scan: VALARM firings in a window, refusals
//   itip.hpp      itip::parse_scheduling, itip::evaluate (with the sender's
//                 evidence), itip::build_reply, mailto_address, PartStat
//   edit.hpp      edit::set_partstat on stored text
//   imip.hpp      imip::build_message (the iMIP mail), imip::fold
//
// Time is signed 64-bit seconds since 1970-01-01T00:00:00 (proleptic
// Gregorian, no leap seconds); kNoEnd (2^61 - 1) ends open windows.
#pragma once

#include "ical/alarm.hpp"
#include "ical/content.hpp"
#include "ical/edit.hpp"
#include "ical/imip.hpp"
#include "ical/itip.hpp"
#include "ical/recur.hpp"
#include "ical/time.hpp"
#include "ical/tz.hpp"
#include "ical/validate.hpp"
