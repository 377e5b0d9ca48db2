/*
 * Turns a snapshot of environment variables into typed settings, driven by a table of
 * declarations. read walks the table in order and passes each entry to read_var, which fetches the
 * text, normalises it and parses it by kind; a refused text is replaced by the safe value and may
 * add an Issue. The resulting Config holds the settings in table order, a map from name to
 * position, and the issues. Its typed accessors yield a value only when the stored variant holds
 * the type asked for. Bad declarations abort the process instead of becoming issues, because they
 * are programming errors and not user input.
 */
#include "core/env.hpp"

#include "core/log.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

// POSIX leaves it to the program to declare environ, and the declaration must be at global scope
// to name the C library's variable.
extern char** environ;

namespace mirvak::core::env {

namespace {

// Writes straight to stderr and aborts. The views need not end in a zero byte, so they are printed
// with an explicit length. Being noreturn lets safe_value end in this call without returning a
// value.
[[noreturn]] void table_mistake(std::string_view what, std::string_view name) {
  std::fprintf(stderr, "env: %.*s: %.*s\n", static_cast<int>(name.size()), name.data(),
               static_cast<int>(what.size()), what.data());
  std::abort();
}

std::string_view unit_name(Unit unit) {
  switch (unit) {
    case Unit::milliseconds: return "milliseconds";
    case Unit::seconds: return "seconds";
    case Unit::days: return "days";
  }
  return "seconds";
}

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::text: return "text";
    case Kind::word: return "word";
    case Kind::number: return "number";
    case Kind::address: return "address";
    case Kind::duration: return "duration";
    case Kind::list: return "list";
    case Kind::path: return "path";
  }
  return "text";
}

// "a|b|c" of the non-empty accepted words, first appearance order.
std::string words_text(std::span<const Word> words) {
  // A linear search is enough for short word tables and keeps the order of declaration. Words with
  // different texts but the same number are listed separately: on and true both appear.
  std::vector<std::string_view> seen;
  for (const Word& w : words) {
    if (w.text.empty()) continue;
    if (std::find(seen.begin(), seen.end(), w.text) == seen.end()) seen.push_back(w.text);
  }
  std::string out;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (i) out += '|';
    out += seen[i];
  }
  return out;
}

// Replaces {name}, {value}, {value:?}, {words}, {error} and {safe}; other
// braces are left alone.
std::string substitute(std::string_view tmpl, std::string_view name, std::string_view value,
                       std::string_view words, std::string_view error, std::string_view safe) {
  std::string out;
  out.reserve(tmpl.size() + value.size());
  std::size_t i = 0;
  while (i < tmpl.size()) {
    if (tmpl[i] == '{') {
      std::string_view rest = tmpl.substr(i);
      // Tries one placeholder at the current position. On a match it appends the replacement and
      // moves i past the token, so inserted text is never scanned again: a value that itself
      // contains {words} comes out literally.
      auto take = [&](std::string_view token, std::string_view with) {
        if (!rest.starts_with(token)) return false;
        out += with;
        i += token.size();
        return true;
      };
      // The tokens include their closing brace, so {value} cannot match the start of {value:?} and
      // the order of these tests does not matter.
      if (take("{name}", name) || take("{value}", value) || take("{value:?}", debug_quote(value)) ||
          take("{words}", words) || take("{error}", error) || take("{safe}", safe))
        continue;
    }
    out += tmpl[i++];
  }
  return out;
}

// Success is judged by the error being empty, so a failing branch of parse_value must give a
// non-empty text.
struct Parsed {
  Value value;
  std::string error;  // empty on success
};

