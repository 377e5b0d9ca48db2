/*
 * Forwards UTF-8 and character checks to core, and renders characters and texts as quoted literals
 * with escapes. Both quoting functions try their own delimiter first, then the shared named
 * escapes, then a hex escape, and append what is left as UTF-8.
 */
#include "store/text_internal.hpp"

#include <unicode/uchar.h>

#include <cstdint>

#include "core/unicode.hpp"

namespace mirvak::store::detail {

namespace {

std::string hex_escape(char32_t c) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string digits;
  auto v = static_cast<std::uint32_t>(c);
  do {
    digits.insert(digits.begin(), kHex[v & 0xF]);
    v >>= 4;
  } while (v != 0);
  return "\\u{" + digits + "}";
}

bool is_non_printable(char32_t c) {
  // The plain space is itself a U_SPACE_SEPARATOR, so it must be let through before the switch.
  if (c == U' ') return false;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_PRIVATE_USE_CHAR:
    case U_SURROGATE:
    case U_UNASSIGNED:
      return true;
    default:
      // A combining mark such as U+0301 would otherwise attach to the opening quote.
      return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND);
  }
}

// The named escapes shared by both quotings, or nullptr.
const char* named_escape(char32_t c) {
  switch (c) {
    case U'\\': return "\\\\";
    case U'\t': return "\\t";
    case U'\r': return "\\r";
    case U'\n': return "\\n";
    case U'\0': return "\\0";
    default: return nullptr;
  }
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) { return core::decode_utf8_lossy(bytes); }

std::vector<std::string> split_white_space(std::string_view bytes) {
  std::string text = core::decode_utf8_lossy(bytes);
  std::vector<std::string> out;
  // The pieces are views into the local text, so each is copied before it goes away.
  for (std::string_view piece : core::split_white_space(text)) out.emplace_back(piece);
  return out;
}

bool is_valid_utf8(std::string_view bytes) { return core::is_valid_utf8(bytes); }
bool is_white_space(char32_t c) { return core::is_white_space(c); }
bool is_control(char32_t c) { return core::is_control(c); }

std::string quote_char(char32_t c) {
  std::string out = "'";
  if (c == U'\'') out += "\\'";
  else if (const char* e = named_escape(c)) out += e;
  else if (is_non_printable(c)) out += hex_escape(c);
  else core::append_utf8(out, c);
  out += '\'';
  return out;
}

std::string quote_text(std::string_view utf8) {
  std::string out = "\"";
  while (!utf8.empty()) {
    core::Utf8Decoded d = core::decode_utf8_one(utf8);
    char32_t c = d.code_point;
    if (c == U'"') out += "\\\"";
    else if (const char* e = named_escape(c)) out += e;
    else if (core::is_control(c)) out += hex_escape(c);
    else core::append_utf8(out, c);
    // The length counts input bytes, and the loop ends only because each step consumes some.
    utf8.remove_prefix(d.length);
  }
  out += '"';
  return out;
}

}  // namespace mirvak::store::detail
