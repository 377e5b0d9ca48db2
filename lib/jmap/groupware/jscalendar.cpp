#include "jmap/groupware/jscalendar.hpp"

#include "core/text.hpp"
#include "core/unicode.hpp"
#include "ical/content.hpp"
#include "jmap/groupware/text.hpp"

#include <boost/json.hpp>

#include <array>
#include <limits>
#include <vector>

namespace mirvak::jmap::jscalendar {

namespace json = boost::json;
using groupware::clip;

namespace {

constexpr std::size_t kMaxParticipants = 64;
constexpr std::size_t kMaxRules = 64;
constexpr std::size_t kMaxRuleEntries = 64;

std::string text_value(std::string_view raw) { return clip(ical::unescape_text(raw)); }

// The pieces between separators, empty ones kept (rule parts hold no quoting).
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t from = 0;
  for (;;) {
    const auto at = s.find(sep, from);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(from));
      return out;
    }
    out.push_back(s.substr(from, at - from));
    from = at + 1;
  }
}

bool digits(std::string_view s, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i <= to; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

bool all_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return !s.empty();
}

std::string extended(std::string_view s) {
  std::string out;
  out.append(s.substr(0, 4)).append("-").append(s.substr(4, 2)).append("-").append(s.substr(6, 2));
  out.append("T").append(s.substr(9, 2)).append(":").append(s.substr(11, 2)).append(":").append(s.substr(13, 2));
  return out;
}

std::string date_only(std::string_view s) {
  std::string out;
  out.append(s.substr(0, 4)).append("-").append(s.substr(4, 2)).append("-").append(s.substr(6, 2));
  return out;
}

// Days from 1970-01-01 of a proleptic Gregorian date; months and days out
// of range run on (month 13 is January of the next year).
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

std::string duration_text(std::int64_t span) {
  std::string out = "P";
  const std::int64_t days = span / 86400;
  std::int64_t rest = span % 86400;
  if (days > 0) out += std::to_string(days) + "D";
  if (rest != 0) {
    out += "T";
    if (rest >= 3600) out += std::to_string(rest / 3600) + "H";
    rest %= 3600;
    if (rest >= 60) out += std::to_string(rest / 60) + "M";
    rest %= 60;
    if (rest != 0) out += std::to_string(rest) + "S";
  }
  return out;
}

json::object typed(std::string_view type) {
  json::object o;
  o["@type"] = type;
  return o;
}

void add_participant(json::object& map, std::size_t& count, const ical::Property& p, bool owner) {
  if (count >= kMaxParticipants) return;
  std::string_view v = core::trim_white_space(p.value);
  if (v.empty()) return;
  if (v.size() >= 7 && (v.starts_with("mailto:") || v.starts_with("MAILTO:"))) v.remove_prefix(7);
  const std::string address = clip(v);
  json::object part = typed("Participant");
  part["sendTo"] = json::object{{"imip", "mailto:" + address}};
  part["email"] = address;
  if (auto cn = p.param("CN")) {
    std::string name = text_value(*cn);
    if (!name.empty()) part["name"] = std::move(name);
  }
  json::object roles;
  roles[owner ? "owner" : "attendee"] = true;
  if (auto role = p.param("ROLE"); role && core::iequals(*role, "CHAIR")) roles["chair"] = true;
  part["roles"] = std::move(roles);
  if (auto ps = p.param("PARTSTAT")) {
    const std::string s = core::ascii_upper(core::trim_white_space(*ps));
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kStatus = {{
        {"NEEDS-ACTION", "needs-action"},
        {"ACCEPTED", "accepted"},
        {"DECLINED", "declined"},
        {"TENTATIVE", "tentative"},
        {"DELEGATED", "delegated"},
    }};
    for (const auto& [word, status] : kStatus)
      if (s == word) part["participationStatus"] = status;
  }
  if (const ical::Param* rsvp = p.find_param("RSVP")) {
    const std::string_view first = rsvp->values.empty() ? std::string_view() : std::string_view(rsvp->values[0]);
    part["expectReply"] = core::iequals(core::trim_white_space(first), "true");
  }
  map[address] = std::move(part);
  ++count;
}

