// Lexer and recursive-descent parser of Sieve scripts.
#include "sieve/dates.hpp"
#include "sieve/script.hpp"

#include "core/expected.hpp"
#include "core/mailbox.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>
#include <set>

namespace mirvak::sieve {

namespace {

// An address a script names, checked; `what` names it in the errors (below).
std::expected<void, std::string> validate_address(std::string_view address, std::string_view what,
                                                  std::string_view needs);

using vars::Template;

// One lexical unit of a script. text holds the lower-cased name of an Ident, the lower-cased name
// of a Tag without its colon, or the content of a Str with its escapes resolved; num has a meaning
// for Num alone. Punctuation uses neither.
struct Tok {
  enum class Kind : std::uint8_t {
    Ident, Tag, Str, Num, LBrace, RBrace, LParen, RParen, LBracket, RBracket, Comma, Semi
  };
  Kind kind;
  std::string text;
  std::uint64_t num = 0;
  // The script line (from 1) the token starts on.
  std::size_t line = 1;
  // Equality looks at the kind and at the field that kind uses. The line is left out, so the same
  // token on two lines compares equal.
  bool operator==(const Tok& o) const {
    if (kind != o.kind) return false;
    if (kind == Kind::Num) return num == o.num;
    if (kind == Kind::Ident || kind == Kind::Tag || kind == Kind::Str) return text == o.text;
    return true;
  }
};

// A token as an error message names it: punctuation as written in double
// quotes, the others by what they are ("the string \"x\"").
std::string token_form(const Tok& t) {
  switch (t.kind) {
    case Tok::Kind::Ident: return "the name " + display_string(t.text);
    // The lexer dropped the colon from the tag, so it is put back for the reader of the message.
    case Tok::Kind::Tag: return "the tag " + display_string(":" + t.text);
    case Tok::Kind::Str: return "the string " + display_string(t.text);
    case Tok::Kind::Num: return "the number " + std::to_string(t.num);
    case Tok::Kind::LBrace: return "\"{\"";
    case Tok::Kind::RBrace: return "\"}\"";
    case Tok::Kind::LParen: return "\"(\"";
    case Tok::Kind::RParen: return "\")\"";
    case Tok::Kind::LBracket: return "\"[\"";
    case Tok::Kind::RBracket: return "\"]\"";
    case Tok::Kind::Comma: return "\",\"";
    case Tok::Kind::Semi: return "\";\"";
  }
  return {};
}

// What was found where something else was expected.
std::string got_form(const std::optional<Tok>& t) {
  return t ? token_form(*t) : std::string("the end of the script");
}

// The ceiling for numbers in a script: a literal too large for 64 bits becomes this value instead
// of wrapping round to a small one.
constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();

// ASCII only and independent of the locale, so bytes of a multi-byte character never count as
// letters or digits.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// The body of a multi-line string (RFC 5228 section 2.4.2), from just after
// "text:": blanks, then a hash comment or a line break, then lines up to one
// that holds only "." (its line break, CR LF or LF, is consumed; the text may
// also end right after it). The lines keep their line breaks as written; a
// line starting with ".." loses its first dot. No escapes apply.
std::expected<std::size_t, std::string> lex_multiline(std::string_view s, std::size_t i, std::string& text) {
  // On success the result is the index just after the closing "." line, where the caller resumes
  // its scan; the content is appended to text.
  const std::size_t n = s.size();
  while (i < n && (s[i] == ' ' || s[i] == '\t')) ++i;
  if (i < n && s[i] == '#') {
    const auto nl = s.find('\n', i);
    if (nl == std::string_view::npos) return std::unexpected("unterminated multi-line string");
    i = nl + 1;
  } else if (i < n && s[i] == '\n') {
    ++i;
  } else if (i + 1 < n && s[i] == '\r' && s[i + 1] == '\n') {
    i += 2;
  } else {
    return std::unexpected("text: must be followed by a line break or a comment (RFC 5228 §2.4.2)");
  }
  while (i < n) {
    const auto nl = s.find('\n', i);
    // end lies past the line break, so line keeps the break for the text while content, without
    // it, can be compared with ".".
    const std::size_t end = nl == std::string_view::npos ? n : nl + 1;
    std::string_view line = s.substr(i, end - i);
    std::string_view content = line;
    if (content.ends_with('\n')) content.remove_suffix(1);
    if (content.ends_with('\r')) content.remove_suffix(1);
    if (content == ".") return end;
    // The last line has no break and is not ".", so the text ran out before its terminator.
    if (nl == std::string_view::npos) break;
    // A line holding only "." would end the string, so a script writes such a line as "..";
    // dropping one dot here turns "..x" into ".x".
    if (line.starts_with("..")) line.remove_prefix(1);
    text.append(line);
    i = end;
  }
  return std::unexpected("unterminated multi-line string");
}

// Turns the script text into tokens in one forward pass, with i at the next unread byte. Names and
// tags are lower-cased here, which is what lets the parser compare them exactly and still ignore
// case. The first error stops the scan, and error_line, when given, is set only then.
std::expected<std::vector<Tok>, std::string> lex(std::string_view s, std::size_t* error_line = nullptr) {
  std::vector<Tok> out;
  std::size_t i = 0;
  const std::size_t n = s.size();
  // Line numbers, counted as the scan moves forward.
  std::size_t line = 1, counted = 0;
  // counted never moves back, so positions must be asked for in rising order; the whole script is
  // then scanned for line breaks once, not once per token.
  auto line_at = [&](std::size_t pos) {
    for (; counted < pos && counted < n; ++counted)
      if (s[counted] == '\n') ++line;
    return line;
  };
  auto tokens_from = out.size();
  // Gives the line of start to the tokens added since the last call. A token is pushed without its
  // line and gets it here, so the code that pushes tokens needs no line bookkeeping.
  auto mark = [&](std::size_t start) {
    const std::size_t l = line_at(start);
    for (; tokens_from < out.size(); ++tokens_from) out[tokens_from].line = l;
  };
  // The reported line is that of i when the failure is found. For a bracketed comment that never
  // closes this is its opening line; for a quoted string that never closes it is where the script
  // ends.
  auto failed = [&](std::string text) -> std::expected<std::vector<Tok>, std::string> {
    if (error_line != nullptr) *error_line = line_at(i);
    return std::unexpected(std::move(text));
  };
  std::size_t start = 0;
  while (i < n) {
    // start still holds the beginning of the previous round's token, so that token must be marked
    // before start moves on.
    mark(start);
    start = i;
    const char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
      continue;
    }
    if (c == '#') {
      const auto nl = s.find('\n', i);
      i = nl == std::string_view::npos ? n : nl + 1;
      continue;
    }
    if (c == '/') {
      if (i + 1 >= n || s[i + 1] != '*')
        return failed("stray '/' (bracketed comments open with /*)");
      const auto end = s.find("*/", i + 2);
      if (end == std::string_view::npos) return failed("unterminated bracketed comment");
      i = end + 2;
      continue;
    }
    if (c == '"') {
      std::string text;
      ++i;
      bool closed = false;
      while (i < n) {
        const char d = s[i];
        if (d == '\\') {
          if (i + 1 >= n) return failed("unterminated escape");
          // The next character, whatever it is, taken literally (all its bytes).
          const std::size_t len = core::decode_utf8_one(s.substr(i + 1)).length;
          text.append(s.substr(i + 1, len));
          i += 1 + len;
          continue;
        }
        if (d == '"') {
          closed = true;
          ++i;
          break;
        }
        // A line break in quotes is ordinary content, so a string may run over several lines.
        text.push_back(d);
        ++i;
      }
      if (!closed) return failed("unterminated string");
      out.push_back(Tok{Tok::Kind::Str, std::move(text), 0});
      continue;
    }
    if (c == ':') {
      std::size_t j = i + 1;
      while (j < n && (is_alpha(s[j]) || is_digit(s[j]) || s[j] == '_' || s[j] == '-')) ++j;
      // A colon must be followed directly by at least one name character; ": is" with a space is
      // refused.
      if (j == i + 1) return failed("empty tagged argument");
      std::string text;
      for (std::size_t k = i + 1; k < j; ++k) text.push_back(core::ascii_lower(s[k]));
      out.push_back(Tok{Tok::Kind::Tag, std::move(text), 0});
      i = j;
      continue;
    }
    if (is_digit(c)) {
      std::uint64_t v = 0;
      while (i < n && is_digit(s[i])) {
        const std::uint64_t d = static_cast<std::uint64_t>(s[i] - '0');
        // The test is arranged so that it cannot overflow itself: when v exceeds (max - d) / 10, v
        // * 10 + d would exceed the maximum, and v is pinned there instead. Further digits keep it
        // pinned.
        v = (v > (kSaturated - d) / 10) ? kSaturated : v * 10 + d;
        ++i;
      }
      if (i < n) {
        int shift = 0;
        // The suffix multiplies by a power of 1024 in either case: 100K is 100 shifted left by 10,
        // or 102400, and 2M is 2097152.
        switch (core::ascii_lower(s[i])) {
          case 'k': shift = 10; break;
          case 'm': shift = 20; break;
          case 'g': shift = 30; break;
          default: break;
        }
        if (shift) {
          // A shift that would push bits out of the top gives the ceiling, in the same way as too
          // many digits.
          v = (v > (kSaturated >> shift)) ? kSaturated : (v << shift);
          ++i;
        }
      }
      out.push_back(Tok{Tok::Kind::Num, {}, v});
      continue;
    }
    if (is_alpha(c) || c == '_') {
      std::string text;
      while (i < n && (is_alpha(s[i]) || is_digit(s[i]) || s[i] == '_')) text.push_back(core::ascii_lower(s[i++]));
      // The name opens a multi-line string only when the colon follows it at once. Otherwise it
      // stays an ordinary name, and the tag ":text" is not affected because it starts at its
      // colon.
      if (text == "text" && i < n && s[i] == ':') {
        std::string body;
        auto end = lex_multiline(s, i + 1, body);
        if (!end) return failed(std::move(end).error());
        i = *end;
        out.push_back(Tok{Tok::Kind::Str, std::move(body), 0});
        continue;
      }
      out.push_back(Tok{Tok::Kind::Ident, std::move(text), 0});
      continue;
    }
    Tok::Kind k;
    switch (c) {
      case '(': k = Tok::Kind::LParen; break;
      case ')': k = Tok::Kind::RParen; break;
      case '[': k = Tok::Kind::LBracket; break;
      case ']': k = Tok::Kind::RBracket; break;
      case '{': k = Tok::Kind::LBrace; break;
      case '}': k = Tok::Kind::RBrace; break;
      case ',': k = Tok::Kind::Comma; break;
      case ';': k = Tok::Kind::Semi; break;
      default:
        // The whole UTF-8 character is decoded, so the message shows the character itself and not
        // its first byte.
        return failed("unexpected character " +
                               display_char(core::decode_utf8_one(s.substr(i)).code_point));
    }
    out.push_back(Tok{k, {}, 0});
    ++i;
  }
  // The loop marks a token at the start of the following round, so the last token of the script
  // still needs its line.
  mark(start);
  return out;
}

// The header fields the address test accepts. Entries must be lower case, because the name from
// the script is lower-cased before it is looked up here.
const std::array<std::string_view, 14> kAddressHeaders = {
    "from", "to", "cc", "bcc", "sender", "reply-to", "resent-from", "resent-to", "resent-cc",
    "resent-bcc", "resent-sender", "resent-reply-to", "return-path", "delivered-to"};

template <typename T>
using Result = std::expected<T, std::string>;
using Err = std::unexpected<std::string>;

// Parses tokens by recursive descent, one method per grammar rule. Methods take tokens from pos_
// onward and never step back; where a choice depends on the next token, they peek first. The first
// error is returned up through all callers, and pos_ then serves last_line to locate it. The names
// collected from require decide which later commands, tests and tags are accepted, so one Parser
// must read the whole script in order.
class Parser {
 public:
  explicit Parser(std::vector<Tok> tokens) : tokens_(std::move(tokens)) {}

