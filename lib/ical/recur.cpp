/*
 * Turns the recurrence data of calendar events into the concrete instances that meet a time
 * window, and sums up a whole calendar as a span and a cover. expand_calendar groups events by UID
 * and hands each to expand_series, which reads a Plan and an RRule, generates wall-clock starts,
 * adds RDATEs, resolves zones and drops excluded or overridden starts. One budget, passed by
 * reference, is counted down along the way, so a costly series leaves less for those after it. An
 * error ends its own series, not the calendar. calendar_times runs the same expansion over all
 * years.
 */
#include "ical/recur.hpp"

#include <algorithm>
#include <limits>
#include <unordered_map>

namespace mirvak::ical::recur {

namespace {

using time::floor_div;
using time::sat_add;

// ---- Reading a rule ---------------------------------------------------------

std::optional<std::int32_t> read_int(std::string_view s) {
  // The sign is taken off first, so a lone "+" or "-" leaves nothing to read and is refused.
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    // The digits may reach exactly 2^31, because -2147483648 is a valid result; the range check
    // below then refuses +2147483648. Stopping here also keeps v from overflowing on a long run of
    // digits.
    if (v > std::int64_t{1} << 31) return std::nullopt;
  }
  if (neg) v = -v;
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return static_cast<std::int32_t>(v);
}

// Accepts a leading plus but no minus. The limit is tested after each digit, so the 64-bit v
// cannot overflow however long the text is.
std::optional<std::uint32_t> read_unsigned(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

template <class T, class Read>
std::expected<void, RecurError> read_list(std::string_view value, std::vector<T>& out, Read read) {
  // The position just past the end acts as a closing comma, so the last item needs no code of its
  // own. An empty value, "1,,2" and "1," each produce an empty item and are refused whole.
  std::size_t start = 0;
  for (std::size_t i = 0; i <= value.size(); ++i) {
    if (i < value.size() && value[i] != ',') continue;
    std::string_view item = trim(value.substr(start, i - start));
    start = i + 1;
    if (item.empty()) return std::unexpected(RecurError::Malformed);
    if (out.size() >= kMaxListItems) return std::unexpected(RecurError::Malformed);
    auto v = read(item);
    if (!v) return std::unexpected(RecurError::Malformed);
    out.push_back(*v);
  }
  if (out.empty()) return std::unexpected(RecurError::Malformed);
  return {};
}

// Builds a reader for signed list items: ranged(1, 31) accepts -31 to -1 and 1 to 31. The lower
// bound applies to positive values only, and zero passes only with zero_ok.
auto ranged(int lo, int hi, bool zero_ok = false) {
  return [=](std::string_view s) -> std::optional<int> {
    auto v = read_int(s);
    if (!v) return std::nullopt;
    if (*v == 0 && !zero_ok) return std::nullopt;
    if (*v < -hi || *v > hi) return std::nullopt;
    if (*v > 0 && *v < lo) return std::nullopt;
    return *v;
  };
}

std::optional<ByDay> read_by_day(std::string_view item) {
  if (item.size() < 2) return std::nullopt;
  // Slicing below counts bytes, so anything outside ASCII is refused before the last two bytes are
  // taken as the weekday.
  for (char c : item)
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
  auto wd = weekday_code(item.substr(item.size() - 2));
  if (!wd) return std::nullopt;
  ByDay d;
  d.weekday = *wd;
  // What precedes the weekday is the ordinal: "-1FR" gives -1 and Friday. The limit is 53 because
  // no weekday occurs more often than that in a year.
  if (item.size() > 2) {
    auto n = read_int(item.substr(0, item.size() - 2));
    if (!n || *n == 0 || *n < -53 || *n > 53) return std::nullopt;
    d.ordinal = *n;
  }
  return d;
}

// ---- Expansion helpers --------------------------------------------------------

bool take(std::uint64_t& budget) {
  // Pays for one step. At zero it refuses rather than wrapping round, and callers turn the refusal
  // into Exhausted.
  if (budget == 0) return false;
  --budget;
  return true;
}

// Floor division puts times before 1970 on the right day: second -1 belongs to day -1, where plain
// division would give day 0.
std::int64_t day_of(std::int64_t secs) { return floor_div(secs, 86400); }

// No zone means the time is UTC, floating or a date, and its seconds are used as they stand.
std::int64_t resolve(const tz::VTimezone* zone, std::int64_t wall) { return zone ? zone->resolve(wall) : wall; }

// A missing property and a missing parameter both give nullopt, so two properties without a TZID
// compare equal. Trimming keeps stray spaces from making equal zones look different.
std::optional<std::string_view> tzid_of(const Property* p) {
  if (!p) return std::nullopt;
  auto v = p->param("TZID");
  if (!v) return std::nullopt;
  return trim(*v);
}

struct Start {
  std::int64_t secs;  // wall-clock seconds (UTC when utc)
  // Set only for dates added by an RDATE in UTC. DTSTART and the rule's starts are stored with
  // false even when they are UTC, because the plan then has no zone and resolve leaves them
  // unchanged.
  bool utc;
};

// Appends the month days of (year, month) to out; false when the budget ran out.
bool month_days(const RRule& r, std::int64_t year, unsigned month, unsigned dtstart_day, std::vector<std::int64_t>& out,
                std::uint64_t& budget) {
  const unsigned dim = tz::days_in_month(year, month);
  const std::int64_t first = time::days_from_civil(year, month, 1);
  if (!r.by_month_day.empty()) {
    for (int v : r.by_month_day) {
      if (!take(budget)) return false;
      // Negative days count from the end: -1 in a 30-day month is -1 + 30 + 1 = 30. Day 31 of that
      // month fails the next test and is skipped, not moved to the 30th.
      const int day = v > 0 ? v : v + static_cast<int>(dim) + 1;
      if (day < 1 || day > static_cast<int>(dim)) continue;
      const std::int64_t d = first + day - 1;
      // With both parts given, BYDAY only filters, as in Friday the 13th. Ordinals can be ignored
      // here because RRule::parse refuses them together with BYMONTHDAY.
      if (!r.by_day.empty()) {
        const unsigned w = time::weekday_of(d);
        bool ok = false;
        for (const auto& b : r.by_day) ok = ok || b.weekday == w;
        if (!ok) continue;
      }
      out.push_back(d);
    }
    return true;
  }
  if (r.by_day.empty()) {
    if (!take(budget)) return false;
    // A start on the 31st yields nothing in shorter months, and one on 29 February yields nothing
    // outside leap years.
    if (dtstart_day <= dim) out.push_back(first + dtstart_day - 1);
    return true;
  }
  for (const auto& b : r.by_day) {
    if (!take(budget)) return false;
    if (b.ordinal) {
      // An ordinal the month does not reach, such as a fifth Monday, gives no day.
      if (auto d = tz::nth_weekday_of_month(year, month, *b.ordinal, b.weekday)) out.push_back(first + *d - 1);
      continue;
    }
    const unsigned w1 = time::weekday_of(first);
    // The remainder is the distance from the 1st to the wanted weekday. If the month opens on a
    // Wednesday (3), Monday (1) gives (1 + 7 - 3) % 7 = 5, so day 6. Adding 7 first keeps the
    // unsigned subtraction from wrapping.
    for (unsigned day = 1 + (b.weekday + 7 - w1) % 7; day <= dim; day += 7) {
      if (!take(budget)) return false;
      out.push_back(first + day - 1);
    }
  }
  return true;
}

// Here ordinals count through the whole year, while month_days counts them within one month.
// Weekdays without an ordinal in the same list give each such day of the year. As in month_days,
// false means only that the budget ran out.
bool year_days(const RRule& r, std::int64_t year, std::vector<std::int64_t>& out, std::uint64_t& budget) {
  const std::int64_t jan1 = time::days_from_civil(year, 1, 1);
  const std::int64_t dec31 = time::days_from_civil(year, 12, 31);
  for (const auto& b : r.by_day) {
    if (!take(budget)) return false;
    if (!b.ordinal) {
      for (std::int64_t d = jan1 + (b.weekday + 7 - time::weekday_of(jan1)) % 7; d <= dec31; d += 7) {
        if (!take(budget)) return false;
        out.push_back(d);
      }
    } else if (*b.ordinal > 0) {
      // The first such weekday of the year, then one week for each further ordinal: 20MO lies 19
      // weeks after the first Monday. Ordinals past 31 December are dropped.
      const std::int64_t d = jan1 + (b.weekday + 7 - time::weekday_of(jan1)) % 7 + 7 * std::int64_t(*b.ordinal - 1);
      if (d <= dec31) out.push_back(d);
    } else {
      // The same count backwards from 31 December. If that is a Wednesday (3), -1FR goes back (3 +
      // 7 - 5) % 7 = 5 days to the 26th.
      const std::int64_t d = dec31 - (time::weekday_of(dec31) + 7 - b.weekday) % 7 - 7 * std::int64_t(-*b.ordinal - 1);
      if (d >= jan1) out.push_back(d);
    }
  }
  return true;
}

// An empty list contains nothing, so callers for whom an absent part means no limit must test for
// emptiness first.
bool lists(const std::vector<int>& v, int x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// Whether a day (its number and civil date) passes the rule's BYMONTH,
// BYMONTHDAY and BYDAY filters (BYDAY by weekday only).
bool day_passes(const RRule& r, std::int64_t day, const CivilDate& c) {
  if (!r.by_month.empty() && !lists(r.by_month, static_cast<int>(c.month))) return false;
  if (!r.by_month_day.empty()) {
    const int dim = static_cast<int>(tz::days_in_month(c.year, c.month));
    bool any = false;
    for (int v : r.by_month_day) any = any || (v > 0 ? v == static_cast<int>(c.day) : v + dim + 1 == static_cast<int>(c.day));
    if (!any) return false;
  }
  if (!r.by_day.empty()) {
    const unsigned w = time::weekday_of(day);
    bool any = false;
    for (const auto& b : r.by_day) any = any || b.weekday == w;
    if (!any) return false;
  }
  return true;
}

// Keeps the BYSETPOS-chosen members of one period's sorted starts.
void set_positions(const RRule& r, std::vector<std::int64_t>& cand) {
  // Needs cand sorted and free of duplicates, since positions are plain indexes. With four starts,
  // -1 gives index 3, while 5 falls outside and is dropped. The result is sorted and made unique
  // again because positions may come in any order, and 4 and -1 name the same start here. Starts
  // before DTSTART are still present, so positions count over the whole period.
  if (r.by_set_pos.empty()) return;
  std::vector<std::int64_t> taken;
  const auto n = static_cast<std::int64_t>(cand.size());
  for (int p : r.by_set_pos) {
    const std::int64_t idx = p > 0 ? p - 1 : n + p;
    if (idx >= 0 && idx < n) taken.push_back(cand[static_cast<std::size_t>(idx)]);
  }
  std::sort(taken.begin(), taken.end());
  taken.erase(std::unique(taken.begin(), taken.end()), taken.end());
  cand.swap(taken);
}

// HOURLY, MINUTELY and SECONDLY rules: one period after another from the
// one holding DTSTART (or the last before the window, without COUNT), the
// finer BY parts expanding inside the period and the coarser ones limiting.
template <class Emit>
std::expected<void, RecurError> generate_within_day(const RRule& r, const Plan& plan, std::int64_t L, std::int64_t U,
                                                    std::uint64_t& budget, Emit& emit) {
  const std::int64_t unit = r.freq == Freq::Hourly ? 3600 : r.freq == Freq::Minutely ? 60 : 1;
  const std::int64_t step = unit * static_cast<std::int64_t>(r.interval);
  const std::int64_t t0 = plan.start - day_of(plan.start) * 86400;
  const int m0 = static_cast<int>(t0 / 60 % 60), s0 = static_cast<int>(t0 % 60);
  // Comes to plan.start rounded down to the unit: 10:17:25 gives 10:00:00 for an hourly rule and
  // 10:17:00 for a minutely one.
  std::int64_t base = plan.start - (plan.start - floor_div(plan.start, unit) * unit);
  // Jumps whole steps only, so INTERVAL keeps its phase: a five-hourly rule from 00:00 with L at
  // 12:00 lands on 10:00. With COUNT the earlier starts have to be counted, so nothing is skipped.
  if (!r.count && L > base) base += std::min<std::int64_t>(floor_div(L - base, step), std::int64_t{1} << 40) * step;
  const std::vector<int> one_m{m0}, one_s{s0};
  // BYMINUTE expands only an hourly rule, and BYSECOND an hourly or minutely one. Otherwise a
  // one-element list from DTSTART keeps the loops below to a single pass for that part.
  const auto& ms = r.freq == Freq::Hourly && !r.by_minute.empty() ? r.by_minute : one_m;
  const auto& ss = r.freq != Freq::Secondly && !r.by_second.empty() ? r.by_second : one_s;
  std::vector<std::int64_t> cand;
  while (true) {
    // Paid for each period, matching or not, so a rule that hardly ever matches still comes to an
    // end.
    if (!take(budget)) return std::unexpected(RecurError::Exhausted);
    if (base > U) break;
    const std::int64_t day = day_of(base);
    const CivilDate c = time::civil_from_days(day);
    if (c.year > kLastYear) break;
    cand.clear();
    const std::int64_t tod = base - day * 86400;
    const int hour = static_cast<int>(tod / 3600);
    bool ok = day_passes(r, day, c);
    // Parts at or above the rule's own frequency limit the period rather than expand it: an hourly
    // rule with BYHOUR=9 keeps one hour a day.
    if (ok && !r.by_hour.empty()) ok = lists(r.by_hour, hour);
    if (ok && r.freq != Freq::Hourly && !r.by_minute.empty()) ok = lists(r.by_minute, static_cast<int>(tod / 60 % 60));
    if (ok && r.freq == Freq::Secondly && !r.by_second.empty()) ok = lists(r.by_second, static_cast<int>(tod % 60));
    if (ok) {
      if (r.freq == Freq::Secondly) {
        cand.push_back(base);
      } else {
        for (int m : ms)
          for (int sec : ss) {
            if (!take(budget)) return std::unexpected(RecurError::Exhausted);
            cand.push_back(r.freq == Freq::Hourly ? base + std::int64_t{m} * 60 + sec : base + sec);
          }
      }
      // set_positions and emit both rely on ascending starts without duplicates.
      std::sort(cand.begin(), cand.end());
      cand.erase(std::unique(cand.begin(), cand.end()), cand.end());
      set_positions(r, cand);
      auto stop = emit(cand);
      if (!stop) return std::unexpected(stop.error());
      if (*stop) break;
    }
    base = sat_add(base, step);
  }
  return {};
}

// The starts a rule generates (wall-clock seconds), or an error.
std::expected<std::vector<std::int64_t>, RecurError> generate(const RRule& r, const Plan& plan, std::int64_t ws,
                                                              std::int64_t we, std::uint64_t& budget) {
  std::vector<std::int64_t> recorded;
  // The window is in UTC but generated starts are wall-clock, so both ends are widened by
  // kZoneMargin. The lower end also moves back by the duration, so an occurrence that began
  // earlier and reaches into the window is found. The exact test comes later, in expand_series.
  const std::int64_t L = sat_add(sat_add(ws, -kZoneMargin), -plan.duration);
  const std::int64_t U = sat_add(we, kZoneMargin);
  const std::int64_t D0 = day_of(plan.start);
  const std::int64_t T = plan.start - D0 * 86400;
  // Counts each start from DTSTART on, including those before L that are not recorded, because
  // COUNT runs from the beginning of the series.
  std::uint64_t counted = 0;
  // Takes one period's starts in order: true once the rule ended (COUNT,
  // UNTIL or past the window).
  auto emit = [&](const std::vector<std::int64_t>& starts) -> std::expected<bool, RecurError> {
    for (std::int64_t s : starts) {
      // The first period can hold starts before DTSTART, such as the Monday of a week whose
      // DTSTART is Wednesday. They are neither recorded nor counted.
      if (s < plan.start) continue;
      if (r.count && counted >= *r.count) return true;
      // UNTIL is inclusive in each form. A date is compared by day, so the whole of that day is
      // kept; a UTC value is compared with the start after zone resolution; a local value is
      // compared as wall-clock time.
      if (r.until) {
        const IcalTime& u = *r.until;
        bool stop = false;
        if (u.is_date()) {
          if (day_of(s) > day_of(u.secs)) stop = true;
        } else if (u.utc) {
          if (resolve(plan.zone, s) > u.secs) stop = true;
        } else if (s > u.secs) {
          stop = true;
        }
        if (stop) return true;
      }
      if (s > U) return true;
      ++counted;
      if (s < L) continue;
      // Reaching the limit is an error, not a cut-off list, so a caller never takes a partial
      // series for a complete one.
      if (recorded.size() >= kMaxInstances) return std::unexpected(RecurError::Exhausted);
      recorded.push_back(s);
    }
    return false;
  };
  if (r.freq == Freq::Hourly || r.freq == Freq::Minutely || r.freq == Freq::Secondly) {
    auto done = generate_within_day(r, plan, L, U, budget, emit);
    if (!done) return std::unexpected(done.error());
    return recorded;
  }
  // The times of day each chosen day carries (DTSTART's, or BYHOUR x
  // BYMINUTE x BYSECOND with DTSTART's for the parts not given).
  std::vector<std::int64_t> times;
  {
    // A part that is not given falls back to a one-element list from DTSTART. BYHOUR=9,14 with
    // BYMINUTE=0,30 gives 09:00, 09:30, 14:00 and 14:30, each with DTSTART's seconds.
    const std::vector<int> h0{static_cast<int>(T / 3600)}, m0{static_cast<int>(T / 60 % 60)}, s0{static_cast<int>(T % 60)};
    const auto& hs = r.by_hour.empty() ? h0 : r.by_hour;
    const auto& ms = r.by_minute.empty() ? m0 : r.by_minute;
    const auto& ss = r.by_second.empty() ? s0 : r.by_second;
    for (int h : hs)
      for (int m : ms)
        for (int sec : ss) {
          if (!take(budget)) return std::unexpected(RecurError::Exhausted);
          times.push_back(std::int64_t{h} * 3600 + std::int64_t{m} * 60 + sec);
        }
    // The order matters twice: times.front() serves below as the earliest start of a day, and the
    // starts of a period are built in sequence from this list.
    std::sort(times.begin(), times.end());
    times.erase(std::unique(times.begin(), times.end()), times.end());
  }
  std::vector<std::int64_t> secs;
  const unsigned W0 = time::weekday_of(D0);
  const CivilDate c0 = time::civil_from_days(D0);
  const std::int64_t interval = r.interval;

  std::int64_t cursor_day = D0;                               // Daily, Weekly
  // May 2025 becomes 2025 * 12 + 4 = 24304, so adding the interval crosses year ends by itself.
  // The loop splits it back into 2025 and month 5.
  std::int64_t cursor_month = c0.year * 12 + (c0.month - 1);  // Monthly (months since year 0)
  std::int64_t cursor_year = c0.year;                         // Yearly
  // Moves back to the first day of DTSTART's week. A Sunday start with WKST=MO goes back (0 + 7 -
  // 1) % 7 = 6 days. With an INTERVAL above 1 this decides which weeks are in the series.
  if (r.freq == Freq::Weekly) cursor_day = D0 - static_cast<std::int64_t>((W0 + 7 - r.wkst) % 7);

  // Skips periods before the window by whole intervals, which keeps the phase: a rule for every
  // fifth month from January with L in December has k = 11 / 5 = 2 and resumes in November. With
  // COUNT each earlier start must be counted, so the loop begins at DTSTART.
  if (!r.count) {
    const std::int64_t Dl = day_of(L);
    std::int64_t k = 0;
    switch (r.freq) {
      case Freq::Daily: k = floor_div(Dl - D0, interval); break;
      case Freq::Weekly: k = floor_div(Dl - cursor_day, 7 * interval); break;
      case Freq::Monthly: {
        const CivilDate cl = time::civil_from_days(Dl);
        k = floor_div((cl.year * 12 + cl.month - 1) - cursor_month, interval);
        break;
      }
      case Freq::Yearly: k = floor_div(time::civil_from_days(Dl).year - c0.year, interval); break;
      default: break;
    }
    // A window before DTSTART gives zero or less, and the cursor must not move behind the start of
    // the series.
    if (k > 0) {
      // Far windows: never further than past the last year.
      k = std::min<std::int64_t>(k, 4000000);
      switch (r.freq) {
        case Freq::Daily: cursor_day += k * interval; break;
        case Freq::Weekly: cursor_day += k * 7 * interval; break;
        case Freq::Monthly: cursor_month += k * interval; break;
        case Freq::Yearly: cursor_year += k * interval; break;
        default: break;
      }
    }
  }

  std::vector<std::int64_t> cand;
  while (true) {
    // An impossible rule, such as day 30 of February, produces no start and so never ends through
    // emit. The budget, the window's end and kLastYear are what stop it.
    if (!take(budget)) return std::unexpected(RecurError::Exhausted);
    std::int64_t year, first_day;
    unsigned month = 1;
    if (r.freq == Freq::Daily || r.freq == Freq::Weekly) {
      const CivilDate c = time::civil_from_days(cursor_day);
      year = c.year;
      first_day = cursor_day;
    } else if (r.freq == Freq::Monthly) {
      year = floor_div(cursor_month, 12);
      month = static_cast<unsigned>(cursor_month - year * 12 + 1);
      if (year > kLastYear) break;
      first_day = time::days_from_civil(year, month, 1);
    } else {
      year = cursor_year;
      if (year > kLastYear) break;
      first_day = time::days_from_civil(year, 1, 1);
    }
    if (year > kLastYear) break;
    // Even the earliest start this period could hold lies past the window, and later periods lie
    // further on.
    if (first_day * 86400 + times.front() > U) break;

    cand.clear();
    switch (r.freq) {
      case Freq::Daily: {
        if (!take(budget)) return std::unexpected(RecurError::Exhausted);
        const CivilDate c = time::civil_from_days(cursor_day);
        const bool ok = day_passes(r, cursor_day, c);
        if (ok) cand.push_back(cursor_day);
        break;
      }
      case Freq::Weekly:
        for (std::int64_t d = cursor_day; d < cursor_day + 7; ++d) {
          if (!take(budget)) return std::unexpected(RecurError::Exhausted);
          const CivilDate c = time::civil_from_days(d);
          // Tested for each day because a week can straddle two months. BYMONTHDAY needs no test
          // here, since RRule::parse refuses it for weekly rules.
          if (!r.by_month.empty() && !lists(r.by_month, static_cast<int>(c.month))) continue;
          const unsigned w = time::weekday_of(d);
          bool ok = false;
          // Without BYDAY a weekly rule repeats on DTSTART's own weekday.
          if (r.by_day.empty())
            ok = w == W0;
          else
            for (const auto& b : r.by_day) ok = ok || b.weekday == w;
          if (ok) cand.push_back(d);
        }
        break;
      case Freq::Monthly:
        if (r.by_month.empty() || lists(r.by_month, static_cast<int>(month)))
          if (!month_days(r, year, month, c0.day, cand, budget)) return std::unexpected(RecurError::Exhausted);
        break;
      case Freq::Yearly: {
        bool ok = true;
        bool ordinal = false;
        for (const auto& b : r.by_day) ordinal = ordinal || b.ordinal.has_value();
        // The order of these cases decides what an ordinal counts in. With BYMONTH, 1MO is the
        // first Monday of each listed month; without it, the first Monday of the year. Plain
        // weekdays and month days without BYMONTH run through all twelve months, and a rule with
        // none of these parts repeats DTSTART's month and day.
        if (!r.by_month.empty()) {
          for (int m : r.by_month)
            if (ok) ok = month_days(r, year, static_cast<unsigned>(m), c0.day, cand, budget);
        } else if (!r.by_month_day.empty()) {
          for (unsigned m = 1; m <= 12 && ok; ++m) ok = month_days(r, year, m, c0.day, cand, budget);
        } else if (ordinal) {
          ok = year_days(r, year, cand, budget);
        } else if (!r.by_day.empty()) {
          for (unsigned m = 1; m <= 12 && ok; ++m) ok = month_days(r, year, m, c0.day, cand, budget);
        } else {
          ok = month_days(r, year, c0.month, c0.day, cand, budget);
        }
        // month_days and year_days return false only when the budget is spent; finding no day is
        // not a failure.
        if (!ok) return std::unexpected(RecurError::Exhausted);
        break;
      }
      default: break;
    }
    // Lists in a rule may be unordered and may name one day twice, as 31 and -1 do in January.
    std::sort(cand.begin(), cand.end());
    cand.erase(std::unique(cand.begin(), cand.end()), cand.end());
    secs.clear();
    // Days and times both ascend, so the starts come out in order without another sort.
    for (std::int64_t d : cand)
      for (std::int64_t t : times) {
        if (!take(budget)) return std::unexpected(RecurError::Exhausted);
        secs.push_back(d * 86400 + t);
      }
    // Positions pick among starts, not days: a monthly rule with BYDAY=MO, BYHOUR=9,17 and
    // BYSETPOS=-1 keeps only 17:00 on the last Monday.
    set_positions(r, secs);
    auto stop = emit(secs);
    if (!stop) return std::unexpected(stop.error());
    if (*stop) break;
    switch (r.freq) {
      case Freq::Daily: cursor_day += interval; break;
      case Freq::Weekly: cursor_day += 7 * interval; break;
      case Freq::Monthly: cursor_month += interval; break;
      case Freq::Yearly: cursor_year += interval; break;
      default: break;
    }
  }
  return recorded;
}

// Serves both EXDATEs and the RECURRENCE-IDs of overrides. A date removes each start on that
// wall-clock day, a UTC value is compared with the resolved instant s, and a local value with the
// unresolved start. A local value cannot match a start that came from a UTC RDATE, since their
// numbers are on different clocks.
bool excluded(const std::vector<IcalTime>& xs, const Start& st, std::int64_t s) {
  for (const auto& x : xs) {
    if (x.is_date()) {
      if (day_of(x.secs) == day_of(st.secs)) return true;
    } else if (x.utc) {
      if (x.secs == s) return true;
    } else if (!st.utc && x.secs == st.secs) {
      return true;
    }
  }
  return false;
}

}  // namespace

const char* to_string(RecurError e) noexcept {
  switch (e) {
    case RecurError::NoStart: return "NoStart";
    case RecurError::Unmodelled: return "Unmodelled";
    case RecurError::Malformed: return "Malformed";
    case RecurError::UnresolvableZone: return "UnresolvableZone";
    case RecurError::Exhausted: return "Exhausted";
  }
  return "Malformed";
}

// Sunday is 0, the numbering that results of time::weekday_of are compared with throughout the
// expansion.
std::optional<unsigned> weekday_code(std::string_view text) {
  text = trim(text);
  if (text.size() != 2) return std::nullopt;
  static constexpr const char* kCodes[] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};
  for (unsigned i = 0; i < 7; ++i)
    if (iequals(text, kCodes[i])) return i;
  return std::nullopt;
}

// Parts may come in any order and empty pieces are skipped, so a trailing semicolon does no harm.
// Rules that involve several parts are therefore checked only after the loop. Malformed marks text
// that is not a usable rule, Unmodelled one that this code does not expand.
std::expected<RRule, RecurError> RRule::parse(std::string_view text) {
  RRule r;
  bool have_freq = false;
  std::vector<std::string> seen;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != ';') continue;
    std::string_view piece = trim(text.substr(start, i - start));
    start = i + 1;
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) return std::unexpected(RecurError::Malformed);
    std::string name = ascii_upper(trim(piece.substr(0, eq)));
    const std::string_view value = trim(piece.substr(eq + 1));
    // A repeated part is refused rather than letting the later one win or merging the lists.
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) return std::unexpected(RecurError::Malformed);
    seen.push_back(name);
    if (name == "FREQ") {
      if (iequals(value, "DAILY")) r.freq = Freq::Daily;
      else if (iequals(value, "WEEKLY")) r.freq = Freq::Weekly;
      else if (iequals(value, "MONTHLY")) r.freq = Freq::Monthly;
      else if (iequals(value, "YEARLY")) r.freq = Freq::Yearly;
      else if (iequals(value, "HOURLY")) r.freq = Freq::Hourly;
      else if (iequals(value, "MINUTELY")) r.freq = Freq::Minutely;
      else if (iequals(value, "SECONDLY")) r.freq = Freq::Secondly;
      else
        return std::unexpected(RecurError::Malformed);
      have_freq = true;
    } else if (name == "INTERVAL") {
      auto v = read_unsigned(value);
      // The upper limit also keeps the cursor arithmetic small: the largest step of an hourly rule
      // is 3,600,000 seconds, which even times 2^40 fits in 64 bits.
      if (!v || *v < 1 || *v > 1000) return std::unexpected(RecurError::Malformed);
      r.interval = *v;
    } else if (name == "COUNT") {
      auto v = read_unsigned(value);
      if (!v || *v < 1) return std::unexpected(RecurError::Malformed);
      r.count = *v;
    } else if (name == "UNTIL") {
      auto v = time::parse_time(value);
      if (!v) return std::unexpected(RecurError::Malformed);
      r.until = *v;
    } else if (name == "WKST") {
      auto v = weekday_code(value);
      if (!v) return std::unexpected(RecurError::Malformed);
      r.wkst = *v;
    } else if (name == "BYMONTH") {
      auto ok = read_list(value, r.by_month, [](std::string_view s) -> std::optional<int> {
        auto v = read_int(s);
        if (!v || *v < 1 || *v > 12) return std::nullopt;
        return *v;
      });
      if (!ok) return std::unexpected(ok.error());
    } else if (name == "BYMONTHDAY") {
      auto ok = read_list(value, r.by_month_day, ranged(1, 31));
      if (!ok) return std::unexpected(ok.error());
    } else if (name == "BYHOUR" || name == "BYMINUTE" || name == "BYSECOND") {
      // BYSECOND goes up to 60, the leap second of RFC 5545. The expansion adds it as plain
      // seconds, so 10:00:60 becomes 10:01:00.
      const int hi = name == "BYHOUR" ? 23 : name == "BYMINUTE" ? 59 : 60;
      auto& into = name == "BYHOUR" ? r.by_hour : name == "BYMINUTE" ? r.by_minute : r.by_second;
      auto ok = read_list(value, into, [hi](std::string_view s) -> std::optional<int> {
        // These parts take no sign at all, so "+9" is refused although read_int would accept it.
        if (!s.empty() && (s[0] == '-' || s[0] == '+')) return std::nullopt;
        auto v = read_int(s);
        if (!v || *v < 0 || *v > hi) return std::nullopt;
        return *v;
      });
      if (!ok) return std::unexpected(ok.error());
    } else if (name == "BYSETPOS") {
      auto ok = read_list(value, r.by_set_pos, ranged(1, 366));
      if (!ok) return std::unexpected(ok.error());
    } else if (name == "BYDAY") {
      auto ok = read_list(value, r.by_day, read_by_day);
      if (!ok) return std::unexpected(ok.error());
    } else {
      // BYWEEKNO and BYYEARDAY end up here, as does any unknown name. Ignoring a part would
      // silently produce wrong dates.
      return std::unexpected(RecurError::Unmodelled);
    }
  }
  if (!have_freq) return std::unexpected(RecurError::Malformed);
  if (r.count && r.until) return std::unexpected(RecurError::Malformed);
  if (r.freq == Freq::Weekly && !r.by_month_day.empty()) return std::unexpected(RecurError::Unmodelled);
  bool ordinal = false;
  for (const auto& b : r.by_day) ordinal = ordinal || b.ordinal.has_value();
  // An ordinal needs a month or a year to count in. With BYMONTHDAY it is refused because
  // month_days then looks at the weekday alone.
  if (ordinal) {
    if (r.freq != Freq::Monthly && r.freq != Freq::Yearly) return std::unexpected(RecurError::Malformed);
    if (!r.by_month_day.empty()) return std::unexpected(RecurError::Unmodelled);
  }
  // BYSETPOS picks from a set that another BY part must have produced.
  if (!r.by_set_pos.empty() && r.by_month.empty() && r.by_month_day.empty() && r.by_day.empty() &&
      r.by_hour.empty() && r.by_minute.empty() && r.by_second.empty())
    return std::unexpected(RecurError::Malformed);
  return r;
}