std::optional<json::object> recurrence_rule(std::string_view raw) {
  json::object rule = typed("RecurrenceRule");
  bool valid = false;
  for (auto part : split(raw, ';')) {
    const auto eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string name = core::ascii_upper(core::trim_white_space(part.substr(0, eq)));
    const std::string_view value = core::trim_white_space(part.substr(eq + 1));
    if (name == "FREQ") {
      const std::string f = core::ascii_lower(value);
      for (std::string_view known : {"secondly", "minutely", "hourly", "daily", "weekly", "monthly", "yearly"})
        if (f == known) {
          rule["frequency"] = f;
          valid = true;
        }
    } else if (name == "COUNT") {
      if (auto n = groupware::read_unsigned(value)) rule["count"] = *n;
    } else if (name == "INTERVAL") {
      if (auto n = groupware::read_unsigned(value); n && *n >= 2) rule["interval"] = *n;
    } else if (name == "UNTIL") {
      if (auto stamp = utc_stamp(value)) rule["until"] = *stamp;
      else if (value.size() == 8 && all_digits(value)) rule["until"] = date_only(value) + "T00:00:00Z";
    } else if (name == "BYDAY") {
      json::array days;
      for (auto piece : split(value, ',')) {
        if (days.size() >= kMaxRuleEntries) break;
        const std::string_view t = core::trim_white_space(piece);
        if (t.size() < 2) continue;
        const std::string day = core::ascii_lower(t.substr(t.size() - 2));
        bool known = false;
        for (std::string_view d : {"mo", "tu", "we", "th", "fr", "sa", "su"}) known = known || day == d;
        if (!known) continue;
        json::object nday = typed("NDay");
        nday["day"] = day;
        if (auto nth = groupware::read_signed(core::trim_white_space(t.substr(0, t.size() - 2))); nth && *nth != 0)
          nday["nthOfPeriod"] = *nth;
        days.push_back(std::move(nday));
      }
      if (!days.empty()) rule["byDay"] = std::move(days);
      else rule.erase("byDay");
    } else if (name == "BYMONTH") {
      json::array months;
      for (auto piece : split(value, ',')) {
        if (months.size() >= kMaxRuleEntries) break;
        months.emplace_back(core::trim_white_space(piece));
      }
      rule["byMonth"] = std::move(months);
    } else if (name == "BYMONTHDAY") {
      json::array days;
      for (auto piece : split(value, ',')) {
        if (days.size() >= kMaxRuleEntries) break;
        if (auto n = groupware::read_signed(core::trim_white_space(piece))) days.emplace_back(*n);
      }
      if (!days.empty()) rule["byMonthDay"] = std::move(days);
      else rule.erase("byMonthDay");
    }
  }
  if (!valid) return std::nullopt;
  return rule;
}

}  // namespace

std::optional<std::string> utc_stamp(std::string_view text) {
  text = core::trim_white_space(text);
  if (text.empty()) return std::nullopt;
  if (text.find('-') != std::string_view::npos && text.ends_with('Z')) return std::string(text);
  if (text.size() >= 16 && text[8] == 'T' && text.ends_with('Z') && digits(text, 0, 7) && digits(text, 9, 14))
    return extended(text) + "Z";
  return std::nullopt;
}

std::optional<std::int64_t> epoch_secs(std::string_view text) {
  text = core::trim_white_space(text);
  while (text.ends_with('Z')) text.remove_suffix(1);
  const bool long_form = text.size() >= 15 && text[8] == 'T';
  if (text.size() != 8 && !long_form) return std::nullopt;
  auto field = [&](std::size_t at, std::size_t len) { return groupware::read_signed(text.substr(at, len)); };
  auto y = field(0, 4), m = field(4, 2), d = field(6, 2);
  if (!y || !m || !d) return std::nullopt;
  std::int64_t secs = days_from_civil(*y, *m, *d) * 86400;
  if (long_form) {
    auto h = field(9, 2), mi = field(11, 2), s = field(13, 2);
    if (!h || !mi || !s) return std::nullopt;
    secs += *h * 3600 + *mi * 60 + *s;
  }
  return secs;
}

