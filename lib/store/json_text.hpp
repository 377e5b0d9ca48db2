// JSON string writing for the store's small JSON records.
#pragma once

#include <string>
#include <string_view>

namespace mirvak::store::detail {

// Appends `text` as a JSON string: quotation mark and backslash escaped with a
// backslash, characters below 0x20 as \b \f \n \r \t or \u00xx (lower-case
// hex), every other byte as it is.
inline void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

}  // namespace mirvak::store::detail
