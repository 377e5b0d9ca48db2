/*
 * Escapes, trims and cuts text by code point rather than by byte, using the decoder in core.
 * quoted() and excerpt() first make a valid copy through the lossy decoding and walk that, while
 * has_white_space() walks the raw bytes.
 */
#include "quorvel/text.hpp"

#include "core/unicode.hpp"

#include <cstdio>

namespace mirvak::quorvel {

std::string quoted(std::string_view s) {
  const std::string text = core::decode_utf8_lossy(s);
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    const core::Utf8Decoded d = core::decode_utf8_one(std::string_view(text).substr(i));
    const char32_t c = d.code_point;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (core::is_control(c)) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out += buf;
        } else {
          out.append(text, i, d.length);
        }
    }
    i += d.length;
  }
  out.push_back('"');
  return out;
}

std::string_view trim(std::string_view s) noexcept { return core::trim_white_space(s); }

bool has_white_space(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    const core::Utf8Decoded d = core::decode_utf8_one(s.substr(i));
    // Invalid bytes are stepped over, whatever code point the decoder gives for them.
    if (d.valid && core::is_white_space(d.code_point)) return true;
    i += d.length;
  }
  return false;
}

std::string excerpt(std::string_view s, std::size_t n) {
  const std::string text = core::decode_utf8_lossy(s);
  std::size_t i = 0;
  std::size_t count = 0;
  while (i < text.size() && count < n) {
    i += core::decode_utf8_one(std::string_view(text).substr(i)).length;
    ++count;
  }
  // The cut falls between code points: an "é" followed by "!" with n = 1 gives the two bytes of
  // "é".
  return text.substr(0, i);
}

}  // namespace mirvak::quorvel
