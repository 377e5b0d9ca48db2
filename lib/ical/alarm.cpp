/*
 * Finds the times at which a calendar's alarms fire within [a, b). scan expands the calendar into
 * series of occurrences, takes absolute triggers once per series and relative triggers once per
 * occurrence, and passes each base time to push_with_repeats. That adds the repeats and offers
 * whatever falls in the window to a Collector, which filters by action and bounds the list.
 * Firings hold pointers to their alarm and owning component, so those must outlive the result.
 */
#include "ical/alarm.hpp"

#include <algorithm>
#include <limits>

namespace mirvak::ical::alarm {

namespace {

using time::sat_add;

// Reads REPEAT leniently: one leading '+' is allowed, while a missing, empty or non-numeric value
// counts as no repeats. A number beyond 32 bits also gives 0, but one that fits is cut to
// kMaxRepeats.
std::uint32_t repeat_count(const Component& alarm) {
  auto v = alarm.value("REPEAT");
  if (!v) return 0;
  std::string_view s = trim(*v);
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return 0;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so n is below 2^32 before the next multiplication and cannot
    // overflow 64 bits.
    if (n > std::numeric_limits<std::uint32_t>::max()) return 0;
  }
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, kMaxRepeats));
}

// The earliest firings found, at most kFiringsPerScan of them (equal times
// in the order found): the list is cut back to the earliest ones whenever
// it doubles, and once full a firing not before the last kept is not added.
struct Collector {
  std::vector<Firing>& out;
  std::optional<Action> only;
  bool full = false;

  void add(Firing f) {
    if (only && f.action != *only) return;
    if (full && f.at >= out.back().at) return;
    out.push_back(f);
    if (out.size() >= 2 * kFiringsPerScan) cut();
  }
  void cut() {
    // The stable sort keeps equal times in the order they were found.
    std::stable_sort(out.begin(), out.end(), [](const Firing& x, const Firing& y) { return x.at < y.at; });
    if (out.size() >= kFiringsPerScan) {
      out.resize(kFiringsPerScan);
      full = true;
    }
  }
};

void push_with_repeats(const Component& alarm, const Component& owner, std::int64_t t, std::int64_t occurrence_start,
                       Collector& out, std::int64_t a, std::int64_t b) {
  const Action action = parse_action(alarm.value("ACTION"));
  auto add = [&](std::int64_t at) {
    // Tested for each firing, so an alarm that first rings before the window can still contribute
    // repeats. With t = 1000, two repeats and an interval of 300, the times are 1000, 1300 and
    // 1600; the window [1200, 1600) keeps only 1300.
    if (a <= at && at < b) out.add(Firing{&alarm, &owner, at, occurrence_start, action});
  };
  add(t);
  const std::uint32_t repeats = repeat_count(alarm);
  if (repeats == 0) return;
  const auto dur = alarm.value("DURATION");
  if (!dur) return;
  const auto interval = time::parse_duration(*dur);
  // Without a positive interval only the base firing remains.
  if (!interval || *interval <= 0) return;
  for (std::uint32_t i = 1; i <= repeats; ++i) add(sat_add(t, time::sat_mul(i, *interval)));
}

// The start an absolute trigger reminds of: the first occurrence starting
// at or after it, else the last one before it, else the trigger itself.
std::int64_t start_for(const std::vector<recur::Instance>& instances, std::int64_t t) {
  // Relies on the instances being in time order. With starts 100 and 200, a trigger at 150 or at
  // 250 gives 200.
  for (const auto& inst : instances)
    if (inst.start >= t) return inst.start;
  return instances.empty() ? t : instances.back().start;
}

std::vector<const Component*> alarms_of(const Component& c) {
  std::vector<const Component*> out;
  for (const auto& ch : c.children) {
    // Only VALARM children use up the limit; other children are passed over without counting.
    if (out.size() >= kAlarmsPerComponent) break;
    if (iequals(ch.name, "VALARM")) out.push_back(&ch);
  }
  return out;
}

}  // namespace

Action parse_action(std::optional<std::string_view> value) {
  if (!value) return Action::Other;
  const std::string_view v = trim(*value);
  if (iequals(v, "EMAIL")) return Action::Email;
  if (iequals(v, "DISPLAY")) return Action::Display;
  if (iequals(v, "AUDIO")) return Action::Audio;
  if (iequals(v, "PROCEDURE")) return Action::Procedure;
  return Action::Other;
}

const char* to_string(Action a) noexcept {
  switch (a) {
    case Action::Email: return "EMAIL";
    case Action::Display: return "DISPLAY";
    case Action::Audio: return "AUDIO";
    case Action::Procedure: return "PROCEDURE";
    case Action::Other: return "OTHER";
  }
  // Reached only for a value outside the enumerators.
  return "OTHER";
}

// A trigger without VALUE=DATE-TIME is taken as a duration relative to an occurrence.
bool is_absolute(const Property& trigger) {
  const Param* v = trigger.find_param("VALUE");
  return v && !v->values.empty() && iequals(v->values.front(), "DATE-TIME");
}

Scan scan(const tz::TzIndex& zones, const Component& calendar, std::int64_t a, std::int64_t b,
          std::uint64_t& budget, std::optional<Action> only) {
  Scan out;
  if (a >= b) return out;
  Collector collect{out.firings, only};
  // Expands beyond the window on both sides, since a relative trigger can fire inside it for an
  // occurrence outside it. The sums saturate, so extreme bounds do not wrap.
  auto series = recur::expand_calendar(zones, calendar, sat_add(a, -kExpansionMargin), sat_add(b, kExpansionMargin),
                                       budget);
  for (const auto& s : series) {
    // A series that could not be expanded is reported by its UID, and the others are still
    // scanned.
    if (!s.instances) {
      out.refusals.push_back(Refusal{std::string(s.component->uid().value_or("")), s.instances.error()});
      continue;
    }
    for (const Component* al : alarms_of(*s.component)) {
      const Property* trig = al->get("TRIGGER");
      if (!trig || !is_absolute(*trig)) continue;
      const auto t = time::parse_time(trig->value);
      // An absolute time not given in UTC is skipped.
      if (t && t->utc) push_with_repeats(*al, *s.component, t->secs, start_for(*s.instances, t->secs), collect, a, b);
    }
    for (const auto& inst : *s.instances) {
      // Occurrences come in time order: once full, one whose firings all lie
      // after the last kept adds nothing, nor do the later ones.
      if (collect.full && sat_add(inst.start, -kTriggerReach) > out.firings.back().at) break;
      for (const Component* al : alarms_of(*inst.component)) {
        const Property* trig = al->get("TRIGGER");
        if (!trig || is_absolute(*trig)) continue;
        const auto d = time::parse_duration(trig->value);
        if (!d) continue;
        const Param* rel = trig->find_param("RELATED");
        const bool end = rel && !rel->values.empty() && iequals(rel->values.front(), "END");
        // For an occurrence from 1000 to 4600 and a trigger of -600 seconds, this gives 400, or
        // 4000 with RELATED=END.
        const std::int64_t at = sat_add(end ? inst.end : inst.start, *d);
        std::int64_t dist;
        // The reach is measured from the start even for END triggers, and a difference that
        // overflows counts as too far.
        if (__builtin_sub_overflow(at, inst.start, &dist) || dist > kTriggerReach || dist < -kTriggerReach) continue;
        push_with_repeats(*al, *inst.component, at, inst.start, collect, a, b);
      }
    }
  }
  // The list may still be unsorted and over the limit here; this last cut puts it in time order
  // and trims it.
  collect.cut();
  return out;
}

}  // namespace mirvak::ical::alarm
