// Inbound iMIP (RFC 6047): whether a delivered message is a calendar
// scheduling message the server acts on, and if so its iTIP view and
// calendar text; otherwise why not. Synchronous; reads nothing but the
// message bytes. What is done with a scheduling message (the judgement of
// its sender, the schedule inbox, the calendar) belongs to the scheduling
// sink and CalDAV scheduling.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "ical/itip.hpp"

namespace mirvak::smtp::imip_in {

inline constexpr std::size_t kMaxParts = 1024;            // looked at in each search
inline constexpr std::size_t kMaxCalendarBytes = 1048576;  // decoded part body

struct InboundScheduling {
  ical::itip::Scheduling scheduling;
  std::string calendar;  // the chosen part's complete text
  ical::itip::Method method;
};

// Why a message is not a scheduling message.
struct NotScheduling {
  enum class Kind {
    NoCalendarPart,  // none found, none skipped for its size
    NoMethod,        // the part has no (or an empty) "method" parameter
    UnknownMethod,   // text: the parameter, trimmed and upper-cased
    MethodMismatch,  // part, body: canonical method names
    Unparseable,     // no parse, no VCALENDAR, or no iTIP view
    AmbiguousParts,  // count
    TooLarge,        // size of the last part skipped
    Unreadable,      // not a MIME message
  };
  Kind kind = Kind::NoCalendarPart;
  std::string text;  // UnknownMethod
  std::string part;  // MethodMismatch
  std::string body;  // MethodMismatch
  std::uint64_t count = 0;  // AmbiguousParts, TooLarge (bytes)
  // "NoMethod", "UnknownMethod(\"X-FOO\")", "MethodMismatch { part: \"REQUEST\", body: \"CANCEL\" }", ...
  std::string debug() const;
};

// The message as delivered.
std::variant<InboundScheduling, NotScheduling> extract(std::string_view message);

}  // namespace mirvak::smtp::imip_in
