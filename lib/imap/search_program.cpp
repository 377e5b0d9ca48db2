/*
 * Parses the text of an IMAP SEARCH into a tree of SKey nodes and evaluates that tree against one
 * message at a time. The text is cut into tokens, a recursive descent over the token stream builds
 * the tree, and limits counted in that shared stream bound its size. Search values and message
 * text are both lower-cased before they are compared, so evaluation can use plain substring or
 * term matching. During evaluation an EvalCache parses and decodes the message on first need and
 * shares the result between the keys of one program. Separate walks over the tree tell which
 * message data it reads and which index terms a match must contain.
 */
#include "imap/search_program.hpp"
#include "core/text.hpp"
#include "imap/summary.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iterator>
#include <span>

#include "core/unicode.hpp"
#include "imap/parse.hpp"
#include "mime/header.hpp"
#include "mime/message.hpp"
#include "store/fts/analyse.hpp"
#include "core/time.hpp"

namespace mirvak::imap {

namespace {

using K = SKey::Kind;

// Unsigned decimal with an optional leading "+" and nothing else.
std::optional<std::uint64_t> parse_number(std::string_view s) {
  // One plus sign is dropped here and from_chars accepts no sign for an unsigned type, so "+5"
  // gives 5 while "++5" and "-5" are refused.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A value beyond 64 bits sets ec, and trailing characters leave p short of the end; "12x" stops
  // at the x and is refused.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Takes off one sign and leaves the digits to parse_number. The magnitude may not exceed
// INT64_MAX, so negating it cannot overflow; the price is that the lowest 64-bit value is refused.
std::optional<std::int64_t> parse_signed(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  auto v = parse_number(s);
  // parse_number would accept a plus of its own, so a second sign such as in "-+5" has to be
  // refused here.
  if (!v || (s.empty() || s.front() == '+')) return std::nullopt;
  if (*v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return neg ? -static_cast<std::int64_t>(*v) : static_cast<std::int64_t>(*v);
}

SKey leaf(K kind) {
  SKey k;
  k.kind = kind;
  return k;
}

SKey flag(std::string name) {
  SKey k = leaf(K::Flag);
  k.name = std::move(name);
  return k;
}

SKey negate(SKey inner) {
  SKey k = leaf(K::Not);
  k.sub.push_back(std::move(inner));
  return k;
}

// A ParsedKey carries either a key or an error text; callers test `key` and hand a failed result
// up unchanged, so the innermost message is the one reported.
ParsedKey fail(std::string text) { return ParsedKey{std::nullopt, std::move(text)}; }
ParsedKey ok(SKey key) { return ParsedKey{std::move(key), {}}; }

// Looks at the characters alone. A token such as "1::" passes here, and parse_seq_set then decides
// whether it is a set.
bool is_seq_token(std::string_view t) {
  return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= '0' && c <= '9') || c == '*' || c == ',' || c == ':';
  });
}

const std::string kTextBudget = "search program too large: at most " + std::to_string(kMaxTextKeys) +
                                " keys that read message text";

}  // namespace

// Splits on spaces and makes each parenthesis a token of its own. A quoted string keeps its
// opening quote as a marker and loses the closing one, so the text "a b" in quotes becomes the
// single token "a b with a leading quote. The marker keeps a quoted parenthesis or keyword from
// being taken for syntax; sarg removes it. An unclosed string or a backslash at the very end fails
// the whole text.
std::optional<std::vector<std::string>> search_tokens(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == ' ') {
      ++i;
    } else if (c == '(' || c == ')') {
      out.emplace_back(1, c);
      ++i;
    } else if (c == '"') {
      std::string tok = "\"";
      ++i;
      bool closed = false;
      while (i < text.size()) {
        char d = text[i];
        if (d == '\\') {
          if (i + 1 >= text.size()) return std::nullopt;
          // The escaped character is copied without its backslash and both are stepped over, so an
          // escaped quote does not end the string.
          tok.push_back(text[i + 1]);
          i += 2;
        } else if (d == '"') {
          ++i;
          closed = true;
          break;
        } else {
          tok.push_back(d);
          ++i;
        }
      }
      if (!closed) return std::nullopt;
      out.push_back(std::move(tok));
    } else {
      std::size_t start = i;
      while (i < text.size() && text[i] != ' ' && text[i] != '(' && text[i] != ')') ++i;
      out.emplace_back(text.substr(start, i - start));
    }
  }
  return out;
}

// Turns a token into an argument by removing the quote marker. An empty quoted string is the
// marker alone and yields an empty argument, which differs from a missing token: that one sets the
// error.
std::optional<std::string> sarg(std::optional<std::string> token, std::string* error) {
  if (!token) {
    *error = "missing search argument";
    return std::nullopt;
  }
  if (!token->empty() && token->front() == '"') return token->substr(1);
  return token;
}