  bool at_end() const { return pos_ >= tokens_.size(); }
  // The line of the last token read (the first token's before any).
  std::size_t last_line() const {
    if (tokens_.empty()) return 1;
    // pos_ can be past the end, since next() advances even there. With 3 tokens and pos_ at 5,
    // index 4 is cut back to 2, the last token.
    return tokens_[std::min(pos_ == 0 ? 0 : pos_ - 1, tokens_.size() - 1)].line;
  }
  const Tok* peek() const { return at_end() ? nullptr : &tokens_[pos_]; }
  bool peek_is(Tok::Kind k) const { return peek() && peek()->kind == k; }
  bool peek_ident(std::string_view name) const {
    return peek_is(Tok::Kind::Ident) && peek()->text == name;
  }

  // Returns a copy, so callers may move its text away without touching the token list. At the end
  // it returns nothing but still advances, which at_end allows for by testing with >=.
  std::optional<Tok> next() {
    std::optional<Tok> t;
    if (!at_end()) t = tokens_[pos_];
    ++pos_;
    return t;
  }

  Result<void> expect(Tok::Kind k) {
    auto t = next();
    // The wrong token has been consumed by now, so last_line names the line of the offending token
    // and not of the one before it.
    if (!t || t->kind != k) return Err("expected " + token_form(Tok{k, {}, 0}) + ", got " + got_form(t));
    return {};
  }

  // Reads "{", commands and "}". An empty block is accepted and gives no actions.
  Result<std::vector<Action>> block(int depth) {
    MIRVAK_TRY(expect(Tok::Kind::LBrace));
    std::vector<Action> out;
    while (true) {
      // Tested before command is called, so a missing "}" is reported as such and not as a missing
      // command.
      if (at_end()) return Err("unterminated block");
      if (peek_is(Tok::Kind::RBrace)) break;
      // The depth rises here and again in the caller, so an if at depth 0 opens its block at 1 and
      // that block's commands run at 2. One nested if therefore uses two levels of kMaxNesting.
      out.push_back(MIRVAK_TRY(command(depth + 1)));
    }
    ++pos_;
    return out;
  }

