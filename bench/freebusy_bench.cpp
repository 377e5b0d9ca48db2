// mirvak_bench_freebusy: one free/busy answer for 10 attendees over March
// 2026, through the code the schedule outbox POST runs (freebusy::answer,
// whose per-collection scan the free-busy-query REPORT shares), on the
// embedded store with the objects written by the store's DAV object write.
//
// Each attendee has 2,000 events, each its own stored object, in two
// calendars ("personal" 1,500, "work" 500) beside a schedule inbox holding
// invitations that must not count: 80 % single events over 2025 to 2027
// (some tentative, cancelled or transparent, some running for days, half
// with DTEND and half with DURATION), 20 % recurring (daily with COUNT,
// weekly with UNTIL, MO/WE/FR with COUNT, monthly on a day, every third day
// with UNTIL), many with an EXDATE and RECURRENCE-ID overrides that move,
// cancel or make tentative one occurrence; in Berlin and New York time
// (each with its daylight-saving change inside the month), Tokyo time and
// UTC, each object carrying the VTIMEZONE it uses.
//
// The answer is checked against a brute-force computation for every
// attendee: the bench walks the occurrences it wrote out of its own event
// descriptions (its own calendar arithmetic and zone rules, not the
// iCalendar library), clips and merges them per busy type, and compares
// them with the FREEBUSY lines of the answer.
//
// Prints the answer's time (median, minimum and maximum of the runs) and,
// alternating with it in the same run: the scan as it was before objects
// were read in pages and left out unparsed (rebuilt here from the same
// store and calendar calls, one object and one recipient after the
// other), one attendee alone, and libical computing the periods of one
// attendee (parsing each object and walking its occurrences with
// icalcomponent_foreach_recurrence), the anchor.
//
// Usage: mirvak_bench_freebusy [runs] [ours]   (default 9 runs; "ours" leaves the
// anchor out, for profiling)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <libical/ical.h>

#include <boost/asio/awaitable.hpp>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/unicode.hpp"
#include "timing.hpp"
#include "davd/freebusy.hpp"
#include "ical/content.hpp"
#include "kv/testing/kv_testing.hpp"
#include "net/runtime.hpp"
#include "store/store.hpp"

namespace {

using mirvak::bench::ms;
using mirvak::bench::spread;
using mirvak::bench::Spread;

namespace asio = boost::asio;
using namespace mirvak;
using kv::testing::run_sync;
using Clock = std::chrono::steady_clock;
using store::dav::DavKind;

constexpr int kAttendees = 10;
constexpr std::size_t kRuntimeThreads = 4;
constexpr int kEvents = 2000;
constexpr const char* kTenant = "t";
constexpr const char* kOrganizer = "organizer@bench.example";

// ---- Calendar arithmetic of our own (for the brute force) -----------------

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t y;
  unsigned m, d;
};
Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}
unsigned weekday(std::int64_t days) { return static_cast<unsigned>(((days % 7) + 11) % 7); }  // 0 Sunday
std::int64_t last_sunday(std::int64_t y, unsigned m) {
  const unsigned dim = m == 12 ? 31 : static_cast<unsigned>(days_from_civil(y, m + 1, 1) - days_from_civil(y, m, 1));
  std::int64_t d = days_from_civil(y, m, dim);
  while (weekday(d) != 0) --d;
  return d;
}
std::int64_t nth_sunday(std::int64_t y, unsigned m, int n) {
  std::int64_t d = days_from_civil(y, m, 1);
  while (weekday(d) != 0) ++d;
  return d + 7 * (n - 1);
}

enum Zone { Berlin, NewYork, Tokyo, Utc };
constexpr const char* kZoneIds[] = {"Bench/Berlin", "Bench/New_York", "Bench/Tokyo", ""};

