// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "jmap/email/ids.hpp"

#include "core/bytes.hpp"
#include "store/mailboxes/mailbox.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <array>
#include <cstdio>

namespace mirvak::jmap {

namespace json = boost::json;

// Accepts 1 to 255 characters from ASCII letters, digits, '-' and '_'. The ranges are spelled out,
// so the locale has no say in what passes.
bool is_id(std::string_view text) {
  if (text.empty() || text.size() > 255) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

namespace {

// Checks the length before front(), so an empty id is rejected without being read. With bytes = 2
// the id must have 5 characters, as in "M0aff". The result is the raw bytes, not the hex text.
std::optional<std::string> parse_hex_id(std::string_view id, char prefix, std::size_t bytes) {
  if (id.size() != 1 + 2 * bytes || id.front() != prefix) return std::nullopt;
  const std::string_view digits = id.substr(1);
  // Lower-case only: an id has one spelling.
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
    return std::nullopt;
  return core::hex_decode(digits);
}

}  // namespace

namespace {

// The prefix and the bytes in lower-case hex, written in place (every
// Email id of a listing is one).
std::string prefixed_hex(char prefix, std::string_view raw) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // The string is filled with the prefix at its final length, so position 0 is already right and
  // the loop overwrites the rest: 'M' with bytes 0x0A 0xFF gives "M0aff".
  std::string out(1 + 2 * raw.size(), prefix);
  char* o = out.data() + 1;
  // Unsigned, because a byte of 0x80 or more held in a signed char would shift to a negative table
  // index.
  for (const unsigned char b : raw) {
    *o++ = kDigits[b >> 4];
    *o++ = kDigits[b & 0xF];
  }
  return out;
}

}  // namespace

std::string email_id(std::string_view raw) { return prefixed_hex('E', raw); }
std::optional<std::string> parse_email_id(std::string_view id) {
  return parse_hex_id(id, 'E', store::kEmailIdBytes);
}
// Gives the answer of id == email_id(raw) without allocating a string, for raw values of
// kEmailIdBytes. A raw value of another length is false, even where its hex would match.
bool is_email_id_of(std::string_view id, std::string_view raw) {
  static constexpr char kDigits[] = "0123456789abcdef";
  if (raw.size() != store::kEmailIdBytes || id.size() != 1 + 2 * raw.size() || id.front() != 'E') return false;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const auto b = static_cast<unsigned char>(raw[i]);
    // Byte i sits at positions 1 + 2i and 2 + 2i, after the prefix: byte 0 at 1 and 2, byte 1 at 3
    // and 4.
    if (id[1 + 2 * i] != kDigits[b >> 4] || id[2 + 2 * i] != kDigits[b & 0xF]) return false;
  }
  return true;
}
std::string mailbox_id(std::string_view raw) { return prefixed_hex('M', raw); }
std::optional<std::string> parse_mailbox_id(std::string_view id) {
  return parse_hex_id(id, 'M', store::kMailboxIdBytes);
}
// The name first goes through store::thread_id_of, and that result is what gets encoded.
// parse_thread_id therefore returns those bytes, not the thread name.
std::string thread_id(std::string_view thread_name) { return prefixed_hex('T', store::thread_id_of(thread_name)); }
std::optional<std::string> parse_thread_id(std::string_view id) {
  return parse_hex_id(id, 'T', store::kThreadIdBytes);
}
// An empty thread name counts as none. The fallback puts "T" before the whole text id, giving "TE"
// and then the hex. parse_thread_id returns nullopt for that form, since 'E' is not a lower-case
// hex digit, so callers have to recognise it themselves.
std::string thread_id_or_own(const std::optional<std::string>& thread_name, std::string_view email_id) {
  if (thread_name && !thread_name->empty()) return thread_id(*thread_name);
  return "T" + std::string(email_id);
}

