// Log line rendering (core/log.hpp) of text from outside: messages and field
// values escaped so that they can never start a line of their own or pose as
// another field.
//
// Properties: a formatted event is one line of valid UTF-8 without control
// characters, line or paragraph separators or bidirectional controls; a
// field value is written bare only when it holds no blank, quote, backslash
// or "=", and otherwise quoted with escapes that read back to the very bytes.
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "fuzz_check.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <optional>
#include <string>

using namespace mirvak;

namespace {

bool forbidden(char32_t cp) {
  return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0xFEFF;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reads back a quoted value (without its quotes): \" \\ \n \r \t \u{hex} \xHH.
std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '"') return std::nullopt;  // a bare quote would end the value early
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    if (++i == s.size()) return std::nullopt;
    switch (s[i]) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'x': {
        if (i + 2 >= s.size()) return std::nullopt;
        int hi = hex_digit(s[i + 1]), lo = hex_digit(s[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        break;
      }
      case 'u': {
        if (i + 1 >= s.size() || s[i + 1] != '{') return std::nullopt;
        std::size_t close = s.find('}', i);
        if (close == std::string_view::npos || close == i + 2) return std::nullopt;
        char32_t cp = 0;
        for (std::size_t k = i + 2; k < close; ++k) {
          int d = hex_digit(s[k]);
          if (d < 0 || cp > 0x10FFFF) return std::nullopt;
          cp = cp * 16 + static_cast<char32_t>(d);
        }
        core::append_utf8(out, cp);
        i = close;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

void check_line(std::string_view line) {
  FUZZ_CHECK(core::is_valid_utf8(line));
  std::string_view rest = line;
  while (!rest.empty()) {
    core::Utf8Decoded d = core::decode_utf8_one(rest);
    FUZZ_CHECK(!forbidden(d.code_point));
    rest.remove_prefix(d.length);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string key = in.ConsumeRandomLengthString(16);
  const std::string value = in.ConsumeRandomLengthString(256);
  const std::string message = in.ConsumeRemainingBytesAsString();

  std::string rendered;
  core::log::append_value(rendered, value);
  check_line(rendered);
  const bool bare = rendered.empty() || rendered.front() != '"';
  if (bare) {
    FUZZ_CHECK(rendered == value);
    FUZZ_CHECK(!value.empty());
    FUZZ_CHECK(value.find_first_of(" \"=\\") == std::string::npos);
  } else {
    FUZZ_CHECK(rendered.size() >= 2 && rendered.back() == '"');
    auto back = unescape(std::string_view(rendered).substr(1, rendered.size() - 2));
    FUZZ_CHECK(back.has_value() && *back == value);
  }

  std::string escaped;
  core::log::append_escaped(escaped, message);
  check_line(escaped);

  const core::log::Field fields[] = {{key, value}, {"n", std::int64_t{-1}}};
  const core::log::Event event{.level = core::log::Level::warn, .target = key, .message = message,
                               .fields = fields};
  check_line(core::log::format_event(event, false, false));
  return 0;
}
