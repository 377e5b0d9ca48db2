// The pure parts of the DAV store: kinds, the collection metadata text, entity
// tags, the key helpers and the paged range reader.
#include "store/dav/dav.hpp"

#include "core/bytes.hpp"
#include "core/crypto.hpp"
#include "core/unicode.hpp"

namespace mirvak::store::dav {

// The word becomes part of the object keys (see get_objects), so changing it would leave objects
// stored under the old word unreachable.
std::string_view kind_word(DavKind kind) { return kind == DavKind::Calendar ? "cal" : "abook"; }

std::string_view state_type(DavKind kind) {
  return kind == DavKind::Calendar ? "CalendarEvent" : "ContactCard";
}

// The list is built once at the first call and lives until the process ends, so callers may hold
// the reference.
const std::vector<std::string>& default_components() {
  static const std::vector<std::string> set{"VEVENT", "VTODO", "VJOURNAL"};
  return set;
}

namespace {

// Escapes text for a JSON string. Control characters other than tab, newline and carriage return
// are dropped, so text holding them does not come back unchanged.
void escape_into(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        // The cast keeps UTF-8 bytes: where char is signed they are negative and would count as
        // control characters.
        if (static_cast<unsigned char>(c) < 0x20) break;
        out += c;
    }
  }
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Reads a string body up to the first unescaped double quote, undoing the
// escapes. `closed` tells whether the quote was found.
std::string read_string(std::string_view s, bool& closed) {
  std::string out;
  closed = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      closed = true;
      return out;
    }
    if (c == '\\') {
      // `closed` stays false here, so the caller can tell a cut-off string from a finished one.
      if (i + 1 >= s.size()) return out;  // a final lone backslash
      char n = s[++i];
      // Only n, r and t stand for something else; another character after a backslash stands for
      // itself, which covers the escaped quote and backslash.
      out += n == 'n' ? '\n' : n == 'r' ? '\r' : n == 't' ? '\t' : n;
      continue;
    }
    out += c;
  }
  return out;
}

// Undoes the escapes as read_string does, but for text already cut out of its quotes: a quote does
// not end it, and a final lone backslash is kept.
std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char n = s[++i];
      out += n == 'n' ? '\n' : n == 'r' ? '\r' : n == 't' ? '\t' : n;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

// Writes the form that decode_collection_meta searches for literally, so there must be no space
// around the colons and brackets. The name "Work" with the component VEVENT and no properties
// gives {"displayName":"Work","components":["VEVENT"],"props":{}}.
std::string encode_collection_meta(std::string_view display_name,
                                   const std::vector<std::string>& components,
                                   const PropList& props) {
  std::string out = "{\"displayName\":\"";
  escape_into(out, display_name);
  out += "\",\"components\":[";
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (i) out += ',';
    out += '"';
    escape_into(out, components[i]);
    out += '"';
  }
  out += "],\"props\":{";
  for (std::size_t i = 0; i < props.size(); ++i) {
    if (i) out += ',';
    out += '"';
    escape_into(out, props[i].first);
    out += "\":\"";
    escape_into(out, props[i].second);
    out += '"';
  }
  out += "}}";
  return out;
}

