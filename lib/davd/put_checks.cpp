// The checks of a PUT body.
#include "davd/put_checks.hpp"

#include "core/unicode.hpp"
#include "davd/errors.hpp"
#include "ical/validate.hpp"

namespace mirvak::davd {

namespace {

// Changes ASCII letters alone, independent of the locale: 'v' is 118, and 118 - 32 = 86 is 'V'.
// Other bytes pass unchanged.
std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

// Expects a name already in upper case. These components wrap or accompany the real content, so a
// calendar that accepts VEVENT alone still takes an event with its VTIMEZONE and VALARM.
bool never_judged(std::string_view upper_name) {
  for (std::string_view n : {"VCALENDAR", "VTIMEZONE", "STANDARD", "DAYLIGHT", "VALARM"})
    if (upper_name == n) return true;
  return false;
}

}  // namespace

// Appends to what the list already holds. A calendar with a time zone and an event gives
// VCALENDAR, VTIMEZONE, STANDARD, VEVENT.
void collect_component_names(const std::vector<ical::Component>& components, std::vector<std::string>& out) {
  for (const auto& c : components) {
    out.push_back(upper(c.name));
    collect_component_names(c.children, out);
  }
}

std::variant<CheckedObject, http::Response> check_object_body(store::dav::DavKind kind, std::string_view body,
                                                              const std::vector<std::string>& accepted) {
  const bool calendar = kind == store::dav::DavKind::Calendar;
  const Precondition invalid = calendar ? Precondition{PreconditionNs::CalDav, "valid-calendar-data"}
                                        : Precondition{PreconditionNs::CardDav, "valid-addressbook-object-resource"};
  // The limit itself is allowed: 4194304 bytes pass and 4194305 do not. Testing the size first
  // spares the later steps an oversized body.
  if (body.size() > store::dav::kMaxObjectBytes)
    return http::Response::text(413, "object too large: " + std::to_string(body.size()) + " bytes exceeds the " +
                                         std::to_string(store::dav::kMaxObjectBytes) + "-byte limit");
  if (!core::is_valid_utf8(body))
    return precondition_failed(invalid, "the body is not valid UTF-8; iCalendar and vCard are UTF-8 by definition");
  auto parsed = calendar ? ical::parse_icalendar(body) : ical::parse_vcard(body);
  if (!parsed) return http::Response::text(415, "unparseable object: " + parsed.error().message());
  // A vCard has no rules beyond its syntax here, so it is accepted once it parses.
  if (calendar) {
    if (auto bad = ical::validate_calendar_object(*parsed)) return precondition_failed(invalid, bad->message());
    if (!accepted.empty()) {
      std::vector<std::string> names;
      collect_component_names(*parsed, names);
      for (const auto& n : names) {
        if (never_judged(n)) continue;
        bool ok = false;
        // The accepted names are raised to upper case too, so the collection's own spelling does
        // not matter.
        for (const auto& a : accepted) ok = ok || upper(a) == n;
        if (ok) continue;
        std::string list;
        for (const auto& a : accepted) list += (list.empty() ? "" : ", ") + a;
        return precondition_failed({PreconditionNs::CalDav, "supported-calendar-component"},
                                   "this collection accepts " + list + " and the object contains a " + n);
      }
    }
  }
  // The parsed tree is handed on, which lets the caller read the UID without parsing again.
  return CheckedObject{std::move(*parsed)};
}

}  // namespace mirvak::davd
