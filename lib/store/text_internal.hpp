// Small text helpers of the store: Unicode checks (on core/unicode.hpp) and the
// quoting of characters and texts in refusal messages.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mirvak::store::detail {

// UTF-8 with every maximal invalid subpart replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// Lossy UTF-8, split at runs of White_Space characters, empty pieces dropped.
std::vector<std::string> split_white_space(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);
bool is_white_space(char32_t c);
bool is_control(char32_t c);  // general category Cc

// A character as a quoted character literal: 'q', '\'', '\\', '\t', '\r', '\n',
// '\0', other non-printable characters (controls, format characters,
// separators other than the space, private-use, unassigned, combining marks)
// as '\u{hex}'.
std::string quote_char(char32_t c);
// A text as a quoted string: "..." with \" \\ \t \r \n \0 escaped, other
// control characters (Cc) as \u{hex}, ill-formed UTF-8 as U+FFFD.
std::string quote_text(std::string_view utf8);

}  // namespace mirvak::store::detail
