// Small Unicode text helpers shared by the store's flag and rights code.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mirvak::store::detail {

// UTF-8 with every maximal invalid subpart replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// Lossy UTF-8, split at runs of White_Space characters, empty pieces dropped.
std::vector<std::string> split_white_space(std::string_view bytes);
// Whether the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

bool is_white_space(char32_t c);
bool is_control(char32_t c);  // general category Cc

// A character as a quoted character literal: 'q', '\'', '\\', '\t', '\r', '\n',
// '\0', other non-printable characters as '\u{hex}'.
std::string quote_char(char32_t c);
// A text as a quoted string: "..." with \" \\ \t \r \n \0 escaped and other
// control characters written as \u{hex}.
std::string quote_text(std::string_view utf8);

}  // namespace mirvak::store::detail
