// The input side of the ManageSieve server that needs no connection: splitting
// a command line into tokens (atoms, quoted strings, literal announcements),
// quoting texts for output, and the checks of script names, sizes and parser
// messages. Everything here is pure.
#pragma once


#include "core/text.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace mirvak::managesieve {

// The largest literal a client may send, and the largest script: the
// largest one the store keeps (its value limit), for HAVESPACE, PUTSCRIPT
// and CHECKSCRIPT alike.
inline constexpr std::uint64_t kMaxLiteral = 131072;
inline constexpr std::size_t kMaxScript = 100'000;
// The longest script name, in bytes.
inline constexpr std::size_t kMaxName = 128;

// One token of a command line: a text (an atom or a quoted string, escapes
// resolved) or a literal announcement of that many octets, which follow the
// line on the connection.
struct Literal {
  std::uint64_t size = 0;
  friend bool operator==(const Literal&, const Literal&) = default;
};
using Tok = std::variant<std::string, Literal>;

// The tokens of a line, or none when it is not well formed: a quoted string
// not closed on the line (or ending right after a backslash), braces holding
// anything but digits and plus signs, no digit, more than 64 bits, or any
// character after the closing brace. Only U+0020 separates tokens.
std::optional<std::vector<Tok>> tokenize(std::string_view line);

// The literal announcement a line that is not well formed ends with, when
// it ends with one standing as a token of its own (at the start of the line
// or after a space): its octets follow the line whatever else is wrong
// with it.
std::optional<std::uint64_t> trailing_literal(std::string_view line);

// The text as a quoted string: double quotes around it, a backslash before
// each double quote and backslash.
std::string quoted(std::string_view text);

// A name PUTSCRIPT may store or RENAMESCRIPT may give: at most kMaxName
// bytes, not empty nor white space only, no NUL, CR or LF.
bool valid_name(std::string_view name);

// The size argument of HAVESPACE: an optional "+" then decimal digits within
// 64 bits.
std::optional<std::uint64_t> parse_size(std::string_view text);

// The reply to a script the parser refused: NO and the message (with the
// script line it names) as one quoted string, CR, LF and NUL turned into
// spaces.
std::string parse_error_reply(std::string_view message, std::size_t line);

// The capability lines (CR LF after each); `bearer` adds XOAUTH2 and
// OAUTHBEARER to the SASL line, `starttls` adds the STARTTLS line. Without
// `logins` (no login is taken before STARTTLS) the SASL line lists no
// mechanism: `"SASL" ""`.
std::string capability_lines(bool bearer, bool starttls, bool logins = true);

// The authentication identity and password of a SASL PLAIN response (the
// same decoding as the other servers' PLAIN).
std::optional<std::pair<std::string, std::string>> decode_auth_plain(std::string_view response);

// ASCII upper case; other characters unchanged (core/text.hpp).
using core::ascii_upper;

// Whether an upstream line is a status line: leading white space removed
// and upper-cased, it is OK, NO or BYE alone or followed by a space or "(".
bool is_status(std::string_view line);

}  // namespace mirvak::managesieve
