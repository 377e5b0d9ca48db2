/*
 * Takes SMTP command lines and arguments apart by hand, with no state kept between calls. A line
 * goes through split_command first, and its argument then goes to the parser for that command.
 * parse_mail_from cuts out the path and has parse_path check it before reading the parameters.
 * Failures come back as an empty optional, or as a full reply line from parse_mail_from. Results
 * typed string_view point into the caller's text, which must outlive them.
 */
#include "smtp/command.hpp"

#include "auth/sasl.hpp"
#include "core/bytes.hpp"
#include "core/unicode.hpp"

#include <vector>

namespace mirvak::smtp {

std::string_view strip_crlf(std::string_view line) {
  if (line.size() >= 2 && line.ends_with("\r\n")) return line.substr(0, line.size() - 2);
  if (line.ends_with('\n')) return line.substr(0, line.size() - 1);
  return line;
}

bool is_smtp_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::pair<std::string, std::string_view> split_command(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && !is_smtp_space(line[i])) ++i;
  return {ascii_upper(line.substr(0, i)), trim(line.substr(i))};
}

// Only the first colon counts, so a source route keeps its own: "FROM:<@a:u@b>" gives "<@a:u@b>".
std::optional<std::string_view> arg_after_colon(std::string_view arg) {
  auto colon = arg.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return trim(arg.substr(colon + 1));
}

bool has_control_char(std::string_view s) {
  // Read as unsigned char, since a signed char would make UTF-8 bytes from 0x80 up negative and so
  // less than 0x20.
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

std::optional<Path> parse_path(std::string_view text) {
  std::string_view t = trim(text);
  if (t.starts_with('<')) {
    if (!t.ends_with('>') || t.size() < 2) return std::nullopt;
    t = trim(t.substr(1, t.size() - 2));
  }
  // Both "" and "<>" succeed as the null path, so a caller that needs a mailbox has to test null()
  // itself.
  if (t.empty()) return Path{};
  if (has_control_char(t) || !core::is_valid_utf8(t)) return std::nullopt;
  for (char c : t)
    if (c == ' ' || c == '<' || c == '>') return std::nullopt;
  // A source route ("@a,@b:user@c") names the mailbox after its colon.
  if (t.starts_with('@')) {
    auto colon = t.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    t = t.substr(colon + 1);
  }
  // Longer addresses than any account or group may have are refused, so a
  // path cannot grow headers and envelope lines without bound.
  if (t.size() > kMaxAddress) return std::nullopt;
  // The last "@" divides the address, so a quoted local part may hold one: "\"a@b\"@c.test" has
  // the domain "c.test". An empty local part or domain is refused.
  auto at = t.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == t.size()) return std::nullopt;
  if (t.size() - at - 1 > kMaxDomain) return std::nullopt;
  Path p{std::string(t.substr(0, at)), std::string(t.substr(at + 1))};
  if (p.domain.find_first_of("@;=") != std::string::npos) return std::nullopt;
  // ";" only inside a quoted string of the local part (a backslash quotes
  // the character after it there).
  bool quoted = false;
  for (std::size_t i = 0; i < p.local.size(); ++i) {
    const char c = p.local[i];
    if (quoted && c == '\\') {
      // Steps over the escaped character, so that an escaped quote does not flip `quoted`.
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      return std::nullopt;
    }
  }
  return p;
}

std::variant<MailFrom, std::string> parse_mail_from(std::string_view arg) {
  static const std::string syntax = "501 5.5.4 syntax: MAIL FROM:<addr>";
  if (!ascii_upper(arg.substr(0, 5)).starts_with("FROM:")) return syntax;
  auto t = arg_after_colon(arg);
  if (!t) return syntax;
  MailFrom out;
  std::string_view params;
  if (t->starts_with('<')) {
    auto close = t->find('>');
    if (close == std::string_view::npos) return std::string("501 5.5.4 unterminated path");
    // With "<a@b> SIZE=1", `close` is 4 and the three characters from index 1 make the path "a@b".
    out.path = std::string(trim(t->substr(1, close - 1)));
    params = trim(t->substr(close + 1));
  } else {
    std::size_t i = 0;
    while (i < t->size() && !is_smtp_space((*t)[i])) ++i;
    out.path = std::string(t->substr(0, i));
    params = trim(t->substr(i));
  }
  // parse_path serves only as a check here; its result is dropped, and out.path keeps any source
  // route.
  if (!out.path.empty() && !parse_path(out.path)) return std::string("501 5.1.7 bad sender address");
  // Each round takes one word and trims what is left, so `params` starts with a word again and
  // shrinks until empty. When a parameter is repeated, the later value wins.
  while (!params.empty()) {
    std::size_t i = 0;
    while (i < params.size() && !is_smtp_space(params[i])) ++i;
    std::string_view word = params.substr(0, i);
    params = trim(params.substr(i));
    std::string up = ascii_upper(word);
    if (up.starts_with("SIZE=")) {
      auto v = parse_u64(word.substr(5));
      if (!v) return std::string("501 5.5.4 bad SIZE value");
      out.size = v;
    } else if (up == "SMTPUTF8") {
      out.smtputf8 = true;
    } else if (up == "BODY=7BIT") {
      out.eight_bit = false;
    } else if (up == "BODY=8BITMIME") {
      out.eight_bit = true;
    } else {
      return std::string("555 5.5.4 unsupported MAIL parameter");
    }
  }
  return out;
}

std::optional<BdatArgs> parse_bdat(std::string_view arg) {
  arg = trim(arg);
  std::size_t i = 0;
  while (i < arg.size() && !is_smtp_space(arg[i])) ++i;
  auto size = parse_u64(arg.substr(0, i));
  if (!size) return std::nullopt;
  std::string_view rest = trim(arg.substr(i));
  BdatArgs out{*size, false, false};
  if (rest.empty()) return out;
  // The whole remainder is compared, so "10 LAST now" sets `extra` and leaves `last` false.
  if (ascii_upper(rest) == "LAST")
    out.last = true;
  else
    out.extra = true;
  return out;
}

std::string_view helo_name(std::string_view arg) {
  arg = trim(arg);
  std::size_t i = 0;
  while (i < arg.size() && !is_smtp_space(arg[i])) ++i;
  return arg.substr(0, i);
}

std::optional<std::string> b64_utf8(std::string_view b64) {
  auto d = core::base64_decode(trim(b64));
  if (!d || !core::is_valid_utf8(*d)) return std::nullopt;
  return d;
}

std::optional<std::pair<std::string, std::string>> decode_auth_plain(std::string_view b64) {
  // The auth:: qualifier is needed: without it the call would find this function and recurse.
  auto d = auth::decode_auth_plain(b64);
  // Only the user name is checked; an empty password is passed on to the caller.
  if (!d || d->first.empty()) return std::nullopt;
  return d;
}

}  // namespace mirvak::smtp
