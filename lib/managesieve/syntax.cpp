/*
 * Turns ManageSieve command lines into tokens and builds the quoted texts, error replies and
 * capability lines sent back. A line goes through tokenize first; when that refuses it,
 * trailing_literal can still tell how many octets follow, so the reader keeps its place in the
 * stream. What quoted writes, tokenize reads back unchanged. The functions share no state, and
 * malformed input is reported as an empty optional or false.
 */
#include "managesieve/syntax.hpp"

#include "auth/sasl.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"

namespace mirvak::managesieve {

std::optional<std::vector<Tok>> tokenize(std::string_view line) {
  std::vector<Tok> out;
  std::size_t i = 0;
  const std::size_t n = line.size();
  while (i < n) {
    const char c = line[i];
    if (c == ' ') {
      ++i;
      continue;
    }
    if (c == '"') {
      std::string text;
      ++i;
      bool closed = false;
      while (i < n) {
        const char d = line[i];
        // The character after a backslash is taken as it is, so an escaped quote does not close
        // the string and \d gives plain d. A backslash at the end of the line has nothing to
        // escape and refuses the line.
        if (d == '\\') {
          if (i + 1 >= n) return std::nullopt;
          text.push_back(line[i + 1]);
          i += 2;
          continue;
        }
        ++i;
        if (d == '"') {
          closed = true;
          break;
        }
        text.push_back(d);
      }
      if (!closed) return std::nullopt;
      out.emplace_back(std::move(text));
      // No space is required after the closing quote: "a""b" gives the two tokens a and b.
      continue;
    }
    if (c == '{') {
      const auto close = line.find('}', i + 1);
      // The announcement must end the line, since the octets it counts start right after it; even
      // one trailing space is refused.
      if (close == std::string_view::npos || close + 1 != n) return std::nullopt;
      std::uint64_t v = 0;
      bool digit = false;
      for (std::size_t k = i + 1; k < close; ++k) {
        const char d = line[k];
        // Plus signs are skipped wherever they stand, so {5+} is 5 and {+1+2+} is 12.
        if (d == '+') continue;
        if (d < '0' || d > '9') return std::nullopt;
        const auto add = static_cast<std::uint64_t>(d - '0');
        // Tests before multiplying, so v cannot wrap. With v at 1844674407370955161, a next digit
        // 5 gives exactly UINT64_MAX and passes; a 6 lowers the bound to 1844674407370955160 and
        // is refused.
        if (v > (UINT64_MAX - add) / 10) return std::nullopt;
        v = v * 10 + add;
        digit = true;
      }
      if (!digit) return std::nullopt;
      out.emplace_back(Literal{v});
      i = n;
      continue;
    }
    // Quotes and braces are special only where a token starts, so ab"c and x{1} are plain atoms.
    const auto end = line.find(' ', i);
    const std::size_t stop = end == std::string_view::npos ? n : end;
    out.emplace_back(std::string(line.substr(i, stop - i)));
    i = stop;
  }
  return out;
}

std::optional<std::uint64_t> trailing_literal(std::string_view line) {
  if (line.empty() || line.back() != '}') return std::nullopt;
  // Only the part from the last brace is tokenized, so an unclosed quote earlier does not matter:
  // PUTSCRIPT "open {12+} still gives 12.
  const auto open = line.rfind('{');
  if (open == std::string_view::npos || (open > 0 && line[open - 1] != ' ')) return std::nullopt;
  auto toks = tokenize(line.substr(open));
  if (!toks || toks->size() != 1) return std::nullopt;
  const auto* lit = std::get_if<Literal>(&toks->front());
  if (lit == nullptr) return std::nullopt;
  return lit->size;
}

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

bool valid_name(std::string_view name) {
  if (name.size() > kMaxName || name.empty()) return false;
  // The explicit length 3 is needed: the set starts with NUL, and a length found by scanning would
  // be zero.
  if (name.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) return false;
  // Trimming serves the check alone; a name such as " padded " is accepted with its spaces.
  return !core::trim_white_space(name).empty();
}

std::optional<std::uint64_t> parse_size(std::string_view text) {
  // One leading plus is dropped; a second one fails the digit check, unlike in a literal's braces.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char d : text) {
    if (d < '0' || d > '9') return std::nullopt;
    const auto add = static_cast<std::uint64_t>(d - '0');
    if (v > (UINT64_MAX - add) / 10) return std::nullopt;
    v = v * 10 + add;
  }
  return v;
}

std::string parse_error_reply(std::string_view message, std::size_t line) {
  std::string text = "line " + std::to_string(line) + ": ";
  // Since quoted leaves line breaks alone, they are replaced here to keep the reply on one line.
  // Each becomes its own space, so CR LF gives two.
  for (char c : message) text.push_back(c == '\r' || c == '\n' || c == '\0' ? ' ' : c);
  return "NO " + quoted(text) + "\r\n";
}

std::string capability_lines(bool bearer, bool starttls, bool logins) {
  static constexpr std::string_view kExtensions[] = {
      "fileinto", "vacation",           "envelope",  "imap4flags",         "date",
      "body",     "relational",         "subaddress", "comparator-i;octet", "comparator-i;ascii-casemap",
      "comparator-i;ascii-numeric", "variables", "include"};
  std::string sieve;
  for (auto e : kExtensions) {
    if (!sieve.empty()) sieve.push_back(' ');
    sieve += e;
  }
  std::string out = "\"IMPLEMENTATION\" \"Quorvel\"\r\n\"VERSION\" \"1.0\"\r\n";
  // This case wins over bearer: while no login is taken, no mechanism is offered.
  if (!logins)
    out += "\"SASL\" \"\"\r\n";
  else
    out += bearer ? "\"SASL\" \"PLAIN XOAUTH2 OAUTHBEARER\"\r\n" : "\"SASL\" \"PLAIN\"\r\n";
  out += "\"SIEVE\" " + quoted(sieve) + "\r\n";
  if (starttls) out += "\"STARTTLS\"\r\n";
  return out;
}

std::optional<std::pair<std::string, std::string>> decode_auth_plain(std::string_view response) {
  return auth::decode_auth_plain(response);
}

bool is_status(std::string_view line) {
  std::string_view rest = line;
  while (!rest.empty()) {
    const auto d = core::decode_utf8_one(rest);
    // Stops at the first character that is not white space, or at bytes that do not decode.
    if (d.length == 0 || !core::is_white_space(d.code_point)) break;
    rest.remove_prefix(d.length);
  }
  const std::string up = ascii_upper(rest);
  for (std::string_view w : {"OK", "NO", "BYE"}) {
    if (!std::string_view(up).starts_with(w)) continue;
    // The word must end here or be followed by a space or parenthesis, so OKAY and NOPE are not
    // status lines.
    if (up.size() == w.size()) return true;
    const char next = up[w.size()];
    if (next == ' ' || next == '(') return true;
  }
  return false;
}

}  // namespace mirvak::managesieve
