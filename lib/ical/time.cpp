/*
 * Converts iCalendar date, time and duration text to whole seconds and back, and derives from a
 * component a UTC window that is deliberately wide. The parsers trim their input and return
 * nothing for text they cannot read. Dates pass through day numbers counted from 1970-01-01, with
 * days_from_civil and civil_from_days as inverses. Component::time_interval combines the parsed
 * values with saturating additions, and Component::overlaps_range tests a range against that
 * window.
 */
#include "ical/time.hpp"

#include <limits>

#include "ical/content.hpp"

namespace mirvak::ical {

namespace time {

namespace {

// Does not check for overflow, so callers must bound the length: digits passes two characters and
// parse_time eight.
std::optional<std::uint64_t> all_digits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v;
}

}  // namespace

std::int64_t sat_add(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t r;
  // Addition overflows only when both operands have the same sign, so the sign of b alone picks
  // the limit.
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<std::int64_t>::max()
                                                     : std::numeric_limits<std::int64_t>::min();
  return r;
}

std::int64_t sat_mul(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t r;
  if (__builtin_mul_overflow(a, b, &r))
    return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  return r;
}

std::optional<unsigned> digits(std::string_view two) {
  if (two.size() != 2) return std::nullopt;
  auto v = all_digits(two);
  if (!v) return std::nullopt;
  return static_cast<unsigned>(*v);
}

// Counts years from March, which puts the leap day last and lets one formula cover all months. For
// 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468
// gives 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept {
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to get the floor: year -1
  // gives era -1 and yoe 399, keeping yoe in 0..399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

CivilDate civil_from_days(std::int64_t z) noexcept {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // The corrections take out leap days before dividing by 365. On the last day of an era, 146096,
  // they give 145999 / 365 = 399, where a plain division would reach 400.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const unsigned d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // Months 10 and 11 of the March-based year are January and February, which belong to the next
  // civil year.
  return CivilDate{y + (m <= 2), m, d};
}

unsigned weekday_of(std::int64_t days) noexcept {
  // 1970-01-01 was a Thursday (4).
  std::int64_t w = (days + 4) % 7;
  // The remainder is negative for days before 1969-12-28; day -5 gives -1, which becomes 6, a
  // Saturday.
  if (w < 0) w += 7;
  return static_cast<unsigned>(w);
}

std::optional<IcalTime> parse_time(std::string_view text) {
  text = trim(text);
  IcalTime t;
  if (!text.empty() && text.back() == 'Z') {
    t.utc = true;
    text.remove_suffix(1);
  }
  const auto tpos = text.find('T');
  std::string_view date = text, clock;
  if (tpos != std::string_view::npos) {
    // Fixes the layout before any slicing, so the three two-character cuts of clock below stay
    // within its six characters.
    if (tpos != 8 || text.size() != 15) return std::nullopt;
    date = text.substr(0, 8);
    clock = text.substr(9);
  } else if (text.size() != 8) {
    return std::nullopt;
  }
  auto ymd = all_digits(date);
  if (!ymd || date.size() != 8) return std::nullopt;
  const std::int64_t year = static_cast<std::int64_t>(*ymd / 10000);
  const unsigned month = static_cast<unsigned>(*ymd / 100 % 100);
  const unsigned day = static_cast<unsigned>(*ymd % 100);
  if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  // A day past the month's end rolls over into the next month.
  t.secs = (days_from_civil(year, month, 1) + day - 1) * 86400;
  if (tpos == std::string_view::npos) {
    t.kind = IcalTime::Kind::Date;
    return t;
  }
  auto h = digits(clock.substr(0, 2)), mi = digits(clock.substr(2, 2)), s = digits(clock.substr(4, 2));
  // Second 60 is accepted and carries over: 235960 equals midnight of the next day.
  if (!h || !mi || !s || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;
  t.kind = IcalTime::Kind::DateTime;
  t.secs += *h * 3600 + *mi * 60 + *s;
  return t;
}

std::string format_utc(std::int64_t secs) {
  // Rounding down keeps the second of the day in 0..86399 before 1970 too: -1 splits into day -1
  // and second 86399, or 23:59:59.
  const std::int64_t days = floor_div(secs, 86400);
  const std::int64_t sod = secs - days * 86400;
  const CivilDate c = civil_from_days(days);
  char buf[48];
  const unsigned h = static_cast<unsigned>(sod / 3600), m = static_cast<unsigned>(sod / 60 % 60),
                 s = static_cast<unsigned>(sod % 60);
  int n = std::snprintf(buf, sizeof buf, "%04lld%02u%02uT%02u%02u%02uZ", static_cast<long long>(c.year), c.month,
                        c.day, h, m, s);
  return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// Units may repeat or come in any order within their side of the "T", and weeks may stand beside
// days. P1DT2H3M4S adds 86400 + 7200 + 180 + 4 = 93784.
std::optional<std::int64_t> parse_duration(std::string_view text) {
  text = trim(text);
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.front() != 'P') return std::nullopt;
  text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  bool after_t = false, any = false, ends_ok = false;
  std::int64_t total = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    std::uint64_t n = 0;
    bool big = false;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      // Once set, big stays set, because n may wrap to a small number on later digits and look
      // valid again.
      if (n > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) big = true;
      n = n * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
    }
    const bool had_digits = i > start;
    if (i == text.size()) return std::nullopt;  // trailing digits
    const char c = text[i++];
    if (c == 'T') {
      if (after_t) return std::nullopt;
      after_t = true;  // digits right before "T" are discarded
      ends_ok = true;
      continue;
    }
    std::int64_t unit;
    switch (c) {
      case 'W': unit = 604800; break;
      case 'D': unit = 86400; break;
      case 'H': unit = 3600; break;
      case 'M': unit = 60; break;
      case 'S': unit = 1; break;
      default: return std::nullopt;
    }
    if (!had_digits) return std::nullopt;
    // W and D must come before the "T" and H, M and S after it; equality of the two conditions
    // means the wrong side, as in P1H or PT1D.
    if ((c == 'W' || c == 'D') == after_t) return std::nullopt;
    if (big || n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    std::int64_t term;
    if (__builtin_mul_overflow(static_cast<std::int64_t>(n), unit, &term)) return std::nullopt;
    if (__builtin_add_overflow(total, term, &total)) return std::nullopt;
    any = true;
    ends_ok = true;
  }
  if (!ends_ok || !any) return std::nullopt;
  // Each term is non-negative and the sum was checked, so the negation cannot overflow.
  return negative ? -total : total;
}

}  // namespace time

