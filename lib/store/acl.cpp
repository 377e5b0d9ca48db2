/*
 * Converts access rights, changes to them, stored grant rows and flag permissions between text and
 * values. Rights text runs through for_each_char and bits_of into a bit set; the strict parser
 * refuses an unsupported character, the lenient one drops it. AclChange takes off an optional
 * sign, gives the remainder to the strict parser, and later applies its rights to a current set.
 * AclEntry carries its rights as plain text inside a JSON row. FlagPolicy reduces a rights set to
 * three switches and filters message flags by them.
 */
#include "store/acl.hpp"

#include <spdlog/spdlog.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <unicode/utf8.h>

#include "store/json_text.hpp"
#include "store/text_internal.hpp"

namespace mirvak::store {

namespace {

// A letter's index is its bit number: l is bit 0, w is bit 3 (value 8), a is bit 10. bits_of and
// to_stored both rely on this, so the order must agree with the Rights constants.
constexpr std::string_view kLetters = "lrswipkxtea";

// The bits a rights character stands for; 0 for a character that is none.
std::uint16_t bits_of(char32_t c) {
  // c and d stand for two rights at once and are not in kLetters, so they are resolved before the
  // lookup.
  if (c == U'c') return Rights::kCreate | Rights::kDeleteMbox;
  if (c == U'd') return Rights::kDeleteMsg | Rights::kExpunge;
  for (std::size_t i = 0; i < kLetters.size(); ++i)
    if (c == static_cast<char32_t>(kLetters[i])) return static_cast<std::uint16_t>(1u << i);
  return 0;
}

// Calls `fn(code point)` for every character of the text; an invalid UTF-8
// sequence counts as one U+FFFD. Stops early when fn returns false.
template <typename Fn>
void for_each_char(std::string_view text, Fn&& fn) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c;
    // The macro moves i past at least one byte, so the loop ends on malformed input too. U+FFFD
    // has no rights bits, so parse_strict refuses bad UTF-8 and parse_lenient skips it.
    U8_NEXT_OR_FFFD(s, i, length, c);
    if (!fn(static_cast<char32_t>(c))) return;
  }
}