// Expects text already passed through normalise with the variable's match rule. The alternative
// stored in the variant is fixed by the kind, and for numbers by is_signed as well; the Config
// accessors depend on that pairing.
Parsed parse_value(const Var& var, std::string_view text) {
  switch (var.kind) {
    case Kind::text:
    case Kind::path:
      return {std::string(text), {}};
    case Kind::word:
      for (const Word& w : var.words)
        if (w.text == text) return {Mode{w.value}, {}};
      return {std::monostate{}, "not an accepted word"};
    case Kind::number:
      // Named numbers are tried before digits, so a word such as off can stand for 0. The result
      // is converted to the same alternative a parsed number would have, otherwise opt_u64 or
      // opt_i64 would not find it.
      for (const Word& w : var.words) {
        if (w.text != text) continue;
        if (var.number.is_signed) return {std::int64_t{w.value}, {}};
        return {static_cast<std::uint64_t>(w.value), {}};
      }
      if (var.number.is_signed) {
        auto n = parse_signed(text, var.number.bits, var.number.plus);
        if (!n) return {std::monostate{}, n.error()};
        return {*n, {}};
      } else {
        auto n = parse_unsigned(text, var.number.bits, var.number.plus);
        if (!n) return {std::monostate{}, n.error()};
        return {*n, {}};
      }
    case Kind::duration: {
      // Durations are plain unsigned counts; the words are not consulted here. The unit comes from
      // the declaration and is stored beside the count, so the text 30 with Unit::days becomes 30
      // days.
      auto n = parse_unsigned(text, var.number.bits, var.number.plus);
      if (!n) return {std::monostate{}, n.error()};
      return {Duration{*n, var.unit}, {}};
    }
    case Kind::address: {
      auto a = var.address == AddressSyntax::ip_port ? parse_socket_addr(text) : parse_host_port(text);
      if (!a) return {std::monostate{}, a.error()};
      return {std::move(*a), {}};
    }
    case Kind::list: {
      auto items = parse_list(text, var.list);
      // An empty list is a valid value unless the declaration requires items. With required set, a
      // text such as " , " is refused because both items are dropped.
      if (items.empty() && var.list.required) return {std::monostate{}, "empty list"};
      return {std::move(items), {}};
    }
  }
  return {std::monostate{}, "unknown kind"};
}

Value safe_value(const Var& var);

// Applies the same normalising and parsing to the default as to a text from the environment. This
// and safe_value call each other but cannot loop: this one calls over only with a fallback, the
// other only without one.
Value default_value(const Var& var) {
  if (!var.default_text) return std::monostate{};
  std::string text = normalise(*var.default_text, var.match);
  Parsed p = parse_value(var, text);
  if (p.error.empty()) return std::move(p.value);
  // A default that is no accepted word ("off" of a mode whose words all
  // switch something on) stands for the fallback.
  if (!var.fallback) table_mistake("the default is not accepted by its own rules", var.name);
  // For example, default "off" with kWordsOn and fallback 0 fails to parse, because only "on" is
  // listed, and so yields Mode 0.
  return safe_value(var);
}

// The value used when a text is refused. A declared fallback wins over the default; with neither,
// the result is monostate and the variable stays unset.
Value safe_value(const Var& var) {
  if (!var.fallback) return default_value(var);
  std::int64_t f = *var.fallback;
  switch (var.kind) {
    case Kind::word: return Mode{f};
    case Kind::number:
      // The sign choice must match parse_value, so that a fallback is stored in the same
      // alternative as an accepted number.
      if (var.number.is_signed) return f;
      return static_cast<std::uint64_t>(f);
    case Kind::duration: return Duration{static_cast<std::uint64_t>(f), var.unit};
    default: table_mistake("a fallback is only meaningful for words, numbers and durations", var.name);
  }
}

// How the safe value reads in a generated message.
std::string safe_text(const Var& var, const Value& v) {
  if (std::holds_alternative<std::monostate>(v)) return {};
  if (const Mode* m = std::get_if<Mode>(&v)) {
    // The first non-empty word with this number names the mode. If no word has it, the default
    // text is used, then the bare number: mode 0 under kWordsOn reads as "off" when that is the
    // default, else as "0".
    for (const Word& w : var.words)
      if (w.value == m->value && !w.text.empty()) return std::string(w.text);
    if (var.default_text) return std::string(*var.default_text);
    return std::to_string(m->value);
  }
  if (const auto* u = std::get_if<std::uint64_t>(&v)) return std::to_string(*u);
  if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  // Only the count is given here, without the unit; the generated duration message names the unit
  // itself.
  if (const auto* d = std::get_if<Duration>(&v)) return std::to_string(d->count);
  if (const auto* a = std::get_if<HostPort>(&v)) return a->to_string();
  if (var.default_text) return std::string(*var.default_text);
  return {};
}