// ---- Coarse window --------------------------------------------------------------

std::optional<std::pair<std::int64_t, std::int64_t>> Component::time_interval() const {
  using time::sat_add;
  const auto dtstart = value("DTSTART");
  if (!dtstart) return std::nullopt;
  const auto s = time::parse_time(*dtstart);
  if (!s) return std::nullopt;
  std::int64_t start = s->secs;
  std::int64_t end = s->is_date() ? sat_add(start, 86400) : start;
  if (!s->utc) {
    // Without a "Z" the real offset is unknown here, so the window grows by 14 hours at both ends.
    start = sat_add(start, -50400);
    end = sat_add(end, 50400);
  }
  // A recurring component is open-ended, so DTEND and DURATION are not consulted.
  if (get("RRULE") || get("RDATE")) return std::pair{start, kNoEnd};
  if (auto dtend = value("DTEND")) {
    if (auto e = time::parse_time(*dtend)) {
      std::int64_t e2 = e->secs;
      if (e->is_date()) e2 = sat_add(e2, 86400);
      if (!e->utc) e2 = sat_add(e2, 50400);
      // An end before the start is raised to the default end, so the window never runs backwards.
      // An unreadable DTEND falls through to DURATION instead.
      return std::pair{start, std::max(e2, end)};
    }
  }
  if (auto dur = value("DURATION")) {
    if (auto d = time::parse_duration(*dur)) {
      // Zero and negative durations leave the default end. For a date the duration is added after
      // its full day, which keeps the window wide.
      if (*d > 0) end = sat_add(end, *d);
      return std::pair{start, end};
    }
  }
  return std::pair{start, end};
}

bool Component::overlaps_range(std::int64_t a, std::int64_t b) const {
  const auto w = time_interval();
  // With no readable DTSTART the component counts as overlapping, so a caller filtering by range
  // keeps it.
  if (!w) return true;
  const auto [s, e] = *w;
  // A window or range of zero length matches at both borders; otherwise both are half-open, so
  // 100..200 does not overlap 200..300.
  if (s == e) return a <= s && s <= b;
  if (a == b) return s <= a && a <= e;
  return a < e && s < b;
}

}  // namespace mirvak::ical
