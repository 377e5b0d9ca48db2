#include "store/mailboxes/flags.hpp"

#include "core/unicode.hpp"
#include "store/text_internal.hpp"

namespace mirvak::store {

namespace {

// A name that is empty, too long, holds a blank or a control character, or is
// not UTF-8 (it would not read back as written).
bool bad_flag(std::string_view name) {
  if (name.empty() || name.size() > kMaxFlagBytes) return true;
  if (!core::is_valid_utf8(name)) return true;
  while (!name.empty()) {
    core::Utf8Decoded d = core::decode_utf8_one(name);
    if (core::is_white_space(d.code_point) || core::is_control(d.code_point)) return true;
    name.remove_prefix(d.length);
  }
  return false;
}

}  // namespace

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
    if (i) out += ' ';
    out += flags[i];
  }
  return out;
}

std::vector<std::string> split_flags(std::string_view stored) {
  return detail::split_white_space(stored);
}

}  // namespace mirvak::store