// Consumes the tokens of exactly one key, operands included, which is what lets NOT, OR and
// parentheses call it again for their parts. For "OR SEEN NOT DRAFT" it reads OR, then calls
// itself for SEEN and for NOT, which in turn reads DRAFT. After a failure the stream stands
// somewhere inside the key, so parsing cannot resume from there.
ParsedKey parse_search_key(SearchTokens& tokens, std::uint64_t count, std::uint64_t highest_uid,
                           std::size_t depth) {
  // Checked before a token is read, so nested input is cut off before the recursion can grow the
  // stack without bound.
  if (depth > kMaxSearchDepth) return fail("search too deeply nested");
  auto tok = tokens.next();
  if (!tok) return fail("missing search key");
  // The counter lives in the stream and so covers the whole program; parentheses, NOT and OR count
  // as keys besides their operands.
  if (++tokens.keys > kMaxSearchKeys)
    return fail("search program too large: at most " + std::to_string(kMaxSearchKeys) + " search keys");
  if (*tok == "(") {
    SKey all = leaf(K::And);
    for (;;) {
      // Peeking leaves the closing parenthesis for this loop. If the recursive call read it, it
      // would be counted and refused as an unknown key.
      const std::string* p = tokens.peek();
      if (p == nullptr) return fail("unterminated parenthesis");
      if (*p == ")") {
        tokens.next();
        break;
      }
      auto inner = parse_search_key(tokens, count, highest_uid, depth + 1);
      if (!inner.key) return inner;
      all.sub.push_back(std::move(*inner.key));
    }
    return ok(std::move(all));
  }
  const std::string word = ascii_upper(*tok);
  std::string error;
  // Captures `error` by reference: when no argument comes back, the reason is in `error` and the
  // caller passes it to fail.
  auto arg = [&]() { return sarg(tokens.next(), &error); };
  // Shared by the keys that compare text. The budget is charged before the argument is read, and
  // the limit spans the whole program, not one branch of it.
  auto text_key = [&](K kind, std::string name) -> ParsedKey {
    if (++tokens.text_keys > kMaxTextKeys) return fail(kTextBudget);
    SKey k = leaf(kind);
    k.name = std::move(name);
    auto v = arg();
    if (!v) return fail(error);
    // Message text is lower-cased in the same way before matching, so the comparison itself can be
    // case-sensitive.
    k.value = core::to_lower_full(*v);
    // The needle is analysed once here rather than for each message, and shared by pointer when
    // the key is copied. Header keys use a substring search on single lines and need no terms.
    if (kind != K::Header) k.needle.terms = std::make_shared<const store::fts::NeedleTerms>(k.value);
    return ok(std::move(k));
  };
  auto date_key = [&](K kind) -> ParsedKey {
    // The SENT keys draw on the text budget because they may need the Date field of the message
    // itself; BEFORE, ON and SINCE compare the stored internal date.
    if (kind == K::SentBefore || kind == K::SentOn || kind == K::SentSince)
      if (++tokens.text_keys > kMaxTextKeys) return fail(kTextBudget);
    auto v = arg();
    if (!v) return fail(error);
    auto day = parse_search_date(*v);
    if (!day) return fail("bad " + word + " date (expected d-Mon-yyyy)");
    SKey k = leaf(kind);
    k.day = *day;
    return ok(std::move(k));
  };
  auto number_key = [&](K kind, const char* bad) -> ParsedKey {
    auto v = arg();
    if (!v) return fail(error);
    auto n = parse_number(*v);
    if (!n) return fail(bad);
    SKey k = leaf(kind);
    k.number = *n;
    return ok(std::move(k));
  };
  auto sub = [&]() { return parse_search_key(tokens, count, highest_uid, depth + 1); };

  // No message counts as recent here: OLD therefore matches all messages, while RECENT and NEW
  // match none.
  if (word == "ALL" || word == "OLD") return ok(leaf(K::All));
  if (word == "RECENT" || word == "NEW") return ok(leaf(K::Never));
  static constexpr std::pair<std::string_view, std::string_view> kSystem[] = {
      {"ANSWERED", "\\Answered"}, {"DELETED", "\\Deleted"}, {"DRAFT", "\\Draft"},
      {"FLAGGED", "\\Flagged"},   {"SEEN", "\\Seen"},
  };
  for (auto [key, name] : kSystem) {
    if (word == key) return ok(flag(std::string(name)));
    // Recognises the negated form by length, prefix and remainder: UNSEEN has 6 letters, 4 + 2,
    // and without UN it equals SEEN, giving Not over the \Seen flag.
    if (word.size() == key.size() + 2 && word.starts_with("UN") && std::string_view(word).substr(2) == key)
      return ok(negate(flag(std::string(name))));
  }
  if (word == "KEYWORD" || word == "UNKEYWORD") {
    auto v = arg();
    if (!v) return fail(error);
    return ok(word == "KEYWORD" ? flag(std::move(*v)) : negate(flag(std::move(*v))));
  }
  if (word == "FROM" || word == "TO" || word == "CC" || word == "BCC" || word == "SUBJECT")
    return text_key(K::Header, ascii_lower(word));
  if (word == "HEADER") {
    // The field name must be taken before text_key runs, since text_key reads the next token as
    // the value.
    auto name = arg();
    if (!name) return fail(error);
    return text_key(K::Header, core::to_lower_full(*name));
  }
  if (word == "BODY") return text_key(K::Body, {});
  if (word == "TEXT") return text_key(K::Text, {});
  if (word == "LARGER") return number_key(K::Larger, "bad LARGER argument");
  if (word == "SMALLER") return number_key(K::Smaller, "bad SMALLER argument");
  if (word == "MODSEQ") return number_key(K::Modseq, "bad MODSEQ argument");
  if (word == "BEFORE") return date_key(K::Before);
  if (word == "ON") return date_key(K::On);
  if (word == "SINCE") return date_key(K::Since);
  if (word == "SENTBEFORE") return date_key(K::SentBefore);
  if (word == "SENTON") return date_key(K::SentOn);
  if (word == "SENTSINCE") return date_key(K::SentSince);
  if (word == "UID") {
    // UID sets are resolved against the highest UID, whereas a bare set further down is resolved
    // against the message count; swapping the two would give "*" the wrong meaning.
    auto v = arg();
    if (!v) return fail(error);
    auto set = parse_seq_set(*v, highest_uid);
    if (!set) return fail("bad UID set");
    SKey k = leaf(K::Uid);
    k.set = std::move(*set);
    return ok(std::move(k));
  }
  if (word == "NOT") {
    // Each call to sub continues where the last one stopped in the shared stream, so operands must
    // be parsed in their written order.
    auto inner = sub();
    if (!inner.key) return inner;
    return ok(negate(std::move(*inner.key)));
  }
  if (word == "OR") {
    auto left = sub();
    if (!left.key) return left;
    auto right = sub();
    if (!right.key) return right;
    SKey k = leaf(K::Or);
    k.sub.push_back(std::move(*left.key));
    k.sub.push_back(std::move(*right.key));
    return ok(std::move(k));
  }
  if (word == "OLDER" || word == "YOUNGER")
    return fail(word + " not supported (RFC 5032 WITHIN is not implemented; BEFORE/ON/SINCE are)");
  // Tested on the token as it was read. A quoted "1:3" still has its leading quote and so is not
  // taken for a sequence set.
  if (is_seq_token(*tok)) {
    auto set = parse_seq_set(*tok, count);
    if (!set) return fail("bad sequence set");
    SKey k = leaf(K::Seq);
    k.set = std::move(*set);
    return ok(std::move(k));
  }
  return fail("unsupported search key " + word);
}

