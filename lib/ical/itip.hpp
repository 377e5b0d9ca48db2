// iTIP (RFC 5546): the scheduling view of a parsed calendar, the judgement of
// an inbound scheduling message for one local recipient, and the minimal
// REPLY an attendee sends back.
//
// Trust: an organizer-only method (CANCEL, ADD, DECLINECOUNTER, and REQUEST's
// `verified` flag) is taken as coming from the organizer only when the
// organizer's address equals, exactly, an address whose use the mail system
// established: the From address of a message whose domain passed DMARC
// (SPF or DKIM aligned with it), or the address of an authenticated local
// submitter. The SMTP envelope sender alone proves nothing, and neither does
// a shared domain.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ical/content.hpp"

namespace mirvak::ical::itip {

enum class Method { Request, Reply, Cancel, Add, Refresh, Counter, DeclineCounter, Publish };
// Trimmed, ASCII upper-cased, one of the eight names; else none.
std::optional<Method> parse_method(std::string_view text);
// "REQUEST", "REPLY", ..., "PUBLISH".
const char* to_string(Method m) noexcept;

enum class PartStat { NeedsAction, Accepted, Declined, Tentative, Delegated };
// ACCEPTED, DECLINED, TENTATIVE, DELEGATED (trimmed, ASCII case ignored);
// anything else NEEDS-ACTION. Never fails.
PartStat parse_partstat(std::string_view text);
const char* to_string(PartStat p) noexcept;  // "NEEDS-ACTION", ...

// The mail address of a calendar user value ("mailto:" or "MAILTO:" removed,
// cut at the first ",", ";" or "?", trimmed, ASCII lower-cased); none when no
// "@" remains or the value names another scheme.
std::optional<std::string> mailto_address(std::string_view value);

struct Attendee {
  std::string address;               // the raw value
  std::optional<std::string> email;  // mailto_address of it
  std::optional<std::string> cn;
  bool rsvp = false;
  PartStat partstat = PartStat::NeedsAction;
};

// The iTIP view of one calendar.
struct Scheduling {
  std::string uid;  // trimmed, never empty
  std::vector<Attendee> attendees;
  std::string kind;  // "VEVENT", "VTODO", "VJOURNAL" or "VFREEBUSY"
  std::optional<std::string> organizer;
  std::uint64_t sequence = 0;
  Method method = Method::Request;

  // The first attendee whose address equals the given one (ASCII case ignored).
  const Attendee* attendee(std::string_view address) const;
};

// None without a known METHOD, a scheduled component or a UID.
std::optional<Scheduling> parse_scheduling(const Component& calendar);

// What the mail system established about who sent a message. Addresses are
// compared trimmed and ASCII lower-cased.
struct SenderEvidence {
  // The From address, when acceptance found DMARC pass for its domain
  // (SPF or DKIM aligned with the From domain). Empty: no such result.
  std::optional<std::string> dmarc_from;
  // The address of an authenticated local submitter (an address the
  // signed-in account may send as). Empty: not submitted locally.
  std::optional<std::string> submitter;
};

// True when the organizer's address equals an address the evidence establishes.
bool organizer_is_verified(std::string_view organizer, const SenderEvidence& evidence);

struct Rejection {
  enum class Kind {
    OrganizerNotSender,
    ReplyFromNonAttendee,
    NotAnAttendee,
    UnsupportedMethod,
    NoOrganizer,
    StaleSequence,  // got (the message's SEQUENCE), have (the held one)
  };
  Kind kind = Kind::NoOrganizer;
  std::string claimed;    // OrganizerNotSender
  std::string sender;     // OrganizerNotSender, ReplyFromNonAttendee
  std::string recipient;  // NotAnAttendee
  std::string method;     // UnsupportedMethod
  std::uint64_t got = 0;  // StaleSequence
  std::uint64_t have = 0;
  // The debug form, as the scheduling side logs it:
  // OrganizerNotSender { claimed: "a@x", sender: "b@y" }, NoOrganizer, ...
  std::string debug() const;
};

struct Verdict {
  enum class Kind { Refuse, FromOrganizer, Reply, Cancel, Counter };
  Kind kind = Kind::Refuse;
  Rejection rejection;                    // Refuse
  bool verified = false;                  // FromOrganizer
  std::string sender;                     // Reply, Counter
  PartStat partstat = PartStat::NeedsAction;  // Reply
  bool decline = false;                   // Counter
  // Refuse(NoOrganizer), FromOrganizer { verified: true }, Reply { sender: "..", partstat: ACCEPTED }, ...
  std::string debug() const;
};

// The judgement of an inbound message for one local recipient. `sender` is
// the mail sender the message came from (attendee methods are matched
// against it); organizer methods need organizer_is_verified.
// `held_sequence`: the SEQUENCE of the copy the recipient already holds, when
// it holds one: a message below it is StaleSequence, and a REQUEST that would
// update the held copy needs a verified organizer (else OrganizerNotSender).
Verdict evaluate(const Scheduling& view, std::string_view sender, std::string_view recipient,
                 const SenderEvidence& evidence, std::optional<std::uint64_t> held_sequence = std::nullopt);

// A minimal iTIP REPLY for one attendee (CR LF lines, not folded). The
// attendee address must be a plain mail address; CR, LF and NUL are dropped.
std::string build_reply(const Scheduling& view, std::string_view attendee, PartStat partstat);

// The current time as YYYYMMDDTHHMMSSZ (the epoch for a clock before 1970).
std::string now_utc_stamp();

}  // namespace mirvak::ical::itip