// Builds a template, not the final text: the placeholders are filled in later by substitute. A
// warning for a word might end up as "X is not one of on; using off". Fatal messages get no tail,
// since start-up is meant to end there.
std::string generated_message(const Var& var, bool fatal, bool safe_is_unset) {
  std::string_view tail = safe_is_unset ? "; leaving it unset" : "; using {safe}";
  std::string t;
  switch (var.kind) {
    case Kind::word:
      t = fatal ? "{name} must be {words}, got {value:?}" : "{name} is not one of {words}";
      break;
    case Kind::number:
      if (fatal) {
        t = var.words.empty() ? "{name} must be a whole number, got {value:?}"
                              : "{name} must be a whole number or {words}, got {value:?}";
      } else {
        t = "{name} is not a number ({error})";
      }
      break;
    case Kind::duration:
      // fmt turns doubled braces into single ones, so only the unit is filled in here and {name}
      // and {value:?} survive for substitute.
      t = fatal ? fmt::format("{{name}} must be a whole number of {}, got {{value:?}}", unit_name(var.unit))
                : fmt::format("{{name}} is not a whole number of {} ({{error}})", unit_name(var.unit));
      break;
    case Kind::address:
      t = fatal ? "{name}: {error}: {value:?}" : "{name} is not a host:port address ({error})";
      break;
    case Kind::list:
      t = "{name} parsed to nothing";
      break;
    case Kind::text:
    case Kind::path:
      t = "{name} is not accepted";
      break;
  }
  if (!fatal) t += tail;
  return t;
}

}  // namespace

// ---------------------------------------------------------------------------
// Source

Source::Source() : vars_(std::make_shared<const Map>()) {}
// The map is moved into a shared const object, so copies of a Source share one snapshot and none
// of them can change it.
Source::Source(Map vars) : vars_(std::make_shared<const Map>(std::move(vars))) {}
Source::Source(std::initializer_list<std::pair<const std::string, std::string>> vars)
    : vars_(std::make_shared<const Map>(vars)) {}

Source Source::process() {
  Map m;
  // The array ends with a null pointer, and environ itself may be null when the environment has
  // been cleared.
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    // Splits at the first equals sign, so A=b=c gives the name A and the value b=c. Entries
    // without one are skipped, and emplace keeps the first of two entries with the same name.
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    m.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  return Source(std::move(m));
}

// The view points into the shared map and is valid only while some Source still holds that
// snapshot.
std::optional<std::string_view> Source::raw(std::string_view name) const {
  auto it = vars_->find(name);
  if (it == vars_->end()) return std::nullopt;
  return std::string_view(it->second);
}

std::vector<std::string> Source::names(std::string_view prefix) const {
  std::vector<std::string> out;
  // The map is sorted by bytes, so names sharing a prefix are adjacent and the scan can stop at
  // the first one that differs. An empty prefix matches every name.
  for (auto it = vars_->lower_bound(prefix); it != vars_->end() && it->first.starts_with(prefix); ++it)
    out.push_back(it->first);
  return out;
}

std::optional<std::string> get(const Source& env, std::string_view name) {
  auto raw = env.raw(name);
  // Invalid UTF-8 is treated like an absent variable, so read_var falls to the default and raises
  // no issue for it.
  if (!raw || !is_valid_utf8(*raw)) return std::nullopt;
  return std::string(*raw);
}

std::string env_or(const Source& env, std::string_view name, std::string_view fallback) {
  auto v = get(env, name);
  return v ? std::move(*v) : std::string(fallback);
}

// ---------------------------------------------------------------------------
// Parsers

