/*
 * Turns raw header field bytes into typed values: text, content types, addresses, dates, ids, URLs
 * and language tags. The parse_ functions first unfold the value into a local string and then scan
 * it with a moving index; views taken on the way point into that string, so results are copied out
 * as strings of their own. skip_comment and read_quoted do the shared lexing and return the index
 * at which the caller goes on. Display names and text pass through decode_encoded_words, which
 * expects unfolded input. header_value sits on top and picks the decoder for a form; no state is
 * kept between calls.
 */
#include "mime/header.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "core/text.hpp"
#include "core/time.hpp"
#include "core/unicode.hpp"
#include "mime/transfer.hpp"

namespace mirvak::mime {
namespace {

using core::ascii_lower;

// CR and LF count as white space too, so a stray CR that unfolding leaves behind still separates
// tokens.
bool is_wsp(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view s) { return core::trim(s, core::kBlankOrLineEnd); }

// Gives -1 for a character that is no hex digit; callers test for that before they combine two
// digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Skips a parenthesised comment starting at s[i] == '(' (nesting and
// backslash escapes honoured); returns the index after it. An unclosed
// comment runs to the end. Appends its text to *text when given.
std::size_t skip_comment(std::string_view s, std::size_t i, std::string* text = nullptr) {
  // Counts open parentheses. The outermost pair is not copied to *text but inner ones are:
  // "(a(b)c)" yields "a(b)c".
  int depth = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    // An escaped character is taken before the parenthesis tests, so "\)" does not close the
    // comment. A backslash that ends the input has nothing to escape and counts as ordinary text.
    if (c == '\\' && i + 1 < s.size()) {
      if (text) text->push_back(s[i + 1]);
      ++i;
      continue;
    }
    if (c == '(') {
      if (depth > 0 && text) text->push_back(c);
      ++depth;
    } else if (c == ')') {
      if (--depth == 0) return i + 1;
      if (text) text->push_back(c);
    } else if (text) {
      text->push_back(c);
    }
  }
  // Here the comment was never closed and i equals s.size(). Callers inside a for loop subtract 1
  // from the result, because their own ++i follows.
  return i;
}

// Reads a quoted string at s[i] == '"'; returns the index after the closing
// quote (the end when unclosed) and appends the unescaped content to out.
std::size_t read_quoted(std::string_view s, std::size_t i, std::string& out) {
  // Starts one past the opening quote, so s[i] must be that quote: it is skipped without a check.
  for (++i; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\\' && i + 1 < s.size()) {
      out.push_back(s[++i]);
    } else if (c == '"') {
      return i + 1;
    } else if (c == '\r' || c == '\n') {
      // folding inside a quoted string: the line break goes, the white space stays
    } else {
      out.push_back(c);
    }
  }
  return i;
}

// ---- RFC 2047 ----

struct EncodedWord {
  // A view into the text that was scanned, so that text must outlive the word.
  std::string_view charset;
  std::string bytes;
  std::size_t end;  // index after "?="
  bool problem = false;
};

// An encoded word at s[i] ("=?"), or nullopt.
std::optional<EncodedWord> read_encoded_word(std::string_view s, std::size_t i) {
  // The tests below follow the shape =?charset?encoding?text?=. A failed one gives nullopt, and
  // the caller then keeps the characters as plain text.
  if (s.substr(i, 2) != "=?") return std::nullopt;
  std::size_t cs_start = i + 2;
  std::size_t q1 = s.find('?', cs_start);
  if (q1 == std::string_view::npos || q1 == cs_start || q1 - cs_start > 64) return std::nullopt;
  // The encoding is exactly one letter, so the next '?' must stand two places after the first. The
  // size test comes first to keep s[q1 + 2] in range.
  if (q1 + 2 >= s.size() || s[q1 + 2] != '?') return std::nullopt;
  char enc = ascii_lower(s[q1 + 1]);
  if (enc != 'b' && enc != 'q') return std::nullopt;
  std::size_t text_start = q1 + 3;
  // The search starts after the third '?', not on it: in "=?utf-8?q?=41?=" that '?' and the '=' of
  // "=41" would otherwise pass for the closing "?=".
  std::size_t close = s.find("?=", text_start);
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view text = s.substr(text_start, close - text_start);
  for (char c : text)
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return std::nullopt;
  std::string_view charset = s.substr(cs_start, q1 - cs_start);
  for (char c : charset)
    if (c == ' ' || c == '\t' || c == '"' || c == '(' || c == ')') return std::nullopt;
  // Drops a language suffix: "utf-8*en" becomes "utf-8".
  if (auto star = charset.find('*'); star != std::string_view::npos) charset = charset.substr(0, star);
  EncodedWord w;
  w.charset = charset;
  w.end = close + 2;
  w.bytes = enc == 'b' ? decode_base64(text, &w.problem) : decode_q_word(text, &w.problem);
  return w;
}

}  // namespace