  // Reads a bracketed list, or a single string, which counts as a list of one. A string must
  // follow "[" and each comma, so "[]" and a trailing comma are errors.
  Result<std::vector<std::string>> string_list() {
    auto t = next();
    if (t && t->kind == Tok::Kind::Str) return std::vector<std::string>{std::move(t->text)};
    if (!t || t->kind != Tok::Kind::LBracket)
      return Err("expected a string or a list of strings, got " + got_form(t));
    std::vector<std::string> out;
    while (true) {
      auto e = next();
      if (!e || e->kind != Tok::Kind::Str) return Err("expected a string in the list, got " + got_form(e));
      out.push_back(std::move(e->text));
      auto sep = next();
      if (sep && sep->kind == Tok::Kind::Comma) continue;
      if (sep && sep->kind == Tok::Kind::RBracket) break;
      return Err("expected \",\" or \"]\", got " + got_form(sep));
    }
    return out;
  }

  Result<std::vector<Template>> template_list() {
    auto list = MIRVAK_TRY(string_list());
    std::vector<Template> out;
    out.reserve(list.size());
    for (const auto& s : list) out.push_back(text_template(s));
    return out;
  }

  // A string as a template: references to variables are expanded only in a
  // script that requires "variables" (RFC 5229 section 3); elsewhere every
  // string is literal text, "${" included.
  Template text_template(std::string_view text) const {
    // The choice is made as the string is parsed, from the require commands read so far. Those
    // must precede all other commands, so the answer is the same for the whole rest of the script.
    return required_.count("variables") ? Template::parse(text) : Template::literal_of(text);
  }

  // description is the start of the error text. For :value the message begins ":value needs
  // `require \"relational\";`".
  Result<void> require_capability(std::string_view name, std::string_view description) {
    if (required_.count(std::string(name))) return {};
    return Err(std::string(description) + " needs `require \"" + std::string(name) +
               "\";` (RFC 5228 §2.10.5)");
  }

  // Reads a run of match tags in any order and fills in what is missing: :is, i;ascii-casemap and
  // the whole address. A tag listed in leave ends the run unread, for the caller to handle; any
  // other unknown tag is an error. address_parts says whether tags such as :domain are allowed for
  // this test.
  Result<MatchArgs> match_args_except(bool address_parts, std::initializer_list<std::string_view> leave) {
    std::optional<Comparator> comparator;
    std::optional<MatchType> match_type;
    std::optional<AddressPart> address_part;
    RelOp relation = RelOp::Eq;
    while (peek_is(Tok::Kind::Tag) &&
           std::find(leave.begin(), leave.end(), peek()->text) == leave.end()) {
      const std::string tag = next()->text;
      if (tag == "is" || tag == "contains" || tag == "matches") {
        if (match_type) return Err("duplicate match type");
        match_type = tag == "is" ? MatchType::Is
                     : tag == "contains" ? MatchType::Contains
                                         : MatchType::Matches;
      } else if (tag == "value" || tag == "count") {
        MIRVAK_TRY(require_capability("relational", ":" + tag));
        // :value and :count share the match type's single slot with :is, :contains and :matches,
        // so any two of the five together are refused.
        if (match_type) return Err("duplicate match type");
        auto op = next();
        if (!op || op->kind != Tok::Kind::Str)
          return Err(":" + tag + " needs a relational operator in quotes, got " + got_form(op));
        static const std::array<std::pair<std::string_view, RelOp>, 6> ops = {{
            {"gt", RelOp::Gt}, {"ge", RelOp::Ge}, {"lt", RelOp::Lt},
            {"le", RelOp::Le}, {"eq", RelOp::Eq}, {"ne", RelOp::Ne}}};
        // The operator is a string, which the lexer does not lower-case, so "gt" is found and "GT"
        // is not.
        auto it = std::find_if(ops.begin(), ops.end(), [&](const auto& p) { return p.first == op->text; });
        if (it == ops.end())
          return Err(display_string(op->text) +
                     " is not a relational operator; expected gt, ge, lt, le, eq or ne (RFC 5231 §3)");
        relation = it->second;
        match_type = tag == "value" ? MatchType::Value : MatchType::Count;
      } else if (tag == "all" || tag == "localpart" || tag == "domain" || tag == "user" ||
                 tag == "detail") {
        // Only the address and envelope tests ask for address parts; in other tests the tag is
        // known but refused with a message of its own.
        if (!address_parts)
          return Err(":" + tag + " is an address part; it is only valid on address/envelope");
        if (tag == "user" || tag == "detail") MIRVAK_TRY(require_capability("subaddress", ":" + tag));
        const AddressPart part = tag == "all"         ? AddressPart::All
                                 : tag == "localpart" ? AddressPart::LocalPart
                                 : tag == "domain"    ? AddressPart::Domain
                                 : tag == "user"      ? AddressPart::User
                                                      : AddressPart::Detail;
        const bool had = address_part.has_value();
        address_part = part;
        if (had) return Err("duplicate address part");
      } else if (tag == "comparator") {
        if (comparator) return Err("duplicate :comparator");
        auto name = next();
        if (!name || name->kind != Tok::Kind::Str)
          return Err(":comparator needs a name, got " + got_form(name));
        // Comparator names are matched exactly, case included. The octet and casemap comparators
        // work without a require, while the numeric one needs its capability.
        if (name->text == "i;octet") {
          comparator = Comparator::Octet;
        } else if (name->text == "i;ascii-casemap") {
          comparator = Comparator::AsciiCasemap;
        } else if (name->text == "i;ascii-numeric") {
          MIRVAK_TRY(require_capability("comparator-i;ascii-numeric", ":comparator \"i;ascii-numeric\""));
          comparator = Comparator::AsciiNumeric;
        } else {
          return Err("unsupported comparator: " + name->text);
        }
      } else {
        return Err("unknown tagged argument :" + tag);
      }
    }
    MatchArgs out;
    // Combinations are judged after the loop because the tags come in any order: :comparator may
    // stand before or after the match type it conflicts with.
    if (match_type == MatchType::Count) {
      if (comparator && *comparator != Comparator::AsciiNumeric)
        return Err(
            ":count compares a number and needs :comparator \"i;ascii-numeric\" (RFC 5231 §5); "
            "ordering a count as text makes 10 come before 9");
      // With :count and no comparator the numeric one is chosen, not the usual casemap default, so
      // 10 sorts after 9.
      out.comparator = Comparator::AsciiNumeric;
      out.match_type = MatchType::Count;
    } else {
      out.match_type = match_type.value_or(MatchType::Is);
      out.comparator = comparator.value_or(Comparator::AsciiCasemap);
      if ((out.match_type == MatchType::Contains || out.match_type == MatchType::Matches) &&
          out.comparator == Comparator::AsciiNumeric)
        return Err(
            "i;ascii-numeric has no substring or pattern operation, so :contains and :matches are "
            "undefined under it (RFC 4790 §9.1)");
    }
    out.relation = relation;
    out.address_part = address_part.value_or(AddressPart::All);
    return out;
  }

