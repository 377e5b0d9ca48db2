#include "core/unicode.hpp"

#include <cstring>

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <stdexcept>

namespace mirvak::core {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

inline bool in(unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; }

}  // namespace

// Well-formed byte sequences (Unicode, table 3-7):
//   00..7F
//   C2..DF 80..BF
//   E0     A0..BF 80..BF
//   E1..EC 80..BF 80..BF
//   ED     80..9F 80..BF
//   EE..EF 80..BF 80..BF
//   F0     90..BF 80..BF 80..BF
//   F1..F3 80..BF 80..BF 80..BF
//   F4     80..8F 80..BF 80..BF
// Only the second byte has a range other than 80..BF.
Utf8Decoded decode_utf8_one(std::string_view s) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need;      // continuation bytes
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  char32_t cp;
  if (in(b0, 0xC2, 0xDF)) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (in(b0, 0xE0, 0xEF)) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (in(b0, 0xF0, 0xF4)) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0xFFFD, 1, false};  // 80..C1, F5..FF never start a sequence
  }
  std::size_t i = 1;
  for (; i <= need; ++i) {
    if (i >= s.size()) return {0xFFFD, i, false};
    const unsigned char b = p[i];
    const bool ok = i == 1 ? in(b, lo, hi) : in(b, 0x80, 0xBF);
    if (!ok) return {0xFFFD, i, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, i, true};
}

bool is_valid_utf8(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    // Runs of ASCII eight bytes at a time.
    while (i + 8 <= s.size()) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= s.size()) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Decoded d = decode_utf8_one(s.substr(i));
    if (!d.valid) return false;
    i += d.length;
  }
  return true;
}

void append_utf8_lossy(std::string& out, std::string_view s) {
  std::size_t i = 0;
  std::size_t run = 0;  // start of the pending run of valid bytes
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Decoded d = decode_utf8_one(s.substr(i));
    if (!d.valid) {
      out.append(s.substr(run, i - run));
      out.append(kReplacement);
      run = i + d.length;
    }
    i += d.length;
  }
  out.append(s.substr(run));
}

std::string decode_utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  append_utf8_lossy(out, s);
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_white_space(char32_t c) noexcept {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_isUWhiteSpace(static_cast<UChar32>(c));
}

bool is_control(char32_t c) noexcept {
  if (c > 0x10FFFF) return false;
  return u_charType(static_cast<UChar32>(c)) == U_CONTROL_CHAR;
}

namespace {

struct CaseMapCloser {
  void operator()(UCaseMap* m) const noexcept { ucasemap_close(m); }
};

// The root-locale case map, opened once; ICU allows concurrent use of a
// const UCaseMap.
const UCaseMap* root_case_map() {
  static const std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    UCaseMap* m = ucasemap_open("", U_FOLD_CASE_DEFAULT, &status);
    if (U_FAILURE(status)) throw std::runtime_error("ICU: cannot open the root case map");
    return std::unique_ptr<UCaseMap, CaseMapCloser>(m);
  }();
  return map.get();
}

bool is_ascii_without_upper(std::string_view s) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || (c >= 'A' && c <= 'Z')) return false;
  }
  return true;
}

}  // namespace

std::string to_lower_full(std::string_view s) {
  if (is_ascii_without_upper(s)) return std::string(s);
  bool ascii = true;
  for (char ch : s) ascii = ascii && static_cast<unsigned char>(ch) < 0x80;
  if (ascii) {
    std::string out(s);
    for (char& ch : out)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return out;
  }
  if (s.size() > static_cast<std::size_t>(INT32_MAX) / 4)
    throw std::length_error("to_lower_full: text too long");
  const UCaseMap* map = root_case_map();
  std::string out;
  // Lower-casing grows UTF-8 text by at most half (U+0130 -> "i" U+0307: 2 -> 3 bytes);
  // retry with the exact size ICU reports should that ever be short.
  out.resize(s.size() + s.size() / 2 + 16);
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), s.data(),
                                           static_cast<int32_t>(s.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(static_cast<std::size_t>(n));
      continue;
    }
    if (U_FAILURE(status)) throw std::runtime_error("ICU: lower-case mapping failed");
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  throw std::runtime_error("ICU: lower-case mapping failed");
}

std::string_view trim_white_space(std::string_view s) noexcept {
  // Leading.
  std::size_t i = 0;
  while (i < s.size()) {
    const Utf8Decoded d = decode_utf8_one(s.substr(i));
    if (!d.valid || !is_white_space(d.code_point)) break;
    i += d.length;
  }
  s.remove_prefix(i);
  // Trailing: step back to the start of the last code point.
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    const Utf8Decoded d = decode_utf8_one(s.substr(start));
    if (!d.valid || start + d.length != s.size() || !is_white_space(d.code_point)) break;
    s.remove_suffix(d.length);
  }
  return s;
}

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> pieces;
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < s.size()) {
    const Utf8Decoded d = decode_utf8_one(s.substr(i));
    const bool space = d.valid && is_white_space(d.code_point);
    if (space) {
      if (start != std::string_view::npos) {
        pieces.push_back(s.substr(start, i - start));
        start = std::string_view::npos;
      }
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += d.length;
  }
  if (start != std::string_view::npos) pieces.push_back(s.substr(start));
  return pieces;
}

bool is_ascii(std::string_view s) noexcept {
  // The bytes of each block ORed together eight at a time, the rest one by
  // one (which the compiler vectorises): a high bit anywhere is a byte of
  // 0x80 or above. Block by block, so a long text with an early 8-bit byte
  // stops there.
  constexpr std::size_t kBlock = 256;
  for (std::size_t at = 0; at < s.size(); at += kBlock) {
    const std::size_t end = std::min(s.size(), at + kBlock);
    std::uint64_t any = 0;
    std::size_t i = at;
    for (; i + 8 <= end; i += 8) {
      std::uint64_t v;
      std::memcpy(&v, s.data() + i, 8);
      any |= v;
    }
    for (; i < end; ++i) any |= static_cast<unsigned char>(s[i]);
    if (any & 0x8080808080808080ull) return false;
  }
  return true;
}

}  // namespace mirvak::core