// Takes the text form of the email id, not the raw bytes, because split_part_blob_id validates the
// part before the dash with parse_email_id.
std::string part_blob_id(std::string_view email_id, std::size_t n) {
  return std::string(email_id) + "-" + std::to_string(n);
}

std::optional<std::pair<std::string, std::size_t>> split_part_blob_id(std::string_view blob_id) {
  // An email id is a letter and hex, with no dash in it, so the first dash is the separator. A
  // second one lands in the digits and is rejected there.
  const auto dash = blob_id.find('-');
  if (dash == std::string_view::npos || !parse_email_id(blob_id.substr(0, dash))) return std::nullopt;
  const std::string_view digits = blob_id.substr(dash + 1);
  // The number as written: no sign, no leading zero, at most 9 digits.
  if (digits.empty() || digits.size() > 9 || (digits.size() > 1 && digits.front() == '0')) return std::nullopt;
  // Nine digits reach at most 999999999, which fits even a 32-bit size_t, so the sum below cannot
  // overflow.
  std::size_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  return std::pair{std::string(blob_id.substr(0, dash)), n};
}

// The result has one slot per entry of ids, in the same order. A malformed id leaves its slot
// empty instead of failing the call; an error from the store fails the whole call. The strings and
// vector are taken by value so they live in the coroutine frame across the suspension, while store
// is a reference and must outlive it.
boost::asio::awaitable<std::expected<std::vector<std::optional<store::Place>>, store::StoreError>> email_places(
    const store::Store& store, std::string tenant, std::string account, std::vector<std::string> ids) {
  std::vector<std::string> raw;
  // at[k] is the index in ids that raw[k] came from. If the first of three ids is malformed, at is
  // {1, 2}. The two vectors must grow together.
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < ids.size(); ++i)
    if (auto r = parse_email_id(ids[i])) {
      raw.push_back(std::move(*r));
      at.push_back(i);
    }
  std::vector<std::optional<store::Place>> out(ids.size());
  if (raw.empty()) co_return out;
  auto places = co_await store::email_places_of(store, std::move(tenant), std::move(account), std::move(raw));
  if (!places) co_return std::unexpected(std::move(places).error());
  // Relies on the store answering with one entry per raw id, in the order asked.
  for (std::size_t k = 0; k < at.size(); ++k) out[at[k]] = std::move((*places)[k]);
  co_return out;
}

boost::asio::awaitable<std::expected<std::vector<std::string>, store::StoreError>> email_ids_at(
    const store::Store& store, std::string tenant, std::string account, std::vector<store::Place> places) {
  if (places.empty()) co_return std::vector<std::string>{};
  auto raw = co_await store::email_ids_of(store, std::move(tenant), std::move(account), std::move(places), true);
  if (!raw) co_return std::unexpected(std::move(raw).error());
  std::vector<std::string> out;
  out.reserve(raw->size());
  for (const auto& r : *raw) out.push_back(email_id(r));
  co_return out;
}

// The two vectors are parallel: ids[i] belongs to paths[i]. Their lengths are not checked here,
// and the lookups index one with a position found in the other. Paths must already be canonical,
// since id_of canonicalises just its argument.
MailboxIds::MailboxIds(std::vector<std::string> paths, std::vector<std::string> ids)
    : paths_(std::move(paths)), ids_(std::move(ids)) {}

std::optional<std::string> MailboxIds::id_of(std::string_view path) const {
  const std::string canonical = store::canonical_mailbox_path(path);
  for (std::size_t i = 0; i < paths_.size(); ++i)
    if (paths_[i] == canonical) return ids_[i];
  return std::nullopt;
}

// The id is compared as text in its "M" form, and the path returned is the canonical spelling.
std::optional<std::string> MailboxIds::path_of(std::string_view id) const {
  for (std::size_t i = 0; i < ids_.size(); ++i)
    if (ids_[i] == id) return paths_[i];
  return std::nullopt;
}