// Returns the first match, or null when there is none. The pointer leads into params, so it lasts
// only as long as this object and its unchanged list.
const std::string* ContentType::param(std::string_view name) const {
  for (const auto& p : params)
    if (iequals(p.name, name)) return &p.value;
  return nullptr;
}

// Appends, so what out already holds stays. raw must not be a view of out itself, since the
// reserve may move that buffer. The white space after a break is kept: "a\r\n b" becomes "a b".
void unfold_into(std::string_view raw, std::string& out) {
  // Every LF goes, and a CR just before one: the runs between them are
  // copied whole (most values have none, or a break or two).
  out.reserve(out.size() + raw.size());
  std::size_t from = 0;
  for (;;) {
    const std::size_t lf = raw.find('\n', from);
    if (lf == std::string_view::npos) break;
    // lf > from keeps the look back inside the current run, and within raw when the value starts
    // with LF. A CR without an LF after it is copied like any other byte.
    const std::size_t end = lf > from && raw[lf - 1] == '\r' ? lf - 1 : lf;
    out.append(raw.substr(from, end - from));
    from = lf + 1;
  }
  out.append(raw.substr(from));
}

std::string unfold(std::string_view raw) {
  std::string out;
  unfold_into(raw, out);
  return out;
}

// Alternates between plain runs and encoded words. plain_start marks the end of the last decoded
// word and i the place to search from; they part when a "=?" turns out not to start a word.
std::string decode_encoded_words(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  std::size_t plain_start = 0;
  // Bytes of consecutive words in one charset are joined before conversion,
  // so a character split over two words comes out whole.
  std::string pending;
  std::string pending_charset;
  // Converts the joined bytes and appends them. It must run before plain text is appended and once
  // more after the loop, or output would come out of order or be lost.
  auto flush = [&] {
    if (!pending.empty() || !pending_charset.empty()) {
      out += to_utf8(pending, pending_charset);
      pending.clear();
      pending_charset.clear();
    }
  };
  bool last_was_word = false;
  while (i < s.size()) {
    std::size_t at = s.find("=?", i);
    if (at == std::string_view::npos) break;
    auto word = read_encoded_word(s, at);
    if (!word) {
      // Only the search position moves. plain_start stays, so the rejected "=?" is written out
      // with the next plain run.
      i = at + 2;
      continue;
    }
    std::string_view between = s.substr(plain_start, at - plain_start);
    bool only_space = std::all_of(between.begin(), between.end(), is_wsp);
    // White space that merely separates two encoded words is dropped, along with the flush, so
    // their bytes can join: "=?utf-8?q?=C3?= =?utf-8?q?=A9?=" gives one "é". last_was_word may
    // stay true after plain text, because between covers everything since the last word.
    if (!(last_was_word && only_space)) {
      flush();
      out += bytes_to_utf8(between);
    }
    std::string cs = ascii_lower(word->charset);
    // Bytes in different charsets cannot be converted together, so a change of charset ends the
    // pending run.
    if (!pending_charset.empty() && cs != pending_charset) flush();
    if (pending.empty()) pending_charset = cs;
    pending += word->bytes;
    last_was_word = true;
    i = word->end;
    plain_start = i;
  }
  flush();
  out += bytes_to_utf8(s.substr(plain_start));
  return out;
}

std::string decode_text(std::string_view raw) {
  std::string unfolded = unfold(raw);
  std::string decoded = decode_encoded_words(unfolded);
  // Trimming comes after decoding, so white space produced by an encoded word at either end goes
  // as well. The trimmed view refers to a local string, hence the copy.
  return std::string(core::trim_white_space(decoded));
}

// ---- Content-Type / Content-Disposition ----

