// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "davd/outbound.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "core/unicode.hpp"
#include "ical/imip.hpp"
#include "smtp/command.hpp"

namespace mirvak::davd::outbound {

using boost::asio::awaitable;
using ical::itip::Method;
using ical::itip::PartStat;

namespace {

// Turns a calendar write into mail in two stages. The entry points at the end parse the stored
// versions and pass them to decide, which picks the role of the account from ORGANIZER, compares
// the old version with the new and returns finished messages. Each message then goes through
// send_scheduling, which drops recipients that are no mail path and logs the result. The versions
// only point into text and components owned by the entry points, while the messages own their
// text.
constexpr std::string_view kTarget = "mirvak_davd::outbound";

std::string trimmed_lower(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
  return ical::ascii_lower(s.substr(b, e - b));
}

// Only these properties make an attendee's edit a COUNTER; a changed SUMMARY, for example, does
// not.
bool is_timing(std::string_view name) {
  static constexpr std::string_view kNames[] = {"DTSTART", "DTEND", "DURATION", "DUE",
                                                "RRULE",   "RDATE", "EXDATE",   "RECURRENCE-ID"};
  const std::string upper = ical::ascii_upper(name);
  return std::find(std::begin(kNames), std::end(kNames), upper) != std::end(kNames);
}

}  // namespace

// Returns the first event, task or journal and skips others such as VTIMEZONE. The pointer leads
// into root, which must outlive it. Null means there is nothing to schedule.
const ical::Component* schedulable(const ical::Component& root) {
  for (const auto& c : root.children) {
    const std::string n = ical::ascii_upper(c.name);
    if (n == "VEVENT" || n == "VTODO" || n == "VJOURNAL") return &c;
  }
  return nullptr;
}

// A missing parameter means SERVER, the default of the standard. Any other value, such as CLIENT
// or NONE, leaves the telling to someone else.
bool server_sends(const ical::Property& property) {
  auto agent = property.param("SCHEDULE-AGENT");
  if (!agent) return true;
  return ical::iequals(ical::trim(*agent), "SERVER");
}

// The address must already be trimmed and lower-case, since it is compared exactly. An attendee
// without PARTSTAT counts as NEEDS-ACTION, which is not the same as being no attendee; decide
// treats the two differently.
std::optional<PartStat> partstat_of(const ical::Component& component, std::string_view address) {
  for (const auto& p : component.properties) {
    if (!ical::iequals(p.name, "ATTENDEE")) continue;
    auto email = ical::itip::mailto_address(p.value);
    if (!email || *email != address) continue;
    auto ps = p.param("PARTSTAT");
    return ps ? ical::itip::parse_partstat(*ps) : PartStat::NeedsAction;
  }
  return std::nullopt;
}

// A property as one line whose meaning does not depend on how it was
// written: the name upper-cased, the parameters kept by `keep` upper-cased
// and sorted, then the value.
template <class Keep>
std::string canonical_line(const ical::Property& p, Keep keep) {
  // For example, dtstart;value=DATE;tzid=X:20260105 becomes DTSTART;TZID=X;VALUE=DATE:20260105.
  // Values keep their case; only names are raised.
  std::vector<std::string> params;
  for (const auto& param : p.params) {
    if (!keep(param.name)) continue;
    std::string t = ";" + ical::ascii_upper(param.name) + "=";
    for (std::size_t i = 0; i < param.values.size(); ++i) {
      if (i) t += ",";
      t += param.values[i];
    }
    params.push_back(std::move(t));
  }
  std::sort(params.begin(), params.end());
  std::string line = ical::ascii_upper(p.name);
  for (const auto& t : params) line += t;
  line += ":";
  line += p.value;
  return line;
}

// Sorted lines make the order of properties irrelevant. All parameters are kept, because a new
// TZID moves an event even when the digits stay the same. The comparison is one of text:
// DURATION:PT1H replaced by an equal DTEND counts as a change.
std::string time_signature(const ical::Component& component) {
  std::vector<std::string> lines;
  for (const auto& p : component.properties) {
    if (!is_timing(p.name)) continue;
    lines.push_back(canonical_line(p, [](std::string_view) { return true; }));
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += "\r\n";
    out += lines[i];
  }
  return out;
}

std::string summary_of(const ical::Component& component) {
  auto s = component.value("SUMMARY");
  return s ? std::string(*s) : std::string("(no subject)");
}

// Edits the text line by line instead of writing out a parsed tree, so the other properties go out
// as the client wrote them, folds included. For CANCEL, a calendar with METHOD:PUBLISH loses that
// line and gets METHOD:CANCEL right after BEGIN:VCALENDAR. Line ends become CRLF and blank lines
// vanish.
std::string with_method(std::string_view text, Method method) {
  std::string out;
  bool dropped_previous = false, inserted = false;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The position past the end stops the loop when the last line has no newline. Text that ends
    // in a newline takes one more round with an empty line, which is skipped.
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (line.empty()) continue;
    // Folded remains of a dropped METHOD must go too, or they would continue the line before it.
    if (dropped_previous && (line.front() == ' ' || line.front() == '\t')) continue;
    dropped_previous = false;
    if (line.size() >= 7 && ical::iequals(line.substr(0, 7), "method:")) {
      dropped_previous = true;
      continue;
    }
    out += line;
    out += "\r\n";
    if (!inserted && ical::iequals(line, "BEGIN:VCALENDAR")) {
      out += "METHOD:";
      out += ical::itip::to_string(method);
      out += "\r\n";
      inserted = true;
    }
  }
  return out;
}

