/*
 * Converts between Date header text, instants in seconds since the epoch, and the texts of single
 * date parts. parse_date_header yields an instant together with the offset that was written;
 * passing both to date_fields gives back the sender's local clock, and date_part_value turns those
 * fields into text. The header parser is lenient about month spelling and zones, while
 * parse_zone_offset accepts one strict form and explains each refusal.
 */
#include "sieve/dates.hpp"

#include "core/unicode.hpp"
#include "core/time.hpp"

#include <array>
#include <charconv>
#include <cstdio>

namespace mirvak::sieve {

namespace {

// Indexed by DateFields::weekday, so Sunday must stay first.
constexpr std::array<std::string_view, 7> kWeekdays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
// The position is the month number less one, both when writing a date and when parsing one.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Division rounding down instead of toward zero, so that instants before the epoch fall on the
// earlier day: -5400 / 86400 gives -1, not 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// The width is a minimum: 7 at width 2 gives "07", while a five-digit year is written in full.
std::string pad(std::int64_t v, int width) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*lld", width, static_cast<long long>(v));
  return buf;
}

// A decimal integer with an optional sign; a sign alone is not a number.
std::optional<std::int64_t> signed_int(std::string_view s) {
  bool neg = false;
  // The sign is taken off here because std::from_chars does not accept a leading "+".
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The digits must reach the end of the text, so "12x" is refused, as is a number too large for
  // 64 bits.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return neg ? -v : v;
}

std::string zone_text(std::int64_t offset, bool colon) {
  // Splitting the magnitude keeps the sign out of the hour and minute: -5400 gives 1 h 30 min and
  // the text "-0130". Leftover seconds are dropped.
  const std::int64_t a = offset < 0 ? -offset : offset;
  std::string out = offset < 0 ? "-" : "+";
  out += pad(a / 3600, 2);
  if (colon) out += ':';
  out += pad((a % 3600) / 60, 2);
  return out;
}

}  // namespace

DateFields date_fields(std::int64_t instant, std::int64_t offset) {
  DateFields f;
  // The offset is added before the split into days, so the date, weekday and Julian day all belong
  // to the local calendar.
  const std::int64_t local = instant + offset;
  const std::int64_t days = floor_div(local, 86400);
  // Rounding down above keeps this within 0 to 86399: local -5400 is day -1 and second 81000,
  // which is 22:30.
  const std::int64_t secs = local - days * 86400;
  f.hour = secs / 3600;
  f.minute = (secs % 3600) / 60;
  f.second = secs % 60;
  const core::CivilDate date = core::civil_from_days(days);
  f.day = date.day;
  f.month = date.month;
  f.year = date.year;
  f.offset = offset;
  f.weekday = core::weekday_from_days(days);
  // Day 0, 1970-01-01, has the Modified Julian Day 40587.
  f.julian = days + 40587;
  return f;
}

std::string date_part_value(const DateFields& f, DatePart part) {
  switch (part) {
    case DatePart::Year: return pad(f.year, 4);
    case DatePart::Month: return pad(f.month, 2);
    case DatePart::Day: return pad(f.day, 2);
    case DatePart::Date: return pad(f.year, 4) + "-" + pad(f.month, 2) + "-" + pad(f.day, 2);
    case DatePart::Julian: return std::to_string(f.julian);
    case DatePart::Hour: return pad(f.hour, 2);
    case DatePart::Minute: return pad(f.minute, 2);
    case DatePart::Second: return pad(f.second, 2);
    case DatePart::Time: return pad(f.hour, 2) + ":" + pad(f.minute, 2) + ":" + pad(f.second, 2);
    case DatePart::Iso8601:
      // An offset of 0 is written "Z" here, but "+0000" in the Std11 and Zone forms.
      return date_part_value(f, DatePart::Date) + "T" + date_part_value(f, DatePart::Time) +
             (f.offset == 0 ? std::string("Z") : zone_text(f.offset, true));
    case DatePart::Std11:
      return std::string(kWeekdays[static_cast<std::size_t>(f.weekday)]) + ", " + pad(f.day, 2) +
             " " + std::string(kMonths[static_cast<std::size_t>(f.month - 1)]) + " " +
             pad(f.year, 4) + " " + date_part_value(f, DatePart::Time) + " " +
             zone_text(f.offset, false);
    case DatePart::Zone: return zone_text(f.offset, false);
    case DatePart::Weekday: return std::to_string(f.weekday);
  }
  return {};
}