  // Reads an optional :zone or :originalzone; with neither, the default ZoneSpec is returned and
  // no token is taken. It must run before match_args_except, which would reject either tag as
  // unknown.
  Result<ZoneSpec> zone_tag() {
    ZoneSpec z;
    if (peek_is(Tok::Kind::Tag) && peek()->text == "zone") {
      ++pos_;
      auto s = next();
      if (!s || s->kind != Tok::Kind::Str)
        return Err(":zone needs an offset like \"+0530\", got " + got_form(s));
      z.kind = ZoneSpec::Kind::Offset;
      z.offset = MIRVAK_TRY(parse_zone_offset(s->text));
    } else if (peek_is(Tok::Kind::Tag) && peek()->text == "originalzone") {
      ++pos_;
      z.kind = ZoneSpec::Kind::Original;
    }
    return z;
  }

  // Reads one test with its arguments, calling itself for not, anyof and allof. The depth check
  // comes before anything is read, so the recursion is bounded however deeply a script nests its
  // tests.
  Result<Test> test(int depth) {
    if (depth > kMaxNesting) return Err("test too deeply nested");
    auto t = next();
    if (!t || t->kind != Tok::Kind::Ident) return Err("expected a test, got " + got_form(t));
    // A reference into t, which lives to the end of the function; the text of t must not be moved
    // away while id is in use.
    const std::string& id = t->text;
    Test out;
    using K = Test::Kind;
    if (id == "true") {
      out.kind = K::True;
    } else if (id == "false") {
      out.kind = K::False;
    } else if (id == "not") {
      out.kind = K::Not;
      out.tests.push_back(MIRVAK_TRY(test(depth + 1)));
    } else if (id == "anyof" || id == "allof") {
      out.kind = id == "anyof" ? K::AnyOf : K::AllOf;
      MIRVAK_TRY(expect(Tok::Kind::LParen));
      while (true) {
        // A test is required after "(" and after each comma, so "anyof()" fails with "expected a
        // test".
        out.tests.push_back(MIRVAK_TRY(test(depth + 1)));
        auto sep = next();
        if (sep && sep->kind == Tok::Kind::Comma) continue;
        if (sep && sep->kind == Tok::Kind::RParen) break;
        return Err("expected \",\" or \")\", got " + got_form(sep));
      }
    } else if (id == "size") {
      auto tag = next();
      if (!tag || tag->kind != Tok::Kind::Tag || (tag->text != "over" && tag->text != "under"))
        return Err("expected :over or :under, got " + got_form(tag));
      out.kind = tag->text == "over" ? K::SizeOver : K::SizeUnder;
      auto num = next();
      if (!num || num->kind != Tok::Kind::Num) return Err("expected a number, got " + got_form(num));
      // The number has its suffix applied by now. One too large for 64 bits arrives as the ceiling
      // and is kept as such.
      out.limit = num->num;
    } else if (id == "header") {
      out.kind = K::Header;
      out.match = MIRVAK_TRY(match_args_except(false, {}));
      // Header names stay plain strings, while the keys become templates and can hold variable
      // references.
      out.names = MIRVAK_TRY(string_list());
      out.keys = MIRVAK_TRY(template_list());
    } else if (id == "address") {
      out.kind = K::Address;
      out.match = MIRVAK_TRY(match_args_except(true, {}));
      out.names = MIRVAK_TRY(string_list());
      for (const auto& name : out.names) {
        // Case is ignored for the lookup only; out.names keeps the spelling of the script.
        const std::string l = vars::ascii_lower(name);
        if (std::find(kAddressHeaders.begin(), kAddressHeaders.end(), l) == kAddressHeaders.end())
          return Err("address test on non-address header " + display_string(name) +
                     " (RFC 5228 §5.1)");
      }
      out.keys = MIRVAK_TRY(template_list());
    } else if (id == "envelope") {
      MIRVAK_TRY(require_capability("envelope", "the envelope test"));
      // The kind is set after the capability check, and the parts are turned into enum values
      // here, so a part other than from or to fails at parse time and not during a run.
      out.kind = K::Envelope;
      out.match = MIRVAK_TRY(match_args_except(true, {}));
      for (const auto& p : MIRVAK_TRY(string_list())) {
        const std::string l = vars::ascii_lower(p);
        if (l == "from") out.parts.push_back(EnvelopePart::From);
        else if (l == "to") out.parts.push_back(EnvelopePart::To);
        else return Err("unsupported envelope part: " + l);
      }
      out.keys = MIRVAK_TRY(template_list());
    } else if (id == "exists") {
      out.kind = K::Exists;
      out.names = MIRVAK_TRY(string_list());
    } else if (id == "date" || id == "currentdate") {
      // Both tests need the one capability "date"; id only supplies the name for the message.
      MIRVAK_TRY(require_capability("date", id));
      out.kind = id == "date" ? K::Date : K::CurrentDate;
      // The arguments have a fixed order: zone, match tags, a header name for date alone, the date
      // part, then the keys.
      out.zone = MIRVAK_TRY(zone_tag());
      out.match = MIRVAK_TRY(match_args_except(false, {}));
      if (out.kind == K::Date) {
        auto h = next();
        if (!h || h->kind != Tok::Kind::Str) return Err("date needs a header name, got " + got_form(h));
        out.header = std::move(h->text);
      }
      auto p = next();
      if (!p || p->kind != Tok::Kind::Str) return Err("expected a date part, got " + got_form(p));
      out.date_part = MIRVAK_TRY(parse_date_part(p->text));
      out.keys = MIRVAK_TRY(template_list());
    } else if (id == "body") {
      MIRVAK_TRY(require_capability("body", "body"));
      out.kind = K::Body;
      // The transform and the match tags may come in either order, but each group must be in one
      // piece. In ":contains :text :comparator ..." the match run stops at :text, and :comparator
      // then starts a second run, which is refused.
      bool have_transform = false, have_match = false;
      while (peek_is(Tok::Kind::Tag)) {
        const std::string& tag = peek()->text;
        if (tag == "raw" || tag == "text" || tag == "content") {
          if (have_transform) return Err("duplicate body transform");
          have_transform = true;
          // The name is copied as the token is consumed, since tag refers to the token that was
          // peeked at.
          const std::string which = next()->text;
          if (which == "raw") {
            out.transform.kind = BodyTransform::Kind::Raw;
          } else if (which == "text") {
            out.transform.kind = BodyTransform::Kind::Text;
          } else {
            out.transform.kind = BodyTransform::Kind::Content;
            // Of the three transforms, :content alone takes an argument, a list of content types
            // that must follow it directly.
            out.transform.content_types = MIRVAK_TRY(string_list());
          }
        } else {
          if (have_match) return Err("duplicate match arguments");
          have_match = true;
          // The three transform names are left unread so that the loop can take them; without this
          // list they would fail as unknown match tags.
          out.match = MIRVAK_TRY(match_args_except(false, {"raw", "text", "content"}));
        }
      }
      out.keys = MIRVAK_TRY(template_list());
    } else if (id == "hasflag") {
      MIRVAK_TRY(require_capability("imap4flags", "hasflag"));
      out.kind = K::HasFlag;
      out.match = MIRVAK_TRY(match_args_except(false, {}));
      // Keys are split into words before they become templates, so "a b" gives two keys.
      // split_flag_list would not do here: it refuses "*" and "{", which patterns and variable
      // references need.
      for (const auto& flag : split_flag_keys(MIRVAK_TRY(string_list())))
        out.keys.push_back(text_template(flag));
    } else if (id == "string") {
      MIRVAK_TRY(require_capability("variables", "string"));
      out.kind = K::StringTest;
      out.match = MIRVAK_TRY(match_args_except(false, {}));
      // Both lists are templates: the sources give the values to test and the keys what they are
      // compared with.
      out.sources = MIRVAK_TRY(template_list());
      out.keys = MIRVAK_TRY(template_list());
    } else {
      return Err("unknown test: " + id);
    }
    return out;
  }