namespace {

// Reads digits after any sign has been removed and accepts values from 0 to limit. An empty text
// reaches here from a lone "+" or "-" and counts as an invalid digit.
std::expected<std::uint64_t, std::string> parse_magnitude(std::string_view digits, std::uint64_t limit) {
  if (digits.empty()) return std::unexpected(std::string("invalid digit found in string"));
  std::uint64_t n = 0;
  bool too_large = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tests whether n * 10 + d would pass limit without computing it, so nothing wraps. With limit
    // 255, "256" arrives at n = 25 and d = 6; (255 - 6) / 10 is 24, so it is too large, while
    // "255" gives 25 and passes. The d > limit test comes first because limit - d would otherwise
    // wrap.
    if (d > limit || n > (limit - d) / 10) too_large = true;  // d > limit: narrow widths
    // Scanning goes on after an overflow so that a later bad character still takes precedence:
    // "999x" in 8 bits is an invalid digit, not a number too large.
    if (!too_large) n = n * 10 + d;
  }
  if (too_large) return std::unexpected(std::string("number too large to fit in target type"));
  return n;
}

}  // namespace

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  auto v = parse_unsigned(text, 64, true);
  if (!v) return std::nullopt;
  return *v;
}

std::expected<std::uint64_t, std::string> parse_unsigned(std::string_view text, unsigned bits, bool plus) {
  if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  if (plus && text.front() == '+') text.remove_prefix(1);
  // Shifting a 64-bit value by 64 is undefined, so full width is handled apart, and 0 bits is
  // treated as 64. For 16 bits the limit is 65535.
  std::uint64_t limit = (bits == 0 || bits >= 64) ? std::numeric_limits<std::uint64_t>::max()
                                                   : ((std::uint64_t{1} << bits) - 1);
  return parse_magnitude(text, limit);
}

std::expected<std::int64_t, std::string> parse_signed(std::string_view text, unsigned bits, bool plus) {
  if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  bool negative = false;
  // At most one sign is removed, so "-+5" leaves "+5" and fails on the plus.
  if (text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  } else if (plus && text.front() == '+') {
    text.remove_prefix(1);
  }
  unsigned b = (bits == 0 || bits >= 64) ? 64 : bits;
  std::uint64_t max_pos = (std::uint64_t{1} << (b - 1)) - 1;
  // Two's complement has one more negative value than positive: for 8 bits the limits are 127 and,
  // after a minus, 128.
  std::uint64_t limit = negative ? max_pos + 1 : max_pos;
  auto m = parse_magnitude(text, limit);
  if (!m) {
    // Depends on the wording used by parse_magnitude; if that text changes, this test must change
    // with it.
    if (negative && m.error().starts_with("number too large"))
      return std::unexpected(std::string("number too small to fit in target type"));
    return std::unexpected(m.error());
  }
  // Negates in unsigned arithmetic, where wrapping is defined. The most negative value has no
  // positive counterpart in int64_t, so negating after the cast would overflow for it.
  if (negative) return static_cast<std::int64_t>(0 - *m);
  return static_cast<std::int64_t>(*m);
}