// UTC of a wall-clock time (seconds from the epoch as if it were UTC);
// the bench writes no time inside a change's gap or overlap.
std::int64_t to_utc(Zone zone, std::int64_t local) {
  const std::int64_t year = civil_from_days(local / 86400).y;
  switch (zone) {
    case Berlin: {
      // Summer time from 01:00 UTC on the last Sunday of March to 01:00 UTC
      // on the last Sunday of October.
      const std::int64_t on = last_sunday(year, 3) * 86400 + 3600, off = last_sunday(year, 10) * 86400 + 3600;
      const std::int64_t summer = local - 7200;
      return summer >= on && summer < off ? summer : local - 3600;
    }
    case NewYork: {
      // From 02:00 local on the second Sunday of March to 02:00 local on the
      // first Sunday of November.
      const std::int64_t on = nth_sunday(year, 3, 2) * 86400 + 7 * 3600;
      const std::int64_t off = nth_sunday(year, 11, 1) * 86400 + 6 * 3600;
      const std::int64_t summer = local + 4 * 3600;
      return summer >= on && summer < off ? summer : local + 5 * 3600;
    }
    case Tokyo: return local - 9 * 3600;
    case Utc: return local;
  }
  return local;
}

std::string two(unsigned v) { return (v < 10 ? "0" : "") + std::to_string(v); }
// YYYYMMDDTHHMMSS of a wall-clock (or UTC) value.
std::string stamp(std::int64_t secs) {
  const Civil c = civil_from_days(secs / 86400);
  const std::int64_t r = secs % 86400;
  return std::to_string(c.y) + two(c.m) + two(c.d) + "T" + two(static_cast<unsigned>(r / 3600)) +
         two(static_cast<unsigned>(r % 3600 / 60)) + two(static_cast<unsigned>(r % 60));
}

const std::string& vtimezone(Zone z) {
  static const std::string zones[] = {
      "BEGIN:VTIMEZONE\r\nTZID:Bench/Berlin\r\n"
      "BEGIN:STANDARD\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nDTSTART:19701025T030000\r\n"
      "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nEND:STANDARD\r\n"
      "BEGIN:DAYLIGHT\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nDTSTART:19700329T020000\r\n"
      "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n",
      "BEGIN:VTIMEZONE\r\nTZID:Bench/New_York\r\n"
      "BEGIN:STANDARD\r\nTZOFFSETFROM:-0400\r\nTZOFFSETTO:-0500\r\nDTSTART:20071104T020000\r\n"
      "RRULE:FREQ=YEARLY;BYMONTH=11;BYDAY=1SU\r\nEND:STANDARD\r\n"
      "BEGIN:DAYLIGHT\r\nTZOFFSETFROM:-0500\r\nTZOFFSETTO:-0400\r\nDTSTART:20070311T020000\r\n"
      "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=2SU\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n",
      "BEGIN:VTIMEZONE\r\nTZID:Bench/Tokyo\r\n"
      "BEGIN:STANDARD\r\nTZOFFSETFROM:+0900\r\nTZOFFSETTO:+0900\r\nDTSTART:19700101T000000\r\nEND:STANDARD\r\n"
      "END:VTIMEZONE\r\n",
      ""};
  return zones[z];
}

// ---- The events ------------------------------------------------------------

const std::int64_t kWindowStart = days_from_civil(2026, 3, 1) * 86400;
const std::int64_t kWindowEnd = days_from_civil(2026, 4, 1) * 86400;

enum class Kind { Single, DailyCount, WeeklyUntil, MoWeFrCount, MonthlyDay, ThirdDayUntil };
enum class Status { Busy, Tentative, Cancelled, Transparent };

struct Spec {
  Kind kind = Kind::Single;
  Zone zone = Utc;
  std::int64_t start = 0;  // wall clock of the first occurrence
  std::int64_t duration = 0;
  bool with_dtend = false;
  Status status = Status::Busy;
  unsigned count = 0;       // DailyCount, MoWeFrCount
  unsigned span_units = 0;  // WeeklyUntil: weeks; ThirdDayUntil: steps of three days
  unsigned month_day = 0;
  // Occurrence indexes (0 is the first): excluded, moved two hours later,
  // cancelled, tentative by an override; -1 for none.
  int exdate = -1, moved = -1, cancelled = -1, tentative = -1;
};

