// Unicode helpers: UTF-8 decoding and validation, case mapping and character
// properties (ICU underneath). Texts are UTF-8 in std::string / string_view.
//
// Ill-formed UTF-8 is handled by the "maximal subpart" practice of the Unicode
// standard (chapter 3, "U+FFFD Substitution of Maximal Subparts"): at each
// position the longest prefix of a well-formed sequence counts as one error
// (one U+FFFD), and a byte that cannot start or continue any sequence counts
// as one error on its own. So "\xE2\x82" (a cut-off euro sign) is one U+FFFD,
// "\xC0\xAF" (an over-long slash) is two, "\xED\xA0\x80" (a surrogate) three.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::core {

// One step of UTF-8 decoding.
struct Utf8Decoded {
  char32_t code_point;  // U+FFFD when !valid
  std::size_t length;   // bytes consumed: the sequence, or its maximal ill-formed subpart (>= 1)
  bool valid;
};

// Decodes the code point at the start of s, which must not be empty.
Utf8Decoded decode_utf8_one(std::string_view s) noexcept;

// True when s is well-formed UTF-8 (no surrogates, no over-long forms, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s) noexcept;

// True when every byte of s is below 0x80 (read eight bytes at a time).
bool is_ascii(std::string_view s) noexcept;

// s with each maximal ill-formed subpart replaced by U+FFFD (EF BF BD); valid input is returned as is.
std::string decode_utf8_lossy(std::string_view s);
// The same, appended to out.
void append_utf8_lossy(std::string& out, std::string_view s);

// Appends the UTF-8 encoding of a code point (U+FFFD for surrogates and values above U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

// The White_Space property (the characters Unicode counts as white space:
// tab, LF, VT, FF, CR, space, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_white_space(char32_t c) noexcept;

// General category Cc (control characters: U+0000..U+001F and U+007F..U+009F).
bool is_control(char32_t c) noexcept;

// Full Unicode lower-case mapping, the same in every locale (ICU root
// locale): one character may become several ("İ" -> "i̇"), and Σ becomes
// final ς at the end of a word. Ill-formed bytes are copied unchanged.
std::string to_lower_full(std::string_view s);

// s without White_Space characters at either end (a view into s). Ill-formed
// bytes count as not white space.
std::string_view trim_white_space(std::string_view s) noexcept;

// The pieces of s between runs of White_Space characters; no empty pieces.
std::vector<std::string_view> split_white_space(std::string_view s);

}  // namespace mirvak::core