std::string HostPort::to_string() const {
  if (family == Family::ipv6) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

namespace {

const std::string kBadAddress = "invalid socket address syntax";

// Compares against ASCII ranges directly, so the result does not depend on the locale and bytes of
// non-ASCII letters are refused.
bool valid_host_name(std::string_view h) {
  if (h.empty() || h.size() > 253) return false;
  for (char c : h) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Shared by both public address parsers; names says whether a host name is acceptable. Every
// failure gives the same error text, whichever part was wrong.
std::expected<HostPort, std::string> parse_address(std::string_view text, bool names) {
  HostPort out;
  std::string_view host;
  std::string_view port;
  // inet_pton stops at a zero byte; what follows it must not pass as part of
  // an address.
  if (text.find('\0') != std::string_view::npos) return std::unexpected(kBadAddress);
  if (!text.empty() && text.front() == '[') {
    // In "[::1]:25" the bracket closes at index 4, so the host is the 3 characters from index 1
    // and the port starts at index 6. A colon must follow the bracket directly; an empty port
    // passes here and is refused by parse_unsigned.
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::unexpected(kBadAddress);
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    in6_addr a6{};
    std::string h(host);
    if (inet_pton(AF_INET6, h.c_str(), &a6) != 1) return std::unexpected(kBadAddress);
    char buf[INET6_ADDRSTRLEN];
    // Writing the parsed address back gives one canonical spelling, so 0:0:0:0:0:0:0:1 is stored
    // as ::1 and equal addresses compare equal.
    inet_ntop(AF_INET6, &a6, buf, sizeof buf);
    out.host = buf;
    out.family = HostPort::Family::ipv6;
  } else {
    // Splits at the last colon, so any colon left in the host shows an IPv6 address written
    // without brackets.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected(kBadAddress);
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return std::unexpected(kBadAddress);  // bare IPv6
    in_addr a4{};
    std::string h(host);
    if (inet_pton(AF_INET, h.c_str(), &a4) == 1) {
      out.host = h;
      out.family = HostPort::Family::ipv4;
    } else if (names && valid_host_name(host) &&
               host.find_first_not_of("0123456789.") != std::string_view::npos) {
      // A name; digits and dots alone would be read as a legacy IPv4 form
      // ("1.2.3") by the resolver, so they must be a proper address.
      out.host = h;
      out.family = HostPort::Family::name;
    } else {
      return std::unexpected(kBadAddress);
    }
  }
  // Sixteen bits bound the port to 65535, which makes the narrowing cast below lossless. Port 0 is
  // accepted.
  auto p = parse_unsigned(port, 16, /*plus=*/false);
  if (!p) return std::unexpected(kBadAddress);
  out.port = static_cast<std::uint16_t>(*p);
  return out;
}

}  // namespace

std::expected<HostPort, std::string> parse_host_port(std::string_view text) { return parse_address(text, true); }
std::expected<HostPort, std::string> parse_socket_addr(std::string_view text) {
  return parse_address(text, false);
}

std::vector<std::string> parse_list(std::string_view text, ListOptions options) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The bound is inclusive so that an empty item after a final comma is still visited, then
  // dropped. The last item sets start to size + 1, which ends the loop; an empty text takes one
  // pass and gives no items.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view item = trim(text.substr(start, comma - start));
    if (options.strip_trailing_dots) {
      while (!item.empty() && item.back() == '.') item.remove_suffix(1);
      // Removing dots can expose white space that stood before them, as in "example.org .", so the
      // item is trimmed again. An item made of dots alone becomes empty and is dropped.
      item = trim(item);
    }
    if (!item.empty()) {
      std::string s(item);
      if (options.lower) ascii_lower_in_place(s);
      out.push_back(std::move(s));
    }
    start = comma + 1;
  }
  return out;
}

std::string normalise(std::string_view text, Match match) {
  if (match == Match::exact) return std::string(text);
  std::string s(trim(text));
  if (match == Match::trimmed_lower) ascii_lower_in_place(s);
  return s;
}

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the control test below.
    // As unsigned values they are copied through, which keeps UTF-8 text readable.
    auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// ---------------------------------------------------------------------------
// Durations

std::uint64_t Duration::seconds() const noexcept {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  switch (unit) {
    case Unit::milliseconds: return count / 1000;
    case Unit::seconds: return count;
    // Dividing the maximum first detects overflow before multiplying; a count past that point
    // gives the maximum instead of a wrapped, much shorter time.
    case Unit::days: return count > kMax / 86400 ? kMax : count * 86400;
  }
  return count;
}

std::uint64_t Duration::milliseconds() const noexcept {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  switch (unit) {
    case Unit::milliseconds: return count;
    case Unit::seconds: return count > kMax / 1000 ? kMax : count * 1000;
    case Unit::days: return count > kMax / 86400000 ? kMax : count * 86400000;
  }
  return count;
}

std::chrono::milliseconds Duration::chrono() const noexcept {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max());
  // Saturates a second time because the chrono count is signed: its maximum is below the unsigned
  // one, and a larger value would turn negative in the cast.
  std::uint64_t ms = milliseconds();
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(ms > kMax ? kMax : ms));
}