std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// The wall-clock starts of a series' occurrences, in order, up to the end
// of the window (and a day after it), before exclusions and overrides.
std::vector<std::int64_t> occurrences(const Spec& s) {
  std::vector<std::int64_t> out;
  const std::int64_t limit = kWindowEnd + 2 * 86400;
  const std::int64_t tod = s.start % 86400;
  const std::int64_t day0 = s.start / 86400;
  switch (s.kind) {
    case Kind::Single: out.push_back(s.start); break;
    case Kind::DailyCount:
      for (unsigned n = 0; n < s.count; ++n) out.push_back(s.start + n * 86400);
      break;
    case Kind::WeeklyUntil:
      for (unsigned n = 0; n <= s.span_units && s.start + n * 7 * 86400 < limit; ++n)
        out.push_back(s.start + n * 7 * 86400);
      break;
    case Kind::MoWeFrCount:
      for (std::int64_t d = day0; out.size() < s.count; ++d)
        if (weekday(d) == 1 || weekday(d) == 3 || weekday(d) == 5) out.push_back(d * 86400 + tod);
      break;
    case Kind::MonthlyDay: {
      Civil c = civil_from_days(day0);
      for (;;) {
        const std::int64_t t = days_from_civil(c.y, c.m, s.month_day) * 86400 + tod;
        if (t >= limit) break;
        out.push_back(t);
        if (++c.m == 13) c.m = 1, ++c.y;
      }
      break;
    }
    case Kind::ThirdDayUntil:
      for (unsigned n = 0; n <= s.span_units && s.start + n * 3 * 86400 < limit; ++n)
        out.push_back(s.start + n * 3 * 86400);
      break;
  }
  return out;
}

Spec make_spec(int attendee, int i) {
  std::uint64_t r = mix(static_cast<std::uint64_t>(attendee) * 1000003 + static_cast<std::uint64_t>(i));
  auto take = [&](std::uint64_t n) {
    r = mix(r);
    return r % n;
  };
  Spec s;
  s.zone = static_cast<Zone>(take(4));
  // Whole quarter hours from 06:00 to 21:45, never inside a change's gap.
  const std::int64_t tod = 6 * 3600 + static_cast<std::int64_t>(take(64)) * 900;
  s.duration = 900 * (1 + static_cast<std::int64_t>(take(3)));
  s.with_dtend = take(2) == 0;
  if (i % 5 != 0) {
    // Single events over 2025 to 2027; a few last days.
    s.start = (days_from_civil(2025, 1, 1) + static_cast<std::int64_t>(take(3 * 365))) * 86400 + tod;
    if (take(25) == 0) s.duration = 86400 * (1 + static_cast<std::int64_t>(take(3)));
    const auto st = take(20);
    s.status = st == 0 ? Status::Tentative : st == 1 ? Status::Cancelled : st == 2 ? Status::Transparent : Status::Busy;
    return s;
  }
  // Series starting between June 2025 and March 2026.
  std::int64_t day = days_from_civil(2025, 6, 1) + static_cast<std::int64_t>(take(300));
  switch ((i / 5) % 5) {
    case 0:
      s.kind = Kind::DailyCount;
      s.count = 5 + static_cast<unsigned>(take(40));
      day = kWindowStart / 86400 - static_cast<std::int64_t>(take(60));
      break;
    case 1: s.kind = Kind::WeeklyUntil; s.span_units = 4 + static_cast<unsigned>(take(30)); break;
    case 2:
      s.kind = Kind::MoWeFrCount;
      s.count = 10 + static_cast<unsigned>(take(60));
      while (weekday(day) != 1) ++day;
      break;
    case 3: {
      s.kind = Kind::MonthlyDay;
      s.month_day = 1 + static_cast<unsigned>(take(28));
      Civil c = civil_from_days(day);
      day = days_from_civil(c.y, c.m, s.month_day);
      break;
    }
    default: s.kind = Kind::ThirdDayUntil; s.span_units = 10 + static_cast<unsigned>(take(60)); break;
  }
  s.start = day * 86400 + tod;
  // Overrides and an exclusion on occurrences inside the window where it
  // has enough of them, else on early ones.
  const auto occ = occurrences(s);
  int first_in = -1, in_count = 0;
  for (std::size_t n = 0; n < occ.size(); ++n) {
    const std::int64_t u = to_utc(s.zone, occ[n]);
    if (u < kWindowEnd && u + s.duration > kWindowStart) {
      if (first_in < 0) first_in = static_cast<int>(n);
      ++in_count;
    }
  }
  const int base = in_count >= 5 ? first_in : 0;
  const int have = static_cast<int>(occ.size());
  auto pick = [&](int offset) { return base + offset < have ? base + offset : -1; };
  if (take(2) == 0) s.exdate = pick(1);
  if (take(3) == 0) s.moved = pick(2);
  if (take(4) == 0) s.cancelled = pick(3);
  if (take(4) == 0) s.tentative = pick(4);
  return s;
}