  // Distinguishes an absent tag, which gives no list and takes no token, from a :flags tag with
  // its list. Keep and fileinto call it right after their name, so the tag has to stand there.
  Result<std::optional<std::vector<std::string>>> flags_tag() {
    if (!(peek_is(Tok::Kind::Tag) && peek()->text == "flags")) return std::nullopt;
    ++pos_;
    MIRVAK_TRY(require_capability("imap4flags", ":flags"));
    return MIRVAK_TRY(split_flag_list(MIRVAK_TRY(string_list())));
  }

  // Reads one command up to and including its ";" or its last block. Depth 0 means the top level
  // of the script. Nested blocks come back through block, and the depth check bounds that
  // recursion.
  Result<Action> command(int depth) {
    if (depth > kMaxNesting) return Err("command too deeply nested");
    auto t = next();
    if (!t || t->kind != Tok::Kind::Ident) return Err("expected a command, got " + got_form(t));
    const std::string& id = t->text;
    Action a;
    using K = Action::Kind;
    if (id == "require") {
      if (depth != 0) return Err("require is only allowed at the top level");
      // Several require commands in a row are accepted, because a require returns before
      // seen_command_ is set.
      if (seen_command_) return Err("require must appear before any other command (RFC 5228 §3.2)");
      for (const auto& name : MIRVAK_TRY(string_list())) {
        const auto& caps = capabilities();
        // "redirect" is accepted although it is not in the capabilities list. The redirect command
        // itself works without any require.
        if (name != "redirect" && std::find(caps.begin(), caps.end(), name) == caps.end())
          return Err("unsupported capability: " + name);
        required_.insert(name);
      }
      MIRVAK_TRY(expect(Tok::Kind::Semi));
      a.kind = K::Require;
      return a;
    }
    // Has to stay below the require branch; set any earlier, it would make the first require
    // refuse itself.
    seen_command_ = true;
    // The if branch takes its own elsif and else, so one that arrives here follows something other
    // than an if, or comes after an else.
    if (id == "else" || id == "elsif") return Err(id + " without a matching if (RFC 5228 §3.1)");
    if (id == "keep") {
      a.kind = K::Keep;
      a.file_flags = MIRVAK_TRY(flags_tag());
      MIRVAK_TRY(expect(Tok::Kind::Semi));
    } else if (id == "discard" || id == "stop") {
      a.kind = id == "discard" ? K::Discard : K::Stop;
      MIRVAK_TRY(expect(Tok::Kind::Semi));
    } else if (id == "fileinto") {
      MIRVAK_TRY(require_capability("fileinto", "fileinto"));
      a.kind = K::FileInto;
      a.file_flags = MIRVAK_TRY(flags_tag());
      auto m = next();
      if (!m || m->kind != Tok::Kind::Str) return Err("fileinto needs a mailbox, got " + got_form(m));
      a.target = text_template(m->text);
      // A constant name is checked now, so the error has a script line. With a variable reference
      // the name is not known until a message is processed, and nothing is checked here.
      if (a.target.literal) MIRVAK_TRY(validate_mailbox(*a.target.literal));
      MIRVAK_TRY(expect(Tok::Kind::Semi));
    } else if (id == "redirect") {
      a.kind = K::Redirect;
      auto m = next();
      if (!m || m->kind != Tok::Kind::Str) return Err("redirect needs an address, got " + got_form(m));
      a.target = text_template(m->text);
      // As for fileinto, only a constant address can be checked while parsing.
      if (a.target.literal) MIRVAK_TRY(validate_redirect_address(*a.target.literal));
      MIRVAK_TRY(expect(Tok::Kind::Semi));
    } else if (id == "setflag" || id == "addflag" || id == "removeflag") {
      MIRVAK_TRY(require_capability("imap4flags", id));
      a.kind = K::Flags;
      a.op = id == "setflag" ? FlagOp::SetFlag : id == "addflag" ? FlagOp::AddFlag : FlagOp::RemoveFlag;
      // Flags are kept as plain strings, not templates, and words inside one string count as
      // separate flags.
      a.flags = MIRVAK_TRY(split_flag_list(MIRVAK_TRY(string_list())));
      MIRVAK_TRY(expect(Tok::Kind::Semi));
    } else if (id == "set") {
      MIRVAK_TRY(require_capability("variables", "set"));
      a.kind = K::Set;
      while (peek_is(Tok::Kind::Tag)) {
        const std::string tag = next()->text;
        const auto m = vars::modifier_from_name(tag);
        if (!m) return Err("unknown set modifier :" + tag);
        const int rank = vars::modifier_rank(*m);
        // Two modifiers with the same rank exclude each other, and this also catches one written
        // twice. The list keeps the order of the script.
        for (vars::Modifier old : a.modifiers)
          if (vars::modifier_rank(old) == rank)
            return Err("conflicting or duplicate set modifier :" + tag);
        a.modifiers.push_back(*m);
      }
      auto name = next();
      if (!name || name->kind != Tok::Kind::Str)
        return Err("set needs a variable name, got " + got_form(name));
      // The name is checked as written and lower-cased when stored below, so "Name" and "name" set
      // the same variable.
      if (!vars_name_ok(name->text))
        return Err(display_string(name->text) + " is not a valid variable name (RFC 5229 §3)");
      auto value = next();
      if (!value || value->kind != Tok::Kind::Str) return Err("set needs a value, got " + got_form(value));
      a.target = text_template(value->text);
      MIRVAK_TRY(expect(Tok::Kind::Semi));
      a.name = vars::ascii_lower(name->text);
    } else if (id == "vacation") {
      MIRVAK_TRY(require_capability("vacation", "vacation"));
      a.kind = K::Vacation;
      Vacation& v = a.vacation;
      // Tags may come in any order, and the first plain string is the reason and ends the loop. A
      // repeated :days, :subject or :from replaces the earlier value, while repeated :addresses
      // lists add up.
      while (true) {
        auto tok = next();
        if (tok && tok->kind == Tok::Kind::Tag) {
          if (tok->text == "days") {
            auto d = next();
            if (!d || d->kind != Tok::Kind::Num) return Err(":days needs a number, got " + got_form(d));
            // The range test comes before the narrowing cast, which would otherwise wrap:
            // 4294967296 would become 0. Zero and values above 4294967295 give 1.
            v.days = (d->num >= 1 && d->num <= std::numeric_limits<std::uint32_t>::max())
                         ? static_cast<std::uint32_t>(d->num)
                         : 1;
          } else if (tok->text == "subject") {
            auto s = next();
            if (!s || s->kind != Tok::Kind::Str) return Err(":subject needs a string, got " + got_form(s));
            v.subject = std::move(s->text);
          } else if (tok->text == "from") {
            auto s = next();
            if (!s || s->kind != Tok::Kind::Str) return Err(":from needs an address, got " + got_form(s));
            // The argument may carry a display name, as in "John <j@x>", and the two parts are
            // stored apart.
            auto from = MIRVAK_TRY(parse_vacation_from(s->text));
            v.from = std::move(from.address);
            v.from_phrase = std::move(from.phrase);
          } else if (tok->text == "addresses") {
            std::vector<std::string> listed = MIRVAK_TRY(string_list());
            for (auto& addr : listed) {
              MIRVAK_TRY(validate_address(addr, "vacation :addresses address",
                                          "vacation :addresses needs non-empty addresses"));
              // An address is moved into the action after its own check. A later bad one fails the
              // whole command, so a partly filled list is never returned.
              v.addresses.push_back(std::move(addr));
            }
          } else {
            return Err(":" + tok->text +
                       " is not supported on vacation (supported: :days :subject :from :addresses)");
          }
          continue;
        }
        if (tok && tok->kind == Tok::Kind::Str) {
          v.reason = std::move(tok->text);
          break;
        }
        return Err("vacation needs a reason string, got " + got_form(tok));
      }
      // A reason of white space alone is refused too, though an accepted reason keeps its white
      // space as written.
      if (core::trim_white_space(v.reason).empty()) return Err("vacation needs a non-empty reason");
      // The limit counts bytes, so text outside ASCII reaches it with fewer characters.
      if (v.reason.size() > 8192) return Err("vacation reason is longer than 8192 bytes");
      MIRVAK_TRY(expect(Tok::Kind::Semi));
    } else if (id == "if") {
      a.kind = K::If;
      // The test is parsed before the block, in script order, and both are complete before the
      // branch is stored. No ";" follows an if.
      Test first = MIRVAK_TRY(test(depth + 1));
      auto body = MIRVAK_TRY(block(depth + 1));
      a.branches.push_back(Branch{std::move(first), std::move(body)});
      // The word is only peeked at. If it is something else, it is the next command and must stay
      // unread for the caller.
      while (peek_ident("elsif")) {
        ++pos_;
        Test cond = MIRVAK_TRY(test(depth + 1));
        auto actions = MIRVAK_TRY(block(depth + 1));
        a.branches.push_back(Branch{std::move(cond), std::move(actions)});
      }
      if (peek_ident("else")) {
        // One else ends the chain: an elsif or a second else after it is read as a command of its
        // own and refused there.
        ++pos_;
        a.else_actions = MIRVAK_TRY(block(depth + 1));
      }
    } else if (id == "include") {
      MIRVAK_TRY(require_capability("include", "include"));
      a.kind = K::Include;
      // Tags may come in any order and may repeat; between :global and :personal the last one
      // written decides.
      while (peek_is(Tok::Kind::Tag)) {
        const std::string tag = next()->text;
        if (tag == "once") a.once = true;
        else if (tag == "global") a.global = true;
        else if (tag == "personal") a.global = false;
        else if (tag == "optional") a.optional = true;
        else return Err("unknown include tag :" + tag);
      }
      auto name = next();
      if (!name || name->kind != Tok::Kind::Str)
        return Err("include needs a script name, got " + got_form(name));
      a.target = text_template(name->text);
      // The included script is chosen when the script is stored, not per message.
      if (!a.target.literal)
        return Err("include needs a constant script name, without variable references (RFC 6609)");
      // Checks the constant name's length and characters, not whether such a script exists.
      MIRVAK_TRY(validate_script_name(*a.target.literal));
      MIRVAK_TRY(expect(Tok::Kind::Semi));
    } else if (id == "return") {
      MIRVAK_TRY(require_capability("include", "return"));
      a.kind = K::Return;
      MIRVAK_TRY(expect(Tok::Kind::Semi));
    } else if (id == "global") {
      MIRVAK_TRY(require_capability("include", "global"));
      a.kind = K::Global;
      for (const auto& name : MIRVAK_TRY(string_list())) {
        if (!vars_name_ok(name))
          return Err(display_string(name) + " is not a valid variable name (RFC 5229 §3)");
        // Lower-cased like the name in set, so both commands refer to a variable in the same form.
        a.names.push_back(vars::ascii_lower(name));
      }
      MIRVAK_TRY(expect(Tok::Kind::Semi));
    } else {
      return Err("unknown command: " + id);
    }
    return a;
  }

