/*
 * Clips texts at character boundaries, reads decimal numbers strictly and walks JSON values in a
 * fixed member order. The two number readers share one digit loop, the signed one adding the sign
 * and the narrower range. The JSON functions go through by_name, so the order in which members
 * were inserted does not show in their results. Both recursive walks stop at a depth of 64, which
 * bounds the stack they use.
 */
#include "jmap/groupware/text.hpp"

#include "core/unicode.hpp"
#include "jmap/envelope.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <limits>
#include <vector>

namespace mirvak::jmap::groupware {

namespace json = boost::json;

// With "a" and a two-byte character cut to 2, index 2 holds the continuation byte, so the end
// moves back to 1 and "a" is left.
std::string_view cut(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  std::size_t end = max;
  // Step back over continuation bytes so no character is split.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

std::string clip(std::string_view s) { return std::string(cut(core::trim_white_space(s), kMaxText)); }

std::optional<std::uint64_t> read_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, since unsigned overflow wraps silently: v * 10 + d fits
    // exactly when v is at most (max - d) / 10.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<std::int64_t> read_signed(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // read_unsigned takes a "+" of its own, so "-+5" would pass as -5 without this check.
  if (s.empty() || s.front() == '+') return std::nullopt;
  auto magnitude = read_unsigned(s);
  if (!magnitude) return std::nullopt;
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    // The lowest value has a magnitude of kMax + 1, which no positive int64 holds, so it is
    // returned directly instead of by negation.
    if (*magnitude > kMax + 1) return std::nullopt;
    return *magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                                  : -static_cast<std::int64_t>(*magnitude);
  }
  if (*magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(*magnitude);
}

namespace {

// Sorts pointers, not copies; they hold while the object is alive and unchanged.
std::vector<const json::key_value_pair*> by_name(const json::object& o) {
  std::vector<const json::key_value_pair*> members;
  members.reserve(o.size());
  for (const auto& kv : o) members.push_back(&kv);
  std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->key() < b->key(); });
  return members;
}

void collect(const json::value& v, std::string& out, int depth) {
  // Built objects nest a few levels; the bound keeps any object given safe.
  if (depth > 64) return;
  if (v.is_string()) {
    out.append(v.get_string().data(), v.get_string().size());
    out.push_back(' ');
  } else if (v.is_array()) {
    for (const auto& e : v.get_array()) collect(e, out, depth + 1);
  } else if (v.is_object()) {
    for (const auto* kv : by_name(v.get_object())) {
      if (kv->key() == "@type") continue;
      collect(kv->value(), out, depth + 1);
    }
  }
}

json::value sorted_value(const json::value& v, int depth) {
  // Anything deeper is copied as it stands, with its members unsorted.
  if (depth > 64) return v;
  if (v.is_object()) {
    json::object out;
    out.reserve(v.get_object().size());
    for (const auto* kv : by_name(v.get_object())) out[kv->key()] = sorted_value(kv->value(), depth + 1);
    return out;
  }
  if (v.is_array()) {
    json::array out;
    out.reserve(v.get_array().size());
    for (const auto& e : v.get_array()) out.push_back(sorted_value(e, depth + 1));
    return out;
  }
  return v;
}

}  // namespace

void collect_strings(const json::value& v, std::string& out) { collect(v, out, 0); }

MemberTexts member_texts(const json::object& o) {
  MemberTexts out;
  out.reserve(o.size());
  for (const auto* kv : by_name(o)) out.emplace_back(std::string(kv->key()), sorted_json(kv->value()));
  return out;
}

// sorted_value returns an object for an object, so get_object holds here.
json::object sorted(const json::object& o) { return sorted_value(o, 0).get_object(); }

}  // namespace mirvak::jmap::groupware