// Gives parse_scheduling a root that carries a METHOD; one already present is kept. It works on a
// copy because the versions handed to decide are read-only.
ical::Component with_method_component(const ical::Component& root) {
  ical::Component copy = root;
  if (!copy.get("METHOD")) copy.properties.push_back(ical::Property{"METHOD", {}, "REPLY", std::nullopt});
  return copy;
}

namespace {

// The server-scheduled attendees of a component, in order, without the
// acting address and without repeats; with `all`, every mailto attendee.
std::vector<std::string> attendees_of(const ical::Component& sched, std::string_view me, bool all) {
  std::vector<std::string> out;
  for (const auto& p : sched.properties) {
    if (!ical::iequals(p.name, "ATTENDEE") || (!all && !server_sends(p))) continue;
    auto a = ical::itip::mailto_address(p.value);
    if (!a || *a == me) continue;
    if (std::find(out.begin(), out.end(), *a) != out.end()) continue;
    out.push_back(*a);
  }
  return out;
}

bool contains(const std::vector<std::string>& list, const std::string& a) {
  return std::find(list.begin(), list.end(), a) != list.end();
}

// Properties that are no part of what an attendee is told: stamps, the
// sequence, the writing client's name, private extensions, and answers and delivery states of the
// attendees (parameters of ATTENDEE).
bool outside_view(std::string_view name) {
  // Clients change several of these on a plain save. If they counted, saving an event without a
  // real change would mail every attendee again.
  const std::string n = ical::ascii_upper(name);
  return n == "DTSTAMP" || n == "LAST-MODIFIED" || n == "CREATED" || n == "SEQUENCE" || n == "PRODID" ||
         n.starts_with("X-");
}
// Answers are ignored on ATTENDEE only. An organizer's copy that merely records PARTSTAT=ACCEPTED
// for someone thus sends nothing, while a changed ROLE or CN does count.
bool outside_view_param(std::string_view property, std::string_view param) {
  if (!ical::iequals(property, "ATTENDEE")) return ical::ascii_upper(param).starts_with("X-");
  const std::string n = ical::ascii_upper(param);
  return n == "PARTSTAT" || n == "RSVP" || n == "SCHEDULE-STATUS" || n.starts_with("X-");
}

void view_of(const ical::Component& c, std::string& out) {
  // Alarms are personal, so adding or moving one tells nobody.
  if (ical::iequals(c.name, "VALARM")) return;
  out += "BEGIN:" + ical::ascii_upper(c.name) + "\n";
  std::vector<std::string> lines;
  for (const auto& p : c.properties) {
    if (outside_view(p.name)) continue;
    lines.push_back(
        canonical_line(p, [&](std::string_view param) { return !outside_view_param(p.name, param); }));
  }
  std::sort(lines.begin(), lines.end());
  for (const auto& l : lines) out += l + "\n";
  // Children keep their order, unlike the properties: two events that trade places give a
  // different view.
  for (const auto& ch : c.children) view_of(ch, out);
  out += "END:" + ical::ascii_upper(c.name) + "\n";
}

}  // namespace

std::string attendee_view(const ical::Component& root) {
  std::string out;
  view_of(root, out);
  return out;
}