boost::asio::awaitable<std::expected<MailboxIds, store::StoreError>> load_mailbox_ids(const store::Store& store,
                                                                                     std::string tenant,
                                                                                     std::string account,
                                                                                     std::vector<std::string> paths) {
  // Must come before the paths are stored, or id_of would compare a canonical path with an
  // uncanonical one and miss.
  for (auto& p : paths) p = store::canonical_mailbox_path(p);
  // paths is not moved, unlike the other arguments, because the loop below still reads it.
  auto raw = co_await store::mailbox_ids(store, std::move(tenant), std::move(account), paths);
  if (!raw) co_return std::unexpected(std::move(raw).error());
  std::vector<std::string> kept_paths, ids;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // An empty raw id drops the path from both vectors, which keeps them parallel. id_of then
    // returns nullopt for that path.
    if ((*raw)[i].empty()) continue;
    kept_paths.push_back(std::move(paths[i]));
    ids.push_back(mailbox_id((*raw)[i]));
  }
  co_return MailboxIds(std::move(kept_paths), std::move(ids));
}

namespace {

json::value mailbox_error(std::string_view description) {
  json::object o;
  o["type"] = "invalidProperties";
  o["properties"] = json::array{"mailboxIds"};
  o["description"] = description;
  return o;
}

// Read in both directions, so neither column may hold a value twice. Names not listed here pass
// through both conversions unchanged.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kFlagKeywords = {{
    {"\\Seen", "$seen"},
    {"\\Draft", "$draft"},
    {"\\Flagged", "$flagged"},
    {"\\Answered", "$answered"},
}};

// Sorting by key makes the outcome independent of the order in which the client wrote the members.
// The pointers refer into o, which must outlive them and stay unmodified.
std::vector<const json::key_value_pair*> sorted_members(const json::object& o) {
  std::vector<const json::key_value_pair*> out;
  out.reserve(o.size());
  for (const auto& kv : o) out.push_back(&kv);
  std::sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
  return out;
}

}  // namespace

// Members count only when their value is true: {"Ma": false, "Mb": true} chooses "Mb". Null, a
// non-object and an object with no true member give the same "required" error. account_mailboxes
// must hold ids in the same text form as the keys.
std::expected<std::string, json::value> single_mailbox(const json::value* mailbox_ids,
                                                       const std::vector<std::string>& account_mailboxes) {
  constexpr std::string_view kRequired = "mailboxIds is required and must name at least one Mailbox";
  if (!mailbox_ids || !mailbox_ids->is_object()) return std::unexpected(mailbox_error(kRequired));
  std::vector<std::string_view> chosen;
  for (const auto* kv : sorted_members(mailbox_ids->get_object()))
    if (kv->value().is_bool() && kv->value().get_bool()) chosen.push_back(kv->key());
  if (chosen.empty()) return std::unexpected(mailbox_error(kRequired));
  if (chosen.size() > 1)
    return std::unexpected(
        mailbox_error("this server files a message in exactly one Mailbox; naming several is not supported"));
  for (const auto& m : account_mailboxes)
    if (m == chosen.front()) return m;
  return std::unexpected(mailbox_error("mailboxIds references a Mailbox that does not exist"));
}

// The view points into the static table on a match and into the caller's own characters otherwise,
// so it must not outlive flag.
std::string_view keyword_view(std::string_view flag) {
  for (const auto& [f, k] : kFlagKeywords)
    if (f == flag) return k;
  return flag;
}

std::string flag_to_keyword(std::string_view flag) { return std::string(keyword_view(flag)); }

std::string keyword_to_flag(std::string_view keyword) {
  for (const auto& [f, k] : kFlagKeywords)
    if (k == keyword) return std::string(f);
  return std::string(keyword);
}

std::vector<std::string> keywords_to_flags(const json::value* keywords) {
  std::vector<std::string> out;
  if (!keywords || !keywords->is_object()) return out;
  for (const auto* kv : sorted_members(keywords->get_object()))
    if (kv->value().is_bool() && kv->value().get_bool()) out.push_back(keyword_to_flag(kv->key()));
  return out;
}