std::optional<ContentType> parse_content_type(std::string_view raw) {
  std::string v = unfold(raw);
  std::string_view s = v;
  std::size_t i = 0;
  // Moves i past white space and comments. This lambda and read_token share i, and the order of
  // their calls is the grammar.
  auto skip_cfws = [&] {
    while (i < s.size()) {
      if (is_wsp(s[i])) {
        ++i;
      } else if (s[i] == '(') {
        i = skip_comment(s, i);
      } else {
        break;
      }
    }
  };
  // Stops at white space, '(' or one of the given characters without consuming it. The result may
  // be empty, and it is a view into v.
  auto read_token = [&](std::string_view stops) {
    std::size_t start = i;
    while (i < s.size() && !is_wsp(s[i]) && s[i] != '(' && stops.find(s[i]) == std::string_view::npos)
      ++i;
    return s.substr(start, i - start);
  };
  ContentType ct;
  skip_cfws();
  // ';' also ends the type, so "attachment; filename=x" gives type "attachment" and leaves the
  // subtype empty.
  ct.type = ascii_lower(read_token("/;"));
  skip_cfws();
  if (i < s.size() && s[i] == '/') {
    ++i;
    skip_cfws();
    ct.subtype = ascii_lower(read_token(";"));
  }
  // A value with nothing before the '/' is refused even if a subtype follows.
  if (ct.type.empty()) return std::nullopt;

  // Parameters, with RFC 2231 sections gathered by name.
  struct Section {
    // Position from the "*N" suffix; 0 for a parameter written as "name*" without a number.
    unsigned index;
    // Set by a trailing '*': the value is percent-encoded, and in the first section it may carry a
    // charset prefix.
    bool encoded;
    std::string value;
  };
  // One entry per parameter name, in order of first appearance, which becomes the order of
  // ct.params.
  struct Gathered {
    std::string name;
    std::optional<std::string> plain;  // a parameter written without sections
    std::vector<Section> sections;
  };
  std::vector<Gathered> gathered;
  while (i < s.size()) {
    // Find the next ";" (a value without one ends the list).
    while (i < s.size() && s[i] != ';') {
      // Quoted strings and comments are stepped over whole, so a ';' inside them does not start a
      // parameter. The scan also discards leftovers after a value: name=a b.txt yields "a".
      if (s[i] == '"') {
        std::string ignored;
        i = read_quoted(s, i, ignored);
      } else if (s[i] == '(') {
        i = skip_comment(s, i);
      } else {
        ++i;
      }
    }
    if (i >= s.size()) break;
    ++i;  // ';'
    skip_cfws();
    std::string_view name = read_token("=;");
    skip_cfws();
    // A piece without '=' is ignored. i has not passed the next ';', so the outer loop picks up
    // there.
    if (name.empty() || i >= s.size() || s[i] != '=') continue;
    ++i;
    skip_cfws();
    std::string value;
    if (i < s.size() && s[i] == '"') {
      i = read_quoted(s, i, value);
    } else {
      std::size_t start = i;
      // Lenient: a token runs to ";" or white space (unquoted values with
      // characters tspecials forbids are common).
      while (i < s.size() && s[i] != ';' && !is_wsp(s[i])) ++i;
      value = std::string(s.substr(start, i - start));
    }
    std::string lname = ascii_lower(name);
    bool encoded = false;
    std::optional<unsigned> index;
    // The markers are peeled from the right: "filename*0*" loses its last '*' and sets encoded,
    // then loses "*0" and sets index 0, which leaves "filename".
    if (!lname.empty() && lname.back() == '*') {
      encoded = true;
      lname.pop_back();
    }
    if (auto star = lname.rfind('*'); star != std::string::npos) {
      unsigned n = 0;
      auto digits = std::string_view(lname).substr(star + 1);
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      // Only a complete number below 1000 counts as a section index; otherwise the suffix stays
      // part of the name, so "x*a" is a parameter of that name. With the duplicate check below,
      // the limit also caps a name at 1000 sections.
      if (ec == std::errc() && p == digits.data() + digits.size() && !digits.empty() && n < 1000) {
        index = n;
        lname.resize(star);
      }
    }
    auto it = std::find_if(gathered.begin(), gathered.end(),
                           [&](const Gathered& g) { return g.name == lname; });
    if (it == gathered.end()) {
      // Past 256 distinct names new ones are ignored, while further sections of known names are
      // still collected.
      if (gathered.size() >= 256) continue;
      gathered.push_back(Gathered{lname, std::nullopt, {}});
      it = gathered.end() - 1;
    }
    if (!index && !encoded) {
      if (!it->plain) it->plain = std::move(value);
    } else {
      unsigned idx = index.value_or(0);
      // The first section with a given index wins, which also leaves the sort below without ties.
      if (std::none_of(it->sections.begin(), it->sections.end(),
                       [&](const Section& sec) { return sec.index == idx; }))
        it->sections.push_back(Section{idx, encoded, std::move(value)});
    }
  }
  for (auto& g : gathered) {
    std::string value;
    // Sections take precedence over a plain value, wherever they stand: filename=a;
    // filename*=utf-8''b gives "b".
    if (!g.sections.empty()) {
      // Sections may arrive in any order. Gaps are not checked: sections 0 and 2 are simply
      // joined.
      std::sort(g.sections.begin(), g.sections.end(),
                [](const Section& a, const Section& b) { return a.index < b.index; });
      std::string charset;
      std::string bytes;
      for (std::size_t k = 0; k < g.sections.size(); ++k) {
        const Section& sec = g.sections[k];
        std::string_view text = sec.value;
        if (sec.encoded) {
          // Only the first section after sorting can name the charset. In utf-8'en'%C3%A9 the
          // quotes are at 5 and 8, so the charset is "utf-8" and the text "%C3%A9". With fewer
          // than two quotes the whole text is kept and the charset stays empty.
          if (k == 0) {
            // charset'language'text
            auto q1 = text.find('\'');
            auto q2 = q1 == std::string_view::npos ? q1 : text.find('\'', q1 + 1);
            if (q2 != std::string_view::npos) {
              charset = std::string(text.substr(0, q1));
              text = text.substr(q2 + 1);
            }
          }
          for (std::size_t j = 0; j < text.size(); ++j) {
            // A '%' without two hex digits after it is kept literally. "%C3" becomes 12 * 16 + 3 =
            // 195.
            if (text[j] == '%' && j + 2 < text.size() && hex_value(text[j + 1]) >= 0 &&
                hex_value(text[j + 2]) >= 0) {
              bytes.push_back(static_cast<char>(hex_value(text[j + 1]) * 16 + hex_value(text[j + 2])));
              j += 2;
            } else {
              bytes.push_back(text[j]);
            }
          }
        } else {
          bytes += text;
        }
      }
      // Conversion waits until the bytes of the sections are joined, so a character split between
      // two sections survives.
      value = charset.empty() ? bytes_to_utf8(bytes) : to_utf8(bytes, charset);
    } else if (g.plain) {
      value = g.plain->find("=?") != std::string::npos ? decode_encoded_words(*g.plain)
                                                        : bytes_to_utf8(*g.plain);
    }
    ct.params.push_back(Param{std::move(g.name), std::move(value)});
  }
  return ct;
}

