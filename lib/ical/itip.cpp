/*
 * Turns a parsed calendar into a flat scheduling view, judges that view for one recipient and
 * writes the answering REPLY. parse_scheduling gathers the method, UID, sequence, organizer and
 * attendees, with addresses already reduced by mailto_address; evaluate then compares them with a
 * sender and recipient it trims and lower-cases itself, so both sides must keep the same form.
 * Claims to be the organizer are settled by organizer_is_verified from separate evidence, not from
 * the sender argument. The functions share no mutable state, so only the view has to exist before
 * evaluate or build_reply is called.
 */
#include "ical/itip.hpp"

#include <chrono>
#include <limits>

#include "ical/time.hpp"

namespace mirvak::ical::itip {

namespace {

// Applied to both sides of an address comparison, so padding and ASCII case cannot make equal
// addresses differ.
std::string norm(std::string_view s) { return ascii_lower(trim(s)); }

// CR, LF and NUL never reach a written line.
std::string line_safe(std::string_view s) {
  // Characters are dropped, not replaced, so the text around them joins up: "a", CR, LF, "X:1"
  // becomes "aX:1" and stays on one line.
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != '\r' && c != '\n' && c != '\0') out.push_back(c);
  return out;
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // The backslash is escaped along with the quote; otherwise a value ending in a backslash would
    // seem to escape the closing quote.
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

Verdict refuse(Rejection r) {
  Verdict v;
  v.kind = Verdict::Kind::Refuse;
  v.rejection = std::move(r);
  return v;
}

// Sets the kind alone; the caller fills the fields which that kind prints in debug().
Rejection rejection(Rejection::Kind k) {
  Rejection r;
  r.kind = k;
  return r;
}

}  // namespace

// Matches against to_string, so each spelling is kept in one place. A new enumerator must also be
// added to kAll, or its name would parse as none.
std::optional<Method> parse_method(std::string_view text) {
  static constexpr Method kAll[] = {Method::Request, Method::Reply,   Method::Cancel,         Method::Add,
                                    Method::Refresh, Method::Counter, Method::DeclineCounter, Method::Publish};
  const std::string_view t = trim(text);
  for (Method m : kAll)
    if (iequals(t, to_string(m))) return m;
  return std::nullopt;
}

const char* to_string(Method m) noexcept {
  switch (m) {
    case Method::Request: return "REQUEST";
    case Method::Reply: return "REPLY";
    case Method::Cancel: return "CANCEL";
    case Method::Add: return "ADD";
    case Method::Refresh: return "REFRESH";
    case Method::Counter: return "COUNTER";
    case Method::DeclineCounter: return "DECLINECOUNTER";
    case Method::Publish: return "PUBLISH";
  }
  // Reached only by a value outside the enum, since each enumerator returns above.
  return "REQUEST";
}

PartStat parse_partstat(std::string_view text) {
  const std::string_view t = trim(text);
  if (iequals(t, "ACCEPTED")) return PartStat::Accepted;
  if (iequals(t, "DECLINED")) return PartStat::Declined;
  if (iequals(t, "TENTATIVE")) return PartStat::Tentative;
  if (iequals(t, "DELEGATED")) return PartStat::Delegated;
  // Empty and unknown text both end here, so a caller cannot tell them from an explicit
  // NEEDS-ACTION.
  return PartStat::NeedsAction;
}

const char* to_string(PartStat p) noexcept {
  switch (p) {
    case PartStat::NeedsAction: return "NEEDS-ACTION";
    case PartStat::Accepted: return "ACCEPTED";
    case PartStat::Declined: return "DECLINED";
    case PartStat::Tentative: return "TENTATIVE";
    case PartStat::Delegated: return "DELEGATED";
  }
  return "NEEDS-ACTION";
}

std::optional<std::string> mailto_address(std::string_view value) {
  std::string_view v = trim(value);
  if (v.empty()) return std::nullopt;
  if (v.starts_with("mailto:") || v.starts_with("MAILTO:")) {
    v.remove_prefix(7);
  } else if (v.find('@') == std::string_view::npos || v.find(':') != std::string_view::npos) {
    return std::nullopt;
  }
  const auto cut = v.find_first_of(",;?");
  v = trim(v.substr(0, cut));
  // The "@" is tested again because a prefixed value skipped the first test and the cut may have
  // removed the only one: "mailto:nobody?cc=a@b" leaves "nobody" and gives none.
  if (v.empty() || v.find('@') == std::string_view::npos) return std::nullopt;
  return ascii_lower(v);
}

// Stored emails are expected in lower case, as mailto_address leaves them, so only the argument is
// converted, and it is not trimmed. Attendees without an email are passed over. The result points
// into `attendees` and is invalid once that vector changes or the view is destroyed.
const Attendee* Scheduling::attendee(std::string_view address) const {
  const std::string a = ascii_lower(address);
  for (const auto& at : attendees)
    if (at.email && *at.email == a) return &at;
  return nullptr;
}

std::optional<Scheduling> parse_scheduling(const Component& calendar) {
  const auto method = calendar.value("METHOD");
  if (!method) return std::nullopt;
  const auto m = parse_method(*method);
  if (!m) return std::nullopt;
  const Component* sched = nullptr;
  // Takes the first scheduled component in file order and stops, so a leading VTIMEZONE is skipped
  // and any later VEVENT adds nothing to the view.
  for (const auto& c : calendar.children) {
    const std::string n = ascii_upper(c.name);
    if (n == "VTODO" || n == "VEVENT" || n == "VJOURNAL" || n == "VFREEBUSY") {
      sched = &c;
      break;
    }
  }
  if (!sched) return std::nullopt;
  const auto uid = sched->value("UID");
  if (!uid || trim(*uid).empty()) return std::nullopt;
  Scheduling s;
  s.method = *m;
  s.kind = ascii_upper(sched->name);
  s.uid = std::string(trim(*uid));
  if (const auto org = sched->value("ORGANIZER")) s.organizer = mailto_address(*org);
  if (const auto seq = sched->value("SEQUENCE")) {
    std::string_view t = trim(*seq);
    // One leading plus sign is accepted, so "+3" reads as 3; a lone "+" leaves nothing and counts
    // as malformed.
    if (!t.empty() && t[0] == '+') t.remove_prefix(1);
    std::uint64_t n = 0;
    bool ok = !t.empty();
    for (char c : t) {
      // The overflow builtins store the wrapped result even when they report overflow, so `n` is
      // unusable after a failure and `ok` decides. 18446744073709551615 still fits; ending in 6
      // instead, the last addition overflows and the sequence becomes 0.
      if (c < '0' || c > '9' || __builtin_mul_overflow(n, 10u, &n) ||
          __builtin_add_overflow(n, static_cast<unsigned>(c - '0'), &n)) {
        ok = false;
        break;
      }
    }
    s.sequence = ok ? n : 0;
  }
  for (const Property* p : sched->all("ATTENDEE")) {
    Attendee a;
    // The raw value is kept even when no mail address comes out of it. Such an attendee stays in
    // the list but can never be matched by address.
    a.address = p->value;
    a.email = mailto_address(p->value);
    if (auto cn = p->param("CN")) a.cn = std::string(*cn);
    if (auto r = p->param("RSVP")) a.rsvp = iequals(*r, "TRUE");
    if (auto ps = p->param("PARTSTAT")) a.partstat = parse_partstat(*ps);
    s.attendees.push_back(std::move(a));
  }
  return s;
}

bool organizer_is_verified(std::string_view organizer, const SenderEvidence& evidence) {
  const std::string org = norm(organizer);
  // Refusing an organizer without "@" first also keeps an empty organizer from equalling an empty
  // evidence string.
  if (org.empty() || org.find('@') == std::string::npos) return false;
  if (evidence.dmarc_from && norm(*evidence.dmarc_from) == org) return true;
  if (evidence.submitter && norm(*evidence.submitter) == org) return true;
  return false;
}

std::string Rejection::debug() const {
  switch (kind) {
    case Kind::OrganizerNotSender:
      return "OrganizerNotSender { claimed: " + quoted(claimed) + ", sender: " + quoted(sender) + " }";
    case Kind::ReplyFromNonAttendee: return "ReplyFromNonAttendee { sender: " + quoted(sender) + " }";
    case Kind::NotAnAttendee: return "NotAnAttendee { recipient: " + quoted(recipient) + " }";
    case Kind::UnsupportedMethod: return "UnsupportedMethod(" + quoted(method) + ")";
    case Kind::NoOrganizer: return "NoOrganizer";
    case Kind::StaleSequence:
      return "StaleSequence { got: " + std::to_string(got) + ", have: " + std::to_string(have) + " }";
  }
  return "NoOrganizer";
}

std::string Verdict::debug() const {
  switch (kind) {
    case Kind::Refuse: return "Refuse(" + rejection.debug() + ")";
    case Kind::FromOrganizer: return std::string("FromOrganizer { verified: ") + (verified ? "true" : "false") + " }";
    case Kind::Reply:
      return "Reply { sender: " + quoted(sender) + ", partstat: " + to_string(partstat) + " }";
    case Kind::Cancel: return "Cancel";
    case Kind::Counter:
      return "Counter { sender: " + quoted(sender) + ", decline: " + (decline ? "true" : "false") + " }";
  }
  return "Cancel";
}

// The stale check comes before the method is looked at, so it applies to all methods. After it,
// each method checks the party it depends on: organizer methods the evidence, attendee methods the
// sender's place in the list.
Verdict evaluate(const Scheduling& view, std::string_view sender_in, std::string_view recipient_in,
                 const SenderEvidence& evidence, std::optional<std::uint64_t> held_sequence) {
  const std::string sender = norm(sender_in), recipient = norm(recipient_in);
  // Only a strictly lower sequence is stale: with 3 held, 2 is refused, while with 2 held, another
  // 2 goes on.
  if (held_sequence && *held_sequence > view.sequence) {
    Rejection r = rejection(Rejection::Kind::StaleSequence);
    r.got = view.sequence;
    r.have = *held_sequence;
    return refuse(std::move(r));
  }
  // False when there is no organizer, which lets PUBLISH go on without one.
  const bool verified = view.organizer && organizer_is_verified(*view.organizer, evidence);
  auto not_sender = [&] {
    Rejection r = rejection(Rejection::Kind::OrganizerNotSender);
    r.claimed = view.organizer.value_or("");
    r.sender = sender;
    return refuse(std::move(r));
  };
  auto non_attendee = [&] {
    Rejection r = rejection(Rejection::Kind::ReplyFromNonAttendee);
    r.sender = sender;
    return refuse(std::move(r));
  };
  Verdict v;
  switch (view.method) {
    case Method::Request:
    case Method::Cancel:
    case Method::Add:
      if (!view.organizer) return refuse(rejection(Rejection::Kind::NoOrganizer));
      if (!view.attendee(recipient)) {
        Rejection r = rejection(Rejection::Kind::NotAnAttendee);
        r.recipient = recipient;
        return refuse(std::move(r));
      }
      if (view.method == Method::Request) {
        // A first invitation is accepted unverified, with the flag telling the caller so. Once a
        // copy is held, the same message would change it, so verification becomes mandatory.
        if (held_sequence && !verified) return not_sender();
        v.kind = Verdict::Kind::FromOrganizer;
        v.verified = verified;
        return v;
      }
      if (!verified) return not_sender();
      if (view.method == Method::Cancel) {
        v.kind = Verdict::Kind::Cancel;
        return v;
      }
      v.kind = Verdict::Kind::FromOrganizer;
      v.verified = true;
      return v;
    case Method::Reply: {
      // The answer is taken from the sender's own ATTENDEE entry, so other attendees' PARTSTAT
      // values in the same message have no effect.
      const Attendee* a = view.attendee(sender);
      if (!a) return non_attendee();
      v.kind = Verdict::Kind::Reply;
      v.sender = sender;
      v.partstat = a->partstat;
      return v;
    }
    case Method::Refresh: {
      Rejection r = rejection(Rejection::Kind::UnsupportedMethod);
      r.method = "REFRESH";
      return refuse(std::move(r));
    }
    case Method::Counter:
      if (!view.attendee(sender)) return non_attendee();
      v.kind = Verdict::Kind::Counter;
      v.sender = sender;
      v.decline = false;
      return v;
    case Method::DeclineCounter:
      if (!view.organizer) return refuse(rejection(Rejection::Kind::NoOrganizer));
      if (!verified) return not_sender();
      v.kind = Verdict::Kind::Counter;
      v.sender = sender;
      v.decline = true;
      return v;
    case Method::Publish:
      v.kind = Verdict::Kind::FromOrganizer;
      v.verified = verified;
      return v;
  }
  return refuse(rejection(Rejection::Kind::NoOrganizer));
}

// Line breaks are removed from the inserted text after escaping and normalising, so no value can
// start a content line of its own.
std::string build_reply(const Scheduling& view, std::string_view attendee, PartStat partstat) {
  const std::string addr = line_safe(norm(attendee));
  const std::string kind = line_safe(view.kind);
  std::string out;
  out.reserve(256 + view.uid.size());
  out += "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Quorvel//iTIP//EN\r\nMETHOD:REPLY\r\n";
  out += "BEGIN:" + kind + "\r\n";
  out += "UID:" + line_safe(escape_text(view.uid)) + "\r\n";
  // Echoes the sequence being answered; a recipient holding a newer copy can then have evaluate
  // refuse the reply as stale.
  out += "SEQUENCE:" + std::to_string(view.sequence) + "\r\n";
  if (view.organizer && !view.organizer->empty()) out += "ORGANIZER:mailto:" + line_safe(*view.organizer) + "\r\n";
  out += std::string("ATTENDEE;PARTSTAT=") + to_string(partstat) + ":mailto:" + addr + "\r\n";
  out += "DTSTAMP:" + now_utc_stamp() + "\r\n";
  out += "END:" + kind + "\r\nEND:VCALENDAR\r\n";
  return out;
}

std::string now_utc_stamp() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  std::int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  // Keeps a negative count away from the formatter.
  if (secs < 0) secs = 0;
  return time::format_utc(secs);
}

}  // namespace mirvak::ical::itip
