// Text functions of the IMAP command framing: tags, argument splitting,
// response strings, the APPEND literal announcement and its date-time and
// the command trace (a SASL PLAIN response is read by auth/sasl.hpp). All are pure functions of
// their input; none reads from or writes to a connection.
#pragma once


#include "core/text.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace mirvak::imap {

// ASCII case helpers for protocol words (atoms, keywords, flag names):
// letters outside ASCII are left as they are (core/text.hpp).
using core::ascii_lower;
using core::ascii_upper;
using core::iequals;

// One command line without its line end: tag, command word (ASCII
// upper-cased) and the argument text after the second space.
struct CommandLine {
  std::string tag;
  std::string word;
  std::string args;
};
// Splits at the first two single spaces; consecutive spaces give empty pieces.
CommandLine split_command(std::string_view line);

// The tag of a raw line that is not valid UTF-8: its first word when that is
// 1 to 32 printable ASCII octets without "+", else "*".
std::string tag_of_bytes(std::string_view raw);

// Arguments separated by white space outside double quotes; quotes may open
// and close anywhere and are removed; a backslash inside quotes escapes the
// next character. Never fails.
std::vector<std::string> split_args(std::string_view text);
// The first two arguments of split_args, each empty when missing.
std::pair<std::string, std::string> split_two_args(std::string_view text);
// One argument off the front: a quoted string (escapes undone) or an atom,
// and the rest after it; none when nothing is left or a quote is unclosed.
std::optional<std::pair<std::string, std::string_view>> take_arg(std::string_view text);

// A string as it appears in a response: quoted when ASCII without CR or LF,
// else a literal.
std::string quoted(std::string_view s);

// A literal announcement that ends a command line: "{n}", or "{n+}" when
// non-synchronising (the binary "~{n}" is not one). `at` is the offset of
// the "{"; the literal's octets follow the line end.
struct LineLiteral {
  std::size_t at = 0;
  std::uint64_t size = 0;
  bool non_sync = false;
  bool operator==(const LineLiteral&) const = default;
};
// The literal announced at the end of `line` (line end already removed).
std::optional<LineLiteral> trailing_literal(std::string_view line);
// A string as a quoted string for the command parsers: a double quote, the
// octets with each double quote and backslash escaped, a double quote.
// Whatever the octets (CR, LF and 8-bit ones included), split_args,
// take_arg and the search tokeniser read back exactly `s`.
std::string quote_arg(std::string_view s);

// The literal announced at the end of an APPEND argument text.
struct AppendLiteral {
  enum class Form { Plain, Utf8, Binary };
  std::string head;  // the text before the literal marker
  std::uint64_t size = 0;
  Form form = Form::Plain;
  bool non_sync = false;
};
// An AppendLiteral, or one of the error texts "missing literal", "bad
// literal", "bad literal size" and the malformed-UTF8 text.
std::variant<AppendLiteral, std::string> parse_append_literal(std::string_view text);
inline constexpr std::string_view kMalformedUtf8Literal =
    "malformed UTF8 literal; the form is UTF8 (~{n} CRLF <bytes> )";

// The month 1..12 of a three-letter English abbreviation in any case.
std::optional<int> month_from_abbrev(std::string_view text);
// An APPEND date-time ("17-Dec-2026 05:00:00 +0000", quotes optional) as
// seconds since the epoch; none when it does not parse or lies before 1970.
std::optional<std::uint64_t> parse_append_datetime(std::string_view text);
// Whether the header section (up to the first empty line) holds an octet
// of 0x80 or above.
bool headers_have_8bit(std::string_view message);

// The argument text the command trace shows: "<redacted>" for commands
// whose arguments may hold secrets or message data, else the trimmed text
// without control characters, cut at 300 characters.
std::string traceable_args(std::string_view word, std::string_view args);

// The length of the longest valid UTF-8 prefix.
std::size_t utf8_valid_prefix(std::string_view s);

}  // namespace mirvak::imap