 private:
  std::vector<Tok> tokens_;
  // Index of the next unread token. It can exceed the size of tokens_, so compare it with >= and
  // go through peek for access.
  std::size_t pos_ = 0;
  // Becomes true at the first command other than require and stays so; from then on a require is
  // an error.
  bool seen_command_ = false;
  // Capability names exactly as the script wrote them, added while parsing; text_template and
  // require_capability consult it.
  std::set<std::string> required_;
};

// Tells whether a test, or one nested in it, has a template that refers to a match variable.
bool test_uses_match_vars(const Test& t) {
  auto any = [](const std::vector<vars::Template>& l) {
    return std::any_of(l.begin(), l.end(), [](const auto& x) { return x.has_match_reference(); });
  };
  switch (t.kind) {
    case Test::Kind::Not:
    case Test::Kind::AnyOf:
    case Test::Kind::AllOf:
      return std::any_of(t.tests.begin(), t.tests.end(), test_uses_match_vars);
    // The string test is the one kind with templates outside its keys, so its sources are searched
    // as well.
    case Test::Kind::StringTest: return any(t.sources) || any(t.keys);
    // Tests without keys have an empty list here and so answer false. A new kind of test with
    // templates elsewhere would need its own case.
    default: return any(t.keys);
  }
}

// Searches the commands whose target is a template filled in during a run, and the tests and
// blocks of each if. A new command with a template must be added here, or Script::uses_match_vars
// could be false for a script that uses them.
bool actions_use_match_vars(const std::vector<Action>& actions) {
  for (const Action& a : actions) {
    switch (a.kind) {
      case Action::Kind::FileInto:
      case Action::Kind::Redirect:
      case Action::Kind::Set:
        if (a.target.has_match_reference()) return true;
        break;
      case Action::Kind::If:
        for (const auto& b : a.branches)
          if (test_uses_match_vars(b.test) || actions_use_match_vars(b.actions)) return true;
        // The else block belongs to no branch, so the loop above does not reach it.
        if (actions_use_match_vars(a.else_actions)) return true;
        break;
      default: break;
    }
  }
  return false;
}

bool test_needs_text(const Test& t) {
  switch (t.kind) {
    // A raw body test works on the undecoded body; the :text and :content forms make the caller
    // supply decoded text.
    case Test::Kind::Body: return t.transform.kind != BodyTransform::Kind::Raw;
    case Test::Kind::Not:
    case Test::Kind::AnyOf:
    case Test::Kind::AllOf: return std::any_of(t.tests.begin(), t.tests.end(), test_needs_text);
    default: return false;
  }
}

// Tests occur only in an if, so the other commands can be skipped. The search stops at the first
// test that needs the text.
bool actions_need_text(const std::vector<Action>& actions) {
  for (const Action& a : actions) {
    if (a.kind != Action::Kind::If) continue;
    for (const auto& b : a.branches)
      if (test_needs_text(b.test) || actions_need_text(b.actions)) return true;
    if (actions_need_text(a.else_actions)) return true;
  }
  return false;
}

// Collects includes depth first, in script order, from every branch whether or not it would be
// taken in a run. A script included twice is listed twice.
void collect_includes(const std::vector<Action>& actions, std::vector<IncludeRef>& out) {
  for (const Action& a : actions) {
    if (a.kind == Action::Kind::Include && a.target.literal) {
      out.push_back(IncludeRef{*a.target.literal, a.global, a.optional});
    } else if (a.kind == Action::Kind::If) {
      for (const auto& b : a.branches) collect_includes(b.actions, out);
      collect_includes(a.else_actions, out);
    }
  }
}

// Appends one character in the form used in error messages. in_char says which quote surrounds it:
// a double quote is escaped inside a string and a single quote inside a character, and the other
// kind is left bare.
void append_escaped(std::string& out, char32_t c, bool in_char) {
  switch (c) {
    case '\\': out += "\\\\"; return;
    case '\t': out += "\\t"; return;
    case '\r': out += "\\r"; return;
    case '\n': out += "\\n"; return;
    case 0: out += "\\0"; return;
    case '"':
      out += in_char ? "\"" : "\\\"";
      return;
    case '\'':
      out += in_char ? "\\'" : "'";
      return;
    default: break;
  }
  bool printable;
  // Control characters are settled here and the rest of ASCII just below, so the Unicode tables
  // are asked only about characters from U+00A0 up.
  if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) {
    printable = false;
  } else if (c < 0x7f) {
    printable = true;
  } else {
    const auto cat = u_charType(static_cast<UChar32>(c));
    printable = !(cat == U_UNASSIGNED || cat == U_CONTROL_CHAR || cat == U_FORMAT_CHAR ||
                  cat == U_SURROGATE || cat == U_PRIVATE_USE_CHAR || cat == U_LINE_SEPARATOR ||
                  cat == U_PARAGRAPH_SEPARATOR || (cat == U_SPACE_SEPARATOR && c != 0x20));
  }
  if (printable) {
    core::append_utf8(out, c);
  } else {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
    out += buf;
  }
}

}  // namespace