// Members are assigned by key, so a repeated flag yields a single member. No flags gives an empty
// object, not null.
json::value flags_to_keywords(const std::vector<std::string>& flags) {
  json::object o;
  for (const auto& f : flags) o[flag_to_keyword(f)] = true;
  return o;
}

namespace date {

namespace {

struct Civil {
  std::int64_t year;
  unsigned month, day;
};

// C++ division truncates towards zero, which would put times before 1970 on the wrong day: -1 /
// 86400 is 0, while the floor is -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Inverse of days_from_civil. Days are recounted from 0000-03-01, so a leap day falls at the end
// of its year. Traced for day 0: z = 719468, era = 4, doe = 135080, yoe = 369, doy = 306, mp = 10,
// which gives 1970-01-01.
Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  // Takes out the leap days that have passed in the 400-year era, so that dividing by 365 gives a
  // year from 0 to 399.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const unsigned day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  // Months count from March as 0. The 306 days from March to December come first, so from doy 306
  // on it is January or February, which belong to the next calendar year.
  const unsigned month = static_cast<unsigned>(doy < 306 ? mp + 3 : mp - 9);
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

struct Split {
  std::int64_t days;
  std::int64_t secs;
};
// secs stays within 0 to 86399 for negative input too: -1 becomes day -1 with 86399 seconds, that
// is 1969-12-31T23:59:59.
Split split_seconds(std::int64_t seconds) {
  const std::int64_t days = floor_div(seconds, 86400);
  return {days, seconds - days * 86400};
}

std::string year_text(std::int64_t year) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld", static_cast<long long>(year));
  return buf;
}

}  // namespace

std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = floor_div(year, 400);
  const std::int64_t yoe = year - era * 400;
  // Maps March to 0 and February to 11, as civil_from_days expects. 1 January gives (10 * 153 + 2)
  // / 5 = 306. The month must be 1 to 12.
  const std::int64_t doy = (((static_cast<std::int64_t>(month) + 9) % 12) * 153 + 2) / 5 + day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

std::string format_utc(std::int64_t seconds) {
  std::string out;
  append_utc(out, seconds);
  return out;
}

// Appends to out without clearing it. Zero seconds appends "1970-01-01T00:00:00Z".
void append_utc(std::string& out, std::int64_t seconds) {
  const auto [days, secs] = split_seconds(seconds);
  const Civil c = civil_from_days(days);
  // Written digit by digit: Email/get writes one for every Email.
  char tail[16] = {'-', 0, 0, '-', 0, 0, 'T', 0, 0, ':', 0, 0, ':', 0, 0, 'Z'};
  auto two = [&tail](std::size_t at, unsigned v) {
    tail[at] = static_cast<char>('0' + v / 10 % 10);
    tail[at + 1] = static_cast<char>('0' + v % 10);
  };
  two(1, c.month);
  two(4, c.day);
  two(7, static_cast<unsigned>(secs / 3600));
  two(10, static_cast<unsigned>(secs % 3600 / 60));
  two(13, static_cast<unsigned>(secs % 60));
  // Years outside 0 to 9999 do not fit the four fixed digits and go through year_text, which may
  // write a sign or more digits.
  if (c.year >= 0 && c.year <= 9999) {
    const auto y = static_cast<unsigned>(c.year);
    const char year[4] = {static_cast<char>('0' + y / 1000), static_cast<char>('0' + y / 100 % 10),
                          static_cast<char>('0' + y / 10 % 10), static_cast<char>('0' + y % 10)};
    out.append(year, sizeof year);
  } else {
    out += year_text(c.year);
  }
  // tail has no terminating null, so its length has to be passed.
  out.append(tail, sizeof tail);
}

