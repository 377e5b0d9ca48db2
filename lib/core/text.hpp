// ASCII text helpers for protocol words: case-insensitive comparison and
// case folding, trimming, splitting.
//
// These work on bytes and know only the ASCII letters A-Z and a-z: every
// other byte (digits, punctuation, controls, each byte of a UTF-8 sequence)
// is left as it is and compares only to itself. That is what the protocols
// ask for their keywords, header names, commands, tags and DNS labels. For
// the case of human text use core/unicode.hpp (to_lower_full,
// trim_white_space), which knows Unicode.
//
// The trimming functions take the set of bytes to remove; the sets below
// name the usual ones. The results of trim and split are views into their
// argument.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::core {

// The bytes std::isspace accepts in the C locale: SP, HT, LF, VT, FF, CR.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";
// SP and HT (WSP of RFC 5234: the blanks inside a header field or a line).
inline constexpr std::string_view kBlank = " \t";
// SP, HT, CR and LF: the blanks and the line ends.
inline constexpr std::string_view kBlankOrLineEnd = " \t\r\n";

constexpr bool is_ascii_upper(char c) noexcept { return c >= 'A' && c <= 'Z'; }
constexpr bool is_ascii_lower(char c) noexcept { return c >= 'a' && c <= 'z'; }
constexpr char ascii_lower(char c) noexcept { return is_ascii_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ascii_upper(char c) noexcept { return is_ascii_lower(c) ? static_cast<char>(c - 'a' + 'A') : c; }

// s with A-Z mapped to a-z (ascii_lower) or a-z to A-Z (ascii_upper).
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
void ascii_lower_in_place(std::string& s) noexcept;
void ascii_upper_in_place(std::string& s) noexcept;

// True when s holds an ASCII upper-case letter.
constexpr bool has_ascii_upper(std::string_view s) noexcept {
  for (char c : s)
    if (is_ascii_upper(c)) return true;
  return false;
}

// a and b are the same but for the case of ASCII letters.
constexpr bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

constexpr bool istarts_with(std::string_view s, std::string_view prefix) noexcept {
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

constexpr bool iends_with(std::string_view s, std::string_view suffix) noexcept {
  return s.size() >= suffix.size() && iequals(s.substr(s.size() - suffix.size()), suffix);
}

// The first position of needle in s, ASCII case ignored; npos when absent.
// An empty needle is found at 0.
std::size_t ifind(std::string_view s, std::string_view needle) noexcept;

// <0, 0 or >0 as a sorts before, with or after b once both are lower-cased
// (bytes compared unsigned).
int icompare(std::string_view a, std::string_view b) noexcept;

// An ordering for maps and sets whose keys ignore ASCII case.
struct ILess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return icompare(a, b) < 0; }
};

// s without the bytes of `set` at its start, its end, or both.
constexpr std::string_view trim_start(std::string_view s, std::string_view set = kAsciiSpace) noexcept {
  const auto i = s.find_first_not_of(set);
  return i == std::string_view::npos ? s.substr(s.size()) : s.substr(i);
}
constexpr std::string_view trim_end(std::string_view s, std::string_view set = kAsciiSpace) noexcept {
  const auto i = s.find_last_not_of(set);
  return i == std::string_view::npos ? s.substr(0, 0) : s.substr(0, i + 1);
}
constexpr std::string_view trim(std::string_view s, std::string_view set = kAsciiSpace) noexcept {
  return trim_end(trim_start(s, set), set);
}

// The pieces of s between the separators, empty ones included: "a,,b" is
// {"a", "", "b"}, "" is {""}.
std::vector<std::string_view> split(std::string_view s, char sep);

// The pieces of a list such as "a, b ,,c": each trimmed of `set`, the empty
// ones left out ("a", "b", "c").
std::vector<std::string_view> split_trimmed(std::string_view s, char sep, std::string_view set = kAsciiSpace);

// The pieces of s between any of the characters of `separators`, the empty
// ones left out: split_on_any("a, b,,c", ", ") is {"a", "b", "c"}.
std::vector<std::string_view> split_on_any(std::string_view s, std::string_view separators);

}  // namespace mirvak::core
