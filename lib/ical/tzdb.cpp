// Zones of the system's time-zone database: the compiled zone files
// (TZif, RFC 8536) under /usr/share/zoneinfo, read into the observances a
// VTIMEZONE would give: one per kind of transition with its listed
// instants, and the yearly rules of the file's closing TZ string for the
// years after the last listed transition.
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "ical/tz.hpp"

namespace mirvak::ical::tz {

namespace {

constexpr std::string_view kZoneDir = "/usr/share/zoneinfo/";
// Checked twice in read_zone_file, before opening the file and again on the bytes read.
constexpr std::size_t kMaxZoneFileBytes = 512 * 1024;
constexpr std::size_t kMaxNameBytes = 64;
// Bounds the memory that names without a zone can take. Once this many are held, a further unknown
// name is looked for on disk again at each call.
constexpr std::size_t kMaxUnknownNames = 1024;
// Before any real transition: the instant a zone without one starts at.
constexpr std::int64_t kDawn = -(std::int64_t{1} << 40);

// TZif stores its numbers big-endian. Bounds are the caller's business: four bytes must exist from
// `at` on. The casts through unsigned char keep a byte of 0x80 or more from sign-extending over
// the higher bytes.
std::uint32_t be32(std::string_view b, std::size_t at) {
  return (std::uint32_t(static_cast<unsigned char>(b[at])) << 24) |
         (std::uint32_t(static_cast<unsigned char>(b[at + 1])) << 16) |
         (std::uint32_t(static_cast<unsigned char>(b[at + 2])) << 8) | std::uint32_t(static_cast<unsigned char>(b[at + 3]));
}

// Put together unsigned and cast at the end, so the words 0xFFFFFFFF and 0xFFFFFFFE give -2.
std::int64_t be64(std::string_view b, std::size_t at) {
  return static_cast<std::int64_t>((std::uint64_t(be32(b, at)) << 32) | be32(b, at + 4));
}

// A plain zone name: segments of letters, digits, "_", "-" and "+",
// joined by single slashes.
bool plain_zone_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes || name.front() == '/' || name.back() == '/') return false;
  // The "right" tree counts leap seconds: its instants are not UTC's.
  if (name.starts_with("right/")) return false;
  char prev = '/';
  for (char c : name) {
    // The dot is not in the set, so ".." cannot become a path segment and lead out of kZoneDir; it
    // also keeps out the directory's text tables such as zone.tab.
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '+' || c == '/';
    if (!ok || (c == '/' && prev == '/')) return false;
    prev = c;
  }
  return true;
}

// ---- The closing TZ string (POSIX TZ rules) ---------------------------------

struct PosixReader {
  // The readers below start at i and, on success, leave it just past what they read. After a
  // failure i may stand anywhere, so the caller has to give up on the whole string.
  std::string_view s;
  std::size_t i = 0;

  // Skips a zone abbreviation, since only the offsets matter: anything between angle brackets, or
  // at least three letters. In "<+0330>-3:30" it leaves i at the second "-".
  bool name() {
    if (i < s.size() && s[i] == '<') {
      const auto close = s.find('>', i);
      if (close == std::string_view::npos) return false;
      i = close + 1;
      return true;
    }
    const std::size_t from = i;
    while (i < s.size() && ((s[i] >= 'A' && s[i] <= 'Z') || (s[i] >= 'a' && s[i] <= 'z'))) ++i;
    return i - from >= 3;
  }
  // [+-]hh[:mm[:ss]] in seconds.
  std::optional<std::int64_t> clock() {
    int sign = 1;
    // The sign covers the whole value: "-3:30" is -(3 * 3600 + 30 * 60) = -12600, not minus three
    // hours plus thirty minutes.
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) sign = s[i++] == '-' ? -1 : 1;
    std::int64_t total = 0;
    for (int part = 0; part < 3; ++part) {
      if (part > 0) {
        // Minutes and seconds may be left out, but a colon must be followed by a digit or the
        // value is refused.
        if (i >= s.size() || s[i] != ':') break;
        ++i;
      }
      const std::size_t from = i;
      std::int64_t v = 0;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - from < 3) v = v * 10 + (s[i++] - '0');
      if (i == from) return std::nullopt;
      total += v * (part == 0 ? 3600 : part == 1 ? 60 : 1);
    }
    return sign * total;
  }
  std::optional<int> number() {
    const std::size_t from = i;
    int v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - from < 3) v = v * 10 + (s[i++] - '0');
    if (i == from) return std::nullopt;
    return v;
  }
  // Mm.w.d[/time]; the Julian forms are not read.
  std::optional<YearlyRule> rule() {
    if (i >= s.size() || s[i] != 'M') return std::nullopt;
    ++i;
    auto m = number();
    if (!m || i >= s.size() || s[i] != '.') return std::nullopt;
    ++i;
    auto w = number();
    if (!w || i >= s.size() || s[i] != '.') return std::nullopt;
    ++i;
    auto d = number();
    // number() reads no sign, so *d cannot be negative. Its 0 for Sunday to 6 for Saturday is
    // already the numbering of YearlyRule::weekday.
    if (!d || *m < 1 || *m > 12 || *w < 1 || *w > 5 || *d > 6) return std::nullopt;
    YearlyRule r;
    r.by_day = true;
    r.month = static_cast<unsigned>(*m);
    // Week 5 means the last such weekday of the month, which YearlyRule writes as -1. "M3.5.0"
    // gives month 3, day -1, weekday 0: the last Sunday of March.
    r.day = *w == 5 ? -1 : *w;
    r.weekday = static_cast<unsigned>(*d);
    // Without "/time" the change comes at 02:00. "M10.5.0/3" gives 10800, and "/-1" gives -3600,
    // which is 23:00 on the day before.
    r.time_of_day = 7200;
    if (i < s.size() && s[i] == '/') {
      ++i;
      auto t = clock();
      if (!t) return std::nullopt;
      r.time_of_day = *t;
    }
    return r;
  }
};

