/*
 * Turns rights text into bit sets and back, applies changes to them, reads and writes ACL rows as
 * JSON, and filters message flags by the rights held. Input from a client goes through the strict
 * parser, which refuses unknown characters, while stored rows are read leniently and lose only the
 * characters that mean nothing. `AclEntry` keeps its rights as text and parses them on request. A
 * `FlagPolicy` is derived from a `Rights` value and then works without it.
 */
#include "store/mailboxes/acl.hpp"

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "store/text_internal.hpp"

namespace mirvak::store {

namespace {

// A letter's position is its bit number in `Rights::Bit`: 'l' at 0 is 1, 'k' at 6 is 64, 'a' at 10
// is 1024. Both parsing and printing depend on this order, so it must change together with the
// enum.
constexpr std::string_view kLetters = "lrswipkxtea";

// The bits a rights character stands for; 0 for a character that is none.
std::uint16_t bits_of(char32_t c) {
  // The two combined letters are not in `kLetters` and set two bits each: 'c' gives 64 + 128 =
  // 192, 'd' gives 256 + 512 = 768.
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
  while (!text.empty()) {
    core::Utf8Decoded d = core::decode_utf8_one(text);
    if (!fn(d.code_point)) return;
    text.remove_prefix(d.length);
  }
}

}  // namespace

std::string RightsError::message() const {
  return "the " + detail::quote_char(ch) + " right is not supported";
}

std::expected<Rights, RightsError> Rights::parse_strict(std::string_view text) {
  std::uint16_t bits = 0;
  // The callback can only return whether to go on, so the refusal is carried out of it here.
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
    // An unknown character contributes 0 and so leaves the set as it was.
    bits |= bits_of(c);
    return true;
  });
  return Rights(bits);
}

std::string Rights::to_stored() const {
  std::string out;
  // Output follows `kLetters`, not the input, and holds no duplicates: "aca" parses to k, x and a,
  // and comes out as "kxa".
  for (std::size_t i = 0; i < kLetters.size(); ++i)
    if (bits_ & (1u << i)) out += kLetters[i];
  return out;
}

std::string Rights::to_letters() const {
  // For display only, as parsing the result can widen the set: t alone prints as "td", and that d
  // reads back as both t and e.
  std::string out = to_stored();
  if (bits_ & (kCreate | kDeleteMbox)) out += 'c';
  if (bits_ & (kDeleteMsg | kExpunge)) out += 'd';
  return out;
}

std::expected<AclChange, RightsError> AclChange::parse(std::string_view text) {
  AclChange change;
  std::string_view rest = text;
  // One sign at most is removed. In "+-l" the '-' reaches the strict parser and is refused; a lone
  // "+" adds nothing, whereas an empty text replaces all rights with none.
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
  // With "lr" held, "+s" gives l, r and s, "-r" gives l, and "s" gives s alone.
  switch (kind) {
    case Kind::Add: return current | rights;
    case Kind::Remove: return current.without(rights);
    case Kind::Replace: break;
  }
  return rights;
}

// The member names must match those in `write_json`, or rows written by `encode` could no longer
// be read.
void json_fields(core::JsonFields& f, AclEntry& e) {
  f.allow_positional();
  f.required("identifier", e.identifier);
  f.required("principal", e.principal);
  f.required("rights", e.rights_text);
  f.required("grantedBy", e.granted_by);
  f.required("grantedAt", e.granted_at);
}

void write_json(core::JsonWriter& w, const AclEntry& e) {
  w.begin_object();
  w.member("identifier", e.identifier);
  w.member("principal", e.principal);
  w.member("rights", e.rights_text);
  w.member("grantedBy", e.granted_by);
  w.member("grantedAt", e.granted_at);
  w.end_object();
}

std::expected<AclEntry, std::string> AclEntry::parse(std::string_view bytes) {
  auto entry = core::from_json<AclEntry>(bytes);
  if (!entry) return std::unexpected(entry.error().to_string());
  return std::move(*entry);
}

std::optional<AclEntry> AclEntry::decode(std::string_view bytes) {
  auto entry = parse(bytes);
  if (!entry) {
    // A damaged row costs its grantee the rights but does not fail the caller, so the log line is
    // the only trace of the reason.
    MIRVAK_WARN("mirvak_store::acl", "undecodable ACL row; granting nothing", {"error", entry.error()});
    return std::nullopt;
  }
  return std::move(*entry);
}

std::expected<std::string, std::string> AclEntry::encode() const {
  // The identifier is also the row's key segment: a text that the JSON form
  // cannot carry unchanged must not be stored.
  static constexpr std::string_view kNames[4] = {"identifier", "principal", "rights", "grantedBy"};
  // Paired with `kNames` by index, so both arrays need the same order. `granted_at` is a number
  // and needs no check.
  const std::string* texts[4] = {&identifier, &principal, &rights_text, &granted_by};
  for (int i = 0; i < 4; ++i)
    if (!core::is_valid_utf8(*texts[i]))
      return std::unexpected("`" + std::string(kNames[i]) + "` is not valid UTF-8");
  return core::to_json(*this);
}

// Only s, t and w count. Holding e without t does not permit changing \Deleted.
FlagPolicy FlagPolicy::from_rights(Rights rights) {
  return FlagPolicy{rights.has(Rights::kSeen), rights.has(Rights::kDeleteMsg),
                    rights.has(Rights::kWrite)};
}

bool FlagPolicy::permits(std::string_view flag) const {
  // Flag names compare without regard to case, so "\SEEN" is governed by s as well.
  if (core::iequals(flag, "\\seen")) return seen;
  if (core::iequals(flag, "\\deleted")) return deleted;
  return other;
}

std::vector<std::string> FlagPolicy::filter(const std::vector<std::string>& flags) const {
  // The shortcut changes nothing in the result; below, the kept flags retain their order and any
  // duplicates.
  if (all()) return flags;
  std::vector<std::string> out;
  for (const auto& f : flags)
    if (permits(f)) out.push_back(f);
  return out;
}

std::string FlagPolicy::filter_stored(std::string_view stored) const {
  if (all()) return std::string(stored);
  std::string out;
  // The names in the loop are views that own no bytes, so the decoded text is held in a local that
  // outlives them.
  std::string text = core::decode_utf8_lossy(stored);
  for (std::string_view name : core::split_white_space(text)) {
    if (!permits(name)) continue;
    // Writes the space only between kept names: without w, "\Seen work \Deleted" becomes "\Seen
    // \Deleted". If nothing is permitted the result is empty.
    if (!out.empty()) out += ' ';
    out += name;
  }
  return out;
}

}  // namespace mirvak::store