// Puts text from a script into an error message in double quotes, with special characters escaped,
// so a line break in it cannot split the message.
std::string display_string(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    const auto d = core::decode_utf8_one(s.substr(i));
    append_escaped(out, d.code_point, false);
    // The loop ends only because the decoder reports at least one byte consumed, even for a byte
    // it cannot decode.
    i += d.length;
  }
  out += '"';
  return out;
}

std::string display_char(char32_t c) {
  std::string out = "'";
  append_escaped(out, c, true);
  out += '\'';
  return out;
}

std::expected<DatePart, std::string> parse_date_part(std::string_view text) {
  static const std::array<std::pair<std::string_view, DatePart>, 13> parts = {{
      {"year", DatePart::Year}, {"month", DatePart::Month}, {"day", DatePart::Day},
      {"date", DatePart::Date}, {"julian", DatePart::Julian}, {"hour", DatePart::Hour},
      {"minute", DatePart::Minute}, {"second", DatePart::Second}, {"time", DatePart::Time},
      {"iso8601", DatePart::Iso8601}, {"std11", DatePart::Std11}, {"zone", DatePart::Zone},
      {"weekday", DatePart::Weekday}}};
  // Case is ignored, so "Year" is found as "year"; an unknown part is quoted in its lower-case
  // form.
  const std::string l = vars::ascii_lower(text);
  for (const auto& [name, part] : parts)
    if (name == l) return part;
  return std::unexpected(display_string(l) + " is not a date part (RFC 5260 §4)");
}

// The names a require may list, and the same static list on every call. A name here is merely
// accepted: the command or test it belongs to still has to call require_capability. The octet and
// casemap comparators are listed so that scripts may name them, though nothing demands it.
const std::vector<std::string_view>& capabilities() {
  static const std::vector<std::string_view> caps = {
      "fileinto", "vacation", "envelope", "imap4flags", "date", "body", "relational",
      "subaddress", "comparator-i;octet", "comparator-i;ascii-casemap",
      "comparator-i;ascii-numeric", "variables", "include"};
  return caps;
}

namespace {
// At least two digits, so a tab is shown as 0x09 and DEL as 0x7f.
std::string hex_code(char32_t c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%02x", static_cast<unsigned>(c));
  return buf;
}
}  // namespace

// Checks a mailbox name that is already final, with no variable references left to expand.
std::expected<void, std::string> validate_mailbox(std::string_view mailbox) {
  if (mailbox.empty()) return std::unexpected("fileinto needs a non-empty mailbox");
  for (char ch : mailbox) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f)
      return std::unexpected("mailbox name contains a control character (" + hex_code(c) + ")");
  }
  // The shared namespace holds other accounts' mailboxes as IMAP shows
  // them; mail is filed only into the account's own.
  constexpr std::string_view kShared = "Other Users";
  // Refuses the name itself and anything below it, such as "Other Users/x". A name that merely
  // starts alike, such as "Other Users2", passes because no "/" follows.
  if (mailbox == kShared || (mailbox.starts_with(kShared) && mailbox.substr(kShared.size()).starts_with('/')))
    return std::unexpected("fileinto cannot file into the shared namespace (\"Other Users/\")");
  return {};
}

namespace {

// `what` names the address in the errors ("redirect address", ...).
std::expected<void, std::string> validate_address(std::string_view address, std::string_view what,
                                                  std::string_view needs) {
  const std::string w(what);
  // needs is the complete message for an empty address, since each caller words that case
  // differently.
  if (address.empty()) return std::unexpected(std::string(needs));
  // Length is tested before the loops, and it counts bytes, not characters.
  if (address.size() > 320) return std::unexpected(w + " too long");
  for (char ch : address) {
    const auto c = static_cast<unsigned char>(ch);
    // The space is 0x20 and so falls under this test as well. Bytes of 0x80 and above pass here
    // and are left to the mailbox check at the end.
    if (c <= 0x20 || c == 0x7f)
      return std::unexpected(w + " contains a control character or space (" + hex_code(c) + ")");
  }
  for (char ch : address)
    if (std::string_view("<>,;\"\\").find(ch) != std::string_view::npos)
      return std::unexpected(w + " contains " + display_char(static_cast<unsigned char>(ch)));
  // The last "@" divides the address. With "a@" it is at 1 and the size is 2, so the domain is
  // empty and the address is refused; "@x" fails for its empty local part.
  const auto at = address.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 >= address.size())
    return std::unexpected(w + " is not local@domain");
  // The address becomes a RCPT TO of its own (or the sender of a reply):
  // it must be a mailbox SMTP can carry.
  if (auto why = core::mailbox_problem(address))
    return std::unexpected(w + " is not a valid mailbox (" + std::string(*why) + ")");
  return {};
}

}  // namespace

