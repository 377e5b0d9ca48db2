/*
 * Resolves wall-clock times to UTC from VTIMEZONE definitions, with the system's database as the
 * fallback. Reading a zone turns its STANDARD and DAYLIGHT parts into observances with sorted UTC
 * onsets and an optional yearly rule; one part that cannot be read exactly rejects the whole zone.
 * VTimezone::resolve takes the latest onset near the given time and chooses between the offsets on
 * either side of it. TzIndex finds the zone for a TZID, and utc_interval_in applies it to a
 * component's start and end.
 */
#include "ical/tz.hpp"

#include <algorithm>
#include <limits>

namespace mirvak::ical::tz {

namespace {

using time::floor_div;

std::int64_t civil_year_of(std::int64_t secs) { return time::civil_from_days(floor_div(secs, 86400)).year; }

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// A signed decimal integer with an optional sign, fitting 32 bits.
std::optional<int> small_int(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Nine digits reach at most 999999999, which fits an int, so the loop needs no overflow check.
  if (s.empty() || s.size() > 9) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return neg ? -v : v;
}

// The index returned uses the numbering of time::weekday_of, 0 for Sunday to 6 for Saturday,
// because nth_weekday_of_month compares the two.
std::optional<unsigned> weekday_of_code(std::string_view two) {
  static constexpr const char* kCodes[] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};
  for (unsigned i = 0; i < 7; ++i)
    if (iequals(two, kCodes[i])) return i;
  return std::nullopt;
}

std::optional<Observance> read_observance(const Component& c) {
  Observance o;
  const auto dtstart = c.value("DTSTART");
  if (!dtstart) return std::nullopt;
  const auto start = time::parse_time(*dtstart);
  // Onsets are written in the zone's own local time, so a date or a "Z" value is refused here and
  // for RDATE below.
  if (!start || start->is_date() || start->utc) return std::nullopt;
  const auto from = c.value("TZOFFSETFROM"), to = c.value("TZOFFSETTO");
  if (!from || !to) return std::nullopt;
  const auto f = parse_utc_offset(*from), t = parse_utc_offset(*to);
  if (!f || !t) return std::nullopt;
  o.offset_from = *f;
  o.offset_to = *t;
  if (c.get("EXDATE")) return std::nullopt;
  // DTSTART is itself the first onset and counts toward kMaxOnsets.
  std::vector<std::int64_t> local{start->secs};
  for (const Property* p : c.all("RDATE")) {
    if (auto v = p->param("VALUE"); v && !iequals(*v, "DATE-TIME")) return std::nullopt;
    for (std::string_view piece : split_unquoted(p->value, ',')) {
      const auto r = time::parse_time(piece);
      if (!r || r->is_date() || r->utc) return std::nullopt;
      if (local.size() >= kMaxOnsets) return std::nullopt;
      local.push_back(r->secs);
    }
  }
  if (const auto rrule = c.value("RRULE")) {
    o.rule = parse_yearly_rule(*rrule, start->secs);
    if (!o.rule) return std::nullopt;
  }
  // An onset is written in the time that was in force before it, hence offset_from: 02:00 with a
  // change from +0100 to +0200 is 01:00 UTC.
  for (auto l : local) o.onsets.push_back(time::sat_add(l, -o.offset_from));
  // candidate does a binary search on the onsets, and first_onset must be the smallest, which may
  // be an RDATE earlier than DTSTART.
  std::sort(o.onsets.begin(), o.onsets.end());
  o.first_onset = o.onsets.front();
  o.start_year = civil_year_of(start->secs);
  return o;
}

// The latest onset of the observance not after probe, if any.
std::optional<std::int64_t> candidate(const Observance& o, std::int64_t probe) {
  std::optional<std::int64_t> best;
  // Finds the first onset after the probe; the one before it, if there is one, is the latest that
  // has already happened.
  auto it = std::upper_bound(o.onsets.begin(), o.onsets.end(), probe);
  if (it != o.onsets.begin()) best = *(it - 1);
  if (o.rule) {
    const YearlyRule& r = *o.rule;
    // UNTIL limits the rule alone; listed onsets after it still count.
    const std::int64_t cap = r.until ? std::min(probe, *r.until) : probe;
    // Rule onsets fall in local years, so the cap is moved to local time before its year is taken.
    const std::int64_t y = civil_year_of(time::sat_add(cap, o.offset_from));
    if (y >= o.start_year) {
      // Steps back because this year's onset may still lie after the cap, and because a day such
      // as 29 February is missing in some years. Going from the newest year down, the first match
      // is the latest, so the search stops there.
      for (std::int64_t year = y; year > y - 8 && year >= o.start_year; --year) {
        std::optional<unsigned> day;
        if (r.by_day) {
          day = nth_weekday_of_month(year, r.month, r.day, r.weekday);
        } else if (r.day >= 1 && static_cast<unsigned>(r.day) <= days_in_month(year, r.month)) {
          day = static_cast<unsigned>(r.day);
        }
        if (!day) continue;
        const std::int64_t onset = time::days_from_civil(year, r.month, *day) * 86400 + r.time_of_day - o.offset_from;
        // Keeps the rule from producing onsets earlier than the observance's first one.
        if (onset <= cap && onset >= o.first_onset) {
          if (!best || onset > *best) best = onset;
          break;
        }
      }
    }
  }
  return best;
}

}  // namespace

