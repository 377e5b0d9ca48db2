
/*
 * Folds, searches, orders and splits text byte by byte, changing or equating only ASCII letters.
 * Searching and ordering fold as they compare, so they allocate nothing, while the copying case
 * functions hand their copy to the in-place ones. The splitters return views into the caller's
 * text, which must outlive them.
 */
#include "core/text.hpp"

#include <cstdint>
#include <cstring>

namespace mirvak::core {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  ascii_lower_in_place(out);
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  ascii_upper_in_place(out);
  return out;
}

void ascii_lower_in_place(std::string& s) noexcept {
  // Eight bytes at a time: the high bit of each byte of `upper` is set where
  // the byte is 'A'..'Z' (bytes 0x80 and above excluded), and shifting it
  // down to 0x20 gives the bit that makes a letter lower case.
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t x;
    // memcpy reads the word at any alignment. Byte order does not matter, because each byte is
    // worked on alone and put back where it was.
    std::memcpy(&x, s.data() + i, 8);
    const std::uint64_t low7 = x & ~kHigh;
    // Adding 0x3F sets the high bit from 'A' on (0x41 + 0x3F = 0x80), and adding 0x25 sets it from
    // '[' on (0x5B + 0x25 = 0x80). With the top bits masked off, no sum exceeds 0xBE, so nothing
    // carries into the next byte.
    const std::uint64_t ge_a = low7 + (0x80 - 'A') * kOnes;
    const std::uint64_t gt_z = low7 + (0x80 - 'Z' - 1) * kOnes;
    const std::uint64_t upper = ge_a & ~gt_z & ~x & kHigh;
    x |= upper >> 2;
    std::memcpy(s.data() + i, &x, 8);
  }
  // The last zero to seven bytes: a string of 11 has one word above and three bytes here.
  for (; i < s.size(); ++i) s[i] = ascii_lower(s[i]);
}

void ascii_upper_in_place(std::string& s) noexcept {
  for (char& c : s) c = ascii_upper(c);
}

std::size_t ifind(std::string_view s, std::string_view needle) noexcept {
  if (needle.size() > s.size()) return std::string_view::npos;
  for (std::size_t i = 0; i + needle.size() <= s.size(); ++i)
    if (iequals(s.substr(i, needle.size()), needle)) return i;
  return std::string_view::npos;
}

int icompare(std::string_view a, std::string_view b) noexcept {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    // Plain char may be signed, which would sort bytes from 0x80 up before the letters.
    const auto x = static_cast<unsigned char>(ascii_lower(a[i]));
    const auto y = static_cast<unsigned char>(ascii_lower(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = s.find(sep);
    // With no separator left, `at` is npos and substr takes the whole rest, so "a," ends with an
    // empty piece.
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

std::vector<std::string_view> split_trimmed(std::string_view s, char sep, std::string_view set) {
  std::vector<std::string_view> out;
  for (auto piece : split(s, sep))
    if (auto t = trim(piece, set); !t.empty()) out.push_back(t);
  return out;
}

std::vector<std::string_view> split_on_any(std::string_view s, std::string_view separators) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = s.find_first_of(separators);
    // Position 0 means an empty piece before a separator; the empty() test drops the one after a
    // trailing separator, where `at` is npos.
    if (at != 0 && !s.empty()) out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

}  // namespace mirvak::core