// ---------------------------------------------------------------------------
// Reading

std::string_view Setting::text_or_default() const {
  if (read) return *read;
  if (var && var->default_text) return *var->default_text;
  return {};
}

Setting read_var(const Source& env, const Var& var, std::vector<Issue>* issues) {
  Setting s;
  // Keeps a pointer to the declaration, not a copy, so the table must outlive the Setting. A
  // static constexpr table meets this.
  s.var = &var;
  s.read = get(env, var.name);

  std::optional<std::string> text;
  if (s.read) {
    text = normalise(*s.read, var.match);
    // Emptiness is tested after normalising, so with a trimming match a blank-only text also
    // counts as unset. s.read still keeps the original text, which text_or_default will return.
    if (var.empty_is_unset && text->empty()) text.reset();
  }
  if (!text) {
    s.value = default_value(var);
    s.outcome = var.default_text ? Outcome::defaulted : Outcome::unset;
    return s;
  }

  Parsed p = parse_value(var, *text);
  if (p.error.empty()) {
    s.value = std::move(p.value);
    s.outcome = Outcome::ok;
    return s;
  }

  // The safe value is stored even when the outcome is failed, so the setting can be read while the
  // caller is still gathering errors.
  s.value = safe_value(var);
  // Compares the text as read, not the normalised one. s.read is known to be set here, since text
  // was made from it. A quiet text suppresses the issue even under OnBad::fail.
  const bool quiet = std::find(var.quiet.begin(), var.quiet.end(), std::string_view(*s.read)) != var.quiet.end();
  if (quiet || var.on_bad == OnBad::silent) {
    s.outcome = Outcome::quiet;
    return s;
  }
  const bool fatal = var.on_bad == OnBad::fail;
  s.outcome = fatal ? Outcome::failed : Outcome::warned;
  // Without an issue list the outcome still records warned or failed, but no message is built.
  if (issues) {
    const bool safe_unset = std::holds_alternative<std::monostate>(s.value);
    std::string tmpl = var.message.empty() ? generated_message(var, fatal, safe_unset) : std::string(var.message);
    const std::string& value = var.value_normalised ? *text : *s.read;
    Issue issue;
    issue.name = std::string(var.name);
    issue.message = substitute(tmpl, var.name, value, words_text(var.words), p.error, safe_text(var, s.value));
    issue.value = value;
    for (const Field& f : var.fields) issue.fields.emplace_back(std::string(f.key), std::string(f.value));
    issue.fatal = fatal;
    issues->push_back(std::move(issue));
  }
  return s;
}

// Refused values do not stop the loop, so one run reports the problems of the whole table, in
// table order.
Config read(const Source& env, std::span<const Var> table) {
  Config cfg;
  cfg.settings_.reserve(table.size());
  for (const Var& var : table) {
    if (var.name.empty()) table_mistake("a variable without a name", "(table)");
    if (cfg.index_.contains(var.name)) table_mistake("declared twice", var.name);
    // The position is taken before the push, so it equals the index of the setting added next. The
    // keys are views of the names in the table, another reason the table must outlive the Config.
    cfg.index_.emplace(var.name, cfg.settings_.size());
    cfg.settings_.push_back(read_var(env, var, &cfg.issues_));
  }
  return cfg;
}

// The returned reference points into the Config and lasts no longer than it does.
const Setting& Config::setting(std::string_view name) const {
  auto it = index_.find(name);
  if (it == index_.end()) table_mistake("not declared in the configuration table", name);
  return settings_[it->second];
}

bool Config::contains(std::string_view name) const { return index_.contains(name); }
// Tests the declaration first, so an undeclared name answers false here instead of aborting in
// setting.
bool Config::has(std::string_view name) const { return contains(name) && setting(name).has_value(); }

