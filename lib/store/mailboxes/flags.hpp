// Message flags: the stored form of a message's flag list and the check a list
// must pass before a message is first stored with it.
//
// A flags record holds the names joined by one space. Reading decodes the bytes
// as UTF-8 (each invalid sequence becomes U+FFFD) and splits at runs of
// White_Space characters, so blanks never produce empty names.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "store/error.hpp"

namespace mirvak::store {

inline constexpr std::size_t kMaxFlags = 64;
inline constexpr std::size_t kMaxFlagBytes = 64;

// At most 64 names, each 1..64 bytes of UTF-8 without White_Space or control
// (Cc) characters. Refusals are Invalid "too many flags: N (max 64)" or
// "bad flag: " followed by the first offending name, quoted and escaped.
std::expected<void, StoreError> validate_flags(const std::vector<std::string>& flags);

// The stored value of a flag list: the names joined by single spaces.
std::string join_flags(const std::vector<std::string>& flags);
// The names of a stored value, in order (absent and blank values give none).
std::vector<std::string> split_flags(std::string_view stored);

}  // namespace mirvak::store
