/*
 * Turns the text of IMAP command lines into tags, words, arguments, literal sizes and times, and
 * quotes strings for the way back out. A line goes through split_command first; the argument text
 * it yields can then be cut up by split_args or consumed piece by piece with take_arg, and its
 * upper-case word is the form traceable_args compares against. Literal announcements are read
 * separately, by trailing_literal for a line in general and by parse_append_literal where the
 * prefix decides the form. The functions share no mutable state, and bad input comes back as an
 * empty optional, an error string or a fallback value.
 */
#include "imap/parse.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "core/bytes.hpp"
#include "core/env.hpp"
#include "core/unicode.hpp"
#include "core/time.hpp"

namespace mirvak::imap {
namespace {

std::string_view trim(std::string_view s) { return core::trim_white_space(s); }

std::string_view trim_end(std::string_view s) {
  auto t = core::trim_white_space(s);
  if (t.empty()) return {};
  // The trimmed view points into s, so its offset plus its length is where the text ends. For "
  // ab " that is 2 + 2, which keeps "  ab" with its leading blanks.
  return s.substr(0, static_cast<std::size_t>(t.data() - s.data()) + t.size());
}

using core::env::parse_u64;

std::optional<std::int64_t> parse_i64(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  // The sign is already gone here, so an empty rest (from "" or "-") or a second plus, as in
  // "++5", is replaced by "x", which is not a number.
  auto v = parse_u64(s.empty() || s.front() == '+' ? std::string_view("x") : s);
  if (!v) return std::nullopt;
  if (!neg && *v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::nullopt;
  // The negative range reaches one further than the positive one, so a magnitude of 2^63 is
  // accepted only with a minus sign.
  if (neg && *v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1)
    return std::nullopt;
  // The negation is done in unsigned arithmetic, where it wraps; negating 2^63 as a signed value
  // would overflow.
  return neg ? static_cast<std::int64_t>(0 - *v) : static_cast<std::int64_t>(*v);
}

}  // namespace

// Cuts at the first two spaces only and leaves the arguments untouched: "a1 uid fetch 1:3 FLAGS"
// gives tag "a1", word "UID" and args "fetch 1:3 FLAGS". A doubled space after the tag gives an
// empty word, and a line without a space is all tag.
CommandLine split_command(std::string_view line) {
  CommandLine out;
  auto sp = line.find(' ');
  out.tag = std::string(line.substr(0, sp));
  if (sp == std::string_view::npos) return out;
  auto rest = line.substr(sp + 1);
  auto sp2 = rest.find(' ');
  out.word = ascii_upper(rest.substr(0, sp2));
  if (sp2 != std::string_view::npos) out.args = std::string(rest.substr(sp2 + 1));
  return out;
}

// Finds a tag to answer with in raw bytes that need not form a proper command. It looks no further
// than the first CR or LF and falls back to "*" when the candidate is empty, longer than 32 bytes,
// contains a plus sign or is not printable ASCII.
std::string tag_of_bytes(std::string_view raw) {
  auto end = raw.find_first_of("\r\n");
  auto line = raw.substr(0, end);
  auto cand = line.substr(0, line.find(' '));
  if (cand.empty() || cand.size() > 32) return "*";
  for (unsigned char c : cand)
    if (c < 0x21 || c > 0x7E || c == '+') return "*";
  return std::string(cand);
}

std::vector<std::string> split_args(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  // started tells an argument that is empty from no argument at all: a pair of quotes sets it
  // without adding text, so "" still yields an empty string, while a run of white space yields
  // nothing.
  bool started = false, in_quote = false, escape = false;
  while (!text.empty()) {
    auto d = core::decode_utf8_one(text);
    auto chunk = text.substr(0, d.length);
    text.remove_prefix(d.length);
    if (escape) {
      cur.append(chunk);
      escape = false;
    } else if (chunk == "\"") {
      // Quotes only switch the mode and do not end an argument, so a"b c"d comes out as the single
      // argument ab cd. An unclosed quote is no error; the text up to the end becomes the last
      // argument.
      in_quote = !in_quote;
      started = true;
    } else if (chunk == "\\" && in_quote) {
      escape = true;
    } else if (d.valid && core::is_white_space(d.code_point) && !in_quote) {
      if (started) out.push_back(std::move(cur));
      // cur was moved from if an argument was stored, so it must be cleared before it is used
      // again.
      cur.clear();
      started = false;
    } else {
      cur.append(chunk);
      started = true;
    }
  }
  if (started) out.push_back(std::move(cur));
  return out;
}

// Missing arguments come back as empty strings and those after the second are dropped, so the
// caller cannot tell "" from an absent argument.
std::pair<std::string, std::string> split_two_args(std::string_view text) {
  auto args = split_args(text);
  std::pair<std::string, std::string> out;
  if (!args.empty()) out.first = std::move(args[0]);
  if (args.size() > 1) out.second = std::move(args[1]);
  return out;
}

// Takes one argument off the front and returns it with the text that follows. The argument is a
// copy, but the rest is a view into the caller's text and still begins with any white space after
// the argument. Blank text, an unclosed quote and a backslash at the very end give nullopt. Unlike
// in split_args, a quote counts only as the first character: a"b c" yields a"b.
std::optional<std::pair<std::string, std::string_view>> take_arg(std::string_view text) {
  auto t = trim(text);
  // Only leading white space is skipped.
  if (t.empty()) return std::nullopt;
  text = text.substr(static_cast<std::size_t>(t.data() - text.data()));
  if (text.front() == '"') {
    std::string arg;
    std::size_t i = 1;
    while (i < text.size()) {
      char c = text[i];
      if (c == '\\') {
        if (i + 1 >= text.size()) return std::nullopt;
        auto d = core::decode_utf8_one(text.substr(i + 1));
        arg.append(text.substr(i + 1, d.length));
        // The backslash covers a whole UTF-8 character, so the step is one byte for it plus the
        // character's length.
        i += 1 + d.length;
      } else if (c == '"') {
        return std::pair{std::move(arg), text.substr(i + 1)};
      } else {
        arg.push_back(c);
        ++i;
      }
    }
    return std::nullopt;
  }
  std::size_t i = 0;
  while (i < text.size()) {
    auto d = core::decode_utf8_one(text.substr(i));
    if (d.valid && core::is_white_space(d.code_point)) break;
    i += d.length;
  }
  return std::pair{std::string(text.substr(0, i)), text.substr(i)};
}

// Uses a quoted string where the text is ASCII without line breaks, and otherwise a literal, whose
// count is in bytes: a two-byte character alone is announced as {2}.
std::string quoted(std::string_view s) {
  bool plain = std::all_of(s.begin(), s.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x80 && c != '\r' && c != '\n';
  });
  std::string out;
  if (!plain) {
    out = "{" + std::to_string(s.size()) + "}\r\n";
    out.append(s);
    return out;
  }
  out.push_back('"');
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::optional<LineLiteral> trailing_literal(std::string_view line) {
  if (line.empty() || line.back() != '}') return std::nullopt;
  auto open = line.rfind('{');
  if (open == std::string_view::npos) return std::nullopt;
  // A brace after a tilde is not taken as a literal by this function; parse_append_literal handles
  // that form.
  if (open > 0 && line[open - 1] == '~') return std::nullopt;
  // The length leaves out both braces. The line ends in "}", so the opening brace is at most at
  // size - 2 and the subtraction cannot wrap.
  std::string_view inside = line.substr(open + 1, line.size() - open - 2);
  LineLiteral lit;
  lit.at = open;
  if (!inside.empty() && inside.back() == '+') {
    lit.non_sync = true;
    inside.remove_suffix(1);
  }
  // Twenty digits are enough for the largest 64-bit value; a twenty-digit number beyond it is left
  // for parse_u64 to refuse.
  if (inside.empty() || inside.size() > 20) return std::nullopt;
  for (char c : inside)
    if (c < '0' || c > '9') return std::nullopt;
  auto size = parse_u64(inside);
  if (!size) return std::nullopt;
  lit.size = *size;
  return lit;
}

// Unlike quoted, this never switches to a literal. The backslashes it adds are the ones split_args
// and take_arg remove again.
std::string quote_arg(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Works backwards from the last "{": first the size, then the prefix that selects the form. "INBOX
// UTF8 (~{12}" gives size 12, form Utf8 and head "INBOX". The string alternative of the result is
// the error text.
std::variant<AppendLiteral, std::string> parse_append_literal(std::string_view text) {
  auto brace = text.rfind('{');
  if (brace == std::string_view::npos) return std::string("missing literal");
  auto after = trim_end(text.substr(brace + 1));
  if (after.empty()) return std::string("bad literal");
  bool closing = false;
  // A ")" directly after the announcement is remembered rather than refused at once, so a bad size
  // is reported first. With a good size, every path below then ends in the malformed UTF8 error.
  if (after.back() == ')') {
    closing = true;
    after = trim_end(after.substr(0, after.size() - 1));
    if (after.empty()) return std::string("bad literal");
  }
  if (after.back() != '}') return std::string("bad literal");
  after.remove_suffix(1);
  AppendLiteral lit;
  lit.non_sync = !after.empty() && after.back() == '+';
  while (!after.empty() && after.back() == '+') after.remove_suffix(1);
  auto number = trim(after);
  if (number.empty() || number == "+" || number == "-") return std::string("bad literal size");
  auto size = parse_u64(number);
  if (!size) return std::string("bad literal size");
  lit.size = *size;

  auto head = trim_end(text.substr(0, brace));
  bool binary = false;
  if (head.empty()) {
    if (closing) return std::string(kMalformedUtf8Literal);
    return lit;
  }
  if (head.back() == '~') {
    binary = true;
    head = trim_end(head.substr(0, head.size() - 1));
    if (head.empty()) {
      if (closing) return std::string(kMalformedUtf8Literal);
      lit.form = AppendLiteral::Form::Binary;
      return lit;
    }
  }
  if (head.back() == '(') {
    auto before = trim_end(head.substr(0, head.size() - 1));
    if (before.size() >= 4 && ascii_upper(before.substr(before.size() - 4)) == "UTF8") {
      auto rest = before.substr(0, before.size() - 4);
      char prev = rest.empty() ? ' ' : rest.back();
      // UTF8 must be a word of its own. After "XUTF8 (" the parenthesis is just part of the head,
      // and the form is Plain or Binary.
      if (prev == ' ' || prev == '\t' || prev == '\n' || prev == '\f' || prev == '\r') {
        if (!binary || closing) return std::string(kMalformedUtf8Literal);
        lit.form = AppendLiteral::Form::Utf8;
        lit.head = std::string(trim_end(rest));
        return lit;
      }
    }
  }
  if (closing) return std::string(kMalformedUtf8Literal);
  lit.form = binary ? AppendLiteral::Form::Binary : AppendLiteral::Form::Plain;
  lit.head = std::string(head);
  return lit;
}

std::optional<int> month_from_abbrev(std::string_view text) {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  if (text.size() != 3) return std::nullopt;
  std::string l{ascii_lower(text[0]), ascii_lower(text[1]), ascii_lower(text[2])};
  for (std::size_t i = 0; i < kMonths.size(); ++i)
    if (kMonths[i] == l) return static_cast<int>(i + 1);
  return std::nullopt;
}

std::optional<std::uint64_t> parse_append_datetime(std::string_view text) {
  auto t = trim(text);
  if (!t.empty() && t.front() == '"') t.remove_prefix(1);
  if (!t.empty() && t.back() == '"') t.remove_suffix(1);
  // The second trim drops the padding inside the quotes, as in " 7-Jul-1996 ...". Without it the
  // search for the space would split in front of the day.
  t = trim(t);
  auto sp = t.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  auto date = t.substr(0, sp);
  auto rest = t.substr(sp + 1);
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (parts.size() < 3) {
    auto dash = date.find('-', start);
    parts.push_back(date.substr(start, dash == std::string_view::npos ? dash : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  if (parts.size() < 3) return std::nullopt;
  auto day = parse_u64(trim(parts[0]));
  if (!day || *day < 1 || *day > 31) return std::nullopt;
  auto month = month_from_abbrev(trim(parts[1]));
  if (!month) return std::nullopt;
  auto year = parse_i64(trim(parts[2]));
  // The bound on the year keeps the seconds computed below well inside 64 bits.
  if (!year || *year < -1000000 || *year > 1000000) return std::nullopt;
  auto words = core::split_white_space(rest);
  if (words.empty()) return std::nullopt;
  std::vector<std::string_view> hms;
  start = 0;
  auto time = words[0];
  while (hms.size() < 3) {
    auto colon = time.find(':', start);
    hms.push_back(time.substr(start, colon == std::string_view::npos ? colon : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (hms.size() < 2) return std::nullopt;
  auto h = parse_i64(hms[0]);
  auto m = parse_i64(hms[1]);
  // Seconds may be left out and count as 0; 60 is accepted for a leap second.
  auto s = hms.size() > 2 ? parse_i64(hms[2]) : std::optional<std::int64_t>(0);
  if (!h || !m || !s || *h < 0 || *h > 23 || *m < 0 || *m > 59 || *s < 0 || *s > 60)
    return std::nullopt;
  std::int64_t offset = 0;
  if (words.size() > 1) {
    std::string digits;
    for (char c : words[1])
      if (c >= '0' && c <= '9') digits.push_back(c);
    // A zone with fewer than four digits, such as "GMT", leaves the offset at 0, so the time is
    // read as UTC.
    if (digits.size() >= 4) {
      std::int64_t oh = (digits[0] - '0') * 10 + (digits[1] - '0');
      std::int64_t om = 0;
      for (std::size_t i = 2; i < digits.size() && i < 6; ++i) om = om * 10 + (digits[i] - '0');
      offset = oh * 3600 + om * 60;
      if (words[1].front() == '-') offset = -offset;
    }
  }
  // The offset is subtracted to get UTC: 17-Jul-1996 02:44:25 -0700 has offset -25200 and becomes
  // 09:44:25 UTC, or 837596665. Results before 1970 are refused because the return type is
  // unsigned.
  std::int64_t secs = core::days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day)) * 86400 +
                      *h * 3600 + *m * 60 + *s - offset;
  if (secs < 0) return std::nullopt;
  return static_cast<std::uint64_t>(secs);
}

bool headers_have_8bit(std::string_view message) {
  std::size_t end = message.size();
  auto a = message.find("\r\n\r\n");
  auto b = message.find("\n\n");
  if (a != std::string_view::npos) end = a;
  // The header ends at whichever blank line comes first, with CRLF or bare LF endings. If there is
  // neither, the whole message is scanned.
  if (b != std::string_view::npos && b < end) end = b;
  for (std::size_t i = 0; i < end; ++i)
    if (static_cast<unsigned char>(message[i]) >= 0x80) return true;
  return false;
}

// Produces the argument text for a trace. Commands not in the list are redacted, so a new command
// stays hidden until it is added here. The comparison is exact, so word must already be in upper
// case.
std::string traceable_args(std::string_view word, std::string_view args) {
  static constexpr std::array<std::string_view, 34> kShown = {
      "CAPABILITY", "NOOP",     "ID",       "ENABLE",   "SELECT",    "EXAMINE",  "STATUS",
      "LIST",       "LSUB",     "SUBSCRIBE", "UNSUBSCRIBE", "CREATE", "DELETE",  "RENAME",
      "FETCH",      "UID",      "STORE",    "COPY",     "MOVE",      "SEARCH",   "SORT",
      "THREAD",     "EXPUNGE",  "CLOSE",    "CHECK",    "IDLE",      "NAMESPACE", "LOGOUT",
      "UNSELECT",   "SETACL",   "DELETEACL", "GETACL",  "LISTRIGHTS", "MYRIGHTS"};
  auto shown = [](std::string_view w) {
    return std::find(kShown.begin(), kShown.end(), w) != kShown.end();
  };
  if (!shown(word)) return "<redacted>";
  // UID is itself in the list, so the command it carries has to be checked as well; "UID" with
  // nothing after it is redacted.
  if (word == "UID") {
    auto words = core::split_white_space(args);
    if (words.empty() || !shown(ascii_upper(words[0]))) return "<redacted>";
  }
  std::string out;
  std::size_t chars = 0;
  auto t = trim(args);
  while (!t.empty()) {
    auto d = core::decode_utf8_one(t);
    auto chunk = t.substr(0, d.length);
    t.remove_prefix(d.length);
    if (d.valid && core::is_control(d.code_point)) continue;
    // The limit counts characters, not bytes, and skipped control characters do not use it up. The
    // ellipsis appears only when a 301st character is really there.
    if (chars == 300) {
      out.append("\xE2\x80\xA6");
      break;
    }
    out.append(chunk);
    ++chars;
  }
  return out;
}

// Returns a length in bytes that never cuts a character in two: "ab" followed by the byte 0xFF
// gives 2, and fully valid text gives its whole size.
std::size_t utf8_valid_prefix(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size()) {
    auto d = core::decode_utf8_one(s.substr(n));
    if (!d.valid) break;
    n += d.length;
  }
  return n;
}

}  // namespace mirvak::imap