std::vector<OutboundMessage> decide(std::string_view me_in, const std::optional<ObjectVersion>& old_version,
                                    const std::optional<ObjectVersion>& new_version) {
  std::vector<OutboundMessage> out;
  const std::string me = trimmed_lower(me_in);
  // A deletion has no new version and is judged by the one that was removed. With neither, there
  // is nothing to send.
  const auto& current = new_version ? new_version : old_version;
  if (!current || !current->root) return out;
  const ical::Component* sched = schedulable(*current->root);
  if (!sched) return out;
  const ical::Property* org = sched->get("ORGANIZER");
  if (!org) return out;
  auto organizer = ical::itip::mailto_address(org->value);
  if (!organizer) return out;
  // Tested before the roles part, so an ORGANIZER with another SCHEDULE-AGENT silences organizer
  // and attendee alike.
  if (!server_sends(*org)) return out;

  if (*organizer == me) {
    const std::vector<std::string> now = attendees_of(*sched, me, false);
    if (!new_version) {
      if (now.empty()) return out;
      out.push_back(OutboundMessage{now, with_method(current->text, Method::Cancel), summary_of(*sched),
                                    Method::Cancel});
      return out;
    }
    // The previous version counts when this organizer wrote it too.
    const ical::Component* old_sched =
        old_version && old_version->root ? schedulable(*old_version->root) : nullptr;
    if (old_sched) {
      const ical::Property* old_org = old_sched->get("ORGANIZER");
      auto old_address = old_org ? ical::itip::mailto_address(old_org->value) : std::nullopt;
      // If the old version had another organizer, or one the server did not act for, it is treated
      // as unknown: all current attendees get a REQUEST and nobody a CANCEL.
      if (!old_org || !old_address || *old_address != me || !server_sends(*old_org)) old_sched = nullptr;
    }
    // The test of old_sched comes first because old_version may be empty.
    const bool same_view = old_sched && attendee_view(*old_version->root) == attendee_view(*new_version->root);
    std::vector<std::string> before, removed;
    if (old_sched) {
      before = attendees_of(*old_sched, me, false);
      // Counts every attendee, whatever the SCHEDULE-AGENT. Someone switched to CLIENT is still
      // invited and must not get a CANCEL.
      const std::vector<std::string> still = attendees_of(*sched, me, true);
      for (const auto& a : before)
        if (!contains(still, a)) removed.push_back(a);
    }
    // Example: before is a and b, now is b and c. ATTENDEE lines are part of the view, so it
    // differs: b and c get the REQUEST, and a gets the CANCEL.
    std::vector<std::string> told;
    for (const auto& a : now)
      if (!same_view || !contains(before, a)) told.push_back(a);
    if (!told.empty())
      out.push_back(OutboundMessage{std::move(told), with_method(new_version->text, Method::Request),
                                    summary_of(*sched), Method::Request});
    // The CANCEL carries the old text, since the new one no longer names these people. The list is
    // filled only when old_sched is set, so both old pointers are valid here.
    if (!removed.empty())
      out.push_back(OutboundMessage{std::move(removed), with_method(old_version->text, Method::Cancel),
                                    summary_of(*old_sched), Method::Cancel});
    return out;
  }

  // From here on the account is not the organizer. If it is no attendee either, the write concerns
  // only its own calendar.
  auto ps = partstat_of(*sched, me);
  if (!ps) return out;
  if (!new_version) {
    // Removing an invitation from one's calendar declines it.
    if (*ps == PartStat::Declined) return out;
    auto view = ical::itip::parse_scheduling(with_method_component(*old_version->root));
    if (!view) return out;
    out.push_back(OutboundMessage{{*organizer}, ical::itip::build_reply(*view, me, PartStat::Declined),
                                  summary_of(*sched), Method::Reply});
    return out;
  }
  const ical::Component* old_sched = old_version && old_version->root ? schedulable(*old_version->root) : nullptr;
  if (!old_version || !old_version->root) {
    // A first copy that still says NEEDS-ACTION holds no answer to report; any other status goes
    // on to the REPLY below.
    if (*ps == PartStat::NeedsAction) return out;
  } else if (old_sched && time_signature(*old_sched) != time_signature(*sched)) {
    // A moved time takes precedence over a changed answer: one COUNTER goes out and no REPLY, and
    // the new PARTSTAT travels in its text.
    out.push_back(OutboundMessage{{*organizer}, with_method(new_version->text, Method::Counter), summary_of(*sched),
                                  Method::Counter});
    return out;
  } else if (old_sched && partstat_of(*old_sched, me) == ps) {
    // The answer is the same as before, so edits such as a new alarm stay private.
    return out;
  }
  auto view = ical::itip::parse_scheduling(with_method_component(*new_version->root));
  if (!view) return out;
  out.push_back(OutboundMessage{{*organizer}, ical::itip::build_reply(*view, me, *ps), summary_of(*sched),
                                Method::Reply});
  return out;
}