// ---- addresses ----

std::vector<Address> AddressList::flatten() const {
  std::vector<Address> out;
  for (const auto& g : groups)
    for (const auto& a : g.addresses) out.push_back(a);
  return out;
}

namespace {

// Collects one list entry while parse_addresses scans. The same words are kept in two forms, since
// only at the end of the entry is it known whether they are a display name or the address itself.
struct Item {
  std::vector<std::string> words;   // phrase words in order (quoted ones unescaped)
  std::string bare;                 // the words joined without white space (a bare address)
  std::optional<std::string> angle; // the text between < and >
  std::string comment;              // text of the first comment
  bool has_comment = false;
  // A comment alone does not make an entry; it can only name an address that is there.
  bool empty() const { return words.empty() && !angle; }
};

std::optional<std::string> decoded_name(std::string text) {
  std::string d = decode_encoded_words(text);
  std::string_view t = core::trim_white_space(d);
  // Blank text counts as no name, which lets finish fall back to the comment.
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Decides what the collected pieces mean. With an angle part the words are the name; without one
// they are the address if they contain '@' or are a single word, and a name otherwise.
Address finish(Item& item) {
  Address a;
  if (item.angle) {
    std::string phrase;
    for (const auto& w : item.words) {
      if (!phrase.empty()) phrase.push_back(' ');
      phrase += w;
    }
    a.name = decoded_name(phrase);
    if (!a.name && item.has_comment) a.name = decoded_name(item.comment);
    std::string_view addr = trim(*item.angle);
    // Obsolete source route "@a,@b:" before the address.
    if (!addr.empty() && addr.front() == '@') {
      // "@a,@b:joe@x" becomes "joe@x". Without a colon the text is left as it is.
      if (auto colon = addr.find(':'); colon != std::string_view::npos) addr = trim(addr.substr(colon + 1));
    }
    std::string cleaned;
    for (std::size_t i = 0; i < addr.size(); ++i) {
      if (addr[i] == '(') {
        i = skip_comment(addr, i) - 1;
      } else if (!is_wsp(addr[i])) {
        cleaned.push_back(addr[i]);
      }
    }
    if (!cleaned.empty()) a.email = bytes_to_utf8(cleaned);
  } else {
    bool has_at = item.bare.find('@') != std::string::npos;
    // A lone word such as "root" counts as an address without a domain. For "joe@x (Joe)" the
    // comment supplies the name.
    if (has_at || item.words.size() == 1) {
      if (!item.bare.empty()) a.email = bytes_to_utf8(item.bare);
      if (item.has_comment) a.name = decoded_name(item.comment);
    } else {
      std::string phrase;
      for (const auto& w : item.words) {
        if (!phrase.empty()) phrase.push_back(' ');
        phrase += w;
      }
      a.name = decoded_name(phrase);
    }
  }
  return a;
}

}  // namespace

// A one-pass scanner: it gathers words, comment and angle part in item, and a separator or the end
// of input closes the entry through push.
AddressList parse_addresses(std::string_view raw) {
  std::string v = unfold(raw);
  std::string_view s = v;
  AddressList list;
  std::optional<std::size_t> open_group;  // index in list.groups of the open group
  Item item;
  // Plain addresses outside groups go into an unnamed entry; a run of them
  // after a group starts a new unnamed entry.
  bool last_entry_is_ungrouped = false;
  // Closes the current entry and puts it in the open group or in the unnamed entry. item is reset
  // on every path, so a comment left from an empty entry cannot name the next address.
  auto push = [&] {
    if (item.empty()) {
      item = Item{};
      return;
    }
    Address a = finish(item);
    item = Item{};
    if (!a.email && !a.name) return;
    if (open_group) {
      list.groups[*open_group].addresses.push_back(std::move(a));
    } else {
      // For "a@x, G: b@x;, c@x" this yields three entries: unnamed, G, unnamed.
      if (!last_entry_is_ungrouped) {
        list.groups.push_back(AddressGroup{});
        last_entry_is_ungrouped = true;
      }
      list.groups.back().addresses.push_back(std::move(a));
    }
  };
  bool word_gap = true;  // white space (or a special) before the next word
  std::size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (is_wsp(c)) {
      word_gap = true;
      ++i;
    } else if (c == '(') {
      std::string text;
      i = skip_comment(s, i, &text);
      // Only the first comment of an entry is kept as a possible name.
      if (!item.has_comment) {
        item.comment = std::move(text);
        item.has_comment = true;
      }
      word_gap = true;
    } else if (c == '"') {
      std::string text;
      i = read_quoted(s, i, text);
      // The two forms differ here: words gets the unescaped text, for a name, while bare gets it
      // quoted again with '"' and '\' escaped, for an address.
      item.words.push_back(text);
      // A quoted local part keeps its quotes in the address form.
      std::string quoted = "\"";
      for (char q : text) {
        if (q == '"' || q == '\\') quoted.push_back('\\');
        quoted.push_back(q);
      }
      quoted.push_back('"');
      item.bare += quoted;
      // No gap after the closing quote, so the "@x" in "a b"@x attaches to this word.
      word_gap = false;
    } else if (c == '<') {
      // Looks for the closing '>' but steps over quoted strings, which may contain one. Commas
      // inside do not split the list, so a source route reaches finish in one piece. Without a '>'
      // the rest of the value is taken.
      std::size_t close = i + 1;
      while (close < s.size() && s[close] != '>') {
        if (s[close] == '"') {
          std::string ignored;
          close = read_quoted(s, close, ignored);
        } else {
          ++close;
        }
      }
      close = std::min(close, s.size());
      std::string_view span = s.substr(i + 1, close - (i + 1));
      item.angle = std::string(span);
      i = close < s.size() ? close + 1 : close;
      word_gap = true;
    } else if (c == ',') {
      push();
      ++i;
      word_gap = true;
    } else if (c == ':' && !open_group && !item.angle) {
      // A group: the phrase so far is its name.
      std::string phrase;
      for (const auto& w : item.words) {
        if (!phrase.empty()) phrase.push_back(' ');
        phrase += w;
      }
      // The group is added before its members are known, so "undisclosed-recipients:;" gives a
      // named group with no addresses.
      list.groups.push_back(AddressGroup{decoded_name(phrase), {}});
      open_group = list.groups.size() - 1;
      list.has_groups = true;
      last_entry_is_ungrouped = false;
      item = Item{};
      ++i;
      word_gap = true;
    } else if (c == ';' && open_group) {
      // The last member of a group has no comma after it, so it is closed here, before open_group
      // is cleared; the other order would put it outside the group.
      push();
      open_group.reset();
      ++i;
      word_gap = true;
    } else if (c == ';') {
      ++i;
      word_gap = true;
    } else {
      std::size_t start = i;
      while (i < s.size() && !is_wsp(s[i]) && s[i] != '(' && s[i] != '"' && s[i] != '<' &&
             s[i] != ',' && s[i] != ';' && !(s[i] == ':' && !open_group)) {
        ++i;
      }
      // Nothing was consumed, as with a ':' right after an angle part outside a group. Stepping
      // over it keeps the loop from standing still.
      if (i == start) {  // a lone ':' inside a group
        ++i;
        continue;
      }
      std::string_view atom = s.substr(start, i - start);
      // "a.b" "@" "c" written with spaces still form one address.
      bool glue = !word_gap || atom.front() == '@' || atom.front() == '.' ||
                  (!item.bare.empty() && (item.bare.back() == '@' || item.bare.back() == '.'));
      if (glue && !item.words.empty()) {
        item.words.back() += std::string(atom);
      } else {
        item.words.emplace_back(atom);
      }
      item.bare += std::string(atom);
      word_gap = false;
    }
  }
  // The last entry has no separator after it. If a group is still open at the end, the entry goes
  // into that group.
  push();
  return list;
}