// Reads when the first occurrence starts, in which zone, and how long each lasts. The start stays
// wall-clock time; zone is null for UTC values and for those without a TZID, and a TZID on a UTC
// value is ignored.
std::expected<Plan, RecurError> Plan::read(const Component& c, const tz::TzIndex& zones) {
  const Property* dtstart = c.get("DTSTART");
  if (!dtstart) return std::unexpected(RecurError::NoStart);
  const auto s = time::parse_time(dtstart->value);
  if (!s) return std::unexpected(RecurError::Malformed);
  Plan p;
  p.start = s->secs;
  p.date = s->is_date();
  p.utc = s->utc;
  if (!s->utc) {
    if (auto tzid = dtstart->param("TZID")) {
      p.zone = zones.get(*tzid);
      // An unknown zone is an error, since treating the time as UTC or floating would shift each
      // occurrence.
      if (!p.zone) return std::unexpected(RecurError::UnresolvableZone);
    }
  }
  if (const Property* dtend = c.get("DTEND")) {
    // With the same TZID on both ends the duration is a plain wall-clock difference: 10:00 to
    // 11:30 gives 5400 seconds. An end before the start counts as no duration.
    if (tzid_of(dtend) != tzid_of(dtstart)) return std::unexpected(RecurError::Unmodelled);
    const auto e = time::parse_time(dtend->value);
    if (!e) return std::unexpected(RecurError::Malformed);
    p.duration = std::max<std::int64_t>(0, sat_add(e->secs, -s->secs));
  } else if (const Property* dur = c.get("DURATION")) {
    const auto d = time::parse_duration(dur->value);
    if (!d) return std::unexpected(RecurError::Malformed);
    p.duration = std::max<std::int64_t>(0, *d);
  } else {
    // Without DTEND or DURATION, a date lasts one day and a date-time is a single instant.
    p.duration = s->is_date() ? 86400 : 0;
  }
  return p;
}

