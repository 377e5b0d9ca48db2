/*
 * Checks lists of flag names and turns them into one space-separated string and back. A name
 * holding white space would come back as several, so lists must pass validate_flags before
 * join_flags, which checks nothing itself.
 */
#include "store/flags.hpp"

#include <unicode/utf8.h>

#include <cstdint>

#include "store/text_internal.hpp"

namespace mirvak::store {

namespace {

// A name that is empty, too long, holds a blank or a control character, or is
// not UTF-8 (it would not read back as written).
bool bad_flag(std::string_view name) {
  if (name.empty() || name.size() > kMaxFlagBytes) return true;
  if (!detail::is_valid_utf8(name)) return true;
  const auto* s = reinterpret_cast<const std::uint8_t*>(name.data());
  auto length = static_cast<std::int32_t>(name.size());
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c;
    // Moves i past one whole character, so blanks and control characters outside ASCII are caught
    // too.
    U8_NEXT_OR_FFFD(s, i, length, c);
    auto ch = static_cast<char32_t>(c);
    if (detail::is_white_space(ch) || detail::is_control(ch)) return true;
  }
  return false;
}

}  // namespace

// Only the first bad name in list order is reported; repeated names pass.
std::expected<void, StoreError> validate_flags(const std::vector<std::string>& flags) {
  if (flags.size() > kMaxFlags)
    return std::unexpected(StoreError::invalid("too many flags: " + std::to_string(flags.size()) +
                                               " (max " + std::to_string(kMaxFlags) + ")"));
  for (const auto& name : flags)
    if (bad_flag(name)) return std::unexpected(StoreError::invalid("bad flag: " + detail::quote_text(name)));
  return {};
}

std::string join_flags(const std::vector<std::string>& flags) {
  std::string out;
  for (std::size_t i = 0; i < flags.size(); ++i) {
    // No space before the first name: {"a", "b"} gives "a b", an empty list "".
    if (i) out += ' ';
    out += flags[i];
  }
  return out;
}

std::vector<std::string> split_flags(std::string_view stored) {
  return detail::split_white_space(stored);
}

}  // namespace mirvak::store