json::object project(const ical::Component& vevent) {
  json::object ev = typed("Event");
  if (const auto* uid = vevent.get("UID")) ev["uid"] = text_value(uid->value);
  if (const auto* p = vevent.get("SUMMARY")) {
    std::string t = text_value(p->value);
    if (!t.empty()) ev["title"] = std::move(t);
  }
  if (const auto* p = vevent.get("DESCRIPTION")) {
    std::string t = text_value(p->value);
    if (!t.empty()) ev["description"] = std::move(t);
  }
  if (auto v = vevent.value("CREATED"))
    if (auto stamp = utc_stamp(*v)) ev["created"] = *stamp;
  if (auto v = vevent.value("DTSTAMP"))
    if (auto stamp = utc_stamp(*v)) ev["updated"] = *stamp;
  if (auto v = vevent.value("SEQUENCE"))
    if (auto n = groupware::read_unsigned(core::trim_white_space(*v))) ev["sequence"] = *n;

  if (const ical::Property* start = vevent.get("DTSTART")) {
    const std::string_view raw = core::trim_white_space(start->value);
    auto value_param = start->param("VALUE");
    const bool all_day = (value_param && core::iequals(*value_param, "date")) || (raw.size() == 8 && all_digits(raw));
    std::string_view bare = raw;
    while (bare.ends_with('Z')) bare.remove_suffix(1);
    if (bare.size() == 8 && all_digits(bare)) ev["start"] = date_only(bare) + "T00:00:00";
    else if (bare.size() >= 15 && bare[8] == 'T' && digits(bare, 0, 7) && digits(bare, 9, 14))
      ev["start"] = extended(bare);
    if (all_day) ev["showWithoutTime"] = true;
    if (auto tzid = start->param("TZID")) {
      std::string zone = clip(*tzid);
      if (!zone.empty()) ev["timeZone"] = std::move(zone);
    }
    // A UTC start is a time in UTC, not a floating one that every reader
    // would place in their own zone.
    if (!ev.contains("timeZone") && !all_day && raw.ends_with('Z') && ev.contains("start")) ev["timeZone"] = "Etc/UTC";
    const ical::Property* duration = vevent.get("DURATION");
    const std::string_view dur = duration ? core::trim_white_space(duration->value) : std::string_view();
    if (!dur.empty() && (dur.starts_with("P") || dur.starts_with("-P"))) {
      ev["duration"] = clip(dur);
    } else if (const ical::Property* end = vevent.get("DTEND")) {
      auto a = epoch_secs(start->value), b = epoch_secs(end->value);
      if (a && b && *b > *a) ev["duration"] = duration_text(*b - *a);
    }
  }
  if (auto v = vevent.value("STATUS")) {
    const std::string s = core::ascii_lower(core::trim_white_space(*v));
    if (s == "confirmed" || s == "cancelled" || s == "tentative") ev["status"] = s;
  }
  if (auto v = vevent.value("CLASS")) {
    const std::string c = core::ascii_upper(core::trim_white_space(*v));
    if (c == "CONFIDENTIAL") ev["privacy"] = "secret";
    else if (c == "PRIVATE") ev["privacy"] = "private";
    else if (c == "PUBLIC") ev["privacy"] = "public";
  }
  if (auto v = vevent.value("TRANSP"))
    ev["freeBusyStatus"] = core::iequals(core::trim_white_space(*v), "transparent") ? "free" : "busy";
  if (const auto* p = vevent.get("LOCATION")) {
    std::string name = text_value(p->value);
    if (!name.empty()) {
      json::object loc = typed("Location");
      loc["name"] = std::move(name);
      ev["locations"] = json::object{{"0", std::move(loc)}};
    }
  }
  json::object participants;
  std::size_t count = 0;
  if (const auto* org = vevent.get("ORGANIZER")) add_participant(participants, count, *org, true);
  for (const auto* att : vevent.all("ATTENDEE")) add_participant(participants, count, *att, false);
  if (!participants.empty()) ev["participants"] = std::move(participants);

  json::array rules;
  std::size_t read = 0;
  for (const auto* r : vevent.all("RRULE")) {
    if (read++ >= kMaxRules) break;
    if (auto rule = recurrence_rule(r->value)) rules.push_back(std::move(*rule));
  }
  if (!rules.empty()) ev["recurrenceRules"] = std::move(rules);
  return ev;
}

std::optional<json::object> ical_to_jscalendar(std::string_view data) {
  const std::string text = core::decode_utf8_lossy(data);
  auto roots = ical::parse_icalendar(text);
  if (!roots) return std::nullopt;
  for (const auto& cal : *roots) {
    if (!core::iequals(cal.name, "VCALENDAR")) continue;
    auto events = cal.children_named("VEVENT");
    if (events.empty()) return std::nullopt;
    // The event is the series, not one of its moved instances, wherever
    // the client placed them in the object.
    for (const auto* e : events)
      if (e->get("RECURRENCE-ID") == nullptr) return project(*e);
    return project(*events.front());
  }
  return std::nullopt;
}

std::string searchable(const json::object& event) {
  std::string out;
  groupware::collect_strings(event, out);
  return out;
}

}  // namespace mirvak::jmap::jscalendar