// ---- dates ----

namespace {

// m must be 1 to 12, as it indexes the table. 2000 is a leap year, 1900 is not.
int days_in_month(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
  return kDays[m - 1];
}

}  // namespace

std::int64_t DateTime::to_utc_seconds() const {
  // The fields must hold a real date, as parse_date ensures: month and day are cast to unsigned.
  // The offset is subtracted to reach UTC, so 03:04:05 with tz_minutes 60 counts as 02:04:05.
  std::int64_t days = core::days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  return days * 86400 + hour * 3600 + minute * 60 + second - std::int64_t{tz_minutes} * 60;
}

std::string DateTime::to_rfc3339() const {
  char buf[40];
  if (tz_minutes == 0) {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", year, month, day, hour, minute,
                  second);
  } else {
    // The sign is printed separately, since dividing a negative offset would give negative parts:
    // -330 becomes 330 and prints as "-05:30".
    int off = tz_minutes < 0 ? -tz_minutes : tz_minutes;
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d%c%02d:%02d", year, month, day, hour,
                  minute, second, tz_minutes < 0 ? '-' : '+', off / 60, off % 60);
  }
  return buf;
}

// Cuts the value into tokens and reads them by position: optional weekday, day, month, year, time,
// optional zone. Fields are range-checked together at the end.
std::optional<DateTime> parse_date(std::string_view raw) {
  std::string v = unfold(raw);
  // Comments out, then tokens split at white space, commas and (for the
  // time) colons handled below.
  std::string s;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '(') {
      i = skip_comment(v, i) - 1;
      // The space keeps neighbours apart: "2(x)Jan" must not become "2Jan". s is complete before
      // the token views into it are taken.
      s.push_back(' ');
    } else {
      s.push_back(v[i] == ',' ? ' ' : v[i]);
    }
  }
  std::vector<std::string_view> tok;
  {
    std::string_view sv = s;
    std::size_t i = 0;
    while (i < sv.size() && tok.size() < 16) {
      while (i < sv.size() && is_wsp(sv[i])) ++i;
      std::size_t start = i;
      while (i < sv.size() && !is_wsp(sv[i])) ++i;
      if (i > start) tok.push_back(sv.substr(start, i - start));
    }
  }
  static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
  auto number = [](std::string_view t, int& out) {
    // Nine digits at most always fit an int. The whole text must be used, so "12x" fails. A minus
    // sign can get through; the range check at the end rejects negative fields.
    if (t.empty() || t.size() > 9) return false;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    return ec == std::errc() && p == t.data() + t.size();
  };
  std::size_t k = 0;
  // Optional day of week.
  if (k < tok.size() && !tok[k].empty() && std::isalpha(static_cast<unsigned char>(tok[k][0])) &&
      tok[k].size() >= 3) {
    std::string w = ascii_lower(tok[k].substr(0, 3));
    bool month = std::find(std::begin(kMonths), std::end(kMonths), w) != std::end(kMonths);
    // A leading word is skipped as a weekday unless it starts like a month name: "Tue" goes, while
    // the "Jan" of "Jan 2 2024" stays.
    if (!month) ++k;
  }
  DateTime dt;
  int a = 0;
  // "day month year" or (rarely) "month day year".
  if (k + 2 >= tok.size()) return std::nullopt;
  std::string_view t_day = tok[k], t_mon = tok[k + 1];
  // The value in a is only a probe. If the first token is no number the two change places, and the
  // checks below then apply to either order.
  if (!number(t_day, a)) std::swap(t_day, t_mon);
  if (!number(t_day, dt.day)) return std::nullopt;
  if (t_mon.size() < 3) return std::nullopt;
  {
    // Only the first three letters count, so "January" and "Sept" are accepted.
    std::string m = ascii_lower(t_mon.substr(0, 3));
    auto it = std::find(std::begin(kMonths), std::end(kMonths), m);
    if (it == std::end(kMonths)) return std::nullopt;
    dt.month = static_cast<int>(it - std::begin(kMonths)) + 1;
  }
  std::string_view t_year = tok[k + 2];
  if (!number(t_year, dt.year)) return std::nullopt;
  // The number of digits decides, not the value: "49" is 2049, "50" is 1950, "124" is 2024, and a
  // four-digit "0099" remains 99.
  if (t_year.size() <= 2) dt.year += dt.year < 50 ? 2000 : 1900;
  else if (t_year.size() == 3) dt.year += 1900;
  k += 3;
  if (k < tok.size()) {
    std::string_view t = tok[k];
    int parts[3] = {0, 0, 0};
    int n = 0;
    std::size_t start = 0;
    for (std::size_t j = 0; j <= t.size() && n < 3; ++j) {
      // The end of the token acts as a last separator, so the final piece is read by the same
      // code. "03:04" leaves the seconds at 0, "03" alone is refused, and so is an empty piece.
      if (j == t.size() || t[j] == ':') {
        if (!number(t.substr(start, j - start), parts[n])) return std::nullopt;
        ++n;
        start = j + 1;
      }
    }
    if (n < 2) return std::nullopt;
    dt.hour = parts[0];
    dt.minute = parts[1];
    dt.second = parts[2];
    ++k;
  } else {
    // A date without a time is refused, whereas a missing zone is accepted as offset 0.
    return std::nullopt;
  }
  if (k < tok.size()) {
    std::string_view z = tok[k];
    if ((z[0] == '+' || z[0] == '-') && z.size() == 5) {
      int hhmm = 0;
      if (!number(z.substr(1), hhmm)) return std::nullopt;
      // The digits are read as one number and split: "-0530" gives 530, then 5 * 60 + 30 = 330,
      // stored as -330.
      int mins = (hhmm / 100) * 60 + hhmm % 100;
      if (hhmm % 100 >= 60) return std::nullopt;
      dt.tz_minutes = z[0] == '-' ? -mins : mins;
    } else {
      std::string zl = ascii_lower(z);
      static constexpr std::pair<std::string_view, int> kZones[] = {
          {"ut", 0},        {"utc", 0},       {"gmt", 0},       {"z", 0},
          {"edt", -4 * 60}, {"est", -5 * 60}, {"cdt", -5 * 60}, {"cst", -6 * 60},
          {"mdt", -6 * 60}, {"mst", -7 * 60}, {"pdt", -7 * 60}, {"pst", -8 * 60}};
      for (const auto& [name, off] : kZones)
        if (zl == name) dt.tz_minutes = off;
      // Anything else (military letters, unknown names) counts as -0000.
    }
  }
  // The month is tested before days_in_month is called, which would otherwise index outside its
  // table. Second 60 passes as a leap second.
  if (dt.month < 1 || dt.month > 12 || dt.day < 1 || dt.day > days_in_month(dt.year, dt.month) ||
      dt.hour > 23 || dt.minute > 59 || dt.second > 60 || dt.year < 0 || dt.year > 9999 ||
      dt.hour < 0 || dt.minute < 0 || dt.second < 0)
    return std::nullopt;
  // A leap second is folded into the one before, so callers see seconds from 0 to 59 only.
  if (dt.second == 60) dt.second = 59;
  return dt;
}