bool equals_folded(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace

std::string RightsError::message() const {
  return "the " + detail::quote_char(ch) + " right is not supported";
}

// Reports the first unsupported character: "lrz?" fails with z. Repeated letters collapse, and
// empty text gives an empty set.
std::expected<Rights, RightsError> Rights::parse_strict(std::string_view text) {
  std::uint16_t bits = 0;
  std::optional<RightsError> error;
  for_each_char(text, [&](char32_t c) {
    std::uint16_t b = bits_of(c);
    if (b == 0) {
      error = RightsError{c};
      return false;
    }
    bits |= b;
    return true;
  });
  if (error) return std::unexpected(*error);
  return Rights(bits);
}

Rights Rights::parse_lenient(std::string_view text) {
  std::uint16_t bits = 0;
  for_each_char(text, [&](char32_t c) {
    bits |= bits_of(c);
    return true;
  });
  return Rights(bits);
}

// Letters come out in kLetters order whatever order they were parsed in ("wl" becomes "lw"), and
// never as c or d.
std::string Rights::to_stored() const {
  std::string out;
  for (std::size_t i = 0; i < kLetters.size(); ++i)
    if (bits_ & (1u << i)) out += kLetters[i];
  return out;
}

std::string Rights::to_letters() const {
  std::string out = to_stored();
  // Either right of the pair is enough to add the letter, but parsing c sets both, so reading this
  // text back can yield more rights than it was made from.
  if (bits_ & (kCreate | kDeleteMbox)) out += 'c';
  if (bits_ & (kDeleteMsg | kExpunge)) out += 'd';
  return out;
}

std::expected<AclChange, RightsError> AclChange::parse(std::string_view text) {
  AclChange change;
  std::string_view rest = text;
  // Only one sign is taken: in "+-r" the minus reaches parse_strict and is refused. A lone "+"
  // parses as Add with no rights.
  if (!text.empty() && text.front() == '+') {
    change.kind = Kind::Add;
    rest.remove_prefix(1);
  } else if (!text.empty() && text.front() == '-') {
    change.kind = Kind::Remove;
    rest.remove_prefix(1);
  }
  auto rights = Rights::parse_strict(rest);
  if (!rights) return std::unexpected(rights.error());
  change.rights = *rights;
  return change;
}

Rights AclChange::apply(Rights current) const {
  switch (kind) {
    case Kind::Add: return current | rights;
    case Kind::Remove: return current.without(rights);
    case Kind::Replace: break;
  }
  return rights;
}

std::expected<AclEntry, std::string> AclEntry::parse(std::string_view bytes) {
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(boost::json::string_view(bytes.data(), bytes.size()), ec);
  if (ec) return std::unexpected(ec.message());

  static constexpr std::string_view kNames[5] = {"identifier", "principal", "rights", "grantedBy",
                                                 "grantedAt"};
  const boost::json::value* members[5] = {};
  // An object is read by name and its extra members are ignored; an array is read by position, in
  // kNames order. Past this block all five pointers are set.
  if (doc.is_object()) {
    const auto& obj = doc.get_object();
    for (int i = 0; i < 5; ++i) {
      members[i] = obj.if_contains(boost::json::string_view(kNames[i].data(), kNames[i].size()));
      if (!members[i]) return std::unexpected("missing field `" + std::string(kNames[i]) + "`");
    }
  } else if (doc.is_array()) {
    const auto& arr = doc.get_array();
    if (arr.size() != 5)
      return std::unexpected("invalid length " + std::to_string(arr.size()) + ", expected 5 elements");
    for (int i = 0; i < 5; ++i) members[i] = &arr[static_cast<std::size_t>(i)];
  } else {
    return std::unexpected(std::string("invalid type: expected struct AclEntry"));
  }

  AclEntry entry;
  std::string* texts[4] = {&entry.identifier, &entry.principal, &entry.rights_text, &entry.granted_by};
  for (int i = 0; i < 4; ++i) {
    if (!members[i]->is_string())
      return std::unexpected("invalid type for `" + std::string(kNames[i]) + "`: expected a string");
    *texts[i] = std::string(members[i]->get_string());
  }
  // Boost.JSON holds 5.0 as a double and an integer above the int64 maximum as uint64 or double,
  // so both are refused here.
  if (!members[4]->is_int64())
    return std::unexpected(std::string("invalid type for `grantedAt`: expected i64"));
  entry.granted_at = members[4]->get_int64();
  return entry;
}

std::optional<AclEntry> AclEntry::decode(std::string_view bytes) {
  auto entry = parse(bytes);
  if (!entry) {
    spdlog::warn("undecodable ACL row; granting nothing error={}", entry.error());
    return std::nullopt;
  }
  return std::move(*entry);
}

std::expected<std::string, std::string> AclEntry::encode() const {
  static constexpr std::string_view kNames[4] = {"identifier", "principal", "rights", "grantedBy"};
  const std::string* texts[4] = {&identifier, &principal, &rights_text, &granted_by};
  std::string out = "{";
  for (int i = 0; i < 4; ++i) {
    if (!detail::is_valid_utf8(*texts[i]))
      return std::unexpected("`" + std::string(kNames[i]) + "` is not valid UTF-8");
    out += '"';
    out += kNames[i];
    out += "\":";
    detail::append_json_string(out, *texts[i]);
    out += ',';
  }
  out += "\"grantedAt\":";
  out += std::to_string(granted_at);
  out += '}';
  return out;
}

// The deleted switch follows kDeleteMsg alone; kExpunge has no say in it.
FlagPolicy FlagPolicy::from_rights(Rights rights) {
  return FlagPolicy{rights.has(Rights::kSeen), rights.has(Rights::kDeleteMsg),
                    rights.has(Rights::kWrite)};
}

bool FlagPolicy::permits(std::string_view flag) const {
  if (equals_folded(flag, "\\seen")) return seen;
  if (equals_folded(flag, "\\deleted")) return deleted;
  return other;
}

std::vector<std::string> FlagPolicy::filter(const std::vector<std::string>& flags) const {
  if (all()) return flags;
  std::vector<std::string> out;
  for (const auto& f : flags)
    if (permits(f)) out.push_back(f);
  return out;
}

// When all() holds, the text comes back byte for byte, spacing included; otherwise the permitted
// names are joined by single spaces.
std::string FlagPolicy::filter_stored(std::string_view stored) const {
  if (all()) return std::string(stored);
  std::string out;
  for (const auto& name : detail::split_white_space(stored)) {
    if (!permits(name)) continue;
    if (!out.empty()) out += ' ';
    out += name;
  }
  return out;
}

}  // namespace mirvak::store