std::expected<std::vector<IcalTime>, RecurError> read_date_list(const Component& c, std::string_view name,
                                                                std::optional<std::string_view> dtstart_tzid) {
  // The property may be repeated and each may hold a comma-separated list; all values are gathered
  // into one. One bad value fails the whole call, because a lost exclusion would bring back an
  // occurrence that was removed.
  std::vector<IcalTime> out;
  for (const auto& p : c.properties) {
    if (!iequals(p.name, name)) continue;
    // Periods, which RDATE may also carry, are refused here.
    if (auto v = p.param("VALUE"); v && !iequals(*v, "DATE") && !iequals(*v, "DATE-TIME"))
      return std::unexpected(RecurError::Unmodelled);
    if (auto tz = p.param("TZID")) {
      // Values are later resolved with DTSTART's zone, so another TZID cannot be honoured. A value
      // without a TZID passes.
      if (!dtstart_tzid || trim(*tz) != *dtstart_tzid) return std::unexpected(RecurError::Unmodelled);
    }
    std::size_t start = 0;
    const std::string_view value = p.value;
    for (std::size_t i = 0; i <= value.size(); ++i) {
      if (i < value.size() && value[i] != ',') continue;
      const auto t = time::parse_time(value.substr(start, i - start));
      start = i + 1;
      if (!t) return std::unexpected(RecurError::Malformed);
      if (out.size() >= kMaxDateList) return std::unexpected(RecurError::Malformed);
      out.push_back(*t);
    }
  }
  return out;
}