std::string rfc5322(std::int64_t seconds) {
  // Starts with Thursday because day 0, 1970-01-01, was one.
  static constexpr std::array<const char*, 7> kDays = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto [days, secs] = split_seconds(seconds);
  const Civil c = civil_from_days(days);
  std::int64_t wd = days % 7;
  // The remainder keeps the sign of days and would index before the table: day -1 gives -1, then
  // 6, "Wed".
  if (wd < 0) wd += 7;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02u %s ", kDays[static_cast<std::size_t>(wd)], c.day, kMonths[c.month - 1]);
  char tail[32];
  std::snprintf(tail, sizeof tail, " %02d:%02d:%02d +0000", static_cast<int>(secs / 3600),
                static_cast<int>(secs % 3600 / 60), static_cast<int>(secs % 60));
  return std::string(buf) + year_text(c.year) + tail;
}

std::optional<std::int64_t> parse_utc(std::string_view t) {
  // The length test comes first because the others index t. Twenty characters are the 19 of date
  // and time plus at least one more, so rest below is never empty when front() reads it.
  if (t.size() < 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':')
    return std::nullopt;
  auto field = [&](std::size_t at, std::size_t len) -> std::optional<std::int64_t> {
    std::int64_t v = 0;
    for (std::size_t i = at; i < at + len; ++i) {
      if (t[i] < '0' || t[i] > '9') return std::nullopt;
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  const auto year = field(0, 4), month = field(5, 2), day = field(8, 2), hour = field(11, 2),
             minute = field(14, 2), second = field(17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  std::string_view rest = t.substr(19);
  if (rest.front() == '.') {
    // Fractional digits are skipped, not rounded, so "00.9Z" gives the same second as "00Z". A dot
    // without digits is rejected.
    std::size_t i = 1;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i;
    if (i == 1) return std::nullopt;
    rest.remove_prefix(i);
  }
  if (rest != "Z" && rest != "z") return std::nullopt;
  // Second 60 is let through for leap seconds. The sum carries it over, so 23:59:60 equals
  // 00:00:00 of the next day.
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60)
    return std::nullopt;
  return days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day)) * 86400 +
         *hour * 3600 + *minute * 60 + *second;
}

// Returns the UTC seconds and the written offset in minutes east of UTC, with 0 for the 'Z' form.
std::optional<std::pair<std::int64_t, int>> parse_date(std::string_view t) {
  if (t.empty()) return std::nullopt;
  if (t.back() == 'Z' || t.back() == 'z') {
    auto utc = parse_utc(t);
    if (!utc) return std::nullopt;
    return std::pair{*utc, 0};
  }
  // 19 characters of date and time plus 6 of offset. This also keeps the subtraction below from
  // wrapping.
  if (t.size() < 25) return std::nullopt;
  const std::string_view offset = t.substr(t.size() - 6);
  if ((offset[0] != '+' && offset[0] != '-') || offset[3] != ':') return std::nullopt;
  for (std::size_t i : {1, 2, 4, 5})
    if (offset[i] < '0' || offset[i] > '9') return std::nullopt;
  const int hours = (offset[1] - '0') * 10 + (offset[2] - '0');
  const int minutes = (offset[4] - '0') * 10 + (offset[5] - '0');
  if (hours > 23 || minutes > 59) return std::nullopt;
  // The local time is parsed as if it were UTC, which reuses the field, range and fraction checks
  // of parse_utc; the offset is taken off afterwards.
  auto local = parse_utc(std::string(t.substr(0, t.size() - 6)) + "Z");
  if (!local) return std::nullopt;
  // The sign covers hours and minutes together: "-03:30" is -210. For 02:00:00+02:00, east is 120
  // and 7200 seconds are subtracted, giving 00:00:00 UTC.
  const int east = (offset[0] == '-' ? -1 : 1) * (hours * 60 + minutes);
  return std::pair{*local - std::int64_t{east} * 60, east};
}

}  // namespace date

}  // namespace mirvak::jmap