std::expected<void, std::string> validate_redirect_address(std::string_view address) {
  return validate_address(address, "redirect address", "redirect needs a non-empty address");
}

// Accepts a bare address or a name followed by an address in angle brackets. A final ">" decides
// which form it is, and both put the address through validate_address.
std::expected<VacationFrom, std::string> parse_vacation_from(std::string_view text) {
  constexpr std::string_view kWhat = "vacation :from address";
  constexpr std::string_view kNeeds = "vacation :from needs a non-empty address";
  VacationFrom out;
  const std::string_view trimmed = core::trim_white_space(text);
  if (!trimmed.ends_with('>')) {
    // The untrimmed text is checked, so a bare address with spaces around it is refused; in the
    // bracketed form, outer white space is allowed.
    MIRVAK_TRY(validate_address(text, kWhat, kNeeds));
    out.address = std::string(text);
    return out;
  }
  // The last "<" opens the address. An earlier one stays in the name, where the loop below refuses
  // it.
  const std::size_t open = trimmed.rfind('<');
  if (open == std::string_view::npos) return std::unexpected(std::string(kWhat) + " contains '>'");
  // Takes what lies between the brackets. For "J <j@x>" the size is 7 and open is 2, so 3 bytes
  // are taken from index 3: "j@x". The text ends with ">", so the count cannot go below zero.
  const std::string_view address = trimmed.substr(open + 1, trimmed.size() - open - 2);
  MIRVAK_TRY(validate_address(address, kWhat, kNeeds));
  std::string_view phrase = core::trim_white_space(trimmed.substr(0, open));
  // One surrounding pair of quotes is removed. The size test keeps a single quote character from
  // counting as both ends, and escapes are not resolved: a backslash left inside is refused below.
  if (phrase.size() >= 2 && phrase.front() == '"' && phrase.back() == '"') phrase = phrase.substr(1, phrase.size() - 2);
  if (phrase.size() > 256) return std::unexpected(std::string("vacation :from name too long"));
  // Tested before the loop below, which can then rely on decoding whole characters.
  if (!core::is_valid_utf8(phrase)) return std::unexpected(std::string("vacation :from name is not UTF-8"));
  for (std::string_view rest = phrase; !rest.empty();) {
    const auto d = core::decode_utf8_one(rest);
    const char32_t c = d.code_point;
    // Covers CR and LF, so a name that passes always fits on one line.
    if (c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0))
      return std::unexpected("vacation :from name contains a control character (" + hex_code(c) + ")");
    if (c == '<' || c == '>' || c == '"' || c == '\\')
      return std::unexpected("vacation :from name contains " + display_char(c));
    rest.remove_prefix(d.length);
  }
  // The name may be empty, as in "<j@x>"; the address may not.
  out.phrase = std::string(phrase);
  out.address = std::string(address);
  return out;
}

std::expected<void, std::string> validate_script_name(std::string_view name) {
  if (name.empty()) return std::unexpected("include needs a non-empty script name");
  if (name.size() > 128) return std::unexpected("include script name too long");
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    // Both kinds of slash are refused, so a name can never act as a path with several parts.
    if (c < 0x20 || c == '/' || c == '\\' || c == 0x7f)
      return std::unexpected("include script name contains " + display_char(c) +
                             ", which cannot appear in a script name");
  }
  return {};
}

// Splits the strings at white space and keeps each word once, in order of first appearance: the
// list "a b", "b c" gives a, b, c. Words are compared exactly, so two spellings that differ in
// case both stay.
std::vector<std::string> split_flag_keys(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  std::set<std::string_view> seen;
  for (const auto& s : list)
    for (std::string_view w : core::split_white_space(s))
      if (seen.insert(w).second) out.emplace_back(w);
  return out;
}

// Splits like split_flag_keys, then checks that the words can serve as flag names. Used where a
// script sets flags; it returns the whole list or the first error.
std::expected<std::vector<std::string>, std::string> split_flag_list(
    const std::vector<std::string>& list) {
  std::vector<std::string> words = split_flag_keys(list);
  for (const auto& w : words) {
    std::size_t i = 0;
    while (i < w.size()) {
      const auto d = core::decode_utf8_one(std::string_view(w).substr(i));
      const char32_t c = d.code_point;
      // White space needs no test of its own, because the split has already removed it. A
      // backslash is allowed here, since a flag such as \Seen starts with one.
      if (core::is_control(c) || c == '"' || c == '%' || c == '(' || c == ')' || c == '*' ||
          c == '{' || c == '}')
        return std::unexpected("flag " + display_string(w) + " contains " + display_char(c) +
                               ", which IMAP cannot carry in an atom");
      i += d.length;
    }
    if (w == "\\") return std::unexpected("a lone backslash is not a flag");
  }
  // Counted after repeated words are dropped, so naming one flag many times does not use up the
  // limit.
  if (words.size() > kMaxFlags)
    return std::unexpected("too many flags: " + std::to_string(words.size()) + " (max " +
                           std::to_string(kMaxFlags) + ")");
  return words;
}

std::vector<IncludeRef> Script::includes() const {
  std::vector<IncludeRef> out;
  collect_includes(actions, out);
  return out;
}

bool Script::needs_body_text() const { return actions_need_text(actions); }

// Checks size and encoding, then lexes the whole text and parses it command by command. A lexical
// error anywhere is therefore reported before a grammar error, even one on an earlier line. An
// empty script is valid and has no actions.
std::expected<Script, ParseError> parse_located(std::string_view text) {
  if (text.size() > kMaxScriptBytes)
    return std::unexpected(
        ParseError{"script is larger than " + std::to_string(kMaxScriptBytes) + " bytes", 1});
  // Comes before the lexer, which decodes single characters and copies string bytes without
  // checking them again.
  if (!core::is_valid_utf8(text)) return std::unexpected(ParseError{"script is not valid UTF-8", 1});
  std::size_t error_line = 1;
  auto tokens = lex(text, &error_line);
  if (!tokens) return std::unexpected(ParseError{std::move(tokens).error(), error_line});
  Parser p(std::move(*tokens));
  Script s;
  while (!p.at_end()) {
    auto a = p.command(0);
    // The failed command has just read the token it could not use, so last_line points at the
    // place of the error and not at the command's start.
    if (!a) return std::unexpected(ParseError{std::move(a).error(), p.last_line()});
    s.actions.push_back(std::move(*a));
  }
  // Worked out once here, after the last action is in place, because a reference may stand in any
  // of them.
  s.uses_match_vars = actions_use_match_vars(s.actions);
  return s;
}

// The same parse for callers that need only the message; the line number is dropped.
std::expected<Script, std::string> parse(std::string_view text) {
  auto parsed = parse_located(text);
  if (!parsed) return std::unexpected(std::move(parsed.error().message));
  return std::move(*parsed);
}

}  // namespace mirvak::sieve
