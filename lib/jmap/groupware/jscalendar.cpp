#include "jmap/groupware/jscalendar.hpp"

#include "core/json.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "ical/content.hpp"
#include "ical/skim.hpp"
#include "ical/time.hpp"
#include "ical/tz.hpp"
#include "jmap/envelope.hpp"
#include "jmap/groupware/text.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>
#include <map>
#include <vector>

namespace mirvak::jmap::jscalendar {

namespace json = boost::json;
using groupware::clip;

namespace {

constexpr std::size_t kMaxParticipants = 64;
constexpr std::size_t kMaxRules = 64;
constexpr std::size_t kMaxRuleEntries = 64;
constexpr std::size_t kMaxAlerts = 64;
constexpr std::size_t kMaxOverrides = 1024;  // moved, added and excluded instances together
constexpr std::size_t kMaxDateValues = 512;  // RDATE or EXDATE values read per event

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


// "YYYY-MM-DDThh:mm:ss" of wall-clock seconds.
std::string local_text(std::int64_t secs) {
  const std::int64_t days = ical::time::floor_div(secs, 86400);
  const std::int64_t in_day = secs - days * 86400;
  const ical::CivilDate d = ical::time::civil_from_days(days);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld", static_cast<long long>(d.year), d.month,
                d.day, static_cast<long long>(in_day / 3600), static_cast<long long>(in_day / 60 % 60),
                static_cast<long long>(in_day % 60));
  return buf;
}

// The wall clock of a zone at a UTC instant.
std::int64_t wall_clock(const ical::tz::VTimezone& zone, std::int64_t utc) {
  const std::int64_t first = utc + (utc - zone.resolve(utc));
  return utc + (first - zone.resolve(first));
}

// The time frame of the event: the zone of its DTSTART, in which every
// recurrence id, added or excluded date and rule end is written as a local
// date-time. The calendar's zones are read only when a value needs them.
class Frame {
 public:
  // With `text`, the calendar was read without its VTIMEZONEs: they are
  // read from the text (the calendar being its root number `root`) when a
  // value first needs them.
  Frame(const ical::Component* calendar, const ical::Component& event, std::string_view text = {},
        std::size_t root = 0)
      : calendar_(calendar), text_(text), root_(root) {
    if (const ical::Property* start = event.get("DTSTART")) {
      const std::string_view raw = core::trim_white_space(start->value);
      utc_ = raw.ends_with('Z');
      if (auto tzid = start->param("TZID")) tzid_ = std::string(core::trim_white_space(*tzid));
      auto value_param = start->param("VALUE");
      all_day_ = (value_param && core::iequals(*value_param, "date")) || (raw.size() == 8 && all_digits(raw));
    }
  }
  bool all_day() const { return all_day_; }

  // One DATE or DATE-TIME value written with `tzid` (none: no TZID
  // parameter) as a local date-time of the event's zone; none when the
  // value does not read.
  std::optional<std::string> local(std::string_view value, std::optional<std::string_view> tzid) const {
    const auto t = ical::time::parse_time(value);
    if (!t) return std::nullopt;
    if (t->is_date()) return local_text(t->secs);
    if (t->utc) {
      // A UTC value in a UTC or floating event reads as its clock time.
      if (utc_ || tzid_.empty()) return local_text(t->secs);
      if (const auto* zone = own_zone()) return local_text(wall_clock(*zone, t->secs));
      return local_text(t->secs);
    }
    if (!tzid) return local_text(t->secs);  // floating
    const std::string_view given = core::trim_white_space(*tzid);
    if (!utc_ && core::iequals(given, tzid_)) return local_text(t->secs);
    // Written in another zone than the event's: through UTC.
    const auto* from = zones().get(given);
    if (!from) return local_text(t->secs);
    const std::int64_t instant = from->resolve(t->secs);
    if (utc_) return local_text(instant);
    if (const auto* zone = own_zone()) return local_text(wall_clock(*zone, instant));
    return local_text(t->secs);
  }