// ---- message ids, URLs, languages ----

std::optional<std::vector<std::string>> parse_message_ids(std::string_view raw) {
  std::string v = unfold(raw);
  std::vector<std::string> ids;
  std::size_t i = 0;
  while (i < v.size()) {
    char c = v[i];
    if (is_wsp(c) || c == ',') {
      ++i;
    } else if (c == '(') {
      i = skip_comment(v, i);
    } else if (c == '<') {
      std::size_t close = v.find('>', i + 1);
      if (close == std::string::npos) return std::nullopt;
      std::string id;
      // White space inside the brackets is dropped, which repairs an id that was folded across
      // lines.
      for (std::size_t j = i + 1; j < close; ++j)
        if (!is_wsp(v[j])) id.push_back(v[j]);
      // A '<' inside means an earlier '>' was missing: "<a <b>" is read as "a<b" and refused.
      if (id.empty() || id.find('<') != std::string::npos) return std::nullopt;
      ids.push_back(bytes_to_utf8(id));
      i = close + 1;
    } else if (c == '"') {
      std::string ignored;
      i = read_quoted(v, i, ignored);  // phrases between ids (obsolete In-Reply-To)
    } else {
      // Obsolete forms put words between the ids; a value with no ids at all
      // gives none.
      while (i < v.size() && !is_wsp(v[i]) && v[i] != '<' && v[i] != '(') ++i;
    }
  }
  if (ids.empty()) return std::nullopt;
  return ids;
}