// Intervals are half-open when both have length: an event from 10 to 11 does not meet a window
// from 11 to 12. If either is a single instant, both ends count, so an instant at 11 meets that
// window.
bool in_window(std::int64_t s, std::int64_t e, std::int64_t ws, std::int64_t we) noexcept {
  if (s != e) {
    if (ws != we) return s < we && ws < e;
    return s <= ws && ws <= e;
  }
  return ws <= s && s <= we;
}

// Expands one event and its overrides into instances sorted by start. Overrides come first,
// because the starts they replace must be known before the series' own starts are filtered. Each
// instance points to the component it came from, so the event and its overrides must outlive the
// result.
std::expected<std::vector<Instance>, RecurError> expand_series(const tz::TzIndex& zones, const Component& event,
                                                               const std::vector<const Component*>& overrides,
                                                               std::int64_t ws, std::int64_t we,
                                                               std::uint64_t& budget) {
  if (!take(budget)) return std::unexpected(RecurError::Exhausted);
  auto plan = Plan::read(event, zones);
  if (!plan) return std::unexpected(plan.error());
  const std::optional<std::string_view> dtstart_tzid = tzid_of(event.get("DTSTART"));

  std::vector<Instance> instances;
  // False means the instance limit was reached, which the callers below report as Exhausted.
  auto add = [&](Instance i) -> bool {
    if (instances.size() >= kMaxInstances) return false;
    instances.push_back(i);
    return true;
  };

  std::vector<IcalTime> rids;
  for (const Component* o : overrides) {
    if (!take(budget)) return std::unexpected(RecurError::Exhausted);
    const Property* rid = o->get("RECURRENCE-ID");
    if (!rid) continue;
    if (rid->param("RANGE")) return std::unexpected(RecurError::Unmodelled);
    const auto t = time::parse_time(rid->value);
    if (!t) return std::unexpected(RecurError::Malformed);
    // Recorded before the window test, so an override that was moved out of the window still
    // removes the start it replaces.
    rids.push_back(*t);
    auto op = Plan::read(*o, zones);
    if (!op) return std::unexpected(op.error());
    const std::int64_t s = resolve(op->zone, op->start);
    const std::int64_t e = std::max(s, resolve(op->zone, sat_add(op->start, op->duration)));
    if (in_window(s, e, ws, we) && !add(Instance{o, s, e})) return std::unexpected(RecurError::Exhausted);
  }

  auto exdates = read_date_list(event, "EXDATE", dtstart_tzid);
  if (!exdates) return std::unexpected(exdates.error());

  std::vector<Start> starts;
  const auto rrules = event.all("RRULE");
  if (rrules.size() > 1) return std::unexpected(RecurError::Unmodelled);
  if (rrules.empty()) {
    // With no rule DTSTART is the only start, apart from RDATEs. With a rule it is not added
    // separately, so a DTSTART that the rule does not match is no occurrence.
    starts.push_back(Start{plan->start, false});
  } else {
    auto rule = RRule::parse(rrules.front()->value);
    if (!rule) return std::unexpected(rule.error());
    auto gen = generate(*rule, *plan, ws, we, budget);
    if (!gen) return std::unexpected(gen.error());
    starts.reserve(gen->size());
    for (auto s : *gen) starts.push_back(Start{s, false});
  }
  auto rdates = read_date_list(event, "RDATE", dtstart_tzid);
  if (!rdates) return std::unexpected(rdates.error());
  // RDATEs join after the rule has ended, so COUNT and UNTIL do not apply to them.
  for (const auto& r : *rdates) {
    if (!take(budget)) return std::unexpected(RecurError::Exhausted);
    starts.push_back(Start{r.secs, r.utc});
  }
  // Brings equal starts together so that an RDATE repeating a generated start counts once. Equal
  // seconds with different utc flags are kept apart, as they can be different instants.
  std::sort(starts.begin(), starts.end(),
            [](const Start& a, const Start& b) { return a.secs != b.secs ? a.secs < b.secs : (!a.utc && b.utc); });
  starts.erase(std::unique(starts.begin(), starts.end(),
                           [](const Start& a, const Start& b) { return a.secs == b.secs && a.utc == b.utc; }),
               starts.end());

  for (const auto& st : starts) {
    if (!take(budget)) return std::unexpected(RecurError::Exhausted);
    std::int64_t s, e;
    if (st.utc) {
      s = st.secs;
      e = sat_add(s, plan->duration);
    } else {
      // Start and end are resolved separately, so the duration holds on the wall clock: eight
      // hours from 23:00 end at 07:00 even on the night clocks go forward, when only seven pass. A
      // UTC start gets the duration as elapsed time.
      s = resolve(plan->zone, st.secs);
      e = resolve(plan->zone, sat_add(st.secs, plan->duration));
    }
    e = std::max(e, s);
    if (excluded(rids, st, s) || excluded(*exdates, st, s)) continue;
    if (in_window(s, e, ws, we) && !add(Instance{&event, s, e})) return std::unexpected(RecurError::Exhausted);
  }
  // Overrides were added first and the sort is stable, so at identical times an override comes
  // before the series' own instance.
  std::stable_sort(instances.begin(), instances.end(), [](const Instance& a, const Instance& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });
  return instances;
}

