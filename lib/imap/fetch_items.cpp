/*
 * Turns the text of a FETCH request into a FetchItems value and cuts the requested bytes out of a
 * raw message. parse_fetch_items splits the text into tokens, and bracketed ones go through
 * body_item and section_of to become a Section. extract_section and section_view later apply that
 * Section to the message, but give none for numbered parts, which need a parsed Structure. The
 * remaining functions split off the CHANGEDSINCE and UNCHANGEDSINCE modifiers, check and spell
 * flags, format dates and replace NUL bytes. No state is kept between calls.
 */
#include "imap/fetch_items.hpp"
#include "imap/parse.hpp"

#include <algorithm>
#include <cstdio>

#include "core/time.hpp"
#include "core/unicode.hpp"

namespace mirvak::imap {

namespace {



// An unsigned decimal with an optional leading "+", at most `max`.
std::optional<std::uint64_t> number(std::string_view s, std::uint64_t max = UINT64_MAX) {
  // Only one plus is dropped: a second one fails the digit test, and a plus alone leaves nothing
  // and gives none.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(ch - '0');
    // Tests before multiplying, so v * 10 + d can neither wrap nor pass max. With max 4294967295
    // and v 429496729, the digit 5 is accepted, but 6 lowers the bound to 429496728 and gives
    // none.
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

bool is_space(char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n' || ch == '\f' || ch == '\v'; }

// Tokens at white space outside (), <> and [].
std::vector<std::string_view> item_tokens(std::string_view text) {
  std::vector<std::string_view> out;
  // One counter serves all three bracket kinds without matching them in pairs. It keeps
  // BODY[HEADER.FIELDS (A B)] in one piece, as the space lies at depth 2. A bracket that is never
  // closed makes the rest of the text one token.
  int depth = 0;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char ch = text[i];
    if (ch == '(' || ch == '<' || ch == '[') ++depth;
    // A stray closing bracket leaves the depth at 0; below zero, later spaces would no longer
    // split.
    if ((ch == ')' || ch == '>' || ch == ']') && depth > 0) --depth;
    if (is_space(ch) && depth == 0) {
      if (start != std::string_view::npos) out.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
  }
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

// Expects upper-cased text, the remainder after the part numbers. No remainder means the whole
// part.
std::optional<PartSpec> part_spec_of(std::string_view spec) {
  if (spec.empty()) return part_spec::Whole{};
  if (spec == "MIME") return part_spec::Mime{};
  if (spec == "TEXT") return part_spec::Text{};
  if (spec == "HEADER") return part_spec::Header{};
  if (auto hf = header_fields_spec(spec)) return *hf;
  return std::nullopt;
}

// Names are tried before numbers. In 1.2.MIME the loop stores 1 and 2 and stops at MIME with pos
// on its first letter, so the tail MIME becomes the part spec. For 1.2 alone pos moves to the end
// and the tail is empty, meaning Whole.
Section section_of(std::string_view written) {
  std::string text = ascii_upper(core::trim_white_space(written));
  if (text.empty()) return section::Full{};
  if (text == "TEXT") return section::Text{};
  if (text == "HEADER") return section::Header{};
  if (auto hf = header_fields_spec(text)) return *hf;
  std::vector<std::uint32_t> path;
  std::size_t pos = 0;
  for (;;) {
    auto dot = text.find('.', pos);
    std::string_view piece = std::string_view(text).substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
    auto n = number(piece, UINT32_MAX);
    // A zero, an overflowing number or a 21st number stops the loop with pos still on it. The
    // digits then reach part_spec_of as the tail, which refuses them, so the section is Invalid
    // instead of being silently shortened.
    if (!n || *n == 0 || path.size() == 20) break;
    path.push_back(static_cast<std::uint32_t>(*n));
    if (dot == std::string::npos) {
      pos = text.size();
      break;
    }
    pos = dot + 1;
  }
  if (path.empty()) return section::Invalid{};
  auto spec = part_spec_of(std::string_view(text).substr(pos));
  if (!spec) return section::Invalid{};
  return section::Part{std::move(path), std::move(*spec)};
}

// The token must contain an opening bracket; parse_fetch_items checks the prefix before calling. A
// missing closing bracket gives none, but an unknown section still gives an item, holding
// section::Invalid.
std::optional<BodyItem> body_item(std::string_view token, bool peek) {
  auto open = token.find('[');
  auto close = token.rfind(']');
  if (close == std::string_view::npos || close < open) return std::nullopt;
  std::string_view inner = token.substr(open + 1, close - open - 1);
  BodyItem item;
  item.peek = peek;
  // The label keeps the client's own spelling of the section and leaves out PEEK. With a range it
  // carries only the start: BODY.PEEK[TEXT]<0.100> is labelled BODY[TEXT]<0>.
  item.label = "BODY[" + std::string(inner) + "]";
  item.section = section_of(inner);
  std::string_view after = core::trim_white_space(token.substr(close + 1));
  if (after.size() >= 2 && after.front() == '<' && after.back() == '>') {
    std::string_view range = after.substr(1, after.size() - 2);
    auto dot = range.find('.');
    if (dot != std::string_view::npos) {
      auto start = number(range.substr(0, dot));
      auto count = number(range.substr(dot + 1));
      // A range counts only if both numbers are valid; otherwise the item stays and asks for the
      // whole section.
      if (start && count) {
        item.partial = std::make_pair(*start, *count);
        item.label += "<" + std::to_string(*start) + ">";
      }
    }
  }
  return item;
}

}  // namespace

bool FetchItems::implies_seen() const {
  return std::any_of(body_items.begin(), body_items.end(), [](const BodyItem& b) { return !b.peek; });
}

// HEADER, TEXT and header field lists without a part number are cut from the raw bytes, so only
// numbered sections and the three descriptions need the message parsed.
bool FetchItems::needs_structure() const {
  if (envelope || body || bodystructure) return true;
  return std::any_of(body_items.begin(), body_items.end(),
                     [](const BodyItem& b) { return std::holds_alternative<section::Part>(b.section); });
}

// Never fails: tokens it does not know and malformed body items are skipped. The outer parentheses
// must go first, since item_tokens would otherwise see the whole list at depth 1 and return it as
// one token.
FetchItems parse_fetch_items(std::string_view text) {
  FetchItems out;
  text = core::trim_white_space(text);
  while (!text.empty() && text.front() == '(') text.remove_prefix(1);
  while (!text.empty() && text.back() == ')') text.remove_suffix(1);
  for (auto token : item_tokens(text)) {
    std::string u = ascii_upper(token);
    if (u == "ALL" || u == "FAST" || u == "FULL") {
      // The three macros build on each other: FAST sets these three items, ALL adds the envelope,
      // and FULL adds the envelope and body.
      out.flags = out.internaldate = out.rfc822_size = true;
      if (u != "FAST") out.envelope = true;
      if (u == "FULL") out.body = true;
    } else if (u == "FLAGS") {
      out.flags = true;
    } else if (u == "UID") {
      out.uid = true;
    } else if (u == "MODSEQ") {
      out.modseq = true;
    } else if (u == "ENVELOPE") {
      out.envelope = true;
    } else if (u == "INTERNALDATE") {
      out.internaldate = true;
    } else if (u == "RFC822.SIZE") {
      out.rfc822_size = true;
    } else if (u == "BODY") {
      out.body = true;
    } else if (u == "BODYSTRUCTURE") {
      out.bodystructure = true;
    } else if (u == "RFC822") {
      out.body_items.push_back({std::nullopt, "RFC822", section::Full{}, false});
    } else if (u == "RFC822.TEXT") {
      out.body_items.push_back({std::nullopt, "RFC822.TEXT", section::Text{}, false});
    } else if (u == "RFC822.HEADER") {
      // Entered as a peek, so unlike RFC822 and RFC822.TEXT it does not make implies_seen true.
      out.body_items.push_back({std::nullopt, "RFC822.HEADER", section::Header{}, true});
    } else if (u.size() >= 10 && u.starts_with("BODY.PEEK[")) {
      // Passes the token as written, not the upper-cased copy, because the label repeats the
      // client's spelling.
      if (auto item = body_item(token, true)) out.body_items.push_back(std::move(*item));
    } else if (u.size() >= 5 && u.starts_with("BODY[")) {
      if (auto item = body_item(token, false)) out.body_items.push_back(std::move(*item));
    }
  }
  return out;
}

// Takes upper-cased text but returns the names in lower case, the form filter_header_fields
// compares with. Parentheses and quotes around names are optional, and an empty list is accepted.
std::optional<HeaderFieldsSpec> header_fields_spec(std::string_view upper_text) {
  HeaderFieldsSpec out;
  std::string_view rest;
  // The longer prefix has to be tested first, since HEADER.FIELDS also matches the start of
  // HEADER.FIELDS.NOT. The offsets 17 and 13 are the lengths of the two prefixes.
  if (upper_text.starts_with("HEADER.FIELDS.NOT")) {
    out.negate = true;
    rest = upper_text.substr(17);
  } else if (upper_text.starts_with("HEADER.FIELDS")) {
    rest = upper_text.substr(13);
  } else {
    return std::nullopt;
  }
  rest = core::trim_white_space(rest);
  if (rest.size() > 1 && rest.front() == '(' && rest.back() == ')') rest = rest.substr(1, rest.size() - 2);
  for (auto piece : core::split_white_space(rest)) {
    while (!piece.empty() && piece.front() == '"') piece.remove_prefix(1);
    while (!piece.empty() && piece.back() == '"') piece.remove_suffix(1);
    if (!piece.empty()) out.names.push_back(ascii_lower(piece));
  }
  return out;
}

// Returns the offset just past the blank line, so the header includes that line and the text
// starts after it: A: b, CRLF, CRLF, x gives 8. The bare LF form is tried only if the CRLF form is
// found nowhere. Without a blank line the whole input is header and the text is empty.
std::size_t section_header_end(std::string_view raw) {
  auto crlf = raw.find("\r\n\r\n");
  if (crlf != std::string_view::npos) return crlf + 4;
  auto lf = raw.find("\n\n");
  if (lf != std::string_view::npos) return lf + 2;
  return raw.size();
}

std::optional<std::string> extract_section(std::string_view raw, const Section& sec) {
  return std::visit(
      [&](const auto& s) -> std::optional<std::string> {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, section::Full>) {
          return std::string(raw);
        } else if constexpr (std::is_same_v<T, section::Header>) {
          return std::string(raw.substr(0, section_header_end(raw)));
        } else if constexpr (std::is_same_v<T, section::Text>) {
          return std::string(raw.substr(section_header_end(raw)));
        } else if constexpr (std::is_same_v<T, HeaderFieldsSpec>) {
          return filter_header_fields(raw, s.names, s.negate);
        } else {
          // Reached for Part, which Structure::section answers, and for Invalid.
          return std::nullopt;
        }
      },
      sec);
}

// The view points into raw and is valid only as long as raw's bytes are. Header field lists give
// none here although they are valid sections, because their result is assembled and is no single
// range of raw; extract_section builds it.
std::optional<std::string_view> section_view(std::string_view raw, const Section& sec) {
  if (std::holds_alternative<section::Full>(sec)) return raw;
  if (std::holds_alternative<section::Header>(sec)) return raw.substr(0, section_header_end(raw));
  if (std::holds_alternative<section::Text>(sec)) return raw.substr(section_header_end(raw));
  return std::nullopt;
}

// Copies the chosen fields byte for byte, folded lines included, in message order and with every
// repeat of a name. The names must be in lower case. Since the blank line is never copied, the
// CRLF appended at the end is what closes the result, even when no field was chosen.
std::string filter_header_fields(std::string_view raw, const std::vector<std::string>& names, bool negate) {
  std::string_view header = raw.substr(0, section_header_end(raw));
  std::string out;
  std::optional<std::string> name;  // of the open field
  std::size_t field_start = 0;
  auto close = [&](std::size_t at) {
    if (!name) return;
    bool listed = std::find(names.begin(), names.end(), *name) != names.end();
    // Keeps listed fields when negate is false and unlisted ones when it is true.
    if (listed != negate) out.append(header.substr(field_start, at - field_start));
    name.reset();
  };
  std::size_t pos = 0;
  while (pos < header.size()) {
    auto lf = header.find('\n', pos);
    std::size_t end = lf == std::string_view::npos ? header.size() : lf + 1;
    std::string_view line = header.substr(pos, end - pos);
    bool continuation = !line.empty() && (line.front() == ' ' || line.front() == '\t');
    // A folded line just lengthens the open field. Any other line ends it, and one without a colon
    // opens no new field, so it is dropped in both modes.
    if (!continuation) {
      close(pos);
      auto colon = line.find(':');
      if (colon != std::string_view::npos) {
        name = ascii_lower(core::trim_white_space(core::decode_utf8_lossy(line.substr(0, colon))));
        field_start = pos;
      }
    }
    pos = end;
  }
  // Ends a last field that runs to the end of a header with no blank line; if none is open, this
  // does nothing.
  close(header.size());
  out += "\r\n";
  return out;
}

std::string apply_partial(std::string data, const std::optional<std::pair<std::uint64_t, std::uint64_t>>& partial) {
  if (!partial) return data;
  // The view refers to data, which dies on return, so it is copied into a new string first.
  return std::string(partial_view(data, partial));
}

// The pair is a start offset and a count, and the result is clipped to the data: on hello, (1, 3)
// gives ell and (3, 100) gives lo. A start at or past the end gives an empty view, not an error.
std::string_view partial_view(std::string_view data,
                              const std::optional<std::pair<std::uint64_t, std::uint64_t>>& partial) {
  if (!partial) return data;
  auto [start, count] = *partial;
  if (start >= data.size()) return {};
  // Start and count come from the client and may be near the 64-bit limit; a wrapped sum would put
  // the end before the start.
  std::uint64_t end = count > UINT64_MAX - start ? UINT64_MAX : start + count;
  end = std::min<std::uint64_t>(end, data.size());
  return data.substr(start, end - start);
}

std::string format_internaldate(std::int64_t seconds) {
  std::int64_t days = seconds / 86400, rem = seconds % 86400;
  // Division rounds toward zero, so times before day 0 need a step back: -1 gives day 0 and
  // remainder -1, corrected to day -1 at 23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  const core::CivilDate date = core::civil_from_days(days);
  static constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  char buf[64];
  // The day is padded with a space, not a zero. The month is exactly three characters at (month -
  // 1) * 3, and the precision is needed because the table has no terminator between names.
  std::snprintf(buf, sizeof buf, "%2u-%.*s-%04lld %02d:%02d:%02d +0000", date.day, 3,
                kMonths.data() + (date.month - 1) * 3, static_cast<long long>(date.year),
                static_cast<int>(rem / 3600),
                static_cast<int>(rem / 60 % 60), static_cast<int>(rem % 60));
  return buf;
}

// Looks for the modifier behind the items: FLAGS (CHANGEDSINCE 12 VANISHED) gives items FLAGS,
// since 12 and vanished true. If it is absent or its number is invalid, items stays the full text
// and since stays unset.
ChangedSince split_changedsince(std::string_view text) {
  ChangedSince out;
  out.items = std::string(text);
  std::string u = ascii_upper(text);
  // The offset is found in the upper-cased copy but also used to cut text, which relies on
  // ascii_upper keeping the length.
  auto at = u.rfind("(CHANGEDSINCE");
  if (at == std::string::npos) return out;
  auto close = u.find(')', at);
  std::string_view inside = std::string_view(u).substr(at + 1, close == std::string::npos ? std::string::npos : close - at - 1);
  auto tokens = core::split_white_space(inside);
  if (tokens.size() < 2) return out;
  auto since = number(tokens[1]);
  if (!since) return out;
  out.since = since;
  out.vanished = inside.find("VANISHED") != std::string_view::npos;
  out.items = std::string(core::trim_white_space(text.substr(0, at)));
  return out;
}

// Here the modifier stands in front: (UNCHANGEDSINCE 7) +FLAGS (\Seen) gives the text +FLAGS
// (\Seen) and 7. On any failure the trimmed text comes back whole with no number.
std::pair<std::string, std::optional<std::uint64_t>> split_unchangedsince(std::string_view text) {
  text = core::trim_white_space(text);
  std::pair<std::string, std::optional<std::uint64_t>> none{std::string(text), std::nullopt};
  if (!ascii_upper(text.substr(0, 15)).starts_with("(UNCHANGEDSINCE")) return none;
  auto close = text.find(')');
  if (close == std::string_view::npos) return none;
  auto tokens = core::split_white_space(text.substr(1, close - 1));
  if (tokens.size() < 2) return none;
  auto value = number(tokens[1]);
  if (!value) return none;
  return {std::string(core::trim_white_space(text.substr(close + 1))), value};
}

// Gives system flags one spelling, so \SEEN becomes \Seen. Keywords and unknown backslash names
// come back unchanged, case included.
std::string canonical_flag(std::string_view flag) {
  static constexpr std::string_view kSystem[] = {"\\Seen", "\\Answered", "\\Flagged", "\\Deleted", "\\Draft",
                                                 "\\Recent"};
  if (flag.empty() || flag.front() != '\\') return std::string(flag);
  std::string l = ascii_lower(flag);
  for (auto name : kSystem)
    if (l == ascii_lower(name)) return std::string(name);
  return std::string(flag);
}

// Replaces each NUL by one other byte, so the length, and any literal count taken from it, stays
// true.
std::string without_nul(std::string data) {
  // Most data holds no NUL: found with a fast scan, not tested byte by byte.
  for (auto at = data.find('\0'); at != std::string::npos; at = data.find('\0', at + 1)) data[at] = '\x80';
  return data;
}

void append_without_nul(std::string& out, std::string_view data) {
  // Marks where the new data starts, so the scan leaves bytes already in out alone.
  const std::size_t from = out.size();
  out += data;
  for (auto at = out.find('\0', from); at != std::string::npos; at = out.find('\0', at + 1)) out[at] = '\x80';
}

// The range is clipped at the end of data, but at must not lie beyond it, or substr throws. The
// view stays usable during the writes because they never resize the string; p counts from at,
// hence the sum.
void replace_nul(std::string& data, std::size_t at, std::size_t size) {
  std::string_view range = std::string_view(data).substr(at, size);
  for (auto p = range.find('\0'); p != std::string_view::npos; p = range.find('\0', p + 1)) data[at + p] = '\x80';
}

// A backslash is accepted only in the six system names, in any case. Other flags must be printable
// ASCII without spaces or the characters listed below, so $Junk passes and a(b does not.
bool is_flag_atom(std::string_view flag) {
  if (flag.empty()) return false;
  if (flag.front() == '\\') {
    static constexpr std::string_view kSystem[] = {"\\seen", "\\answered", "\\flagged",
                                                   "\\deleted", "\\draft", "\\recent"};
    const std::string l = ascii_lower(flag);
    return std::find(std::begin(kSystem), std::end(kSystem), l) != std::end(kSystem);
  }
  for (char c : flag) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F) return false;
    if (c == '(' || c == ')' || c == '{' || c == '%' || c == '*' || c == ']' || c == '"' || c == '\\') return false;
  }
  return true;
}

// An empty result means every flag may be set; otherwise the first bad flag decides the reply.
// \Recent needs its own test because is_flag_atom accepts it as a valid name.
std::string flag_list_refusal(const std::vector<std::string>& flags) {
  for (const auto& f : flags) {
    if (!is_flag_atom(f)) return "BAD invalid flag name";
    if (iequals(f, "\\Recent")) return "BAD the \\Recent flag cannot be set";
  }
  return {};
}

}  // namespace mirvak::imap