// The observances of the TZ string after `last` (the last listed
// transition), appended; false when the string does not read.
bool read_tz_string(std::string_view text, std::int64_t last, std::vector<Observance>& out) {
  // "CET-1CEST,M3.5.0,M10.5.0/3" reads as std_off 3600, dst_off 7200, a change to daylight time on
  // the last Sunday of March at 02:00 and back on the last Sunday of October at 03:00.
  PosixReader p{text};
  if (!p.name()) return false;
  auto std_west = p.clock();
  if (!std_west) return false;
  // POSIX counts offsets west of UTC as positive, an Observance counts east, hence the change of
  // sign: "EST5" becomes -18000.
  const std::int64_t std_off = -*std_west;
  // Nothing after the standard offset means no daylight time, so no yearly rule is made.
  if (p.i == text.size()) {
    if (out.empty()) {
      Observance o;
      o.onsets = {kDawn};
      o.first_onset = kDawn;
      o.start_year = time::civil_from_days(time::floor_div(kDawn, 86400)).year;
      o.offset_from = o.offset_to = std_off;
      out.push_back(std::move(o));
    }
    return true;
  }
  if (!p.name()) return false;
  // A daylight name without an offset of its own is one hour ahead of standard time.
  std::int64_t dst_off = std_off + 3600;
  if (p.i < text.size() && text[p.i] != ',') {
    auto dst_west = p.clock();
    if (!dst_west) return false;
    dst_off = -*dst_west;
  }
  // A daylight name needs both of its rules, and nothing may follow the second one.
  if (p.i >= text.size() || text[p.i] != ',') return false;
  ++p.i;
  auto on = p.rule();
  if (!on || p.i >= text.size() || text[p.i] != ',') return false;
  ++p.i;
  auto off = p.rule();
  if (!off || p.i != text.size()) return false;
  const std::int64_t year = time::civil_from_days(time::floor_div(last, 86400)).year;
  Observance daylight;
  daylight.rule = on;
  daylight.first_onset = last;
  daylight.start_year = year;
  daylight.offset_from = std_off;
  daylight.offset_to = dst_off;
  // Copied before `daylight` is moved from, so both share first_onset and start_year. The offsets
  // are swapped because each rule's time is wall-clock time before its change: 02:00 at +3600 and
  // 03:00 at +7200 are both 01:00 UTC.
  Observance standard = daylight;
  standard.rule = off;
  standard.offset_from = dst_off;
  standard.offset_to = std_off;
  out.push_back(std::move(daylight));
  out.push_back(std::move(standard));
  return true;
}

// `lock` guards both maps. Entries are added but not removed, which is what lets system_zone hand
// out plain pointers. The std::less<> comparison allows lookups by string_view without building a
// string.
struct Cache {
  std::mutex lock;
  std::map<std::string, std::unique_ptr<VTimezone>, std::less<>> zones;
  std::map<std::string, bool, std::less<>> unknown;
};

Cache& cache() {
  // Never deleted, so zone pointers stay valid even while static objects are destroyed at exit.
  static Cache* c = new Cache();
  return *c;
}

// The name goes into the path as it is, so it must have passed plain_zone_name.
std::optional<std::string> read_zone_file(std::string_view name) {
  const std::string path = std::string(kZoneDir) + std::string(name);
  struct stat st{};
  // Turns away directories, such as "Europe", and oversized files before anything is opened.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxZoneFileBytes))
    return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  std::string out = std::move(bytes).str();
  // The file may have changed since stat, so the size is checked again on what was really read.
  if (out.size() > kMaxZoneFileBytes) return std::nullopt;
  return out;
}

}  // namespace