// Text outside the brackets is skipped. Comments are recognised only there, so parentheses inside
// a URL are kept.
std::optional<std::vector<std::string>> parse_urls(std::string_view raw) {
  std::string v = unfold(raw);
  std::vector<std::string> urls;
  std::size_t i = 0;
  while (i < v.size()) {
    if (v[i] == '(') {
      i = skip_comment(v, i);
    } else if (v[i] == '<') {
      std::size_t close = v.find('>', i + 1);
      // An unclosed bracket ends the scan, but the URLs found before it are still returned.
      if (close == std::string::npos) break;
      std::string url;
      for (std::size_t j = i + 1; j < close; ++j)
        if (!is_wsp(v[j])) url.push_back(v[j]);
      urls.push_back(bytes_to_utf8(url));
      i = close + 1;
    } else {
      ++i;
    }
  }
  if (urls.empty()) return std::nullopt;
  return urls;
}

std::vector<std::string> parse_languages(std::string_view raw) {
  std::string v = unfold(raw);
  std::vector<std::string> out;
  std::string cur;
  // Ends one tag. Empty pieces, as in "en,,de", are dropped.
  auto push = [&] {
    std::string_view t = trim(cur);
    if (!t.empty()) out.emplace_back(t);
    cur.clear();
  };
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '(') {
      i = skip_comment(v, i) - 1;
    } else if (v[i] == ',') {
      push();
    } else if (!is_wsp(v[i])) {
      cur.push_back(v[i]);
    }
  }
  // The last tag has no comma after it.
  push();
  return out;
}