std::string when(const Spec& s, std::string_view name, std::int64_t wall) {
  if (s.zone == Utc) return std::string(name) + ":" + stamp(wall) + "Z\r\n";
  return std::string(name) + ";TZID=" + kZoneIds[s.zone] + ":" + stamp(wall) + "\r\n";
}

std::string times(const Spec& s, std::int64_t wall) {
  std::string t = when(s, "DTSTART", wall);
  if (s.with_dtend) return t + when(s, "DTEND", wall + s.duration);
  return t + "DURATION:" + (s.duration % 86400 == 0 ? "P" + std::to_string(s.duration / 86400) + "D"
                                                    : "PT" + std::to_string(s.duration / 60) + "M") + "\r\n";
}

std::string text_of(const Spec& s, const std::string& uid, int i) {
  std::string t = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//bench//freebusy//EN\r\n" + vtimezone(s.zone);
  const std::string head = "BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTAMP:20250101T000000Z\r\n";
  t += head + times(s, s.start) + "SUMMARY:Event " + std::to_string(i) + "\r\n";
  switch (s.status) {
    case Status::Busy: break;
    case Status::Tentative: t += "STATUS:TENTATIVE\r\n"; break;
    case Status::Cancelled: t += "STATUS:CANCELLED\r\n"; break;
    case Status::Transparent: t += "TRANSP:TRANSPARENT\r\n"; break;
  }
  const std::int64_t start_utc = to_utc(s.zone, s.start);
  switch (s.kind) {
    case Kind::Single: break;
    case Kind::DailyCount: t += "RRULE:FREQ=DAILY;COUNT=" + std::to_string(s.count) + "\r\n"; break;
    case Kind::WeeklyUntil:
      t += "RRULE:FREQ=WEEKLY;UNTIL=" + stamp(start_utc + s.span_units * 7 * 86400 + 43200) + "Z\r\n";
      break;
    case Kind::MoWeFrCount: t += "RRULE:FREQ=WEEKLY;BYDAY=MO,WE,FR;COUNT=" + std::to_string(s.count) + "\r\n"; break;
    case Kind::MonthlyDay: t += "RRULE:FREQ=MONTHLY;BYMONTHDAY=" + std::to_string(s.month_day) + "\r\n"; break;
    case Kind::ThirdDayUntil:
      t += "RRULE:FREQ=DAILY;INTERVAL=3;UNTIL=" + stamp(start_utc + s.span_units * 3 * 86400 + 43200) + "Z\r\n";
      break;
  }
  const auto occ = occurrences(s);
  if (s.exdate >= 0) t += when(s, "EXDATE", occ[static_cast<std::size_t>(s.exdate)]);
  t += "END:VEVENT\r\n";
  auto override_of = [&](int n, std::int64_t shift, const char* extra) {
    const std::int64_t at = occ[static_cast<std::size_t>(n)];
    t += head + when(s, "RECURRENCE-ID", at) + times(s, at + shift) + "SUMMARY:Changed\r\n" + extra + "END:VEVENT\r\n";
  };
  if (s.moved >= 0) override_of(s.moved, 7200, "");
  if (s.cancelled >= 0) override_of(s.cancelled, 0, "STATUS:CANCELLED\r\n");
  if (s.tentative >= 0) override_of(s.tentative, 0, "STATUS:TENTATIVE\r\n");
  return t + "END:VCALENDAR\r\n";
}

using Periods = std::vector<std::pair<std::int64_t, std::int64_t>>;

Periods merged(Periods p) {
  std::sort(p.begin(), p.end());
  Periods out;
  for (const auto& x : p) {
    if (out.empty() || x.first > out.back().second) out.push_back(x);
    else out.back().second = std::max(out.back().second, x.second);
  }
  return out;
}

