/*
 * Holds what calendars and contacts share in answering JMAP calls: error objects, id parsing,
 * container objects, state strings, and the filter, sort and paging of a query. A GroupwareKind
 * carries the differences as names, flags and callbacks. In a query, QueryRun reads order and
 * filter, offer tests one item through matches and keeps its id and sort key, and answer sorts and
 * cuts the page. A filter error comes out of offer at once, a sort error only from answer.
 * Calendar time conditions need a span that set_span has put into the item beforehand.
 */
#include "jmap/groupware/groupware.hpp"

#include "ical/time.hpp"

#include "core/unicode.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <limits>

namespace mirvak::jmap::groupware {

namespace json = boost::json;

const std::string_view kAddressBookWriteReason =
    "this server stores contacts as vCards for CardDAV clients, and a JMAP write would drop every property "
    "JSContact does not model (X-ADDRESSBOOKSERVER-KIND, X-ABLabel and the like) from cards those clients still "
    "read; a safe write is a surgical edit of the stored vCard text and is not implemented yet";
const std::string_view kCalendarWriteReason =
    "this server stores events as iCalendar for CalDAV clients, and a JMAP write would drop every property "
    "JSCalendar does not model (VTIMEZONE definitions, VALARM, X- properties) from events those clients still "
    "read; a safe write is a surgical edit of the stored iCalendar text and is not implemented yet";

json::value error(std::string_view type, std::optional<std::string_view> description) {
  json::object o;
  // Members go in by name order, which the object keeps; container_json does the same.
  if (description) o["description"] = *description;
  o["type"] = type;
  return o;
}

json::value invalid(std::string_view text) { return error("invalidArguments", text); }

json::value not_implemented(std::string_view method, std::string_view reason) {
  return error("unknownMethod", std::string(method) + " is not implemented: " + std::string(reason));
}

// Judges by the "type" member alone, so a successful answer tested here must not have a member of
// that name.
bool is_error(const json::value& v) { return v.is_object() && v.get_object().contains("type"); }

// Splits at the first colon, so only the item part may contain more: "work:a:b" gives "work" and
// "a:b". Both views point into the id passed in, and either may be empty.
std::optional<std::pair<std::string_view, std::string_view>> split_item_id(std::string_view id) {
  const auto colon = id.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::pair{id.substr(0, colon), id.substr(colon + 1)};
}

// Three outcomes: an empty optional when "ids" is missing or null, a list (perhaps empty) when it
// is an array of strings, and an error otherwise. Callers must keep the empty optional apart from
// the empty list. Order and duplicates are kept.
std::expected<std::optional<std::vector<std::string>>, json::value> string_ids(const json::value& arguments) {
  const json::value* v = arguments.is_object() ? arguments.get_object().if_contains("ids") : nullptr;
  if (!v || v->is_null()) return std::optional<std::vector<std::string>>{};
  if (!v->is_array()) return std::unexpected(invalid("ids must be an array or null"));
  std::vector<std::string> out;
  out.reserve(v->get_array().size());
  for (const auto& e : v->get_array()) {
    if (!e.is_string()) return std::unexpected(invalid("each id must be a string"));
    out.emplace_back(e.get_string());
  }
  return std::optional<std::vector<std::string>>(std::move(out));
}

json::object with_ids(json::object object, const GroupwareKind& kind, std::string_view collection,
                      std::string_view item_id) {
  object["id"] = item_id;
  json::object member;
  member[collection] = true;
  // Replaces any container membership the object came with, so the item is in exactly this one
  // collection; in_container later tests for that key.
  object[kind.container_ids_property] = std::move(member);
  return object;
}

// ---- Containers ------------------------------------------------------------

json::object container_json(const GroupwareKind& kind, std::string_view id, std::string_view display_name) {
  const bool is_default = id == kind.default_collection;
  json::object o;
  if (!kind.address_book) o["color"] = nullptr;
  o["description"] = nullptr;
  o["id"] = id;
  o["isDefault"] = is_default;
  o["isSubscribed"] = true;
  if (!kind.address_book) o["isVisible"] = true;
  json::object rights;
  // The default collection is the one that may not be deleted.
  rights["mayDelete"] = !is_default;
  rights["mayRead"] = true;
  rights["mayShare"] = false;
  rights["mayWrite"] = true;
  o["myRights"] = std::move(rights);
  o["name"] = display_name.empty() ? id : display_name;
  o["shareWith"] = nullptr;
  o["sortOrder"] = 0;
  if (!kind.address_book) o["timeZone"] = nullptr;
  return o;
}

// Makes an ASCII name of at most 64 characters: letters are lowered, a run of spaces, "-" and "_"
// becomes one dash, and other characters vanish. "My  Team_Notes!" gives "my-team-notes". The
// result is empty when the name has no ASCII letter or digit, so a caller has to expect that.
std::string slug(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size() && out.size() < 64;) {
    const auto d = core::decode_utf8_one(name.substr(i));
    i += d.length;
    const char32_t c = d.code_point;
    if (d.valid && c < 0x80 && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    } else if (d.valid && (c == ' ' || c == '-' || c == '_')) {
      if (!out.empty() && out.back() != '-') out.push_back('-');
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

// ---- State strings ---------------------------------------------------------

std::uint32_t name_tag(std::string_view display_name) {
  // FNV-1a: a change marker, not a secret.
  std::uint32_t h = 2166136261u;
  // Read as unsigned bytes: a signed char above 0x7F would be sign-extended and change the upper
  // bits of h too. The product wraps modulo 2^32.
  for (unsigned char c : display_name) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

namespace {

// The bytes a state string carries unescaped. They must not include ".", "," or "%", which
// parse_state and unescape_id use as separators and escape mark.
bool plain_id_byte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Undoes the escaping of encode_state: "a%20b" gives "a b". A raw byte that should have been
// escaped, a cut-off escape and an empty id are all refused.
std::optional<std::string> unescape_id(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hex_digit(s[i + 1]), lo = hex_digit(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (plain_id_byte(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      return std::nullopt;
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::uint64_t> decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v never wraps. With v at 1844674407370955161, the digit 5 still
    // fits (the greatest 64-bit value) and the digit 6 is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

// Writes id, token and tag joined by dots, entries joined by commas: id "a b", token 5 and tag
// 0x1F give "a%20b.5.0000001F". parse_state reads this form back, so the two must change together.
std::string encode_state(std::span<const Position> positions) {
  if (positions.empty()) return "0";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const auto& p : positions) {
    if (!out.empty()) out.push_back(',');
    for (unsigned char c : p.id) {
      if (plain_id_byte(c)) {
        out.push_back(static_cast<char>(c));
      } else {
        out.push_back('%');
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
      }
    }
    out.push_back('.');
    out += std::to_string(p.token);
    out.push_back('.');
    char tag[9];
    // Highest four bits first, always eight digits, since parse_state refuses a tag of another
    // length.
    for (int i = 0; i < 8; ++i) tag[i] = kHex[(p.tag >> (28 - 4 * i)) & 15];
    tag[8] = 0;
    out += tag;
  }
  return out;
}

// Reads what encode_state wrote, and also a bare number such as "12" or "+12", which sets uniform
// instead of positions. "0" is tested first, as the number branch would otherwise take it for a
// uniform 0. One malformed entry, an empty one after a trailing comma included, refuses the whole
// text.
std::optional<SinceState> parse_state(std::string_view text) {
  SinceState out;
  // The state of an account without collections.
  if (text == "0") return out;
  {
    std::string_view digits = text;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (auto n = decimal(digits)) {
      out.uniform = *n;
      return out;
    }
  }
  if (text.empty()) return std::nullopt;
  std::size_t from = 0;
  while (from <= text.size()) {
    auto end = text.find(',', from);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view entry = text.substr(from, end - from);
    const auto last = entry.rfind('.');
    // Fields are found from the right. A dot at place 0 is refused here, as last - 1 below would
    // leave no room for an id and token.
    if (last == std::string_view::npos || last == 0) return std::nullopt;
    const auto mid = entry.rfind('.', last - 1);
    if (mid == std::string_view::npos) return std::nullopt;
    auto id = unescape_id(entry.substr(0, mid));
    auto token = decimal(entry.substr(mid + 1, last - mid - 1));
    const std::string_view tag_text = entry.substr(last + 1);
    if (!id || !token || tag_text.size() != 8) return std::nullopt;
    std::uint32_t tag = 0;
    for (char c : tag_text) {
      const int d = hex_digit(c);
      if (d < 0) return std::nullopt;
      tag = tag * 16 + static_cast<std::uint32_t>(d);
    }
    out.positions.push_back(Position{std::move(*id), *token, tag});
    if (end == text.size()) break;
    from = end + 1;
  }
  return out;
}

// ---- Query -----------------------------------------------------------------

bool text_matches(std::string_view text, std::string_view query) {
  // A blank query matches any text. Otherwise both sides are lowered and every word must occur
  // somewhere, in any order and also inside longer words: "lab roo" matches "Room Lab".
  const std::string_view q = core::trim_white_space(query);
  if (q.empty()) return true;
  const std::string lowered = core::to_lower_full(text);
  // A query in matching quotes is sought as one phrase, inner spaces included. The size test keeps
  // a lone quote from counting as both ends.
  if (q.size() >= 2 && ((q.front() == '"' && q.back() == '"') || (q.front() == '\'' && q.back() == '\''))) {
    const std::string phrase = core::to_lower_full(q.substr(1, q.size() - 2));
    return lowered.find(phrase) != std::string::npos;
  }
  for (auto word : core::split_white_space(q))
    if (lowered.find(core::to_lower_full(word)) == std::string::npos) return false;
  return true;
}

bool in_container(const GroupwareKind& kind, const json::value& argument, const json::object& item) {
  if (!argument.is_string()) return false;
  const json::value* ids = item.if_contains(kind.container_ids_property);
  return ids && ids->is_object() && ids->get_object().contains(argument.get_string());
}

namespace {

std::optional<std::string_view> string_member(const json::object& item, std::string_view name) {
  const json::value* v = item.if_contains(name);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_string());
}

// Reached only for names the kind's own condition left unanswered. An unknown name is an error,
// while a known property the item lacks is a plain false.
std::expected<bool, json::value> common_condition(const GroupwareKind& kind, std::string_view name,
                                                  const json::value& argument, const json::object& item) {
  if (name == "uid") {
    auto mine = string_member(item, "uid");
    if (!argument.is_string()) return !mine.has_value();
    return mine && *mine == std::string_view(argument.get_string());
  }
  if (name == "text") {
    if (!argument.is_string()) return std::unexpected(invalid("text must be a string"));
    return text_matches(kind.searchable(item), argument.get_string());
  }
  const bool after = name == "updatedAfter" || name == "createdAfter";
  const bool before = name == "updatedBefore" || name == "createdBefore";
  if (after || before) {
    if (!argument.is_string()) return std::unexpected(invalid(std::string(name) + " must be a UTCDate string"));
    auto mine = string_member(item, name.starts_with("updated") ? "updated" : "created");
    if (!mine) return false;
    const std::string_view arg(argument.get_string());
    // Compared as text, which follows time for dates written in the same fixed-width form. An item
    // dated exactly at the argument matches the "After" condition and not the "Before" one.
    return after ? *mine >= arg : *mine < arg;
  }
  if (!argument.is_string()) return std::unexpected(invalid(std::string(name) + " must be a string"));
  const bool listed =
      std::find(kind.text_properties.begin(), kind.text_properties.end(), name) != kind.text_properties.end();
  if (!listed)
    return std::unexpected(
        error("unsupportedFilter", "unknown " + std::string(kind.item_type) + " filter condition: " + std::string(name)));
  auto text = kind.field_text(item, name);
  // An item without the data the property reads does not match.
  if (!text) return false;
  return text_matches(*text, argument.get_string());
}

}  // namespace

// Walks the filter tree for one item; the outermost call passes depth 0, and a level beyond
// kMaxFilterDepth is an error, which bounds the recursion. An object with a string "operator" is a
// group, any other a set of conditions that must all hold, so an empty object matches.
std::expected<bool, json::value> matches(const GroupwareKind& kind, const json::value* filter,
                                         const json::object& item, int depth) {
  if (depth > kMaxFilterDepth) return std::unexpected(error("unsupportedFilter", "filter nesting is too deep"));
  if (!filter) return true;
  if (!filter->is_object()) return std::unexpected(invalid("filter must be an object"));
  const json::object& f = filter->get_object();
  if (const json::value* op = f.if_contains("operator"); op && op->is_string()) {
    const json::value* conditions = f.if_contains("conditions");
    if (!conditions || !conditions->is_array()) return std::unexpected(invalid("conditions must be an array"));
    std::size_t held = 0;
    const auto& list = conditions->get_array();
    // Does not stop once the outcome is settled, so an error in a later condition still comes out.
    for (const auto& c : list) {
      auto r = matches(kind, &c, item, depth + 1);
      if (!r) return r;
      if (*r) ++held;
    }
    const std::string_view o(op->get_string());
    // An empty list makes AND and NOT true and OR false.
    if (o == "AND") return held == list.size();
    if (o == "OR") return held > 0;
    if (o == "NOT") return held == 0;
    return std::unexpected(invalid("operator must be AND, OR or NOT"));
  }
  std::vector<const json::key_value_pair*> members;
  for (const auto& kv : f) members.push_back(&kv);
  // Name order makes the member that decides, or fails, independent of how the client ordered
  // them.
  std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->key() < b->key(); });
  for (const auto* kv : members) {
    const std::string_view name = kv->key();
    Verdict own = kind.condition(name, kv->value(), item);
    std::expected<bool, json::value> r = own ? std::move(*own) : common_condition(kind, name, kv->value(), item);
    if (!r) return r;
    if (!*r) return false;
  }
  return true;
}

// A missing value gives an empty key, which sorts first when ascending and last when descending.
// Texts are trimmed and lowered, so case and the trailing space of field_text do not affect the
// order.
std::string sort_value(const GroupwareKind& kind, const json::object& item, std::string_view property) {
  if (property == "updated" || property == "created") {
    auto v = string_member(item, property);
    return v ? std::string(*v) : std::string();
  }
  auto text = kind.field_text(item, property);
  if (!text) return {};
  return core::to_lower_full(core::trim_white_space(*text));
}

namespace {

// A JSON number written as a whole number without sign: what "position"
// and "limit" accept.
std::optional<std::uint64_t> window_number(const json::value* v) {
  if (!v) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  // The parser stores whole numbers that fit as signed, so this is the usual case. Negative
  // numbers and fractions give none, and the caller's default applies.
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

}  // namespace

namespace {

// The hidden member through which set_span hands the span to span_of; the control character sets
// it apart from ordinary property names.
constexpr std::string_view kSpanMember = "\x1f" "span";

bool digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::int64_t> bound_of(const json::value* v) {
  if (!v || !v->is_string()) return std::nullopt;
  return parse_utc_date(v->get_string());
}

// Looks through AND, OR and NOT alike and counts a name even when its value is null, unlike
// time_window, which needs a usable bound.
bool time_in(const json::value& filter, int depth) {
  if (depth > kMaxFilterDepth || !filter.is_object()) return false;
  const json::object& f = filter.get_object();
  if (const json::value* op = f.if_contains("operator"); op && op->is_string()) {
    const json::value* conditions = f.if_contains("conditions");
    if (!conditions || !conditions->is_array()) return false;
    for (const auto& c : conditions->get_array())
      if (time_in(c, depth + 1)) return true;
    return false;
  }
  return f.contains("after") || f.contains("before");
}

}  // namespace

// Gives seconds since 1970, or none for any other form. The length test comes first, as the fixed
// places read after it need at least 20 characters.
std::optional<std::int64_t> parse_utc_date(std::string_view t) {
  // YYYY-MM-DDTHH:MM:SS[.fraction]Z
  if (t.size() < 20 || t.back() != 'Z' || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':')
    return std::nullopt;
  const std::string_view fraction = t.substr(19, t.size() - 20);
  if (!fraction.empty() && (fraction[0] != '.' || !digits(fraction.substr(1)))) return std::nullopt;
  constexpr std::pair<std::size_t, std::size_t> kFields[] = {{0, 4}, {5, 2}, {8, 2}, {11, 2}, {14, 2}, {17, 2}};
  for (const auto& [at, n] : kFields)
    if (!digits(t.substr(at, n))) return std::nullopt;
  auto num = [&](std::size_t at, std::size_t n) {
    std::int64_t v = 0;
    for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (t[i] - '0');
    return v;
  };
  const std::int64_t y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), se = num(17, 2);
  // Second 60 is let through for leap seconds and counts on into the next minute:
  // 1970-01-01T23:59:60Z gives 86400.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return std::nullopt;
  const std::int64_t days = ical::time::days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  if (static_cast<std::int64_t>(ical::time::civil_from_days(days).day) != d) return std::nullopt;  // 31 April and the like
  // The fraction was only checked and is dropped: 1970-01-02T00:00:01.9Z gives 86401.
  return days * 86400 + h * 3600 + mi * 60 + se;
}

void set_span(json::object& item, const std::optional<Span>& span) {
  if (!span) return;
  item[kSpanMember] = json::array{span->first, span->second};
}

std::optional<Span> span_of(const json::object& item) {
  const json::value* v = item.if_contains(kSpanMember);
  if (!v || !v->is_array() || v->get_array().size() != 2) return std::nullopt;
  const auto& a = v->get_array();
  // Signed integers are what set_span writes; anything else counts as no span.
  if (!a[0].is_int64() || !a[1].is_int64()) return std::nullopt;
  return Span{a[0].get_int64(), a[1].get_int64()};
}

// Gives the range an event must touch to match, so that others can be ruled out early; it may be
// wider than the filter, never narrower. "after" 10 s and "before" 60 s past 1970 in one AND give
// {10, 60}. None means no usable bound, an OR or NOT at the top, or a malformed date, which is
// left for the filter itself to report.
std::optional<Span> time_window(const json::value* filter) {
  if (!filter || !filter->is_object()) return std::nullopt;
  std::optional<Span> window;
  bool refused = false;
  auto meet = [&](const json::object& c) {
    const json::value* after = c.if_contains("after");
    const json::value* before = c.if_contains("before");
    Span s{INT64_MIN, INT64_MAX};
    if (after && !after->is_null()) {
      auto t = bound_of(after);
      if (!t) refused = true;
      else s.first = *t;
    }
    if (before && !before->is_null()) {
      auto t = bound_of(before);
      if (!t) refused = true;
      else s.second = *t;
    }
    // A condition without bounds must not create a window, or a filter without time would seem to
    // have one.
    if (s == Span{INT64_MIN, INT64_MAX}) return;
    if (!window) window = s;
    window->first = std::max(window->first, s.first);
    // Bounds of an AND are intersected; when they contradict, first may exceed second.
    window->second = std::min(window->second, s.second);
  };
  const json::object& f = filter->get_object();
  if (const json::value* op = f.if_contains("operator"); op && op->is_string()) {
    const json::value* conditions = f.if_contains("conditions");
    if (op->get_string() != "AND" || !conditions || !conditions->is_array()) return std::nullopt;
    for (const auto& c : conditions->get_array()) {
      if (!c.is_object()) continue;
      // Nested groups are skipped: inside an AND, leaving out a condition can only widen the
      // window.
      const json::value* inner = c.get_object().if_contains("operator");
      if (!(inner && inner->is_string())) meet(c.get_object());
    }
  } else {
    meet(f);
  }
  if (refused) return std::nullopt;
  return window;
}

bool mentions_time(const json::value* filter) { return filter && time_in(*filter, 0); }

// Tells whether time bounds and "inCalendar" are all the filter holds. The outer none means it
// holds something else or no window, the inner none that no calendar is named. Any other member,
// or a nested group, gives the outer none, because the window and calendar alone would then not
// decide a match.
std::optional<std::optional<std::string>> only_time_and_calendar(const json::value* filter) {
  if (!filter || !filter->is_object() || !time_window(filter)) return std::nullopt;
  std::vector<const json::object*> conditions;
  const json::object& f = filter->get_object();
  if (const json::value* op = f.if_contains("operator"); op && op->is_string()) {
    // time_window gave a window, so the operator is AND and "conditions" an array; at() and
    // get_array() rely on that.
    for (const auto& c : f.at("conditions").get_array()) {
      if (!c.is_object()) return std::nullopt;
      const json::value* inner = c.get_object().if_contains("operator");
      if (inner && inner->is_string()) return std::nullopt;
      conditions.push_back(&c.get_object());
    }
  } else {
    conditions.push_back(&f);
  }
  std::optional<std::string> calendar;
  for (const json::object* c : conditions)
    for (const auto& kv : *c) {
      const std::string_view name = kv.key();
      if (name == "after" || name == "before") continue;  // time_window read them
      if (name != "inCalendar" || !kv.value().is_string()) return std::nullopt;
      const std::string named(kv.value().get_string());
      // One event cannot satisfy two different names here, so neither is kept and an empty name
      // takes their place; the same name twice is fine.
      if (calendar && *calendar != named) calendar = std::string();
      else if (!calendar) calendar = named;
    }
  return calendar;
}

QueryOrder query_order(const GroupwareKind& kind, const json::value& arguments) {
  QueryOrder order;
  const json::value* sort = arguments.is_object() ? arguments.get_object().if_contains("sort") : nullptr;
  if (!sort || !sort->is_array() || sort->get_array().empty()) return order;
  // The first comparator alone sets the order.
  const json::value& first = sort->get_array().front();
  const json::value* property = first.is_object() ? first.get_object().if_contains("property") : nullptr;
  if (!property || !property->is_string()) {
    order.error = invalid("each sort comparator needs a property");
    return order;
  }
  const std::string_view prop(property->get_string());
  const json::value* asc = first.get_object().if_contains("isAscending");
  // Ascending unless "isAscending" is the boolean false; get_bool is reached only when the value
  // is a boolean.
  order.ascending = !(asc && asc->is_bool()) || asc->get_bool();
  const bool sortable = prop == "updated" || prop == "created" ||
                        std::find(kind.sortable.begin(), kind.sortable.end(), prop) != kind.sortable.end();
  if (!sortable) {
    order.error = error("unsupportedSort", "cannot sort " + std::string(kind.item_type) + " on " + std::string(prop));
    return order;
  }
  // Set only after the checks, so an order with an error has no property.
  order.property = std::string(prop);
  return order;
}

// True means kept, false filtered out; after an error the caller should give up the run, as
// query_items does.
std::expected<bool, json::value> QueryRun::offer(const Item& item) {
  auto r = matches(kind_, filter_, item.object, 0);
  if (!r) return r;
  if (!*r) return false;
  // The key is worked out now, while the item is at hand, because answer sees only ids and keys.
  kept_.push_back(Kept{item.id, order_.property && !order_.error ? sort_value(kind_, item.object, *order_.property)
                                                                   : std::string()});
  return true;
}

// Consumes the run, so it is called once, after the last offer. "total" counts the matches before
// paging, and "position" comes back as asked, even past the end, where "ids" is empty.
json::value QueryRun::answer() && {
  if (order_.error) return std::move(*order_.error);
  if (order_.property) {
    std::stable_sort(kept_.begin(), kept_.end(), [&](const Kept& a, const Kept& b) {
      // Descending swaps the operands rather than negating, which keeps the comparison strict and
      // leaves equal keys in the order they were offered.
      return order_.ascending ? a.key < b.key : b.key < a.key;
    });
  } else {
    std::stable_sort(kept_.begin(), kept_.end(), [](const Kept& a, const Kept& b) { return a.id < b.id; });
  }
  const json::object empty;
  const json::object& args = arguments_.is_object() ? arguments_.get_object() : empty;
  const std::uint64_t position = window_number(args.if_contains("position")).value_or(0);
  std::uint64_t limit = window_number(args.if_contains("limit")).value_or(kept_.size());
  limit = std::min<std::uint64_t>(limit, kMaxQueryIds);
  json::array ids;
  // With 5 kept, position 3 and limit 10, this gives the last two ids. The limit was already
  // capped at kMaxQueryIds, also when the client gave none.
  for (std::uint64_t i = position; i < kept_.size() && ids.size() < limit; ++i) ids.emplace_back(kept_[i].id);
  json::object out;
  out["ids"] = std::move(ids);
  out["position"] = position;
  out["total"] = kept_.size();
  return out;
}

QueryRun::QueryRun(const GroupwareKind& kind, const json::value& arguments)
    : kind_(kind), arguments_(arguments), order_(query_order(kind, arguments)) {
  // Points into the caller's arguments, which must outlive the run.
  filter_ = arguments.is_object() ? arguments.get_object().if_contains("filter") : nullptr;
}

json::value query_items(const GroupwareKind& kind, const std::vector<Item>& items, const json::value& arguments) {
  QueryRun run(kind, arguments);
  for (const auto& item : items) {
    auto r = run.offer(item);
    if (!r) return std::move(r).error();
  }
  return std::move(run).answer();
}

}  // namespace mirvak::jmap::groupware