// The null path parses but names no mailbox. Comparing with the input refuses an address that the
// parser reads in a different spelling.
bool deliverable(std::string_view address) {
  auto path = smtp::parse_path(address);
  return path && !path->null() && path->address() == address;
}

// The message and the address are taken by value so that they live in the coroutine across the
// await. The sender is only referenced and must outlive it.
awaitable<void> send_scheduling(std::optional<OutboundMessage> decision, ScheduleSender& sender,
                                std::string address) {
  if (!decision) co_return;
  // A calendar value is no mail path until the submission grammar says so:
  // nothing else reaches an envelope or a header.
  std::erase_if(decision->recipients, [&](const std::string& r) {
    if (deliverable(r)) return false;
    MIRVAK_WARN(kTarget, "a scheduling recipient is not a valid mail address; it was not sent to", {"from", address},
                {"method", ical::itip::to_string(decision->method)}, {"recipient", r});
    return true;
  });
  if (decision->recipients.empty()) co_return;
  // The last @ counts, since a quoted local part may contain one: "a@b"@x.test gives x.test. An
  // address without any is used whole.
  const auto at = address.rfind('@');
  const std::string domain = at == std::string::npos ? address : address.substr(at + 1);
  const std::string stamp = ical::itip::now_utc_stamp();
  auto mail = ical::imip::build_message(decision->method, decision->calendar, address, decision->recipients,
                                        decision->summary, domain, stamp);
  const char* method = ical::itip::to_string(decision->method);
  const std::size_t count = decision->recipients.size();
  // The outcome ends in the log and is not returned, so a failed message does not keep the
  // caller's loop from sending the next one.
  auto sent = co_await sender.send(address, decision->recipients, std::move(mail.data));
  if (sent)
    MIRVAK_INFO(kTarget, "sent a scheduling message", {"from", address}, {"method", method}, {"recipients", count});
  else
    MIRVAK_ERROR(kTarget, "SCHEDULING SEND FAILED - attendees were not told", {"from", address}, {"method", method},
                 {"recipients", count}, {"error", sent.error()});
}

namespace {

// A returned list is never empty, which is why callers may take its front without a check.
std::optional<std::vector<ical::Component>> parse_old(const store::dav::DavObject& old_object) {
  auto parsed = ical::parse_icalendar(core::decode_utf8_lossy(old_object.data));
  if (!parsed || parsed->empty()) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

awaitable<void> schedule_for_write(const DavState& state, const Principal& principal,
                                   const std::vector<ical::Component>* new_roots,
                                   const std::optional<store::dav::DavObject>& old_object,
                                   std::optional<std::string_view> new_text) {
  if (!state.schedule_sender) co_return;
  // These locals own what the versions point to and must stay in place until decide has returned.
  std::string old_text;
  std::optional<std::vector<ical::Component>> old_roots;
  std::optional<ObjectVersion> old_version, new_version;
  if (old_object) {
    old_text = core::decode_utf8_lossy(old_object->data);
    old_roots = parse_old(*old_object);
    // An old object that does not parse counts as no previous version, so an organizer's write
    // then tells all attendees.
    if (old_roots) old_version = ObjectVersion{old_text, &old_roots->front()};
  }
  // Text and roots are needed together. Without them decide sees no new version and, given an old
  // one, acts as for a deletion.
  if (new_text && new_roots && !new_roots->empty()) new_version = ObjectVersion{*new_text, &new_roots->front()};
  for (auto& decision : decide(principal.address, old_version, new_version))
    co_await send_scheduling(std::move(decision), *state.schedule_sender, principal.address);
}

awaitable<void> schedule_for_delete(const DavState& state, const Principal& principal,
                                    const store::dav::DavObject& old_object) {
  if (!state.schedule_sender) co_return;
  const std::string old_text = core::decode_utf8_lossy(old_object.data);
  auto old_roots = parse_old(old_object);
  // Without a parsed object there is no telling whom the deletion concerns, so nothing is sent.
  if (!old_roots) co_return;
  for (auto& decision : decide(principal.address, ObjectVersion{old_text, &old_roots->front()}, std::nullopt))
    co_await send_scheduling(std::move(decision), *state.schedule_sender, principal.address);
}

}  // namespace mirvak::davd::outbound