// The busy and tentative periods the attendee's events make in the window.
std::pair<Periods, Periods> brute_force(const std::vector<Spec>& specs) {
  Periods busy, tentative;
  for (const auto& s : specs) {
    if (s.status == Status::Cancelled || s.status == Status::Transparent) continue;
    const auto occ = occurrences(s);
    for (int n = 0; n < static_cast<int>(occ.size()); ++n) {
      if (n == s.exdate || n == s.cancelled) continue;
      const std::int64_t at = occ[static_cast<std::size_t>(n)] + (n == s.moved ? 7200 : 0);
      const std::int64_t from = std::max(to_utc(s.zone, at), kWindowStart);
      const std::int64_t to = std::min(to_utc(s.zone, at + s.duration), kWindowEnd);
      if (from >= to) continue;
      (n == s.tentative || s.status == Status::Tentative ? tentative : busy).emplace_back(from, to);
    }
  }
  return {merged(std::move(busy)), merged(std::move(tentative))};
}

// ---- Reading the answer ------------------------------------------------------

std::int64_t parse_utc(std::string_view t) {
  auto num = [&](std::size_t at, std::size_t len) { return std::stoll(std::string(t.substr(at, len))); };
  if (t.size() != 16 || t[8] != 'T' || t[15] != 'Z') throw std::runtime_error("bad time " + std::string(t));
  return days_from_civil(num(0, 4), static_cast<unsigned>(num(4, 2)), static_cast<unsigned>(num(6, 2))) * 86400 +
         num(9, 2) * 3600 + num(11, 2) * 60 + num(13, 2);
}

std::pair<Periods, Periods> answered(const std::string& folded) {
  std::string text;
  for (std::size_t i = 0; i < folded.size(); ++i) {
    if (folded.compare(i, 3, "\r\n ") == 0) {
      i += 2;
      continue;
    }
    text += folded[i];
  }
  Periods busy, tentative;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t eol = text.find("\r\n", at);
    if (eol == std::string::npos) eol = text.size();
    const std::string line = text.substr(at, eol - at);
    at = eol + 2;
    Periods* into = nullptr;
    std::string values;
    if (line.rfind("FREEBUSY;FBTYPE=BUSY:", 0) == 0) into = &busy, values = line.substr(21);
    if (line.rfind("FREEBUSY;FBTYPE=BUSY-TENTATIVE:", 0) == 0) into = &tentative, values = line.substr(31);
    if (!into) continue;
    for (std::size_t p = 0; p < values.size();) {
      std::size_t comma = values.find(',', p);
      if (comma == std::string::npos) comma = values.size();
      const std::string period = values.substr(p, comma - p);
      const std::size_t slash = period.find('/');
      into->emplace_back(parse_utc(period.substr(0, slash)), parse_utc(period.substr(slash + 1)));
      p = comma + 1;
    }
  }
  return {busy, tentative};
}

// ---- The anchor: libical over one attendee's objects --------------------------

struct LibicalSpans {
  Periods busy, tentative;
  icalcomponent* event = nullptr;
};

void add_span(icalcomponent* comp, struct icaltime_span* span, void* data) {
  auto* out = static_cast<LibicalSpans*>(data);
  const icalproperty_status st = icalcomponent_get_status(comp);
  if (st == ICAL_STATUS_CANCELLED) return;
  icalproperty* transp = icalcomponent_get_first_property(comp, ICAL_TRANSP_PROPERTY);
  if (transp && icalproperty_get_transp(transp) == ICAL_TRANSP_TRANSPARENT) return;
  const std::int64_t from = std::max<std::int64_t>(span->start, kWindowStart);
  const std::int64_t to = std::min<std::int64_t>(span->end, kWindowEnd);
  if (from < to) (st == ICAL_STATUS_TENTATIVE ? out->tentative : out->busy).emplace_back(from, to);
}