 private:
  const ical::tz::TzIndex& zones() const {
    if (zones_) return *zones_;
    if (!text_.empty()) {
      auto full = ical::parse_icalendar(text_);
      if (full && root_ < full->size()) zones_.emplace(ical::tz::TzIndex((*full)[root_]));
      else zones_.emplace();
    } else {
      zones_.emplace(calendar_ ? ical::tz::TzIndex(*calendar_) : ical::tz::TzIndex());
    }
    return *zones_;
  }
  const ical::tz::VTimezone* own_zone() const { return tzid_.empty() ? nullptr : zones().get(tzid_); }

  const ical::Component* calendar_;
  std::string_view text_;
  std::size_t root_ = 0;
  std::string tzid_;
  bool utc_ = false;
  bool all_day_ = false;
  mutable std::optional<ical::tz::TzIndex> zones_;
};

// A rule's UNTIL as the local date-time of the event's zone (RFC 8984): a
// UTC end converted into the zone, a date the end of that day (for an all-day
// event its start, which is the last occurrence's start).
std::optional<std::string> rule_until(std::string_view value, const Frame& frame) {
  const auto t = ical::time::parse_time(value);
  if (!t) return std::nullopt;
  if (t->is_date()) return local_text(t->secs + (frame.all_day() ? 0 : 86399));
  return frame.local(value, std::nullopt);
}

std::optional<json::object> recurrence_rule(std::string_view raw, const Frame& frame) {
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
      if (auto until = rule_until(value, frame)) rule["until"] = std::move(*until);
      else rule.erase("until");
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

// One VALARM as an Alert: a TRIGGER as an offset from the start (or, with
// RELATED=END, the end) or as a UTC time; EMAIL alarms mail, every other
// action displays. None without a readable trigger.
std::optional<json::object> alert(const ical::Component& alarm) {
  const ical::Property* trigger = alarm.get("TRIGGER");
  if (!trigger) return std::nullopt;
  const std::string_view value = core::trim_white_space(trigger->value);
  json::object t;
  auto value_param = trigger->param("VALUE");
  if (value_param && core::iequals(core::trim_white_space(*value_param), "date-time")) {
    auto when = utc_stamp(value);
    if (!when) return std::nullopt;
    t = typed("AbsoluteTrigger");
    t["when"] = std::move(*when);
  } else {
    if (!ical::time::parse_duration(value)) return std::nullopt;
    t = typed("OffsetTrigger");
    t["offset"] = clip(value);
    if (auto related = trigger->param("RELATED"); related && core::iequals(core::trim_white_space(*related), "end"))
      t["relativeTo"] = "end";
  }
  json::object a = typed("Alert");
  a["trigger"] = std::move(t);
  auto action = alarm.value("ACTION");
  a["action"] = action && core::iequals(core::trim_white_space(*action), "email") ? "email" : "display";
  if (auto acknowledged = alarm.value("ACKNOWLEDGED"))
    if (auto stamp = utc_stamp(*acknowledged)) a["acknowledged"] = std::move(*stamp);
  return a;
}

// The alerts of an event, keyed by each alarm's UID (else its place, from 1).
json::object alerts(const ical::Component& vevent) {
  json::object out;
  std::size_t place = 0;
  for (const auto* alarm : vevent.children_named("VALARM")) {
    ++place;
    if (out.size() >= kMaxAlerts) break;
    auto a = alert(*alarm);
    if (!a) continue;
    std::string key;
    if (auto uid = alarm->value("UID")) key = text_value(*uid);
    if (key.empty())
      if (auto uid = alarm->value("X-WR-ALARMUID")) key = text_value(*uid);
    if (key.empty()) key = std::to_string(place);
    out[key] = std::move(*a);
  }
  return out;
}

json::object project_in(const ical::Component& vevent, const Frame& frame);

// Members an instance's patch may not touch (RFC 8984, section 4.3.5).
bool unpatchable(std::string_view member) {
  for (std::string_view m : {"@type", "excludedRecurrenceRules", "method", "privacy", "prodId", "recurrenceId",
                             "recurrenceIdTimeZone", "recurrenceOverrides", "recurrenceRules", "relatedTo", "replyTo",
                             "sentBy", "timeZones", "uid"})
    if (member == m) return true;
  return false;
}

// The patch that turns the series into one moved instance: every member
// the instance shows differently, and null for each it does not show (an
// iCalendar override replaces the instance whole); its start only when it
// is not the recurrence id.
json::object patch_of(const json::object& series, const json::object& instance, std::string_view recurrence_id) {
  json::object patch;
  for (const auto& m : instance) {
    if (unpatchable(m.key())) continue;
    if (m.key() == "start") {
      if (!m.value().is_string() || m.value().as_string() != recurrence_id) patch["start"] = m.value();
      continue;
    }
    const auto* was = series.if_contains(m.key());
    if (!was || *was != m.value()) patch[m.key()] = m.value();
  }
  for (const auto& m : series)
    if (!unpatchable(m.key()) && m.key() != "start" && !instance.contains(m.key())) patch[m.key()] = nullptr;
  return patch;
}

// Every value of the RDATE or EXDATE properties, as local date-times of the
// event's zone, with the length of an added period when it has one.
std::vector<std::pair<std::string, std::optional<std::string>>> date_values(const ical::Component& vevent,
                                                                            std::string_view name,
                                                                            const Frame& frame) {
  std::vector<std::pair<std::string, std::optional<std::string>>> out;
  for (const auto* p : vevent.all(name)) {
    for (auto piece : split(p->value, ',')) {
      if (out.size() >= kMaxDateValues) return out;
      std::string_view v = core::trim_white_space(piece);
      std::optional<std::string> length;
      if (const auto slash = v.find('/'); slash != std::string_view::npos) {
        const std::string_view rest = core::trim_white_space(v.substr(slash + 1));
        v = core::trim_white_space(v.substr(0, slash));
        if (rest.starts_with('P')) {
          if (ical::time::parse_duration(rest)) length = clip(rest);
        } else if (auto a = epoch_secs(v), b = epoch_secs(rest); a && b && *b > *a) {
          length = duration_text(*b - *a);
        }
      }
      if (auto local = frame.local(v, p->param("TZID"))) out.emplace_back(std::move(*local), std::move(length));
    }
  }
  return out;
}

// Calls fn(instance, recurrence id as a local time) for every instance of
// `series` its calendar holds apart: the other VEVENTs of its UID with a
// RECURRENCE-ID, in the calendar's order.
template <class F>
void for_each_instance(const ical::Component& calendar, const ical::Component& series, const Frame& frame, F&& fn) {
  const auto uid = series.value("UID");
  for (const auto* e : calendar.children_named("VEVENT")) {
    if (e == &series) continue;
    const ical::Property* rid = e->get("RECURRENCE-ID");
    if (!rid) continue;
    const auto other = e->value("UID");
    if (uid.has_value() != other.has_value() ||
        (uid && core::trim_white_space(*uid) != core::trim_white_space(*other)))
      continue;
    if (auto key = frame.local(rid->value, rid->param("TZID"))) fn(*e, std::move(*key));
  }
}

// The series' recurrenceOverrides: added dates, moved instances (the other
// VEVENTs of its UID with a RECURRENCE-ID) and excluded dates, the last
// winning where they name the same instance.
json::object overrides(const ical::Component& calendar, const ical::Component& series, const json::object& event,
                       const Frame& frame) {
  json::object out;
  auto put = [&](std::string key, json::value patch) {
    if (out.size() >= kMaxOverrides && !out.contains(key)) return;
    out[key] = std::move(patch);
  };
  for (auto& [when, length] : date_values(series, "RDATE", frame)) {
    json::object patch;
    if (length && (!event.contains("duration") || event.at("duration") != json::value(*length)))
      patch["duration"] = *length;
    put(std::move(when), std::move(patch));
  }
  for_each_instance(calendar, series, frame, [&](const ical::Component& e, std::string key) {
    json::object patch = patch_of(event, project_in(e, frame), key);
    put(std::move(key), std::move(patch));
  });
  for (auto& [when, length] : date_values(series, "EXDATE", frame))
    put(std::move(when), json::object{{"excluded", true}});
  return out;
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

namespace {

// Where the projection puts an event's members: a tree (TreeOut), or each
// member's JSON text (TextOut), which is what the tree's member gives
// written out by sorted_json. One member is put at most once, but for
// "timeZone" (asked for with has() first).
class TreeOut {
 public:
  explicit TreeOut(json::object& ev) : ev_(ev) {}
  bool has(std::string_view name) const { return ev_.contains(name); }
  void text(std::string_view name, std::string_view v) { ev_[name] = v; }
  void number(std::string_view name, std::uint64_t v) { ev_[name] = v; }
  void yes(std::string_view name) { ev_[name] = true; }
  void tree(std::string_view name, json::value v) { ev_[name] = std::move(v); }

 private:
  json::object& ev_;
};

class TextOut {
 public:
  explicit TextOut(groupware::MemberTexts& members) : members_(members) {}
  bool has(std::string_view name) const {
    for (const auto& m : members_)
      if (m.first == name) return true;
    return false;
  }
  void text(std::string_view name, std::string_view v) {
    std::string t;
    t.reserve(v.size() + 2);
    core::append_json_string(t, v);
    put(name, std::move(t));
  }
  void number(std::string_view name, std::uint64_t v) { put(name, std::to_string(v)); }
  void yes(std::string_view name) { put(name, "true"); }
  void tree(std::string_view name, const json::value& v) { put(name, sorted_json(v)); }

 private:
  void put(std::string_view name, std::string t) {
    for (auto& m : members_)
      if (m.first == name) {
        m.second = std::move(t);
        return;
      }
    members_.emplace_back(std::string(name), std::move(t));
  }
  groupware::MemberTexts& members_;
};

template <class Out>
void project_into(const ical::Component& vevent, const Frame& frame, Out& ev) {
  ev.text("@type", "Event");
  if (const auto* uid = vevent.get("UID")) ev.text("uid", text_value(uid->value));
  if (const auto* p = vevent.get("SUMMARY")) {
    std::string t = text_value(p->value);
    if (!t.empty()) ev.text("title", t);
  }
  if (const auto* p = vevent.get("DESCRIPTION")) {
    std::string t = text_value(p->value);
    if (!t.empty()) ev.text("description", t);
  }
  if (auto v = vevent.value("CREATED"))
    if (auto stamp = utc_stamp(*v)) ev.text("created", *stamp);
  if (auto v = vevent.value("DTSTAMP"))
    if (auto stamp = utc_stamp(*v)) ev.text("updated", *stamp);
  if (auto v = vevent.value("SEQUENCE"))
    if (auto n = groupware::read_unsigned(core::trim_white_space(*v))) ev.number("sequence", *n);

  if (const ical::Property* start = vevent.get("DTSTART")) {
    const std::string_view raw = core::trim_white_space(start->value);
    auto value_param = start->param("VALUE");
    const bool all_day = (value_param && core::iequals(*value_param, "date")) || (raw.size() == 8 && all_digits(raw));
    std::string_view bare = raw;
    while (bare.ends_with('Z')) bare.remove_suffix(1);
    bool has_start = false;
    if (bare.size() == 8 && all_digits(bare)) {
      ev.text("start", date_only(bare) + "T00:00:00");
      has_start = true;
    } else if (bare.size() >= 15 && bare[8] == 'T' && digits(bare, 0, 7) && digits(bare, 9, 14)) {
      ev.text("start", extended(bare));
      has_start = true;
    }
    if (all_day) ev.yes("showWithoutTime");
    if (auto tzid = start->param("TZID")) {
      std::string zone = clip(*tzid);
      if (!zone.empty()) ev.text("timeZone", zone);
    }
    // A UTC start is a time in UTC, not a floating one that every reader
    // would place in their own zone.
    if (!ev.has("timeZone") && !all_day && raw.ends_with('Z') && has_start) ev.text("timeZone", "Etc/UTC");
    const ical::Property* duration = vevent.get("DURATION");
    const std::string_view dur = duration ? core::trim_white_space(duration->value) : std::string_view();
    if (!dur.empty() && (dur.starts_with("P") || dur.starts_with("-P"))) {
      ev.text("duration", clip(dur));
    } else if (const ical::Property* end = vevent.get("DTEND")) {
      auto a = epoch_secs(start->value), b = epoch_secs(end->value);
      if (a && b && *b > *a) ev.text("duration", duration_text(*b - *a));
    }
  }
  if (auto v = vevent.value("STATUS")) {
    const std::string s = core::ascii_lower(core::trim_white_space(*v));
    if (s == "confirmed" || s == "cancelled" || s == "tentative") ev.text("status", s);
  }
  if (auto v = vevent.value("CLASS")) {
    const std::string c = core::ascii_upper(core::trim_white_space(*v));
    if (c == "CONFIDENTIAL") ev.text("privacy", "secret");
    else if (c == "PRIVATE") ev.text("privacy", "private");
    else if (c == "PUBLIC") ev.text("privacy", "public");
  }
  if (auto v = vevent.value("TRANSP"))
    ev.text("freeBusyStatus", core::iequals(core::trim_white_space(*v), "transparent") ? "free" : "busy");
  if (const auto* p = vevent.get("LOCATION")) {
    std::string name = text_value(p->value);
    if (!name.empty()) {
      json::object loc = typed("Location");
      loc["name"] = std::move(name);
      ev.tree("locations", json::object{{"0", std::move(loc)}});
    }
  }
  json::object participants;
  std::size_t count = 0;
  if (const auto* org = vevent.get("ORGANIZER")) add_participant(participants, count, *org, true);
  for (const auto* att : vevent.all("ATTENDEE")) add_participant(participants, count, *att, false);
  if (!participants.empty()) ev.tree("participants", std::move(participants));

  json::array rules;
  std::size_t read = 0;
  for (const auto* r : vevent.all("RRULE")) {
    if (read++ >= kMaxRules) break;
    if (auto rule = recurrence_rule(r->value, frame)) rules.push_back(std::move(*rule));
  }
  if (!rules.empty()) ev.tree("recurrenceRules", std::move(rules));
  if (auto a = alerts(vevent); !a.empty()) ev.tree("alerts", std::move(a));
}

json::object project_in(const ical::Component& vevent, const Frame& frame) {
  json::object ev;
  TreeOut out(ev);
  project_into(vevent, frame, out);
  return ev;
}

}  // namespace

json::object project(const ical::Component& vevent) { return project_in(vevent, Frame(nullptr, vevent)); }

namespace {

// One VEVENT's member texts, in ascending name order.
groupware::MemberTexts member_texts_of(const ical::Component& vevent, const Frame& frame) {
  groupware::MemberTexts members;
  members.reserve(12);
  TextOut out(members);
  project_into(vevent, frame, out);
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return members;
}

const std::string* text_of(const groupware::MemberTexts& members, std::string_view name) {
  for (const auto& m : members)
    if (m.first == name) return &m.second;
  return nullptr;
}

std::string jscal_quoted(std::string_view s) {
  std::string out;
  core::append_json_string(out, s);
  return out;
}

// Members (in ascending name order) as one JSON object's text.
std::string object_text(const groupware::MemberTexts& members) {
  std::string out = "{";
  for (const auto& [name, text] : members) {
    if (out.size() > 1) out.push_back(',');
    core::append_json_string(out, name);
    out.push_back(':');
    out += text;
  }
  out.push_back('}');
  return out;
}

// patch_of on member texts: the same patch, as its text. Equal values
// have equal texts, each written in one canonical form.
std::string patch_text(const groupware::MemberTexts& series, const groupware::MemberTexts& instance,
                       std::string_view recurrence_id) {
  groupware::MemberTexts patch;
  for (const auto& [name, text] : instance) {
    if (unpatchable(name)) continue;
    if (name == "start") {
      if (text != jscal_quoted(recurrence_id)) patch.emplace_back(name, text);
      continue;
    }
    const std::string* was = text_of(series, name);
    if (!was || *was != text) patch.emplace_back(name, text);
  }
  for (const auto& [name, text] : series)
    if (!unpatchable(name) && name != "start" && !text_of(instance, name)) patch.emplace_back(name, "null");
  std::sort(patch.begin(), patch.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return object_text(patch);
}

// overrides() on member texts: the recurrenceOverrides member's text, or
// empty when the series has none.
std::string override_texts(const ical::Component& calendar, const ical::Component& series,
                           const groupware::MemberTexts& event, const Frame& frame) {
  std::map<std::string, std::string> out;
  auto put = [&](std::string key, std::string patch) {
    if (out.size() >= kMaxOverrides && !out.contains(key)) return;
    out[std::move(key)] = std::move(patch);
  };
  const std::string* duration = text_of(event, "duration");
  for (auto& [when, length] : date_values(series, "RDATE", frame)) {
    groupware::MemberTexts patch;
    if (length && (!duration || *duration != jscal_quoted(*length)))
      patch.emplace_back("duration", jscal_quoted(*length));
    put(std::move(when), object_text(patch));
  }
  for_each_instance(calendar, series, frame, [&](const ical::Component& e, std::string key) {
    std::string patch = patch_text(event, member_texts_of(e, frame), key);
    put(std::move(key), std::move(patch));
  });
  for (auto& [when, length] : date_values(series, "EXDATE", frame)) put(std::move(when), "{\"excluded\":true}");
  if (out.empty()) return {};
  std::string text = "{";
  for (const auto& [key, patch] : out) {
    if (text.size() > 1) text.push_back(',');
    core::append_json_string(text, key);
    text.push_back(':');
    text += patch;
  }
  text.push_back('}');
  return text;
}

}  // namespace

namespace {

// The event of the stored bytes: `fn(calendar, vevent, frame, series)` on
// the VEVENT that stands for the object (series: it is the series, whose
// overrides belong to it); none when there is none.
template <class Fn>
auto with_event(std::string_view data, Fn fn) -> decltype(fn(std::declval<const ical::Component&>(),
                                                               std::declval<const ical::Component&>(),
                                                               std::declval<const Frame&>(), true)) {
  // Valid text (as every object a client stored is) is read in place; other
  // text once its ill-formed bytes are replaced. The zones are read only when
  // a value needs them.
  std::string repaired;
  std::string_view text = data;
  auto roots = ical::parse_icalendar_skipping(text, "VTIMEZONE");
  if (!roots && roots.error().kind == ical::IcalError::Kind::InvalidUtf8) {
    repaired = core::decode_utf8_lossy(data);
    text = repaired;
    roots = ical::parse_icalendar_skipping(text, "VTIMEZONE");
  }
  if (!roots) return std::nullopt;
  for (std::size_t root = 0; root < roots->size(); ++root) {
    const ical::Component& cal = (*roots)[root];
    if (!core::iequals(cal.name, "VCALENDAR")) continue;
    auto events = cal.children_named("VEVENT");
    if (events.empty()) return std::nullopt;
    // The event is the series, not one of its moved instances, wherever
    // the client placed them in the object.
    for (const auto* e : events) {
      if (e->get("RECURRENCE-ID") != nullptr) continue;
      return fn(cal, *e, Frame(&cal, *e, text, root), true);
    }
    return fn(cal, *events.front(), Frame(&cal, *events.front(), text, root), false);
  }
  return std::nullopt;
}

json::object series_tree(const ical::Component& cal, const ical::Component& e, const Frame& frame, bool series) {
  json::object ev = project_in(e, frame);
  if (series)
    if (auto o = overrides(cal, e, ev, frame); !o.empty()) ev["recurrenceOverrides"] = std::move(o);
  return ev;
}

}  // namespace

std::optional<json::object> ical_to_jscalendar(std::string_view data) {
  return with_event(data, [](const ical::Component& cal, const ical::Component& e, const Frame& frame,
                             bool series) -> std::optional<json::object> {
    return series_tree(cal, e, frame, series);
  });
}

std::optional<groupware::MemberTexts> ical_to_members(std::string_view data) {
  return with_event(data, [](const ical::Component& cal, const ical::Component& e, const Frame& frame,
                             bool series) -> std::optional<groupware::MemberTexts> {
    groupware::MemberTexts members = member_texts_of(e, frame);
    if (series)
      if (auto o = override_texts(cal, e, members, frame); !o.empty()) {
        members.emplace_back("recurrenceOverrides", std::move(o));
        std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      }
    return members;
  });
}

std::string searchable(const json::object& event) {
  std::string out;
  groupware::collect_strings(event, out);
  return out;
}

}  // namespace mirvak::jmap::jscalendar