std::string_view Config::text(std::string_view name) const {
  // Inside the class this is the member template, not the free get that reads a Source. It gives
  // null both for an unset variable and for one of another type, so asking for the text of a
  // number yields the empty text.
  const auto* s = get<std::string>(name);
  return s ? std::string_view(*s) : std::string_view();
}

std::optional<std::string_view> Config::opt_text(std::string_view name) const {
  const auto* s = get<std::string>(name);
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

std::string_view Config::text_or_default(std::string_view name) const { return setting(name).text_or_default(); }

// An unset variable is off, and so is a setting that is not of the word kind.
bool Config::on(std::string_view name) const {
  const Mode* m = get<Mode>(name);
  return m && m->value != 0;
}

// Signed and unsigned numbers are separate alternatives, so a variable declared with is_signed
// gives otherwise here even when its value is positive; i64 must be used for it.
std::uint64_t Config::u64(std::string_view name, std::uint64_t otherwise) const {
  return opt_u64(name).value_or(otherwise);
}
std::int64_t Config::i64(std::string_view name, std::int64_t otherwise) const {
  return opt_i64(name).value_or(otherwise);
}
std::optional<std::uint64_t> Config::opt_u64(std::string_view name) const {
  const auto* v = get<std::uint64_t>(name);
  if (!v) return std::nullopt;
  return *v;
}
std::optional<std::int64_t> Config::opt_i64(std::string_view name) const {
  const auto* v = get<std::int64_t>(name);
  if (!v) return std::nullopt;
  return *v;
}
const HostPort* Config::address(std::string_view name) const { return get<HostPort>(name); }
std::optional<Duration> Config::duration(std::string_view name) const {
  const auto* v = get<Duration>(name);
  if (!v) return std::nullopt;
  return *v;
}
// The span views the vector stored in the Config. An unset variable and a list with no items look
// the same here; has tells them apart.
std::span<const std::string> Config::list(std::string_view name) const {
  const auto* v = get<std::vector<std::string>>(name);
  if (!v) return {};
  return *v;
}

// The pointers refer to elements held by this Config and must not be used after it is destroyed.
std::vector<const Issue*> Config::warnings() const {
  std::vector<const Issue*> out;
  for (const Issue& i : issues_)
    if (!i.fatal) out.push_back(&i);
  return out;
}
std::vector<const Issue*> Config::errors() const {
  std::vector<const Issue*> out;
  for (const Issue& i : issues_)
    if (i.fatal) out.push_back(&i);
  return out;
}
// Issues are stored in table order, so this is the fatal one declared earliest. Null means
// start-up may go on, though there may still be warnings.
const Issue* Config::first_error() const {
  for (const Issue& i : issues_)
    if (i.fatal) return &i;
  return nullptr;
}

void log_issue(const Issue& issue, std::string_view target) {
  const auto level = issue.fatal ? log::Level::error : log::Level::warn;
  // Asks first, so that no fields are gathered for a message that would be dropped.
  if (!log::enabled(level, target)) return;
  std::vector<log::Field> fields;
  fields.reserve(1 + issue.fields.size());
  fields.emplace_back("value", issue.value);
  for (const auto& [k, v] : issue.fields) fields.emplace_back(k, v);
  log::emit(level, target, issue.message, std::span<const log::Field>(fields));
}

void log_issues(const Config& config, std::string_view target) {
  for (const Issue& i : config.issues()) log_issue(i, target);
}

// A duration entry starts with a line such as: NAME (duration, seconds), default "30". The help
// follows on its own indented line when there is any.
std::string describe(std::span<const Var> table) {
  std::string out;
  for (const Var& v : table) {
    out += v.name;
    out += " (";
    out += kind_name(v.kind);
    if (v.kind == Kind::duration) {
      out += ", ";
      out += unit_name(v.unit);
    }
    out += ")";
    if (v.default_text) out += fmt::format(", default {}", debug_quote(*v.default_text));
    if (!v.words.empty()) out += fmt::format(", accepts {}", words_text(v.words));
    out += '\n';
    if (!v.help.empty()) out += fmt::format("    {}\n", v.help);
  }
  return out;
}

}  // namespace mirvak::core::env