// Parses keys until the stream is empty and joins them under one And node, since keys listed side
// by side must all match: "SEEN LARGER 100" gives And(Flag, Larger). Each top-level key starts
// again at depth 0, but the key and text budgets carry on from one to the next.
ParsedKey parse_search_program(std::string_view text, std::uint64_t count, std::uint64_t highest_uid) {
  auto tokens = search_tokens(text);
  if (!tokens) return fail("malformed search criteria");
  SearchTokens stream(std::move(*tokens));
  SKey all = leaf(K::And);
  while (!stream.empty()) {
    auto key = parse_search_key(stream, count, highest_uid, 0);
    if (!key.key) return key;
    all.sub.push_back(std::move(*key.key));
  }
  if (all.sub.empty()) return fail("at least one search key is required");
  return ok(std::move(all));
}

// Reads "1-Feb-1994", with or without surrounding quotes, into a day number that can be compared
// with floor_day's result. The year may carry a plus sign; a minus sign would add a fourth piece
// and fail the count below.
std::optional<std::int64_t> parse_search_date(std::string_view text) {
  std::string_view t = core::trim_white_space(text);
  while (!t.empty() && t.front() == '"') t.remove_prefix(1);
  while (!t.empty() && t.back() == '"') t.remove_suffix(1);
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    auto dash = t.find('-', start);
    pieces.push_back(core::trim_white_space(t.substr(start, dash == std::string_view::npos ? t.npos : dash - start)));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  if (pieces.size() != 3) return std::nullopt;
  auto day = parse_number(pieces[0]);
  if (!day || *day < 1 || *day > 31) return std::nullopt;
  auto month = month_from_abbrev(pieces[1]);
  if (!month) return std::nullopt;
  auto year = parse_signed(pieces[2]);
  if (!year || *year < 1 || *year > 9999) return std::nullopt;
  return core::days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
}

// Separates an optional leading RETURN list from the criteria. Without one, `rest` is the full
// text and the options stay as SearchReturn sets them; with one, `rest` starts right after the
// closing parenthesis, so a following space stays in it. When `error` is set, `rest` and `options`
// have not been filled in.
SearchReturn parse_search_return(std::string_view text) {
  SearchReturn out;
  std::string_view t = text;
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t' || t.front() == '\r' || t.front() == '\n'))
    t.remove_prefix(1);
  // The size test comes first because t[6] is read next; that character also keeps a longer word
  // beginning with RETURN from matching.
  if (t.size() < 7 || !iequals(t.substr(0, 6), "RETURN") ||
      (t[6] != ' ' && t[6] != '\t' && t[6] != '(')) {
    out.rest = std::string(text);
    return out;
  }
  auto open = t.find('(', 6);
  auto close = open == std::string_view::npos ? open : t.find(')', open);
  if (open == std::string_view::npos || close == std::string_view::npos) {
    out.error = "RETURN needs a parenthesised option list";
    return out;
  }
  std::vector<ReturnOption> options;
  for (auto w : core::split_white_space(t.substr(open + 1, close - open - 1))) {
    std::string u = ascii_upper(w);
    ReturnOption o;
    if (u == "MIN") o = ReturnOption::Min;
    else if (u == "MAX") o = ReturnOption::Max;
    else if (u == "ALL") o = ReturnOption::All;
    else if (u == "COUNT") o = ReturnOption::Count;
    else if (u == "SAVE") {
      out.error = "SAVE needs SEARCHRES (RFC 5182), which this server does not implement";
      return out;
    } else {
      out.error = "unknown SEARCH RETURN option " + u;
      return out;
    }
    // Repeated options are dropped and the first occurrence keeps its place: "(MAX MIN MAX)" gives
    // Max, Min.
    if (std::find(options.begin(), options.end(), o) == options.end()) options.push_back(o);
  }
  // An empty list, "RETURN ()", means the same as "RETURN (ALL)".
  if (options.empty()) options.push_back(ReturnOption::All);
  out.options = std::move(options);
  out.rest = std::string(t.substr(close + 1));
  return out;
}