// ---- typed forms ----

HeaderValue header_value(std::string_view raw, HeaderForm form) {
  switch (form) {
    case HeaderForm::Raw:
      return bytes_to_utf8(raw);
    case HeaderForm::Text:
      return decode_text(raw);
    case HeaderForm::Addresses:
      // The address forms have no null: a value without addresses gives an empty list.
      return parse_addresses(raw).flatten();
    case HeaderForm::GroupedAddresses:
      return std::move(parse_addresses(raw).groups);
    case HeaderForm::MessageIds:
      if (auto ids = parse_message_ids(raw)) return std::move(*ids);
      return std::monostate{};
    case HeaderForm::Date:
      if (auto d = parse_date(raw)) return *d;
      return std::monostate{};
    case HeaderForm::URLs:
      if (auto u = parse_urls(raw)) return std::move(*u);
      return std::monostate{};
  }
  // Reached only by a value outside the enumerators. A form added to the enum needs a case above
  // and a row in kForms below.
  return std::monostate{};
}

std::optional<HeaderForm> header_form_from_name(std::string_view name) {
  static constexpr std::pair<std::string_view, HeaderForm> kForms[] = {
      {"asRaw", HeaderForm::Raw},
      {"asText", HeaderForm::Text},
      {"asAddresses", HeaderForm::Addresses},
      {"asGroupedAddresses", HeaderForm::GroupedAddresses},
      {"asMessageIds", HeaderForm::MessageIds},
      {"asDate", HeaderForm::Date},
      {"asURLs", HeaderForm::URLs},
  };
  for (const auto& [n, f] : kForms)
    if (n == name) return f;
  return std::nullopt;
}

}  // namespace mirvak::mime