// Periods of the objects as libical sees them; only the masters are walked
// (libical leaves the overrides to the caller), so its answer is a timing
// anchor and not checked.
std::size_t libical_periods(const std::vector<std::string>& objects) {
  LibicalSpans spans;
  const icaltimetype start = icaltime_from_timet_with_zone(kWindowStart, 0, icaltimezone_get_utc_timezone());
  const icaltimetype end = icaltime_from_timet_with_zone(kWindowEnd, 0, icaltimezone_get_utc_timezone());
  for (const auto& text : objects) {
    icalcomponent* cal = icalparser_parse_string(text.c_str());
    if (!cal) continue;
    for (icalcomponent* ev = icalcomponent_get_first_component(cal, ICAL_VEVENT_COMPONENT); ev;
         ev = icalcomponent_get_next_component(cal, ICAL_VEVENT_COMPONENT)) {
      if (icalcomponent_get_first_property(ev, ICAL_RECURRENCEID_PROPERTY)) continue;
      icalcomponent_foreach_recurrence(ev, start, end, &add_span, &spans);
    }
    icalcomponent_free(cal);
  }
  return merged(spans.busy).size() + merged(spans.tentative).size();
}

// ---- The store ------------------------------------------------------------------

std::string attendee(int a) { return "attendee" + std::to_string(a) + "@bench.example"; }

template <class T>
T ok(std::expected<T, store::StoreError> r, const char* what) {
  if (!r) throw std::runtime_error(std::string(what) + ": " + r.error().to_string());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

asio::awaitable<void> fill(const store::Store& st, int a, const std::vector<Spec>& specs,
                           std::vector<std::string>& texts) {
  const std::string account = attendee(a);
  for (const char* c : {"personal", "work", "inbox", "outbox"})
    ok(co_await st.dav_create_collection(kTenant, account, DavKind::Calendar, c, c), "create collection");
  for (int i = 0; i < kEvents; ++i) {
    const std::string uid = "ev-" + std::to_string(a) + "-" + std::to_string(i) + "@bench";
    texts.push_back(text_of(specs[static_cast<std::size_t>(i)], uid, i));
    auto put = co_await st.dav_put_object(kTenant, account, DavKind::Calendar, i % 4 == 3 ? "work" : "personal",
                                          uid + ".ics", texts.back(), store::dav::WriteCondition::none(), uid);
    ok(std::move(put), "put");
  }
  // Invitations waiting in the schedule inbox: they do not make anyone busy.
  for (int i = 0; i < 20; ++i) {
    Spec s;
    s.start = kWindowStart + 86400 * (i + 1) + 10 * 3600;
    s.duration = 3600;
    const std::string uid = "invite-" + std::to_string(i) + "@bench";
    ok(co_await st.dav_put_object(kTenant, account, DavKind::Calendar, "inbox", uid + ".ics", text_of(s, uid, i),
                                  store::dav::WriteCondition::none(), uid),
       "put");
  }
}

// The store reads of one answer alone: each calendar's objects read in
// batches, as the scan does them.
asio::awaitable<std::size_t> read_all(const store::Store& st) {
  std::size_t bytes = 0;
  for (int a = 0; a < kAttendees; ++a) {
    const std::string account = attendee(a);
    for (const char* c : {"personal", "work"}) {
      std::optional<std::string> after;
      for (;;) {
        auto page = ok(co_await st.dav_read_objects(kTenant, account, DavKind::Calendar, c, after,
                                                    davd::freebusy::kReadBatch),
                       "read");
        if (page.empty()) break;
        after = page.back().name;
        for (const auto& one : page) bytes += one.data.size();
      }
    }
  }
  co_return bytes;
}

// The scan as it was before objects were read in pages and left out
// unparsed, rebuilt from the same calls: per recipient, each calendar
// listed, each object read in a transaction of its own, parsed and
// expanded, one recipient after the other on the calling thread.
asio::awaitable<std::size_t> answer_as_before(const store::Store& st, const davd::freebusy::FreeBusyRequest& request) {
  std::size_t periods = 0;
  for (const auto& recipient : request.recipients) {
    auto listed = ok(co_await st.dav_list_collections(kTenant, recipient, DavKind::Calendar), "collections");
    std::uint64_t budget = davd::freebusy::kExpansionBudget;
    std::vector<davd::freebusy::BusyPeriod> found;
    for (const auto& c : listed) {
      if (c.name == "inbox" || c.name == "outbox") continue;
      auto refs = ok(co_await st.dav_list_objects(kTenant, recipient, DavKind::Calendar, c.name), "list");
      for (const auto& ref : refs) {
        auto one = ok(co_await st.dav_get_object(kTenant, recipient, DavKind::Calendar, c.name, ref.name), "get");
        if (!one) continue;
        auto roots = ical::parse(core::decode_utf8_lossy(one->data));
        if (!roots) continue;
        for (const auto& root : *roots) {
          auto p = davd::freebusy::object_busy(root, request.start, request.end, budget);
          found.insert(found.end(), p.begin(), p.end());
        }
      }
    }
    for (const auto& [type, merged] : davd::freebusy::merge_typed(found)) periods += merged.size();
  }
  co_return periods;
}

}  // namespace