// Cuts at the first white space: "UTF-8 SUBJECT x" gives the charset UTF-8 and the program
// "SUBJECT x". Whether the charset can be used is not decided here; charset_supported answers
// that.
CharsetSplit split_search_charset(std::string_view text) {
  CharsetSplit out;
  std::string_view t = core::trim_white_space(text);
  std::size_t ws = std::string_view::npos;
  for (std::size_t i = 0; i < t.size();) {
    auto d = core::decode_utf8_one(t.substr(i));
    if (d.valid && core::is_white_space(d.code_point)) {
      ws = i;
      break;
    }
    // Advances by whole characters, so a byte inside a multi-byte sequence is not tested as white
    // space. The loop needs a length of at least one even for invalid bytes.
    i += d.length;
  }
  const std::string_view kError = "a charset and at least one search key are required";
  if (ws == std::string_view::npos) {
    out.error = kError;
    return out;
  }
  std::string_view cs = t.substr(0, ws);
  while (!cs.empty() && cs.front() == '"') cs.remove_prefix(1);
  while (!cs.empty() && cs.back() == '"') cs.remove_suffix(1);
  // The separator may be a multi-byte space, so its decoded length is skipped rather than one
  // byte.
  auto after = core::decode_utf8_one(t.substr(ws));
  std::string_view rest = core::trim_white_space(t.substr(ws + after.length));
  if (rest.empty()) {
    out.error = kError;
    return out;
  }
  out.charset = std::string(cs);
  out.program = std::string(rest);
  return out;
}

bool charset_supported(std::string_view charset) {
  std::string_view t = core::trim_white_space(charset);
  while (!t.empty() && t.front() == '"') t.remove_prefix(1);
  while (!t.empty() && t.back() == '"') t.remove_suffix(1);
  return iequals(t, "us-ascii") || iequals(t, "utf-8");
}

namespace {
// Depth-first walk that tests a node before its children and stops at the first hit. It ignores
// the logic of the tree, so a key below NOT or in either branch of OR counts as well.
template <typename Pred>
bool any_key(const SKey& key, Pred pred) {
  if (pred(key)) return true;
  for (const auto& s : key.sub)
    if (any_key(s, pred)) return true;
  return false;
}
}  // namespace

// Names the keys whose answer comes from the message's own bytes. When those are absent, eval can
// still answer header and sent-date keys from a summary or packed lines, but BODY and TEXT then
// come out false.
bool search_needs_raw(const SKey& key) {
  return any_key(key, [](const SKey& k) {
    return k.kind == K::SentBefore || k.kind == K::SentOn || k.kind == K::SentSince || k.kind == K::Header ||
           k.kind == K::Body || k.kind == K::Text;
  });
}
bool search_reads_body(const SKey& key) {
  return any_key(key, [](const SKey& k) { return k.kind == K::Body || k.kind == K::Text; });
}
bool search_uses_modseq(const SKey& key) {
  return any_key(key, [](const SKey& k) { return k.kind == K::Modseq; });
}

bool search_reads_flags(const SKey& key) {
  return any_key(key, [](const SKey& k) { return k.kind == K::Flag; });
}

