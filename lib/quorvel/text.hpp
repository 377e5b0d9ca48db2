// Small text helpers shared by the quorvel modules.
#pragma once

#include <string>
#include <string_view>

namespace mirvak::quorvel {

// A value in quoted form for messages: between double quotes, with backslash
// escapes for double quotes, backslashes and control characters (\t \r \n \0,
// others as \u{XX}). Bytes that are not UTF-8 are shown as U+FFFD.
std::string quoted(std::string_view s);

// s without Unicode white space at either end.
std::string_view trim(std::string_view s) noexcept;

// True when s holds a Unicode White_Space character.
bool has_white_space(std::string_view s) noexcept;

// The first n characters (code points) of the UTF-8 lossy decoding of s.
std::string excerpt(std::string_view s, std::size_t n);

}  // namespace mirvak::quorvel
