/*
 * Turns the argument text of STATUS, LIST and CREATE into request structs, writes the STATUS
 * response line and decides which mailbox names a LIST pattern matches. Each command parser
 * returns a variant holding either the request or a sentence saying what was wrong, and stops at
 * the first error. The LIST parser works from left to right, each step leaving a shorter view of
 * the text for the next, with closing_paren finding where a bracketed part ends. Nothing is kept
 * between calls.
 */
#include "imap/mailbox_args.hpp"

#include <algorithm>

#include "core/unicode.hpp"
#include "imap/parse.hpp"

namespace mirvak::imap {

namespace {



// White space is judged by code point, not by byte. A byte that is not valid UTF-8 counts as text
// and ends the skipping.
std::string_view skip_white(std::string_view s) {
  while (!s.empty()) {
    auto d = core::decode_utf8_one(s);
    if (!d.valid || !core::is_white_space(d.code_point)) break;
    s.remove_prefix(d.length);
  }
  return s;
}

// The first word (up to white space) and the rest after it.
std::pair<std::string_view, std::string_view> first_word(std::string_view s) {
  // For "STATUS (SIZE)" this gives "STATUS" and " (SIZE)": the rest keeps its leading space, which
  // callers skip themselves. Invalid bytes stay part of the word.
  std::size_t i = 0;
  while (i < s.size()) {
    auto d = core::decode_utf8_one(s.substr(i));
    if (d.valid && core::is_white_space(d.code_point)) break;
    i += d.length;
  }
  return {s.substr(0, i), s.substr(i)};
}

// A name's position is its StatusItem value: parsing casts the index to the enum and
// status_item_name indexes back. The order must therefore follow the enum's declaration, or items
// would be answered under each other's names.
constexpr std::array<std::string_view, 8> kItemNames = {"MESSAGES", "RECENT", "UIDNEXT", "UIDVALIDITY",
                                                        "UNSEEN", "HIGHESTMODSEQ", "SIZE", "DELETED"};

}  // namespace

// `open` must be the index of a '(' so that the depth starts at 1. In `("a)" (b))` the ')' at 3 is
// quoted and skipped, the '(' at 6 raises the depth to 2, the ')' at 8 lowers it to 1 and the one
// at 9 ends the search. Brackets or quotes left open give nullopt.
std::optional<std::size_t> closing_paren(std::string_view text, std::size_t open) {
  int depth = 0;
  bool in_quote = false;
  for (std::size_t i = open; i < text.size(); ++i) {
    char c = text[i];
    if (in_quote) {
      // The character after a backslash is stepped over, so an escaped quote does not end the
      // quoted string.
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_quote = false;
      continue;
    }
    if (c == '"')
      in_quote = true;
    else if (c == '(')
      ++depth;
    else if (c == ')' && --depth == 0)
      return i;
  }
  return std::nullopt;
}

// ---- STATUS ---------------------------------------------------------------

std::optional<StatusItem> parse_status_item(std::string_view word) {
  auto up = ascii_upper(word);
  for (std::size_t i = 0; i < kItemNames.size(); ++i)
    if (up == kItemNames[i]) return static_cast<StatusItem>(i);
  return std::nullopt;
}

std::string_view status_item_name(StatusItem item) { return kItemNames[static_cast<std::size_t>(item)]; }

std::variant<StatusRequest, std::string> parse_status_request(std::string_view args) {
  auto open = args.find('(');
  auto close = args.rfind(')');
  // The order check also keeps the length taken below from wrapping around for text such as ")(".
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    return std::string("STATUS needs a parenthesised item list");
  auto names = split_args(args.substr(0, open));
  if (names.empty() || names[0].empty()) return std::string("STATUS needs a mailbox");
  StatusRequest req;
  req.mailbox = std::move(names[0]);
  for (auto w : core::split_white_space(args.substr(open + 1, close - open - 1))) {
    auto item = parse_status_item(w);
    if (!item) return "unknown STATUS item " + std::string(w);
    // Items stay in the order asked, repeats included, unlike in the STATUS return option of LIST,
    // which drops repeats.
    req.items.push_back(*item);
  }
  if (req.items.empty()) return std::string("STATUS needs at least one item");
  return req;
}

std::string status_response(std::string_view name, const std::vector<StatusItem>& items, const StatusValues& values) {
  std::string out = "* STATUS " + quoted(name) + " (";
  bool first = true;
  for (auto item : items) {
    if (!first) out += ' ';
    first = false;
    out += status_item_name(item);
    out += ' ';
    out += std::to_string(values[item]);
  }
  out += ")\r\n";
  return out;
}

// ---- LIST -----------------------------------------------------------------

std::variant<ListRequest, std::string> parse_list_command(std::string_view args) {
  ListRequest req;
  std::string_view rest = skip_white(args);
  if (!rest.empty() && rest.front() == '(') {
    auto close = closing_paren(rest, 0);
    if (!close) return std::string("unbalanced LIST selection options");
    // Records whether an option was given that RECURSIVEMATCH can go with. REMOTE is accepted
    // without effect and does not count, so RECURSIVEMATCH with REMOTE alone is refused.
    bool other = false;
    for (auto w : core::split_white_space(rest.substr(1, *close - 1))) {
      auto up = ascii_upper(w);
      if (up == "REMOTE") {
      } else if (up == "RECURSIVEMATCH") {
        req.recursive_match = true;
      } else if (up == "SUBSCRIBED") {
        req.select_subscribed = true;
        other = true;
      } else {
        return "unsupported LIST selection option " + up;
      }
    }
    if (req.recursive_match && !other) return std::string("RECURSIVEMATCH must accompany another selection option");
    rest = rest.substr(*close + 1);
  }
  auto ref = take_arg(rest);
  if (!ref) return std::string("LIST needs a reference name");
  req.reference = std::move(ref->first);
  rest = skip_white(ref->second);
  if (!rest.empty() && rest.front() == '(') {
    auto close = closing_paren(rest, 0);
    if (!close) return std::string("unbalanced LIST pattern list");
    std::string_view inner = rest.substr(1, *close - 1);
    while (auto p = take_arg(inner)) {
      req.patterns.push_back(std::move(p->first));
      inner = p->second;
    }
    if (req.patterns.empty()) return std::string("LIST needs at least one pattern");
    rest = rest.substr(*close + 1);
  } else {
    auto pat = take_arg(rest);
    if (!pat) return std::string("LIST needs a mailbox pattern");
    req.patterns.push_back(std::move(pat->first));
    rest = pat->second;
  }
  rest = skip_white(rest);
  if (rest.empty()) return req;
  if (rest.size() < 6 || !iequals(rest.substr(0, 6), "RETURN"))
    return "unexpected LIST argument " + std::string(rest);
  auto open = rest.find('(', 6);
  if (open == std::string_view::npos) return std::string("RETURN needs a parenthesised list");
  auto close = closing_paren(rest, open);
  if (!close) return std::string("unbalanced LIST RETURN options");
  // Trimming makes "RETURN ( )" an empty list, which is accepted and asks for nothing.
  std::string_view opts = core::trim_white_space(rest.substr(open + 1, *close - open - 1));
  // Each branch must leave `opts` shorter and without leading white space; a space left in front
  // would make first_word return an empty word, refused as an unsupported option.
  while (!opts.empty()) {
    auto [word, after] = first_word(opts);
    auto up = ascii_upper(word);
    if (up == "STATUS") {
      after = skip_white(after);
      auto sopen = after.find('(');
      if (sopen == std::string_view::npos) return std::string("STATUS return option needs an item list");
      auto sclose = closing_paren(after, sopen);
      if (!sclose) return std::string("unbalanced STATUS item list");
      std::vector<StatusItem> items;
      for (auto w : core::split_white_space(after.substr(sopen + 1, *sclose - sopen - 1))) {
        auto item = parse_status_item(w);
        if (!item) return "unknown STATUS item " + std::string(w);
        // An item named twice is kept once, at its first place.
        if (std::find(items.begin(), items.end(), *item) == items.end()) items.push_back(*item);
      }
      if (items.empty()) return std::string("STATUS return option needs at least one item");
      req.status_items = std::move(items);
      opts = skip_white(after.substr(*sclose + 1));
    } else if (up == "CHILDREN") {
      opts = skip_white(after);
    } else if (up == "SUBSCRIBED") {
      req.return_subscribed = true;
      opts = skip_white(after);
    } else {
      return "unsupported LIST return option " + up;
    }
  }
  return req;
}

bool list_matches(std::string_view pattern_in, std::string_view name) {
  // A run of wildcards matches what its widest member matches: "%*%" is
  // "*", "%%" is "%". Folding runs keeps the backtracking small.
  std::string pattern;
  pattern.reserve(pattern_in.size());
  for (char c : pattern_in) {
    bool wild = c == '*' || c == '%';
    if (wild && !pattern.empty() && (pattern.back() == '*' || pattern.back() == '%')) {
      if (c == '*') pattern.back() = '*';
      continue;
    }
    pattern.push_back(c);
  }
  struct Star {
    std::size_t p;  // pattern index of the wildcard
    std::size_t n;  // name position up to which it has taken characters
  };
  std::vector<Star> stack;
  std::size_t p = 0, n = 0;
  std::uint64_t steps = 0;
  for (;;) {
    // Patterns with several wildcards can backtrack for very long, so both loops count towards one
    // cap, and passing it counts as no match.
    if (++steps > kListMatchStepCap) return false;
    // Wildcards are tested before plain characters and start by taking nothing. For "*b" on "abab"
    // the star first takes "a", the "b" matches but "ab" is left over, so it grows to "aba" and
    // the last "b" completes the match.
    if (p < pattern.size() && (pattern[p] == '*' || pattern[p] == '%')) {
      stack.push_back({p, n});
      ++p;
      continue;
    }
    if (p < pattern.size() && n < name.size() && pattern[p] == name[n]) {
      ++p;
      ++n;
      continue;
    }
    if (p == pattern.size() && n == name.size()) return true;
    // Backtrack: the innermost wildcard that can take one more character.
    for (;;) {
      if (stack.empty()) return false;
      if (++steps > kListMatchStepCap) return false;
      auto& top = stack.back();
      if (top.n < name.size() && (pattern[top.p] == '*' || name[top.n] != '/')) {
        ++top.n;
        p = top.p + 1;
        n = top.n;
        break;
      }
      stack.pop_back();
    }
  }
}

bool list_name_matches(std::string_view pattern, std::string_view name) {
  if (list_matches(pattern, name)) return true;
  // INBOX is the one name matched without regard to case: the pattern "inbox" fails the exact
  // match against INBOX but passes once upper-cased. Other names need the exact letters.
  if (name.size() == 5 && ascii_upper(name) == "INBOX") return list_matches(ascii_upper(pattern), name);
  return false;
}

// ---- CREATE ---------------------------------------------------------------

std::variant<CreateArgs, std::string> parse_create_args(std::string_view args) {
  // Upper-casing ASCII keeps the length, so a position found in this copy is valid in `args` too,
  // where the name and attributes are read as written.
  auto up = ascii_upper(args);
  auto use = up.find("(USE ");
  CreateArgs out;
  auto names = split_args(use == std::string::npos ? args : args.substr(0, use));
  if (names.empty()) return std::string("CREATE needs a mailbox name");
  out.name = std::move(names[0]);
  if (use == std::string::npos) return out;
  auto from = args.substr(use);
  // The search starts at 1 to pass the outer bracket. In `(USE (\Archive))` it finds the inner '('
  // at 5 and then the ')' at 14, leaving `\Archive` between them.
  auto open = from.find('(', 1);
  if (open == std::string_view::npos) return std::string("malformed USE list");
  auto close = from.find(')', open);
  if (close == std::string_view::npos) return std::string("malformed USE list");
  for (auto w : core::split_white_space(from.substr(open + 1, close - open - 1))) out.uses.emplace_back(w);
  if (out.uses.empty()) return std::string("empty USE list");
  return out;
}

// Attributes are compared without regard to case. The role returned is a view of a string literal,
// so it stays valid after the call; an attribute not in the table gives nullopt.
std::optional<std::string_view> role_for_use_attribute(std::string_view attribute) {
  static constexpr std::pair<std::string_view, std::string_view> kRoles[] = {
      {"\\ARCHIVE", "archive"}, {"\\DRAFTS", "drafts"}, {"\\JUNK", "junk"}, {"\\SENT", "sent"}, {"\\TRASH", "trash"}};
  auto up = ascii_upper(attribute);
  for (const auto& [attr, role] : kRoles)
    if (up == attr) return role;
  return std::nullopt;
}

}  // namespace mirvak::imap