// Gives one Series per VEVENT in calendar order, except that an override whose UID has a master is
// folded into that master's series. The results point into calendar, which must outlive them.
std::vector<Series> expand_calendar(const tz::TzIndex& zones, const Component& calendar, std::int64_t ws,
                                    std::int64_t we, std::uint64_t& budget) {
  struct Group {
    std::string_view key;
    const Component* master = nullptr;
    std::vector<const Component*> overrides;
  };
  std::vector<const Component*> events;
  for (const auto& c : calendar.children)
    if (iequals(c.name, "VEVENT")) events.push_back(&c);
  std::vector<Group> groups;
  std::unordered_map<std::string_view, std::size_t> by_key;
  // Stays -1 for events without a usable UID, which are then expanded on their own.
  std::vector<std::ptrdiff_t> group_of(events.size(), -1);
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto uid = events[i]->value("UID");
    if (!uid) continue;
    const std::string_view key = trim(*uid);
    if (key.empty()) continue;
    // A new key maps to the slot its group is about to take. Indexes are stored, not pointers,
    // because groups may move as it grows.
    auto [it, fresh] = by_key.try_emplace(key, groups.size());
    if (fresh) groups.push_back(Group{key, nullptr, {}});
    const auto g = static_cast<std::ptrdiff_t>(it->second);
    group_of[i] = g;
    Group& gr = groups[static_cast<std::size_t>(g)];
    // The first event of a UID without RECURRENCE-ID becomes the master. Overrides may come before
    // it in the file, which is why grouping is finished before anything is expanded.
    if (events[i]->get("RECURRENCE-ID"))
      gr.overrides.push_back(events[i]);
    else if (!gr.master)
      gr.master = events[i];
  }
  std::vector<Series> out;
  static const std::vector<const Component*> kNone;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const Component* ev = events[i];
    const Group* g = group_of[i] >= 0 ? &groups[static_cast<std::size_t>(group_of[i])] : nullptr;
    if (g && g->master) {
      if (ev->get("RECURRENCE-ID")) continue;
      // A second event with the master's UID is expanded without overrides, so they are not
      // applied twice.
      const auto& ovr = g->master == ev ? g->overrides : kNone;
      out.push_back(Series{ev, expand_series(zones, *ev, ovr, ws, we, budget)});
    } else {
      // An override without a master stands as an event of its own.
      out.push_back(Series{ev, expand_series(zones, *ev, kNone, ws, we, budget)});
    }
  }
  return out;
}