std::expected<std::int64_t, std::string> parse_zone_offset(std::string_view text) {
  const std::string_view t = core::trim_white_space(text);
  // The sign is tested before the length, so "0530" and empty text are both told that the sign is
  // missing.
  if (t.empty() || (t[0] != '+' && t[0] != '-'))
    return std::unexpected(display_string(t) +
                           " has no sign; a time zone offset is +hhmm or -hhmm (RFC 5260 §4)");
  if (t.size() != 5)
    return std::unexpected(display_string(t) +
                           " is not a time zone offset; expected +hhmm or -hhmm (RFC 5260 §4)");
  // The length check above makes the indexes 1 to 4 valid.
  for (std::size_t i = 1; i < 5; ++i)
    if (t[i] < '0' || t[i] > '9')
      return std::unexpected(display_string(t) +
                             " is not a time zone offset; expected +hhmm or -hhmm (RFC 5260 §4)");
  const int hh = (t[1] - '0') * 10 + (t[2] - '0');
  const int mm = (t[3] - '0') * 10 + (t[4] - '0');
  // Well-formed digits can still be out of range: "+2360" fails here because of its 60 minutes.
  if (hh > 23 || mm > 59)
    return std::unexpected(display_string(t) + " is not a valid time zone offset");
  const std::int64_t v = hh * 3600 + mm * 60;
  return t[0] == '-' ? -v : v;
}

std::optional<std::pair<std::int64_t, std::int64_t>> parse_date_header(std::string_view value) {
  // Drops the weekday without checking it. With no comma, "Tue 4 Mar" keeps "Tue" as its first
  // word, which then fails as a day number.
  if (const auto comma = value.find(','); comma != std::string_view::npos)
    value.remove_prefix(comma + 1);
  const auto words = core::split_white_space(core::trim_white_space(value));
  // Day, month, year and time are required; a fifth word is read as the zone and later ones are
  // ignored.
  if (words.size() < 4) return std::nullopt;
  const auto day = signed_int(words[0]);
  if (!day) return std::nullopt;
  const std::string_view mon = words[1];
  // The comparison below reads three characters.
  if (mon.size() < 3) return std::nullopt;
  std::int64_t month = 0;
  // Only the first three letters count, in either case, so "January" and "Sept." both match.
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    const std::string_view name = kMonths[i];
    bool eq = true;
    for (std::size_t k = 0; k < 3; ++k) {
      char c = mon[k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      char n = name[k];
      if (n >= 'A' && n <= 'Z') n = static_cast<char>(n - 'A' + 'a');
      if (c != n) eq = false;
    }
    if (eq) month = static_cast<std::int64_t>(i) + 1;
  }
  if (month == 0) return std::nullopt;
  auto year = signed_int(words[2]);
  if (!year) return std::nullopt;
  // Short years are expanded: 49 becomes 2049, 50 becomes 1950 and 101 becomes 2001.
  if (*year < 50) *year += 2000;
  else if (*year <= 999) *year += 1900;
  // Time: hour:minute[:second], further pieces ignored.
  std::vector<std::string_view> pieces;
  {
    std::string_view t = words[3];
    while (true) {
      const auto c = t.find(':');
      // Empty pieces are kept, so "10:" has an empty minute, which signed_int refuses.
      pieces.push_back(t.substr(0, c));
      if (c == std::string_view::npos) break;
      t.remove_prefix(c + 1);
    }
  }
  if (pieces.size() < 2) return std::nullopt;
  const auto hour = signed_int(pieces[0]);
  const auto minute = signed_int(pieces[1]);
  // Absent seconds count as 0, but seconds that are present and unreadable refuse the whole value.
  std::optional<std::int64_t> second = 0;
  if (pieces.size() >= 3) second = signed_int(pieces[2]);
  if (!hour || !minute || !second) return std::nullopt;
  // The day is not compared with the month's length: 31 Feb 2025 passes and comes out as 3 March.
  if (*day < 1 || *day > 31) return std::nullopt;
  // Second 60 is let through for leap seconds and rolls into the next minute.
  if (*hour < 0 || *hour >= 24 || *minute < 0 || *minute >= 60 || *second < 0 || *second >= 61)
    return std::nullopt;
  // Years far outside any real date would overflow the arithmetic below.
  if (*year < -1000000000 || *year > 1000000000) return std::nullopt;
  // Stays 0, meaning UTC, when the zone is absent or has fewer than four digits, as in "GMT" or
  // "+05".
  std::int64_t offset = 0;
  if (words.size() >= 5) {
    const std::string_view z = words[4];
    std::string digits;
    // Non-digits are skipped, so "+05:30" reads like "+0530".
    for (char c : z)
      if (c >= '0' && c <= '9') digits.push_back(c);
    if (digits.size() >= 4) {
      // The remaining digits as one decimal number; long runs saturate
      // rather than overflow.
      std::int64_t mins = 0;
      for (std::size_t i = 2; i < digits.size(); ++i) {
        mins = mins * 10 + (digits[i] - '0');
        if (mins > 1000000000) {
          mins = 1000000000;
          break;
        }
      }
      // For "+0530" this is 5 * 3600 + 30 * 60 = 19800.
      offset = ((digits[0] - '0') * 10 + (digits[1] - '0')) * 3600 + mins * 60;
      if (z[0] == '-') offset = -offset;
    }
  }
  const std::int64_t days = core::days_from_civil(*year, static_cast<unsigned>(month), *day);
  // Local time less the offset is UTC: 09:15 at +0100 becomes 08:15.
  return std::make_pair(days * 86400 + *hour * 3600 + *minute * 60 + *second - offset, offset);
}

}  // namespace mirvak::sieve
