// The SMTP command grammar: splitting a command line, the paths and
// parameters of MAIL and RCPT, BDAT chunk sizes and the SASL responses of
// AUTH. Pure functions over outside input; no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/env.hpp"
#include "core/text.hpp"

namespace mirvak::smtp {

// The line without its final CR LF, or else without its final LF.
std::string_view strip_crlf(std::string_view line);
bool is_smtp_space(char c);
// Trimming of SP, HT, CR, LF, VT and FF; ASCII case (core/text.hpp).
using core::ascii_lower;
using core::ascii_upper;
using core::trim;

// The command word (upper-cased) and its argument (trimmed), split at the
// first white space.
std::pair<std::string, std::string_view> split_command(std::string_view line);

// The text after the first colon, trimmed; none without a colon.
std::optional<std::string_view> arg_after_colon(std::string_view arg);

// A mailbox path: local part and domain, or the null path. Paths holding a
// control character (CR, LF, NUL, DEL and the rest) never parse, so nothing
// built from one can break a header or an envelope line. Nor do paths with
// ";" outside a quoted part of the local part, or with ";" or "=" in the
// domain: those separate results and properties in the header fields that
// name the sender (Authentication-Results). "=" stays allowed in a local
// part, where RFC 5321 allows it and rewritten senders (SRS, BATV, VERP)
// carry it.
struct Path {
  std::string local;
  std::string domain;
  bool null() const { return local.empty() && domain.empty(); }
  std::string address() const { return null() ? std::string() : local + "@" + domain; }
};
// Longest address (local part, "@", domain) and longest domain of a path.
inline constexpr std::size_t kMaxAddress = 320;
inline constexpr std::size_t kMaxDomain = 255;
std::optional<Path> parse_path(std::string_view text);
bool has_control_char(std::string_view s);

struct MailFrom {
  std::string path;  // as written, empty for "<>"
  std::optional<std::uint64_t> size;
  bool smtputf8 = false;
  bool eight_bit = false;
};
// Error: the full reply line (without CR LF).
std::variant<MailFrom, std::string> parse_mail_from(std::string_view arg);

// An unsigned decimal that fits 64 bits, with at most one leading "+".
using core::env::parse_u64;

// A BDAT argument: the chunk size, then at most the word LAST. None when the
// size does not parse; `extra` when it does but other words follow it (the
// chunk's bytes are on their way all the same).
struct BdatArgs {
  std::uint64_t size = 0;
  bool last = false;
  bool extra = false;
};
std::optional<BdatArgs> parse_bdat(std::string_view arg);

// The name an EHLO or HELO argument gives: its first word.
std::string_view helo_name(std::string_view arg);

// SASL PLAIN as every line protocol reads it (auth/sasl.hpp), with a user
// name that is not empty. Gives the user name and the password.
std::optional<std::pair<std::string, std::string>> decode_auth_plain(std::string_view b64);
// Base64 text that decodes to UTF-8.
std::optional<std::string> b64_utf8(std::string_view b64);

}  // namespace mirvak::smtp