namespace {

// Whether every zone the calendar defines keeps its offsets within
// kZoneMargin, the margin a windowed expansion allows for them.
bool zones_within_margin(const Component& calendar) {
  for (const auto& z : calendar.children) {
    if (!iequals(z.name, "VTIMEZONE")) continue;
    for (const auto& o : z.children)
      for (const char* name : {"TZOFFSETFROM", "TZOFFSETTO"})
        for (const Property* p : o.all(name)) {
          // An offset that cannot be read counts as outside the margin, so the answer errs towards
          // giving no cover.
          const auto v = tz::parse_utc_offset(p->value);
          if (!v || *v > kZoneMargin || *v < -kZoneMargin) return false;
        }
  }
  return true;
}

}  // namespace

// Computes two summaries. The span is a hull meant to leave out no event that has a start, so
// doubtful cases widen it. The cover makes a positive claim about occurrences, so doubtful events
// are left out, or no cover is given at all.
CalendarTimes calendar_times(const Component& calendar) {
  // Year 1 to the end of kLastYear.
  constexpr std::int64_t kFirst = -62135596800;
  constexpr std::int64_t kLast = 253402300799;
  constexpr std::uint64_t kSpanBudget = 200000;
  const tz::TzIndex zones(calendar);
  // What has been used of it by the end is also the measured cost of the expansion, and counts
  // against kCoverBudget below.
  std::uint64_t budget = kSpanBudget;
  CalendarTimes out;
  auto widen = [&](std::int64_t s, std::int64_t e) {
    if (!out.span) out.span.emplace(s, e);
    out.span->first = std::min(out.span->first, s);
    out.span->second = std::max(out.span->second, e);
  };
  const std::vector<Series> all = expand_calendar(zones, calendar, kFirst, kLast, budget);
  for (const auto& series : all) {
    if (series.instances) {
      for (const auto& i : *series.instances) widen(i.start, i.end);
      continue;
    }
    // An event without DTSTART has no place in time and does not affect the span.
    if (series.instances.error() == RecurError::NoStart) continue;
    const Component& c = *series.component;
    if (!c.get("RRULE") && !c.get("RDATE")) {
      // One occurrence whose zone is not known: its window widened by a day.
      if (auto coarse = c.time_interval()) widen(coarse->first, coarse->second);
      continue;
    }
    // A series not expanded whole: from its start, without an end.
    if (auto iv = tz::utc_interval_in(zones, c, nullptr))
      widen(iv->first, kNoEnd);
    else if (auto coarse = c.time_interval())
      widen(coarse->first, kNoEnd);
  }

  // The cover: the intervals a query's evaluation tests, event by event
  // (a series by its own occurrences, which the windowed expansion of the
  // evaluation finds as the whole one did; anything else by its interval).
  if (!zones_within_margin(calendar)) return out;
  std::vector<std::pair<std::int64_t, std::int64_t>> tested;
  std::unordered_map<std::string_view, bool> seen_uid;
  std::unordered_map<const Component*, const Series*> by_component;
  // The map points into all, which therefore has to stay unchanged from here on.
  for (const auto& series : all) by_component.emplace(series.component, &series);
  std::uint64_t series_steps = 0, children = calendar.children.size();
  for (const auto& c : calendar.children) {
    if (!iequals(c.name, "VEVENT")) continue;
    const bool override_ = c.get("RECURRENCE-ID") != nullptr;
    bool first_of_uid = true;
    if (!override_)
      if (const auto uid = c.value("UID"); uid && !trim(*uid).empty())
        first_of_uid = seen_uid.try_emplace(trim(*uid), true).second;
    if (!c.get("RRULE") && !c.get("RDATE")) {
      if (auto iv = tz::utc_interval_in(zones, c, nullptr)) tested.push_back(*iv);
      continue;
    }
    if (override_) continue;  // judged by its coarse window
    // What the evaluation pays to find its overrides, and to expand them.
    series_steps += 2 * children;
    if (!first_of_uid) continue;  // given overrides the expansion did not give it
    const auto it = by_component.find(&c);
    // Leaving a failed series out only makes the cover claim less, since each claim rests on the
    // intervals in tested.
    if (it == by_component.end() || !it->second->instances) continue;
    for (const auto& i : *it->second->instances)
      if (i.component == &c) tested.emplace_back(i.start, i.end);
  }
  // The evaluation expands each series of the range at most as far as the
  // whole expansion did, from a budget of its own.
  if (tested.empty() || (kSpanBudget - budget) + series_steps > kCoverBudget) return out;
  // The sweep below needs ascending starts. For 0 to 10, 5 to 8 and 15 to 20 it gives a cover from
  // 0 to 20 with a gap of 5.
  std::sort(tested.begin(), tested.end());
  Cover cover{tested.front().first, tested.front().second, 0};
  for (const auto& [s, e] : tested) {
    if (s > cover.end) cover.gap = std::max(cover.gap, s - cover.end);
    // A nested interval ends before an earlier one does, so the end must never move back.
    cover.end = std::max(cover.end, e);
  }
  out.cover = cover;
  return out;
}