std::optional<VTimezone> zone_of_tzif(std::string_view b) {
  auto header = [&](std::size_t at, std::uint32_t (&counts)[6]) -> bool {
    // The header is 44 bytes with the six counts from byte 20 on, so this one check covers the
    // be32 calls below.
    if (b.size() < at + 44 || b.substr(at, 4) != "TZif") return false;
    for (int k = 0; k < 6; ++k) counts[k] = be32(b, at + 20 + 4 * k);
    return true;
  };
  std::uint32_t c[6];  // isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt
  if (!header(0, c)) return std::nullopt;
  const char version = b[4];
  std::size_t at = 44;
  std::size_t time_size = 4;
  // Measures a data block from the counts now in `c`, with ts bytes per instant. Two transitions,
  // two types and eight name characters, with nothing else, take 2 * 8 + 2 + 2 * 6 + 8 = 38 bytes
  // at ts 8.
  auto block_size = [&](std::size_t ts) {
    return std::size_t(c[3]) * ts + c[3] + std::size_t(c[4]) * 6 + c[5] + std::size_t(c[2]) * (ts + 4) + c[1] + c[0];
  };
  if (version >= '2') {
    // From version 2 on the data comes twice, first with 32-bit and then with 64-bit instants. The
    // first block must be measured before header() overwrites `c` with the counts of the second.
    at += block_size(4);
    if (!header(at, c)) return std::nullopt;
    at += 44;
    time_size = 8;
  }
  // Type indexes are single bytes, so more than 256 types cannot be addressed. The size check
  // covers the reads of instants, indexes and types below.
  if (c[4] == 0 || c[4] > 256 || c[3] > 100000 || b.size() < at + block_size(time_size)) return std::nullopt;
  const std::size_t times_at = at, idx_at = at + std::size_t(c[3]) * time_size, types_at = idx_at + c[3];
  // A type entry has six bytes, of which only the leading signed offset is used.
  auto offset_of = [&](std::size_t type) { return static_cast<std::int32_t>(be32(b, types_at + type * 6)); };
  // Before the first transition the first type holds.
  std::vector<Observance> observances;
  std::int64_t previous = offset_of(0);
  std::int64_t last = kDawn;
  for (std::size_t k = 0; k < c[3]; ++k) {
    const std::int64_t when = time_size == 8 ? be64(b, times_at + k * 8)
                                             : static_cast<std::int32_t>(be32(b, times_at + k * 4));
    const auto type = static_cast<unsigned char>(b[idx_at + k]);
    if (type >= c[4]) return std::nullopt;
    const std::int64_t to = offset_of(type);
    // Transitions are grouped by their pair of offsets: the changes from 3600 to 7200 of all years
    // share one observance, and those back from 7200 to 3600 another.
    auto it = std::find_if(observances.begin(), observances.end(),
                           [&](const Observance& o) { return o.offset_from == previous && o.offset_to == to; });
    if (it == observances.end()) {
      if (observances.size() >= kMaxObservances) return std::nullopt;
      Observance o;
      o.offset_from = previous;
      o.offset_to = to;
      o.first_onset = when;
      o.start_year = time::civil_from_days(time::floor_div(when, 86400)).year;
      observances.push_back(std::move(o));
      it = observances.end() - 1;
    }
    if (it->onsets.size() < kMaxOnsets) it->onsets.push_back(when);
    // The next transition starts from this offset, so this must come after the lookup above.
    previous = to;
    last = std::max(last, when);
  }
  // Without transitions `previous` is still the offset of type 0, which then holds for all time.
  if (observances.empty()) {
    Observance o;
    o.onsets = {kDawn};
    o.first_onset = kDawn;
    o.start_year = time::civil_from_days(time::floor_div(kDawn, 86400)).year;
    o.offset_from = o.offset_to = previous;
    observances.push_back(std::move(o));
  }
  if (version >= '2') {
    // `c` holds the second header's counts here, so this is the end of the 64-bit block. The TZ
    // string stands there between two newlines; if it is missing or does not read, the zone is
    // still built from its listed transitions.
    const std::size_t footer = at + block_size(8);
    if (footer < b.size() && b[footer] == '\n') {
      const auto end = b.find('\n', footer + 1);
      if (end != std::string_view::npos) {
        std::vector<Observance> rules;
        if (read_tz_string(b.substr(footer + 1, end - footer - 1), last, rules) && !observances.empty())
          for (auto& r : rules)
            if (r.rule) observances.push_back(std::move(r));
      }
    }
  }
  return VTimezone::from_observances(std::move(observances));
}

const VTimezone* system_zone(std::string_view name) {
  if (!plain_zone_name(name)) return nullptr;
  Cache& c = cache();
  {
    std::lock_guard<std::mutex> g(c.lock);
    if (auto it = c.zones.find(name); it != c.zones.end()) return it->second.get();
    if (c.unknown.contains(name)) return nullptr;
  }
  // The lock is not held while the file is read and parsed, so a slow disk does not hold up
  // lookups of other zones.
  std::optional<VTimezone> zone;
  if (auto bytes = read_zone_file(name)) zone = zone_of_tzif(*bytes);
  std::lock_guard<std::mutex> g(c.lock);
  if (!zone) {
    // The failure is remembered for the life of the process: a zone file installed later is not
    // noticed for this name.
    if (c.unknown.size() < kMaxUnknownNames) c.unknown.emplace(std::string(name), true);
    return nullptr;
  }
  // Two threads may have read the same zone at once. try_emplace keeps the one stored first, so
  // both callers get the same pointer.
  auto [it, fresh] = c.zones.try_emplace(std::string(name), std::make_unique<VTimezone>(std::move(*zone)));
  return it->second.get();
}

}  // namespace mirvak::ical::tz