// Never refuses its input: each of the three parts is searched for separately, and one that is
// missing or cut off leaves its default while the others are still read.
CollectionMeta decode_collection_meta(std::string_view bytes) {
  // The views below point into this string, so it must outlive them; what goes into the result is
  // copied out.
  const std::string text = core::decode_utf8_lossy(bytes);
  CollectionMeta meta;
  std::string_view t = text;
  std::string_view lead = t;
  while (!lead.empty() && is_space(lead.front())) lead.remove_prefix(1);
  // Text that does not start with a brace is taken whole as the display name, with the default
  // components and no properties.
  if (lead.empty() || lead.front() != '{') {
    meta.display_name = text;
    meta.components = default_components();
    return meta;
  }

  constexpr std::string_view kName = "\"displayName\":\"";
  // Encoded text cannot imitate this marker from inside a string, since a quote there has a
  // backslash before it.
  if (auto p = t.find(kName); p != std::string_view::npos) {
    bool closed = false;
    std::string name = read_string(t.substr(p + kName.size()), closed);
    if (closed) meta.display_name = std::move(name);
  }

  constexpr std::string_view kComps = "\"components\":[";
  if (auto p = t.find(kComps); p != std::string_view::npos) {
    std::string_view rest = t.substr(p + kComps.size());
    if (auto close = rest.find(']'); close != std::string_view::npos) {
      std::string_view list = rest.substr(0, close);
      std::size_t start = 0;
      // The bound includes the size itself, so an empty list or a trailing comma gives one empty
      // piece, which is skipped below.
      while (start <= list.size()) {
        std::size_t comma = list.find(',', start);
        std::string_view piece =
            list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        piece = trim(piece);
        while (!piece.empty() && piece.front() == '"') piece.remove_prefix(1);
        while (!piece.empty() && piece.back() == '"') piece.remove_suffix(1);
        if (!piece.empty()) meta.components.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
      }
    }
  }
  // An empty list therefore does not survive a round trip: it reads back as the default
  // components.
  if (meta.components.empty()) meta.components = default_components();

  constexpr std::string_view kProps = "\"props\":{";
  if (auto p = t.find(kProps); p != std::string_view::npos) {
    std::string_view body = t.substr(p + kProps.size());
    // Find the end of the body and the commas outside strings.
    bool in_string = false;
    // Stays unset when no closing brace is found outside a string; the properties are then left
    // out altogether instead of being read from a cut-off text.
    std::optional<std::size_t> end;
    std::vector<std::size_t> commas;
    for (std::size_t i = 0; i < body.size(); ++i) {
      char c = body[i];
      if (in_string) {
        // Steps over the escaped character, so that an escaped quote does not end the string and
        // expose the commas and braces after it.
        if (c == '\\') ++i;
        else if (c == '"') in_string = false;
        continue;
      }
      if (c == '"') in_string = true;
      else if (c == ',') commas.push_back(i);
      else if (c == '}') {
        end = i;
        break;
      }
    }
    if (end) {
      body = body.substr(0, *end);
      std::vector<std::string_view> pieces;
      std::size_t start = 0;
      for (std::size_t c : commas) {
        pieces.push_back(body.substr(start, c - start));
        start = c + 1;
      }
      // The last property has no comma after it. For an empty body nothing is added here.
      if (start < body.size()) pieces.push_back(body.substr(start));
      for (std::string_view piece : pieces) {
        piece = trim(piece);
        // The separator is three characters, quote, colon, quote: in "color":"red" it starts at
        // offset 6 and the value at 9.
        auto sep = piece.find("\":\"");
        if (sep == std::string_view::npos) continue;
        std::string_view raw_name = piece.substr(0, sep);
        while (!raw_name.empty() && raw_name.front() == '"') raw_name.remove_prefix(1);
        std::string name = unescape(raw_name);
        if (name.empty()) continue;
        bool closed = false;
        std::string value = read_string(piece.substr(sep + 3), closed);
        // Properties keep their stored order, and a repeated name is kept as a further entry.
        meta.props.emplace_back(std::move(name), std::move(value));
      }
    }
  }
  return meta;
}