bool covered_by(const Cover& c, std::int64_t ws, std::int64_t we) noexcept {
  // False means that nothing is known, not that the window is empty. A window of a single instant
  // is never claimed.
  if (ws == we) return false;
  // The first occurrence starts at c.start, one occurrence ends at c.end.
  if (ws <= c.start && c.start < we) return true;
  if (ws < c.end && c.end <= we) return true;
  // An open stretch of the hull longer than every gap holds a covered
  // point p, ws < p < we, of an occurrence that then meets the range.
  const std::int64_t a = std::max(ws, c.start), b = std::min(we, c.end);
  // With a cover from 0 to 20 and a gap of 5, the window 3 to 9 overlaps it by 6 and must meet an
  // occurrence, while 11 to 14 overlaps by 3 and may lie inside the gap. An overlap equal to the
  // gap could fill it exactly, hence the strict comparison.
  return b > a && b - a > c.gap;
}

// Does the full work of calendar_times and drops the cover, so a caller who needs both should call
// that directly.
std::optional<std::pair<std::int64_t, std::int64_t>> calendar_span(const Component& calendar) {
  return calendar_times(calendar).span;
}

// Text that does not parse or holds no calendar gives nullopt, the same answer as a calendar
// without any dated event. Only the first calendar in the text is looked at.
std::optional<std::pair<std::int64_t, std::int64_t>> text_span(std::string_view text) {
  auto roots = parse_icalendar(text);
  if (!roots || roots->empty()) return std::nullopt;
  return calendar_span(roots->front());
}

}  // namespace mirvak::ical::recur