int main(int argc, char** argv) {
  // As mirvakd sets it.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  const bool with_anchor = !(argc > 2 && std::string(argv[2]) == "ours");
  kv::testing::TempDir dir;
  kv::EmbeddedOptions options;
  options.sync = false;
  auto opened = kv::Database::open(dir.sub("db"), options);
  if (!opened) throw std::runtime_error(opened.error().message());
  store::Store st(*opened, nullptr);

  std::vector<std::vector<Spec>> specs(kAttendees);
  std::vector<std::vector<std::string>> texts(kAttendees);
  std::size_t recurring = 0, overrides = 0;
  const auto fill_began = Clock::now();
  for (int a = 0; a < kAttendees; ++a) {
    for (int i = 0; i < kEvents; ++i) {
      specs[a].push_back(make_spec(a, i));
      const Spec& s = specs[a].back();
      recurring += s.kind != Kind::Single;
      overrides += (s.moved >= 0) + (s.cancelled >= 0) + (s.tentative >= 0);
    }
    run_sync(fill(st, a, specs[a], texts[a]));
  }
  std::printf("filled %d calendars of %d events (%zu recurring, %zu overrides) in %.1f s\n", kAttendees, kEvents,
              recurring, overrides, ms(Clock::now() - fill_began) / 1000);

  davd::freebusy::FreeBusyRequest request;
  request.organizer = kOrganizer;
  for (int a = 0; a < kAttendees; ++a) request.recipients.push_back(attendee(a));
  request.start = kWindowStart;
  request.end = kWindowEnd;

  // The answers run on a runtime of kRuntimeThreads threads, as mirvakd
  // runs a request (its runtime has one thread per core).
  net::Runtime rt(kRuntimeThreads);
  auto answer = [&] { return rt.block_on(davd::freebusy::answer(st, kTenant, request)); };
  // The answer, checked against the brute force for every attendee.
  auto results = answer();
  std::size_t periods = 0;
  for (int a = 0; a < kAttendees; ++a) {
    const auto& r = results.at(static_cast<std::size_t>(a));
    if (r.request_status != "2.0;Success" || !r.calendar_data)
      throw std::runtime_error(attendee(a) + ": " + r.request_status);
    const auto got = answered(*r.calendar_data);
    const auto want = brute_force(specs[a]);
    if (got != want) {
      std::fprintf(stderr, "%s: the answer has %zu busy and %zu tentative periods, the brute force %zu and %zu\n",
                   attendee(a).c_str(), got.first.size(), got.second.size(), want.first.size(), want.second.size());
      for (std::size_t i = 0; i < std::max(got.first.size(), want.first.size()); ++i) {
        const auto g = i < got.first.size() ? got.first[i] : std::pair<std::int64_t, std::int64_t>{};
        const auto w = i < want.first.size() ? want.first[i] : std::pair<std::int64_t, std::int64_t>{};
        if (g != w) {
          std::fprintf(stderr, "  first difference: answer %s/%s, brute force %s/%s\n", stamp(g.first).c_str(),
                       stamp(g.second).c_str(), stamp(w.first).c_str(), stamp(w.second).c_str());
          break;
        }
      }
      return 1;
    }
    periods += got.first.size() + got.second.size();
  }
  std::printf("answer checked against the brute force for all %d attendees: %zu periods (%zu a calendar)\n",
              kAttendees, periods, periods / kAttendees);

  // Timed runs, alternating with one attendee alone and the anchor.
  davd::freebusy::FreeBusyRequest alone = request;
  alone.recipients.resize(1);
  std::vector<double> ours, single, before, anchor;
  std::size_t before_periods = 0;
  std::size_t anchor_periods = 0;
  for (int run = 0; run < runs; ++run) {
    const auto began = Clock::now();
    auto again = answer();
    ours.push_back(ms(Clock::now() - began));
    if (again.size() != results.size() || again.front().calendar_data->size() != results.front().calendar_data->size())
      throw std::runtime_error("the answer changed between runs");
    const auto before_began = Clock::now();
    before_periods = run_sync(answer_as_before(st, request));
    before.push_back(ms(Clock::now() - before_began));
    const auto one_began = Clock::now();
    (void)rt.block_on(davd::freebusy::answer(st, kTenant, alone));
    single.push_back(ms(Clock::now() - one_began));
    if (!with_anchor) continue;
    const auto lib_began = Clock::now();
    anchor_periods = libical_periods(texts[0]);
    anchor.push_back(ms(Clock::now() - lib_began));
  }
  const Spread o = spread(ours), one = spread(single);
  // Where the time goes: the reads alone, the line scan that leaves out
  // objects outside the window, the parse of the others, their busy periods.
  std::vector<double> reads, scans, parses, busy;
  std::size_t kept_objects = 0;
  for (int run = 0; run < runs; ++run) {
    auto began = Clock::now();
    (void)run_sync(read_all(st));
    reads.push_back(ms(Clock::now() - began));
    began = Clock::now();
    std::vector<const std::string*> kept;
    for (const auto& of : texts)
      for (const auto& t : of)
        if (davd::freebusy::may_be_busy(t, kWindowStart, kWindowEnd)) kept.push_back(&t);
    scans.push_back(ms(Clock::now() - began));
    kept_objects = kept.size();
    began = Clock::now();
    std::vector<std::vector<ical::Component>> roots;
    roots.reserve(kept.size());
    for (const auto* t : kept) roots.push_back(*ical::parse(core::decode_utf8_lossy(*t)));
    parses.push_back(ms(Clock::now() - began));
    began = Clock::now();
    std::size_t n = 0;
    for (const auto& r : roots) {
      std::uint64_t budget = davd::freebusy::kExpansionBudget;
      n += davd::freebusy::object_busy(r.front(), kWindowStart, kWindowEnd, budget).size();
    }
    busy.push_back(ms(Clock::now() - began));
    if (n == 0) throw std::runtime_error("no busy periods");
  }
  std::printf("free/busy, %d attendees x %d events, March 2026, runtime of %zu threads: median %.1f ms (%.1f to "
              "%.1f) over %d runs; target 50 ms\n",
              kAttendees, kEvents, kRuntimeThreads, o.median, o.low, o.high, runs);
  const Spread was = spread(before);
  std::printf("the scan as it was, rebuilt here, on one thread: median %.1f ms (%.1f to %.1f), %zu periods; "
              "ratio %.1fx\n",
              was.median, was.low, was.high, before_periods, was.median / o.median);
  if (before_periods != periods) throw std::runtime_error("the scan as it was found other periods");
  std::printf("one attendee alone (a free-busy-query REPORT's work): median %.1f ms (%.1f to %.1f)\n", one.median,
              one.low, one.high);
  const Spread rd = spread(reads), sc = spread(scans), pa = spread(parses), bu = spread(busy);
  std::printf("of which, measured apart: store reads %.1f ms (%.1f to %.1f); line scan of all objects %.1f ms "
              "(%.1f to %.1f), leaving %zu to parse; their parse %.1f ms (%.1f to %.1f) and busy periods %.1f ms "
              "(%.1f to %.1f)\n",
              rd.median, rd.low, rd.high, sc.median, sc.low, sc.high, kept_objects, pa.median, pa.low, pa.high,
              bu.median, bu.low, bu.high);
  if (!with_anchor) return 0;
  const Spread l = spread(anchor);
  std::printf("anchor, libical over one attendee's %d objects: median %.1f ms (%.1f to %.1f), %zu periods; "
              "one attendee alone of ours: %.1f ms (%.1f to %.1f)\n",
              kEvents, l.median, l.low, l.high, anchor_periods, one.median, one.low, one.high);
  return 0;
}
