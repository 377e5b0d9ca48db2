// Query filter evaluation over one stored object.
#include "davd/filter.hpp"

#include <algorithm>
#include <limits>

#include "core/text.hpp"
#include "core/unicode.hpp"
#include "ical/recur.hpp"
#include "ical/time.hpp"

namespace mirvak::davd::filter {

using dav::Collation;
using dav::MatchType;
using ical::Component;
using ical::time::sat_add;

namespace {

// Judges one object against a filter: matches_in parses the text, comp_matches walks the nested
// component filters, and prop_matches takes the properties down to text_hit. One Budget goes by
// reference through the whole walk, so work in one branch leaves less for the next. Once its text
// part is spent, text_hit answers true and matches_in lets the object through. Zones is shared the
// same way and builds its index when first asked.
constexpr std::int64_t kMargin = ical::recur::kZoneMargin;  // 14 hours
// The time index admits unjudged what an object's cover is sure of, which
// holds while the evaluation's recurrence budget is at least the cover's.
static_assert(kRecurBudget >= ical::recur::kCoverBudget);

// The range comparison of an interval [s, e] against [start, end]: an
// instant inside the closed range; a zero-length range inside the closed
// interval; else a proper overlap (both ends exclusive).
bool overlaps(std::int64_t s, std::int64_t e, std::int64_t start, std::int64_t end) {
  if (s == e) return start <= s && s <= end;
  if (start == end) return s <= start && start <= e;
  // A meeting from 10:00 to 11:00 misses the range 11:00 to 12:00, as 11:00 < 11:00 is false, yet
  // the zero-length range at 11:00 hits it through the case above.
  return s < end && start < e;
}

// A missing or unreadable start counts as not floating, so its occurrences are not shifted through
// the fallback zone.
bool floating(const ical::Property* dtstart) {
  if (!dtstart) return false;
  auto t = ical::time::parse_time(dtstart->value);
  return t && !t->utc && !dtstart->param("TZID");
}

std::string_view uid_of(const Component& c) {
  auto v = c.value("UID");
  return v ? ical::trim(*v) : std::string_view{};
}

// A recurring component: some occurrence of its own (not one an override
// replaced) overlaps the range. A series that cannot be expanded (unknown
// zone, a rule the library does not model, the step budget spent) is judged
// by its coarse window, which keeps every object that might match.
bool series_in_range(const Component& c, const std::vector<const Component*>& siblings, std::int64_t start,
                     std::int64_t end, const Zones& zones, Budget& budget) {
  // An override that has an RRULE or RDATE of its own also comes here; it is judged by its coarse
  // window and not expanded.
  if (c.get("RECURRENCE-ID")) return c.overlaps_range(start, end);
  // Finding the overrides among the siblings is paid from the same step
  // budget, so an object of many series costs steps, not their square.
  if (budget.recur < siblings.size()) return c.overlaps_range(start, end);
  // The test above keeps this unsigned subtraction from wrapping. With 2000 siblings, the 200000
  // steps last for at most 100 series.
  budget.recur -= siblings.size();
  std::vector<const Component*> overrides;
  // Without a UID no sibling is taken as an override, since two components that both lack one
  // would otherwise seem to belong together.
  const std::string_view uid = uid_of(c);
  if (!uid.empty())
    for (const Component* s : siblings)
      if (s != &c && s->get("RECURRENCE-ID") && ical::iequals(s->name, c.name) && uid_of(*s) == uid)
        overrides.push_back(s);
  // The window is wider than the range by the margin on both sides, because floating occurrences
  // are moved through the fallback zone only afterwards and may enter the range by that move.
  auto instances = ical::recur::expand_series(zones.index(), c, overrides, sat_add(start, -kMargin),
                                              sat_add(end, kMargin), budget.recur);
  if (!instances) return c.overlaps_range(start, end);
  const bool shift = zones.fallback() && floating(c.get("DTSTART"));
  for (const auto& i : *instances) {
    // Occurrences that an override supplies are skipped: the override is itself among the
    // candidates, where comp_matches judges it with its own properties.
    if (i.component != &c) continue;
    std::int64_t s = i.start, e = i.end;
    if (shift) {
      s = zones.fallback()->resolve(s);
      // Keeps the end from falling before the start when the two resolve with different offsets.
      e = std::max(s, zones.fallback()->resolve(e));
    }
    if (overlaps(s, e, start, end)) return true;
  }
  return false;
}

bool comp_in_range(const Component& c, const dav::TimeRange& r, const std::vector<const Component*>& siblings,
                   const Zones& zones, Budget& budget) {
  const std::int64_t start = bound(r.start, kOpenStart);
  const std::int64_t end = bound(r.end, kOpenEnd);
  // Recurring components must branch off first, since the interval below describes a single
  // occurrence. Where no interval can be had, as with an unknown zone, the coarse window decides.
  if (c.get("RRULE") || c.get("RDATE")) return series_in_range(c, siblings, start, end, zones, budget);
  if (auto iv = ical::tz::utc_interval_in(zones.index(), c, zones.fallback()))
    return overlaps(iv->first, iv->second, start, end);
  return c.overlaps_range(start, end);
}

bool prop_in_range(const ical::Property& p, const dav::TimeRange& r) {
  auto t = ical::time::parse_time(p.value);
  // An unreadable value counts as in range, in keeping with failing open.
  if (!t) return true;
  const std::int64_t start = bound(r.start, kOpenStart);
  const std::int64_t end = bound(r.end, kOpenEnd);
  const std::int64_t a = t->secs;
  std::int64_t lo, hi;
  if (t->utc) {
    lo = a;
    hi = t->is_date() ? sat_add(a, 86400) : a;
  } else {
    // No zone is looked up here, so a local value stands for every instant it could mean. 10 March
    // 10:00 covers 9 March 20:00 to 11 March 00:00 in UTC; the date 10 March covers 9 March 10:00
    // to 11 March 14:00.
    lo = sat_add(a, -kMargin);
    hi = sat_add(a, t->is_date() ? 86400 + kMargin : kMargin);
  }
  if (t->utc && !t->is_date()) return start <= a && a <= end;
  if (start == end) return lo <= start && start <= hi;
  return lo < end && start < hi;
}

bool param_passes(const ical::Property& p, const dav::ParamFilter& f, Budget& budget) {
  std::vector<const std::string*> values;
  for (const auto& param : p.params)
    if (ical::iequals(param.name, f.name))
      for (const auto& v : param.values) values.push_back(&v);
  // An absent parameter passes only under is-not-defined, and a present one then fails.
  if (f.is_not_defined || values.empty()) return values.empty() && f.is_not_defined;
  if (!f.text_match) return true;
  for (const std::string* v : values)
    if (text_hit(*f.text_match, *v, budget)) return true;
  return false;
}

bool property_passes(const ical::Property& p, const dav::PropFilter& f, Budget& budget) {
  // The time range is required even under anyof, which governs just the text matches and parameter
  // filters.
  if (f.time_range && !prop_in_range(p, *f.time_range)) return false;
  if (f.text_matches.empty() && f.params.empty()) return true;
  const std::string value = ical::unescape_text(p.value);
  for (const auto& m : f.text_matches) {
    const bool hit = text_hit(m, value, budget);
    if (f.anyof && hit) return true;
    if (!f.anyof && !hit) return false;
  }
  // Getting here means that no text match hit under anyof, or that all of them hit otherwise; the
  // answer follows from the mode alone. The last return works the same way.
  if (f.params.empty()) return !f.anyof;
  for (const auto& q : f.params) {
    const bool pass = param_passes(p, q, budget);
    if (f.anyof && pass) return true;
    if (!f.anyof && !pass) return false;
  }
  return !f.anyof;
}

// The pointers lead into the list, which must outlive them unchanged. series_in_range also relies
// on their addresses to tell a component from its siblings.
std::vector<const Component*> refs(const std::vector<Component>& list) {
  std::vector<const Component*> out;
  out.reserve(list.size());
  for (const auto& c : list) out.push_back(&c);
  return out;
}

}  // namespace

std::int64_t bound(const std::optional<std::string>& text, std::int64_t open) {
  if (!text) return open;
  auto t = ical::time::parse_time(*text);
  return t ? t->secs : open;
}

bool compare(std::string_view text, std::string_view needle, MatchType type) {
  switch (type) {
    case MatchType::Contains: return needle.empty() || text.find(needle) != std::string_view::npos;
    case MatchType::Equals: return text == needle;
    case MatchType::StartsWith: return text.starts_with(needle);
    case MatchType::EndsWith: return text.ends_with(needle);
  }
  return false;
}

bool text_hit(const dav::TextMatch& m, std::string_view text, Budget& budget) {
  if (budget.exhausted) return true;
  // The sum is clamped at the maximum, since a wrapped sum would look cheap and pass the budget
  // check.
  std::uint64_t cost = text.size();
  cost = cost > std::numeric_limits<std::uint64_t>::max() - m.text.size() ? std::numeric_limits<std::uint64_t>::max()
                                                                          : cost + m.text.size();
  if (budget.remaining < cost) {
    // The flag stays set for the rest of the object, so later comparisons cost nothing and answer
    // true, negated or not.
    budget.exhausted = true;
    return true;
  }
  budget.remaining -= cost;
  bool hit;
  switch (m.collation) {
    case Collation::Octet: hit = compare(text, m.text, m.match_type); break;
    case Collation::AsciiCasemap:
      hit = compare(core::ascii_lower(text), core::ascii_lower(m.text), m.match_type);
      break;
    case Collation::UnicodeCasemap:
      hit = compare(core::to_lower_full(text), core::to_lower_full(m.text), m.match_type);
      break;
    // An unknown collation is no hit, which a negated match turns into true.
    default: hit = false;
  }
  return m.negate ? !hit : hit;
}

bool prop_matches(const Component& component, const dav::PropFilter& f, Budget& budget) {
  const auto props = component.all(f.name);
  if (f.is_not_defined || props.empty()) return props.empty() && f.is_not_defined;
  // One property has to meet the whole filter; two that each meet a part do not add up.
  for (const ical::Property* p : props) {
    if (property_passes(*p, f, budget)) return true;
    if (budget.exhausted) return true;
  }
  return false;
}

bool comp_matches(const std::vector<const Component*>& candidates, const dav::CompFilter& f, const Zones& zones,
                  Budget& budget) {
  // With is-not-defined the rest of the filter is not read, and an empty candidate list passes.
  if (f.is_not_defined)
    return std::none_of(candidates.begin(), candidates.end(),
                        [&](const Component* c) { return ical::iequals(c->name, f.name); });
  for (const Component* c : candidates) {
    if (!ical::iequals(c->name, f.name)) continue;
    // The time range, properties and nested filters must all hold for the same component. The
    // candidates go along as the siblings among which overrides are sought.
    bool pass = !f.time_range || comp_in_range(*c, *f.time_range, candidates, zones, budget);
    for (std::size_t i = 0; pass && i < f.props.size(); ++i) pass = prop_matches(*c, f.props[i], budget);
    if (pass && !f.comps.empty()) {
      const auto children = refs(c->children);
      for (std::size_t i = 0; pass && i < f.comps.size(); ++i) pass = comp_matches(children, f.comps[i], zones, budget);
    }
    if (pass) return true;
    if (budget.exhausted) return true;
  }
  return false;
}

bool matches_in(std::string_view object_text, const dav::Filter& filter, const ical::tz::VTimezone* fallback) {
  if (!filter.is_narrowing()) return true;
  auto parsed = ical::parse(object_text);
  if (!parsed) return true;
  const std::vector<Component>& roots = *parsed;
  // Static, because Zones keeps a pointer to its root and reads it later.
  static const Component kEmptyCalendar{"VCALENDAR", {}, {}};
  const Zones zones(roots.empty() ? kEmptyCalendar : roots.front(), fallback);
  Budget budget;
  bool result;
  if (!filter.carddav) {
    const auto top = refs(roots);
    result = true;
    for (const auto& c : filter.comps)
      if (!comp_matches(top, c, zones, budget)) {
        result = false;
        break;
      }
  } else if (roots.empty()) {
    result = false;
  } else if (filter.props.empty()) {
    result = true;
  } else {
    result = false;
    // The filters are judged card by card, so under allof a single card must meet them all.
    for (const Component& card : roots) {
      bool ok;
      if (filter.anyof) {
        ok = std::any_of(filter.props.begin(), filter.props.end(),
                         [&](const dav::PropFilter& p) { return prop_matches(card, p, budget); });
      } else {
        ok = std::all_of(filter.props.begin(), filter.props.end(),
                         [&](const dav::PropFilter& p) { return prop_matches(card, p, budget); });
      }
      if (ok) {
        result = true;
        break;
      }
    }
  }
  // A spent budget overrides a false result, as the object was not fully judged.
  return result || budget.exhausted;
}

// The name is given without a prefix and goes in unescaped; the prefix is bound on the outer
// element.
http::Response filter_precondition(store::dav::DavKind kind, std::string_view name) {
  const bool cal = kind == store::dav::DavKind::Calendar;
  std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:error xmlns:D=\"DAV:\" xmlns:";
  body += cal ? "C" : "A";
  body += "=\"";
  body += cal ? dav::kNsCalDav : dav::kNsCardDav;
  body += "\"><";
  body += cal ? "C:" : "A:";
  body += name;
  body += "/></D:error>";
  http::Response r(403);
  r.headers.set("Content-Type", "application/xml; charset=utf-8");
  r.body = std::move(body);
  return r;
}

}  // namespace mirvak::davd::filter