// Accepts a sign with HHMM or HHMMSS and returns signed seconds: "+0530" is 5 * 3600 + 30 * 60 =
// 19800. Hours stay below 24, which VTimezone::resolve relies on when it looks two days ahead.
std::optional<std::int64_t> parse_utc_offset(std::string_view text) {
  text = trim(text);
  if (text.size() != 5 && text.size() != 7) return std::nullopt;
  if (text[0] != '+' && text[0] != '-') return std::nullopt;
  for (std::size_t i = 1; i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  const int h = (text[1] - '0') * 10 + (text[2] - '0');
  const int m = (text[3] - '0') * 10 + (text[4] - '0');
  const int s = text.size() == 7 ? (text[5] - '0') * 10 + (text[6] - '0') : 0;
  if (h > 23 || m > 59 || s > 59) return std::nullopt;
  const std::int64_t v = h * 3600 + m * 60 + s;
  return text[0] == '-' ? -v : v;
}

// Starts from the month, day and time of DTSTART and lets BYMONTH and BYDAY override them. A part
// it does not handle, such as COUNT, rejects the rule instead of being ignored, while WKST is
// accepted without effect. BYDAY=-1SU sets weekday 0 and day -1.
std::optional<YearlyRule> parse_yearly_rule(std::string_view rrule, std::int64_t dtstart_local) {
  YearlyRule r;
  const std::int64_t days = floor_div(dtstart_local, 86400);
  const CivilDate d = time::civil_from_days(days);
  r.month = d.month;
  r.day = static_cast<int>(d.day);
  r.time_of_day = dtstart_local - days * 86400;
  bool freq = false;
  std::size_t start = 0;
  // Runs one step past the last character so that the end of the text closes the final part; empty
  // parts from doubled or trailing semicolons are skipped.
  for (std::size_t i = 0; i <= rrule.size(); ++i) {
    if (i < rrule.size() && rrule[i] != ';') continue;
    std::string_view part = trim(rrule.substr(start, i - start));
    start = i + 1;
    if (part.empty()) continue;
    const auto eq = part.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string key = ascii_upper(trim(part.substr(0, eq)));
    const std::string_view value = trim(part.substr(eq + 1));
    if (key == "FREQ") {
      if (!iequals(value, "YEARLY")) return std::nullopt;
      freq = true;
    } else if (key == "WKST") {
    } else if (key == "UNTIL") {
      const auto u = time::parse_time(value);
      if (!u) return std::nullopt;
      r.until = u->secs;
    } else if (key == "BYMONTH") {
      std::string_view v = value;
      if (!v.empty() && v[0] == '+') v.remove_prefix(1);
      // One plus sign was removed above, so a second sign is refused here before small_int could
      // accept it.
      if (v.empty() || v[0] == '-' || v[0] == '+') return std::nullopt;
      const auto m = small_int(v);
      if (!m || *m < 1 || *m > 12) return std::nullopt;
      r.month = static_cast<unsigned>(*m);
    } else if (key == "INTERVAL") {
      if (value != "1") return std::nullopt;
    } else if (key == "BYDAY") {
      // Two characters would be a weekday without an ordinal, meaning every such day, which one
      // onset a year cannot express.
      if (value.size() < 3 || value.find(',') != std::string_view::npos) return std::nullopt;
      for (char c : value)
        if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
      const auto wd = weekday_of_code(value.substr(value.size() - 2));
      const auto n = small_int(value.substr(0, value.size() - 2));
      // Every month has at least four of each weekday, so an ordinal from 1 to 4, counted from
      // either end, names a day in each year.
      if (!wd || !n || *n == 0 || *n < -4 || *n > 4) return std::nullopt;
      r.by_day = true;
      r.weekday = *wd;
      // From here day holds the ordinal, not a day of the month; by_day tells candidate which
      // reading applies.
      r.day = *n;
    } else {
      return std::nullopt;
    }
  }
  if (!freq) return std::nullopt;
  return r;
}

unsigned days_in_month(std::int64_t year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 31;
  if (month == 2 && is_leap(year)) return 29;
  return kDays[month - 1];
}

std::optional<unsigned> nth_weekday_of_month(std::int64_t year, unsigned month, int n, unsigned weekday) {
  if (month < 1 || month > 12 || n == 0 || weekday > 6) return std::nullopt;
  const unsigned dim = days_in_month(year, month);
  const std::int64_t first = time::days_from_civil(year, month, 1);
  if (n > 0) {
    const unsigned w1 = time::weekday_of(first);
    // The added 7 keeps the unsigned difference from wrapping. For the fifth Thursday of February
    // 2024, w1 is 4, so the day is 1 + 0 + 28 = 29.
    const std::int64_t day = 1 + (weekday + 7 - w1) % 7 + 7 * static_cast<std::int64_t>(n - 1);
    if (day > dim) return std::nullopt;
    return static_cast<unsigned>(day);
  }
  const unsigned wl = time::weekday_of(first + dim - 1);
  // The same count backwards from the month's last day: 31 March 2024 is a Sunday, so n = -1 for
  // Sunday gives 31 - 0 - 0 = 31.
  const std::int64_t day = static_cast<std::int64_t>(dim) - (wl + 7 - weekday) % 7 - 7 * static_cast<std::int64_t>(-n - 1);
  if (day < 1) return std::nullopt;
  return static_cast<unsigned>(day);
}

// Checks only that the list is not empty. The caller must supply onsets in ascending order and a
// matching first_onset, since candidate depends on both.
std::optional<VTimezone> VTimezone::from_observances(std::vector<Observance> observances) {
  if (observances.empty()) return std::nullopt;
  VTimezone z;
  z.observances_ = std::move(observances);
  return z;
}

std::optional<VTimezone> VTimezone::from_component(const Component& c) {
  if (!iequals(c.name, "VTIMEZONE") || c.children.size() > kMaxObservances) return std::nullopt;
  VTimezone z;
  for (const auto& sub : c.children) {
    if (!iequals(sub.name, "STANDARD") && !iequals(sub.name, "DAYLIGHT")) return std::nullopt;
    auto o = read_observance(sub);
    if (!o) return std::nullopt;
    z.observances_.push_back(std::move(*o));
  }
  if (z.observances_.empty()) return std::nullopt;
  return z;
}

std::int64_t VTimezone::resolve(std::int64_t local) const {
  if (observances_.empty()) return local;
  std::int64_t probe;
  // Local time and UTC differ by less than a day for offsets read here, so looking two days ahead
  // cannot miss an onset close to the given time. The choice between old and new offset comes
  // later.
  if (__builtin_add_overflow(local, std::int64_t{172800}, &probe)) probe = std::numeric_limits<std::int64_t>::max();
  const Observance* win = nullptr;
  std::int64_t win_at = 0;
  for (const auto& o : observances_) {
    const auto c = candidate(o, probe);
    // The strict comparison keeps the observance listed first when two share an onset.
    if (c && (!win || *c > win_at)) {
      win = &o;
      win_at = *c;
    }
  }
  // The time lies before all onsets, so the offset in force before the earliest one applies.
  if (!win) {
    const Observance* earliest = &observances_.front();
    for (const auto& o : observances_)
      if (o.first_onset < earliest->first_onset) earliest = &o;
    return time::sat_add(local, -earliest->offset_from);
  }
  const std::int64_t by_to = time::sat_add(local, -win->offset_to);
  const std::int64_t by_from = time::sat_add(local, -win->offset_from);
  // If either reading falls before the onset, the old offset is used. That settles times skipped
  // by a forward switch, and for a repeated hour it picks the earlier instant.
  if (by_to < win_at || by_from < win_at) return by_from;
  return by_to;
}

TzIndex::TzIndex(const Component& calendar) {
  for (const auto& c : calendar.children) {
    if (!iequals(c.name, "VTIMEZONE")) continue;
    const auto tzid = c.value("TZID");
    if (!tzid) continue;
    const std::string_view id = trim(*tzid);
    bool seen = false;
    // The first definition of a TZID wins, even when it turns out unreadable; its entry then stays
    // with an empty zone.
    for (const auto& e : entries_) seen = seen || e.tzid == id;
    if (seen) continue;
    entries_.push_back(Entry{std::string(id), VTimezone::from_component(c)});
  }
}

// An exact match goes before one that ignores case, and entries without a usable zone are passed
// over. A pointer to an entry's zone is valid only as long as the index itself.
const VTimezone* TzIndex::get(std::string_view tzid) const {
  tzid = trim(tzid);
  for (const auto& e : entries_)
    if (e.tzid == tzid && e.zone) return &*e.zone;
  for (const auto& e : entries_)
    if (iequals(e.tzid, tzid) && e.zone) return &*e.zone;
  // No usable definition in the calendar: the name as the system's
  // database knows it.
  return system_zone(tzid);
}

std::optional<std::pair<std::int64_t, bool>> resolve_prop(const TzIndex& zones, const Property& p,
                                                          const VTimezone* floating) {
  const auto t = time::parse_time(p.value);
  if (!t) return std::nullopt;
  // A "Z" takes precedence over a TZID parameter. The flag in the result tells utc_interval_in
  // whether the value was a bare date.
  if (t->utc) return std::pair{t->secs, t->is_date()};
  if (const auto tzid = p.param("TZID")) {
    const VTimezone* z = zones.get(*tzid);
    // An unknown TZID gives no result rather than being treated as floating.
    if (!z) return std::nullopt;
    return std::pair{z->resolve(t->secs), t->is_date()};
  }
  if (floating) return std::pair{floating->resolve(t->secs), t->is_date()};
  return std::pair{t->secs, t->is_date()};
}

std::optional<std::pair<std::int64_t, std::int64_t>> utc_interval_in(const TzIndex& zones, const Component& c,
                                                                     const VTimezone* floating) {
  const Property* dtstart = c.get("DTSTART");
  if (!dtstart) return std::nullopt;
  const auto start = resolve_prop(zones, *dtstart, floating);
  if (!start) return std::nullopt;
  std::int64_t end;
  if (const Property* dtend = c.get("DTEND")) {
    const auto e = resolve_prop(zones, *dtend, floating);
    // A DTEND that is present but cannot be resolved voids the interval; DURATION is not tried in
    // its place.
    if (!e) return std::nullopt;
    end = e->first;
  } else {
    std::optional<std::int64_t> dur;
    // Takes the first DURATION that parses. A negative one counts as zero length, and without any
    // a date lasts 86400 seconds from its resolved start.
    for (const Property* d : c.all("DURATION"))
      if ((dur = time::parse_duration(d->value))) break;
    if (dur)
      end = *dur > 0 ? time::sat_add(start->first, *dur) : start->first;
    else
      end = start->second ? time::sat_add(start->first, 86400) : start->first;
  }
  return std::pair{start->first, std::max(start->first, end)};
}

std::optional<std::pair<std::int64_t, std::int64_t>> utc_interval(const TzIndex& zones, const Component& c) {
  return utc_interval_in(zones, c, nullptr);
}

// Returns the zone of the first root that has exactly one distinct TZID with a usable definition.
// Failing that, a text whose single root is itself a VTIMEZONE is read directly.
std::optional<VTimezone> sole_zone(std::string_view text) {
  auto roots = parse(text);
  if (!roots) return std::nullopt;
  for (const auto& r : *roots) {
    TzIndex idx(r);
    if (idx.entries().size() == 1 && idx.entries().front().zone) return idx.entries().front().zone;
  }
  if (roots->size() == 1) return VTimezone::from_component(roots->front());
  return std::nullopt;
}

}  // namespace mirvak::ical::tz