// Returns the index of the parenthesis that closes the one at `open`. Parentheses inside quoted
// strings are not counted: in (a ")" b) the result is the last character. If `open` is not on an
// opening parenthesis, or the list never closes, there is no result.
std::optional<std::size_t> matching_paren(std::string_view text, std::size_t open) {
  if (open >= text.size() || text[open] != '(') return std::nullopt;
  std::size_t depth = 1;
  bool quoted = false;
  for (std::size_t i = open + 1; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      // Steps over the escaped character, so an escaped quote does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') quoted = false;
      continue;
    }
    if (c == '"') quoted = true;
    else if (c == '(') ++depth;
    else if (c == ')' && --depth == 0) return i;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Evaluation.

namespace {

// Division rounds toward zero, which would put the second before the epoch on day 0. The
// correction makes -1 give day -1, while -86400 has no remainder and stays at -1.
std::int64_t floor_day(std::int64_t secs) {
  std::int64_t d = secs / 86400;
  if (secs % 86400 < 0) --d;
  return d;
}

// Replaces in one pass without looking again at inserted text. `from` must not be empty: an empty
// pattern would be found at the same position forever.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  std::string out;
  out.reserve(s.size());
  for (;;) {
    auto hit = s.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(s, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  out.append(s, pos, std::string::npos);
  return out;
}

// The unfolded lines of a text's header section (before the first empty
// line, or the whole text).
std::vector<std::string> header_lines(std::string_view text) {
  // Without an empty line find returns npos, and substr then takes the whole text.
  auto end = text.find("\r\n\r\n");
  std::string head(text.substr(0, end));
  // Unfolding must precede the split into lines, or a folded value would be cut at its first line
  // break. Each fold becomes one space.
  head = replace_all(std::move(head), "\r\n\t", " ");
  head = replace_all(std::move(head), "\r\n ", " ");
  std::vector<std::string> lines;
  std::size_t pos = 0;
  for (;;) {
    auto lf = head.find('\n', pos);
    std::string line = head.substr(pos, lf == std::string::npos ? std::string::npos : lf - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (lf == std::string::npos) break;
    pos = lf + 1;
  }
  return lines;
}

// The lower-cased text of a header value as a reader sees it: unfolded,
// RFC 2047 encoded words decoded, 8-bit octets read as UTF-8.
std::string header_text(std::string_view value) {
  return core::to_lower_full(core::decode_utf8_lossy(mime::decode_text(value)));
}

// Appends the line of one header field, "name: value" with the name and
// the decoded value lower-cased. A field of ASCII bytes without an encoded
// word decodes to its unfolded, trimmed value as it stands, which is
// lower-cased in place there (`scratch` holds the unfolded value): no
// string of its own for each step.
void append_decoded_header_line(const mime::Header& h, std::string& out, std::string& scratch) {
  // For ASCII text byte-wise lower-casing gives the same result as the full Unicode one, and "=?"
  // opens an encoded word, so its absence means there is nothing to decode.
  if (core::is_ascii(h.name) && core::is_ascii(h.value) && h.value.find("=?") == std::string_view::npos) {
    const std::size_t from = out.size();
    scratch.clear();
    mime::unfold_into(h.value, scratch);
    const std::string_view value = core::trim_white_space(scratch);
    // Leaves room for ": " and for the line break header_block adds after the line.
    out.reserve(from + h.name.size() + 2 + value.size() + 1);
    out += h.name;
    out += ": ";
    out += value;
    // Starts at `from` because header_block passes a string that already holds earlier lines.
    for (std::size_t i = from; i < out.size(); ++i) out[i] = core::ascii_lower(out[i]);
    return;
  }
  out += core::to_lower_full(core::decode_utf8_lossy(h.name));
  out += ": ";
  out += header_text(h.value);
}

// Whether a field is one whose name is followed by white space before its
// colon, which is left out of the lines (it never matches a header key).
bool spaced_name(std::string_view raw, const mime::Header& h) {
  // Relies on h.start being the name's offset in `raw`, so both must come from the same message.
  // For "Subject : x" the byte after the name is a space, not a colon, and the field is skipped.
  const std::size_t colon = h.start + h.name.size();
  return colon >= raw.size() || raw[colon] != ':';
}

// The header fields of a message's own header as "name: value" lines, name
// and decoded value lower-cased. A field whose name is followed by white
// space before its colon is left out (it never matches a header key).
void decoded_header_lines(const mime::Message& msg, std::vector<std::string>& lines) {
  const std::string_view raw = msg.raw();
  std::string scratch;
  for (const auto& h : msg.root().headers) {
    if (spaced_name(raw, h)) continue;
    append_decoded_header_line(h, lines.emplace_back(), scratch);
  }
}

// A message's decoded header lines, each ended by a line break, then an
// empty line: written into one string.
std::string header_block(const mime::Message& msg) {
  const std::string_view raw = msg.raw();
  const auto& headers = msg.root().headers;
  // The count covers ": " and a line break for each field plus the final empty line. It is an
  // estimate, as decoding may change the length of a value.
  std::size_t bytes = 1;
  for (const auto& h : headers) bytes += h.name.size() + h.value.size() + 3;
  std::string out;
  out.reserve(bytes);
  std::string scratch;
  for (const auto& h : headers) {
    if (spaced_name(raw, h)) continue;
    append_decoded_header_line(h, out, scratch);
    out += '\n';
  }
  out += '\n';
  return out;
}

// The text of a text or HTML part as searches read it, lower-cased, with a
// line break after it: its transfer encoding removed, converted from its
// charset to UTF-8, HTML without its markup. Plain ASCII text in an
// ASCII-compatible charset needs none of that and is taken as it stands,
// unless `thorough` asks for every step.
std::string text_piece(const mime::Message& msg, std::size_t i, bool thorough) {
  const auto& p = msg.part(i);
  const std::string_view raw = msg.raw_body(i);
  std::string text;
  // HTML can never take the short way, since its tags must be stripped, and Base64 or
  // quoted-printable bytes may be ASCII and still not be the text.
  bool plain = !thorough && p.kind == mime::PartKind::Text && p.encoding != mime::TransferEncoding::Base64 &&
               p.encoding != mime::TransferEncoding::QuotedPrintable;
  if (plain) {
    const auto cs = p.charset();
    plain = (!cs || *cs == "us-ascii" || *cs == "utf-8") && core::is_ascii(raw);
  }
  if (plain) {
    text.reserve(raw.size() + 1);
    text.assign(raw);
  } else {
    text = msg.body_text(i).data;
    if (p.kind == mime::PartKind::Html) text = mime::strip_tags(text);
  }
  if (plain || (!thorough && core::is_ascii(text))) {
    core::ascii_lower_in_place(text);
  } else {
    text = core::to_lower_full(core::decode_utf8_lossy(text));
  }
  // Keeps the last word of one piece from running into the first word of the next when pieces are
  // joined.
  text += '\n';
  return text;
}

// The readable text of a message's body, lower-cased, in pieces that each
// end with a line break: each text part's text (text_piece), and each
// attached message's header lines (then an empty line) and text; other
// parts are not text and are left out.
void decoded_body_pieces(const mime::Message& msg, std::vector<std::string>& out, bool thorough) {
  // Appends to `out` without clearing it, because callers have already put the header piece first.
  // An attached message is handled by calling itself, so messages nested inside it are covered
  // too.
  const auto& parts = msg.parts();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto& p = parts[i];
    if (p.kind == mime::PartKind::Text || p.kind == mime::PartKind::Html) {
      out.push_back(text_piece(msg, i, thorough));
    } else if (p.kind == mime::PartKind::Message && p.message) {
      out.push_back(header_block(*p.message));
      decoded_body_pieces(*p.message, out, thorough);
    }
  }
}

// What evaluating keys on one message computes once: the parsed message,
// its decoded header lines, the pieces of its text, body and whole text in
// one string, and the sent day. `reference` decodes and evaluates BODY and
// TEXT the plain way (eval_search_reference).
struct EvalCache {
  // Keeps a reference, so the SearchMsg must outlive the cache. One cache serves one message; its
  // fields are filled on first use and then reused.
  EvalCache(const SearchMsg& m, bool plain) : msg(m), reference(plain) {}
  const SearchMsg& msg;
  const bool reference;
  std::optional<mime::Message> parsed;
  std::optional<std::vector<std::string>> lines;
  // Piece 0 is the header block (filled only for TEXT); the body's pieces
  // follow.
  std::optional<std::vector<std::string>> pieces;
  bool header_piece = false;
  std::optional<std::string> body_text;
  std::optional<std::string> whole;
  std::optional<std::vector<std::string>> body_seq, whole_seq;
  // Two levels of optional: the outer one says the day was computed, the inner one that a day was
  // found. A missing date is thus remembered and not looked for again.
  std::optional<std::optional<std::int64_t>> sent;

  const mime::Message& message() {
    // Dereferences `raw` unchecked, so callers must know that the bytes are present; eval tests
    // this before it gets here.
    if (!parsed) parsed = mime::parse(*msg.raw);
    return *parsed;
  }
  const std::vector<std::string>& header() {
    // The summary stands in only when the bytes are absent; if both exist, the lines are decoded
    // from the bytes.
    if (!msg.raw && msg.summary) return msg.summary->lines;
    if (!lines) {
      lines.emplace();
      decoded_header_lines(message(), *lines);
    }
    return *lines;
  }
  std::vector<std::string>& all_pieces() {
    if (!pieces) {
      // Creates one empty string, the slot for the header. The body follows from index 1, so BODY
      // alone never pays for the header text.
      pieces.emplace(1);
      // A message without an empty line is all header.
      const std::string_view raw = *msg.raw;
      if (raw.find("\r\n\r\n") != raw.npos || raw.find("\n\n") != raw.npos)
        decoded_body_pieces(message(), *pieces, reference);
    }
    return *pieces;
  }
  // The span points into `pieces`, which must not gain or lose elements while it is in use;
  // text_pieces changes element 0 in place.
  std::span<const std::string> body_pieces() { return std::span<const std::string>(all_pieces()).subspan(1); }
  std::span<const std::string> text_pieces() {
    auto& all = all_pieces();
    // Without this flag a second TEXT key would append the header lines again. The result has the
    // same layout as header_block: one line per field, then an empty line.
    if (!header_piece) {
      for (const auto& l : header()) {
        all[0] += l;
        all[0] += '\n';
      }
      all[0] += '\n';
      header_piece = true;
    }
    return all;
  }
  const std::string& body() {
    if (!body_text) {
      body_text.emplace();
      for (const auto& p : body_pieces()) *body_text += p;
    }
    return *body_text;
  }
  const std::string& text() {
    if (!whole) {
      whole.emplace();
      for (const auto& p : text_pieces()) *whole += p;
    }
    return *whole;
  }
  // The analysed terms of the body and of the whole text, made once.
  const std::vector<std::string>& body_terms() {
    if (!body_seq) body_seq = store::fts::tokenize_seq(body());
    return *body_seq;
  }
  const std::vector<std::string>& text_terms() {
    if (!whole_seq) whole_seq = store::fts::tokenize_seq(text());
    return *whole_seq;
  }
  std::optional<std::int64_t> sent_day() {
    // A summary is preferred over packed data when there are no bytes. With none of the three,
    // SearchMsg::sent_day returns no day and the SENT keys are false.
    if (!msg.raw && msg.summary) return msg.summary->sent_day;
    if (!msg.raw && msg.packed) return msg.packed->sent_day;
    if (!sent) sent = SearchMsg::sent_day(msg.raw);
    return *sent;
  }
};

// Whether the text (the body's, or the whole) holds the needle: the fast
// way, or with every term made.
bool text_holds(const SKey& key, EvalCache& c, bool whole) {
  if (c.reference) {
    // The analysed match may decline to answer by returning no value; the plain substring search
    // then decides.
    if (auto hit = store::fts::analyzed_match(whole ? c.text_terms() : c.body_terms(), key.value)) return *hit;
    return store::fts::contains_ci(whole ? c.text() : c.body(), key.value);
  }
  // Serves keys without prepared terms. It is declared outside the branch because `needle` goes on
  // pointing into it.
  std::optional<store::fts::NeedleTerms> local;
  const store::fts::NeedleTerms* needle = key.needle.terms.get();
  if (needle == nullptr) needle = &local.emplace(key.value);
  // A needle that yields no terms cannot be looked up by term, so it is searched as a substring of
  // the joined text.
  if (!needle->has_terms()) return store::fts::contains_ci(whole ? c.text() : c.body(), key.value);
  return needle->find(whole ? c.text_pieces() : c.body_pieces());
}

bool flag_held(const SearchMsg& m, std::string_view name) {
  for (const auto& f : m.flags)
    if (iequals(f, name)) return true;
  return false;
}

// Walks the tree recursively and short-circuits, so a cheap key written early can save parsing the
// message for a later one. Data a message lacks makes a key false rather than an error, and NOT
// turns that into true: NOT BEFORE matches a message without an internal date.
bool eval(const SKey& key, EvalCache& c) {
  const SearchMsg& m = c.msg;
  switch (key.kind) {
    case K::All: return true;
    case K::Never: return false;
    case K::Seq: return in_set(key.set, m.seq);
    case K::Uid: return in_set(key.set, m.uid);
    case K::Flag: return flag_held(m, key.name);
    // Both size tests are strict, so a message of exactly the given size is neither larger nor
    // smaller.
    case K::Larger: return m.size > key.number;
    case K::Smaller: return m.size < key.number;
    case K::Before: return m.internal_date && floor_day(*m.internal_date) < key.day;
    case K::On: return m.internal_date && floor_day(*m.internal_date) == key.day;
    case K::Since: return m.internal_date && floor_day(*m.internal_date) >= key.day;
    case K::SentBefore: {
      auto d = c.sent_day();
      return d && *d < key.day;
    }
    case K::SentOn: {
      auto d = c.sent_day();
      return d && *d == key.day;
    }
    case K::SentSince: {
      auto d = c.sent_day();
      return d && *d >= key.day;
    }
    case K::Header: {
      if (!m.raw && !m.summary && m.packed) {
        // Each packed line is a 4-byte length in native byte order followed by that many bytes;
        // fewer than 4 remaining bytes end the walk.
        for (std::string_view rest = m.packed->lines; rest.size() >= 4;) {
          std::uint32_t n = 0;
          // memcpy is used because the length may sit at an unaligned address.
          std::memcpy(&n, rest.data(), 4);
          // substr limits the line to what is left, and the next step uses the line's real size,
          // so a length that is too large cannot move past the end.
          const std::string_view line = rest.substr(4, n);
          rest.remove_prefix(4 + line.size());
          // The size test guards the index that follows. Requiring a colon right after the name
          // keeps "to" from matching a "to-x:" line.
          if (line.size() <= key.name.size() || !line.starts_with(key.name) || line[key.name.size()] != ':') continue;
          if (line.substr(key.name.size() + 1).find(key.value) != std::string_view::npos) return true;
        }
        return false;
      }
      if (!m.raw && !m.summary) return false;
      for (const auto& line : c.header()) {
        if (line.size() <= key.name.size() || !line.starts_with(key.name) || line[key.name.size()] != ':') continue;
        // Several fields may share a name, so the loop goes on until one value contains the text.
        // An empty search value is found in any value and so tests for the field's presence.
        if (std::string_view(line).substr(key.name.size() + 1).find(key.value) != std::string_view::npos) return true;
      }
      return false;
    }
    case K::Body: return m.raw && text_holds(key, c, false);
    case K::Text: return m.raw && text_holds(key, c, true);
    case K::Modseq: return m.modseq >= key.number;
    // Not needs one child and Or two; the parser builds them that way, and a key put together
    // elsewhere must do the same, as the children are read unchecked.
    case K::Not: return !eval(key.sub.front(), c);
    case K::Or: return eval(key.sub[0], c) || eval(key.sub[1], c);
    case K::And:
      for (const auto& s : key.sub)
        if (!eval(s, c)) return false;
      return true;
  }
  return false;
}

}  // namespace

// Takes the day as the sender wrote it, ignoring time and zone: "Tue, 1 Jul 2003 23:50:00 -0700"
// is 1 July. The first Date field decides; if it cannot be read there is no day, even if another
// follows.
std::optional<std::int64_t> SearchMsg::sent_day(const std::optional<std::string>& raw) {
  if (!raw) return std::nullopt;
  const auto lines = header_lines(core::decode_utf8_lossy(*raw));
  const std::string* date = nullptr;
  for (const auto& line : lines) {
    if (line.size() < 6) continue;
    if (iequals(std::string_view(line).substr(0, 5), "date:")) {
      date = &line;
      break;
    }
  }
  if (date == nullptr) return std::nullopt;
  std::string_view rest = core::trim_white_space(std::string_view(*date).substr(5));
  // Drops an optional weekday, so that the day number is the first word in either form.
  if (auto comma = rest.find(','); comma != std::string_view::npos)
    rest = core::trim_white_space(rest.substr(comma + 1));
  auto words = core::split_white_space(rest);
  if (words.size() < 3) return std::nullopt;
  auto day = parse_number(words[0]);
  if (!day || *day > UINT32_MAX || *day < 1 || *day > 31) return std::nullopt;
  auto month = month_from_abbrev(words[1]);
  if (!month) return std::nullopt;
  // A four-digit year at most (two- and three-digit years are the obsolete
  // forms counted from 1900 or 2000), as a SEARCH date argument.
  auto year = parse_signed(words[2]);
  if (!year || *year < 0 || *year > 9999) return std::nullopt;
  std::int64_t y = *year;
  // Years 0 to 49 get 2000 and 50 to 999 get 1900: 49 becomes 2049, 94 becomes 1994 and 103
  // becomes 2003.
  if (y <= 999) y += y < 50 ? 2000 : 1900;
  return core::days_from_civil(y, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
}

// Gives the lines in the form that a Header key is compared with. They are strings of their own,
// so they stay valid after the parsed message is gone.
std::vector<std::string> search_header_lines(std::string_view raw) {
  std::vector<std::string> lines;
  decoded_header_lines(mime::parse(raw), lines);
  return lines;
}

// Element 0 is the header block, and the body's pieces follow if there is an empty line, the same
// layout that EvalCache builds.
std::vector<std::string> search_text_pieces(const mime::Message& msg) {
  // As a search evaluates BODY and TEXT on a message it has the bytes of.
  std::vector<std::string> pieces;
  pieces.push_back(header_block(msg));
  if (search_reads_body(msg)) decoded_body_pieces(msg, pieces, false);
  return pieces;
}

std::string search_header_piece(const mime::Message& msg) { return header_block(msg); }

// Unlike the overload for keys, this asks about the message. The test has to agree with the one in
// EvalCache::all_pieces, or the pieces given out would differ from those a search reads.
bool search_reads_body(const mime::Message& msg) {
  // A message without an empty line is all header.
  const std::string_view raw = msg.raw();
  return raw.find("\r\n\r\n") != raw.npos || raw.find("\n\n") != raw.npos;
}

bool eval_search(const SKey& key, const SearchMsg& msg) {
  EvalCache cache(msg, false);
  return eval(key, cache);
}

// Differs from eval_search in BODY and TEXT alone: parts go through every decoding step and
// matching works on the full term lists, so its answers can be compared with those of the fast
// way.
bool eval_search_reference(const SKey& key, const SearchMsg& msg) {
  EvalCache cache(msg, true);
  return eval(key, cache);
}

namespace {

// The required terms of a key, or none when it requires nothing.
std::optional<std::set<std::string>> required(const SKey& key) {
  // No value means "no restriction", which is not the same as an empty set; branches that end up
  // without terms therefore return no value.
  switch (key.kind) {
    case K::Body:
    case K::Text: {
      // Terms without postings narrow nothing.
      auto terms = store::fts::tokenize(key.value);
      std::erase_if(terms, [](const std::string& t) { return store::fts::unposted(t); });
      if (terms.empty()) return std::nullopt;
      return terms;
    }
    case K::And: {
      std::optional<std::set<std::string>> all;
      // All children must match, so their terms are united. A child that requires nothing is
      // skipped, since the others still hold.
      for (const auto& s : key.sub) {
        auto r = required(s);
        if (!r) continue;
        if (!all) all.emplace();
        all->insert(r->begin(), r->end());
      }
      return all;
    }
    case K::Or: {
      auto left = required(key.sub[0]);
      auto right = required(key.sub[1]);
      // A message may match through either side, so one side without requirements leaves the whole
      // key without any. Otherwise only shared terms are certain: {apple, red} and {apple, green}
      // leave {apple}.
      if (!left || !right) return std::nullopt;
      std::set<std::string> both;
      std::set_intersection(left->begin(), left->end(), right->begin(), right->end(),
                            std::inserter(both, both.end()));
      if (both.empty()) return std::nullopt;
      return both;
    }
    // NOT lands here on purpose of correctness: a term below it must not be demanded, or the
    // messages lacking it, which do match, would be lost.
    default: return std::nullopt;
  }
}

}  // namespace

// The terms are necessary but not sufficient, so candidates found by them still need eval_search.
// An empty set means the index cannot narrow the search, not that nothing matches.
std::set<std::string> fts_required_terms(const SKey& key) {
  auto r = required(key);
  return r ? std::move(*r) : std::set<std::string>();
}

}  // namespace mirvak::imap