namespace {

// Folds A to Z only and does not depend on the locale; other bytes must match exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Scans line by line for the first UID property that has a value separator and joins its folded
// lines. It does not follow the nesting of components, so the first UID in the text wins wherever
// it stands.
std::optional<std::string> first_uid(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    // Moved on before the checks below, so that each `continue` goes to the next line instead of
    // looping on this one; it is also where a folded continuation would start.
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // "UID:" alone takes four characters, and a line starting with a blank continues an earlier
    // property, so neither can begin a UID.
    if (line.size() < 4 || line[0] == ' ' || line[0] == '\t') continue;
    // The name ends at a colon or at the semicolon of a parameter, so UID;X=1:42 matches and
    // UIDX:42 does not.
    const std::size_t name_end = line.find_first_of(":;");
    if (name_end == std::string_view::npos || !ascii_iequals(line.substr(0, name_end), "UID")) continue;
    // The value after the first colon outside a quoted parameter value.
    bool quoted = false;
    // Colons inside quotes belong to a parameter: UID;X="a:b":42 has the value 42.
    std::size_t colon = std::string_view::npos;
    for (std::size_t i = name_end; i < line.size(); ++i) {
      if (line[i] == '"') quoted = !quoted;
      else if (line[i] == ':' && !quoted) {
        colon = i;
        break;
      }
    }
    if (colon == std::string_view::npos) continue;
    std::string value(line.substr(colon + 1));
    // Folded continuation lines.
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) {
      std::size_t e = text.find('\n', pos);
      if (e == std::string_view::npos) e = text.size();
      // Drops just the one blank that marks the fold; further blanks belong to the value. "UID:ab"
      // followed by " cd" gives "abcd".
      std::string_view more = text.substr(pos + 1, e - pos - 1);
      if (!more.empty() && more.back() == '\r') more.remove_suffix(1);
      value += more;
      pos = e + 1;
    }
    std::string_view v = trim_blanks(value);
    // An empty UID ends the search with none; later UID lines are not tried.
    if (v.empty()) return std::nullopt;
    return std::string(v);
  }
  return std::nullopt;
}

// Half of the SHA-256 as 32 hex digits, so the key part has a fixed length and no separator byte
// whatever the UID holds.
std::string uid_lookup_key(std::string_view uid) { return core::hex_encode(core::sha256(uid).substr(0, 16)); }

std::string hex(std::string_view bytes) { return core::hex_encode(bytes); }

// Eight random bytes, written as 16 hex digits, a form that read_incarnation accepts.
std::string new_incarnation() { return hex(core::random_bytes(8)); }

// Accepts 1 to 64 digits and lower-case letters. A missing value and a malformed one both give the
// empty string, so callers cannot tell them apart.
std::string read_incarnation(const std::optional<std::string>& value) {
  if (!value || value->empty() || value->size() > 64) return {};
  for (char c : *value)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return {};
  return *value;
}

// The tag depends on the bytes alone: equal data gives an equal tag. get_objects checks
// reassembled bodies against the same first 16 bytes of the digest, so the two must change
// together.
std::string etag_of(std::string_view data) { return hex(core::sha256(data).substr(0, 16)); }

// Takes what follows the last zero byte. A key ending in one gives an empty string, while a key
// without one, or with a tail that is not UTF-8, gives none.
std::optional<std::string> tail_segment(std::string_view key) {
  auto p = key.rfind('\0');
  if (p == std::string_view::npos) return std::nullopt;
  std::string_view tail = key.substr(p + 1);
  if (!core::is_valid_utf8(tail)) return std::nullopt;
  return std::string(tail);
}

// Cuts the prefix and the last five bytes from the key; what lies between is the name, empty when
// exactly five bytes follow the prefix.
std::optional<std::string> chunk_key_uid(std::string_view prefix, std::string_view key) {
  if (!key.starts_with(prefix) || key.size() - prefix.size() < 5) return std::nullopt;
  std::string_view name = key.substr(prefix.size(), key.size() - prefix.size() - 5);
  if (!core::is_valid_utf8(name)) return std::nullopt;
  return std::string(name);
}

// The bounds are taken by value, so they live in the coroutine while it is suspended; the
// transaction is only referenced and must outlive the call.
boost::asio::awaitable<kv::Result<std::vector<kv::KeyValue>>> range_kv(kv::Transaction& tr,
                                                                       std::string begin,
                                                                       std::string end,
                                                                       bool snapshot) {
  // The engine returns every row of the range when no limit is given, so one
  // read goes to the end of the range.
  auto got = co_await tr.get_range(std::move(begin), std::move(end), 0, false, snapshot);
  if (!got) co_return std::unexpected(std::move(got).error());
  co_return std::move(got->rows);
}

}  // namespace mirvak::store::dav
