/*
 * Builds component trees from iCalendar or vCard text in a single forward pass and offers the text
 * helpers that readers of the tree share. LogicalLines unfolds the input into one line at a time;
 * parse_skipping splits each line into name, parameters and value, and keeps the components still
 * open on a stack until their END moves them into their parent or the list of roots. The public
 * parse functions are thin wrappers that add a check of the root names or the name of a component
 * to leave out. The first error ends the read, and no partial tree is returned.
 */
#include "ical/content.hpp"
#include "ical/skim.hpp"

#include "core/unicode.hpp"

namespace mirvak::ical {

namespace {

constexpr char kEllipsis[] = "\xE2\x80\xA6";  // …

// Only the 26 ASCII letters change, whatever the locale, so the bytes of multi-byte UTF-8
// characters pass through untouched.
char upper(char c) noexcept { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The text of which ends up in the message: "line length" gives "input exceeds the line length
// limit".
IcalError limit(const char* which) {
  IcalError e;
  e.kind = IcalError::Kind::Limit;
  e.limit = which;
  return e;
}

// The line cut at the last character boundary at or before byte 120, with
// "…" after it, when it is longer than 120 bytes.
std::string shown_line(std::string_view line) {
  if (line.size() <= 120) return std::string(line);
  // line[120] exists because the line is longer than 120 bytes. If it is a continuation byte, the
  // cut moves back to the start of that character: with a three-byte character at 119, the cut
  // becomes 119 and the character is left out whole.
  std::size_t cut = 120;
  while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
  std::string out(line.substr(0, cut));
  out += kEllipsis;
  return out;
}

// Called once the whole text is known to be ill-formed, to find where. It steps over whole
// characters, so the result is the start of the sequence that fails to decode; a well-formed text
// would give its size.
std::size_t first_invalid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto d = core::decode_utf8_one(s.substr(i));
    if (!d.valid) return i;
    i += d.length;
  }
  return s.size();
}

// Physical lines of the text (CR LF, LF or CR end a line), joined into
// logical lines by unfolding.
class LogicalLines {
 public:
  // Reads one physical line ahead, because whether a line is complete is known only from how the
  // following one begins.
  explicit LogicalLines(std::string_view text) : text_(text) { have_next_ = next_physical(next_); }

  // The next logical line (a view into the text, or into the buffer when
  // it was unfolded from several physical lines); false at the end.
  bool next(std::string_view& out) {
    if (!have_next_) return false;
    // Keeps the current view before next_ is overwritten by the lookahead.
    std::string_view first = next_;
    have_next_ = next_physical(next_);
    if (!have_next_ || !continues(next_)) {
      out = first;
      return true;
    }
    // The buffer is reused for each folded line, so a view handed out earlier is good only until
    // the following call of next. The first piece is stored whatever its length; the caller still
    // has to check the limit.
    buffer_.assign(first);
    while (have_next_ && continues(next_)) {
      std::string_view rest = next_.substr(1);
      // A continuation that would take the line past the limit is dropped.
      if (buffer_.size() + rest.size() <= kMaxLineLength) buffer_.append(rest);
      // Reading goes on after a dropped piece, so a later, shorter one may still fit: with one
      // byte left, a two-byte piece is dropped and a one-byte piece after it is appended.
      have_next_ = next_physical(next_);
    }
    out = buffer_;
    return true;
  }

 private:
  static bool continues(std::string_view line) { return !line.empty() && (line[0] == ' ' || line[0] == '\t'); }

  bool next_physical(std::string_view& out) {
    // A line end at the very end of the text yields no extra empty line: after "a" CR LF, pos_
    // equals the size and the reading stops.
    if (pos_ >= text_.size()) return false;
    const char* base = text_.data();
    const std::size_t n = text_.size();
    std::size_t i = pos_;
    while (i < n && base[i] != '\r' && base[i] != '\n') ++i;
    out = text_.substr(pos_, i - pos_);
    if (i < n) {
      if (base[i] == '\r' && i + 1 < n && base[i + 1] == '\n')
        pos_ = i + 2;
      else
        pos_ = i + 1;
    } else {
      pos_ = n;
    }
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string_view next_;
  bool have_next_ = false;
  std::string buffer_;
};

// Blanks outside the quotes go and those inside stay. The size test matters for a lone quote
// character, which is both front and back of the piece.
std::string param_value(std::string_view piece) {
  piece = trim(piece);
  if (piece.size() >= 2 && piece.front() == '"' && piece.back() == '"') piece = piece.substr(1, piece.size() - 2);
  return std::string(piece);
}

// Reads the parameter part (between the name and the colon) into p.
std::expected<void, IcalError> read_params(std::string_view part, Property& p) {
  std::size_t start = 0;
  bool quoted = false;
  // Runs one step past the end so that the last piece, which has no semicolon after it, is handled
  // by the same code.
  for (std::size_t i = 0; i <= part.size(); ++i) {
    if (i < part.size()) {
      const char c = part[i];
      if (c == '"') quoted = !quoted;
      if (c != ';' || quoted) continue;
    }
    std::string_view piece = part.substr(start, i - start);
    start = i + 1;
    // Empty pieces, as in "A;;B=1", are ignored and do not count toward the limit.
    if (trim(piece).empty()) continue;
    if (p.params.size() >= kMaxParams) return std::unexpected(limit("parameter count"));
    Param prm;
    const auto eq = piece.find('=');
    prm.name = std::string(trim(piece.substr(0, eq)));
    // Without "=" the values are an empty view; the loop below then runs once, at j = 0, and
    // stores a single empty value, so no parameter ends up with an empty list.
    std::string_view values = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    std::size_t vstart = 0;
    bool vq = false;
    for (std::size_t j = 0; j <= values.size(); ++j) {
      if (j < values.size()) {
        const char c = values[j];
        if (c == '"') vq = !vq;
        // A comma inside quotes belongs to the value: a,"b,c" gives two values, not three.
        if (c != ',' || vq) continue;
      }
      prm.values.push_back(param_value(values.substr(vstart, j - vstart)));
      vstart = j + 1;
    }
    p.params.push_back(std::move(prm));
  }
  return {};
}

}  // namespace

// ---- Errors -----------------------------------------------------------------

std::string IcalError::message() const {
  switch (kind) {
    case Kind::UnmatchedEnd:
      // No open name means that the END came at top level, with nothing to compare it to.
      if (!open) return "END:" + found + " with no open component";
      return "END:" + found + " while " + *open + " was open";
    case Kind::Unclosed:
      return "component " + name + " was never closed";
    case Kind::OutsideComponent:
      return "property " + name + " appeared outside any component";
    case Kind::NoSeparator:
      return "line has no ':' separator: " + line;
    case Kind::Limit:
      return "input exceeds the " + limit + " limit";
    case Kind::WrongRoot:
      return "expected top-level " + expected + ", found " + found;
    case Kind::Empty:
      return "no content";
    case Kind::InvalidUtf8:
      return "input is not valid UTF-8 (byte " + std::to_string(offset) + ")";
  }
  return "no content";
}

// ---- Helpers ------------------------------------------------------------------

bool iequals(std::string_view a, std::string_view b) noexcept {
  // Comparing the sizes first also keeps the index into b in range.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (upper(a[i]) != upper(b[i])) return false;
  return true;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = upper(c);
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

std::string_view trim(std::string_view s) noexcept {
  // ASCII fast path; other white space through the Unicode property.
  std::size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || (s[b] >= '\t' && s[b] <= '\r'))) ++b;
  while (e > b && (s[e - 1] == ' ' || (s[e - 1] >= '\t' && s[e - 1] <= '\r'))) --e;
  s = s.substr(b, e - b);
  if (s.empty()) return s;
  // With ASCII blanks gone, an ASCII byte at both ends proves that nothing is left to trim. A byte
  // of 0x80 or above may belong to a wider blank such as U+00A0, so only then is the slower call
  // made.
  if (static_cast<unsigned char>(s.front()) < 0x80 && static_cast<unsigned char>(s.back()) < 0x80) return s;
  return core::trim_white_space(s);
}

std::vector<std::string_view> split_unquoted(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '"') {
      quoted = !quoted;
    } else if (text[i] == sep && !quoted) {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  // The rest after the last separator is added even when empty, so "a;" gives "a" and "". An
  // unclosed quote makes everything after it part of this last piece.
  out.push_back(text.substr(start));
  return out;
}

std::string escape_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case ';': out += "\\;"; break;
      case ',': out += "\\,"; break;
      case '\n': out += "\\n"; break;
      // Dropping CR turns a CR LF pair into a single escaped line feed.
      case '\r': break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string unescape_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A backslash as the last character has nothing to escape and is copied as it is.
    if (c != '\\' || i + 1 == text.size()) {
      out.push_back(c);
      continue;
    }
    const char n = text[i + 1];
    if (n == ',' || n == ';' || n == '\\') {
      out.push_back(n);
      // Skips the character just consumed. Otherwise the second backslash of an escaped pair would
      // be read as the start of a new escape, and the three characters \\n would produce a line
      // feed instead of a backslash and an n.
      ++i;
    } else if (n == 'n' || n == 'N') {
      out.push_back('\n');
      ++i;
    } else {
      out.push_back(c);  // the next character is copied on the next round
    }
  }
  return out;
}

// ---- Accessors ------------------------------------------------------------------

const Param* Property::find_param(std::string_view n) const {
  // The pointer returned leads into params and is good only while that vector is unchanged; the
  // same holds for the property and component lookups below with their own vectors.
  for (const auto& p : params)
    if (iequals(p.name, n)) return &p;
  return nullptr;
}

std::optional<std::string_view> Property::param(std::string_view n) const {
  const Param* p = find_param(n);
  if (!p || p->values.empty()) return std::nullopt;
  return std::string_view(p->values.front());
}

const Property* Component::get(std::string_view n) const {
  for (const auto& p : properties)
    if (iequals(p.name, n)) return &p;
  return nullptr;
}

std::optional<std::string_view> Component::value(std::string_view n) const {
  const Property* p = get(n);
  if (!p) return std::nullopt;
  // A property written with nothing after its colon gives an empty view, which is different from
  // no property at all.
  return std::string_view(p->value);
}

std::vector<const Property*> Component::all(std::string_view n) const {
  std::vector<const Property*> out;
  for (const auto& p : properties)
    if (iequals(p.name, n)) out.push_back(&p);
  return out;
}

std::vector<const Component*> Component::children_named(std::string_view n) const {
  std::vector<const Component*> out;
  for (const auto& c : children)
    if (iequals(c.name, n)) out.push_back(&c);
  return out;
}

std::optional<std::string_view> Component::uid() const {
  // An own UID wins even when its value is empty. For a parsed tree the recursion into the
  // children is no deeper than kMaxDepth.
  if (auto v = value("UID")) return v;
  for (const auto& c : children)
    if (auto v = c.uid()) return v;
  return std::nullopt;
}

// ---- Reading ----------------------------------------------------------------

namespace {

// A component left out of the result, still checked as it is read.
struct Skipped {
  // Kept so that END lines can be matched without building a Component.
  std::string name;
  std::size_t properties = 0;
};

// parse, with the components named `skip` below the roots (and everything
// inside them) left out; none skipped when `skip` is empty.
std::expected<std::vector<Component>, IcalError> parse_skipping(std::string_view text, std::string_view skip) {
  // Removed before the UTF-8 check, so an error offset is counted from the byte after the mark.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  if (!core::is_valid_utf8(text)) {
    IcalError e;
    e.kind = IcalError::Kind::InvalidUtf8;
    e.offset = first_invalid_utf8(text);
    return std::unexpected(std::move(e));
  }
  std::vector<Component> roots;
  // The path from the root to the innermost kept component; back() receives the properties.
  std::vector<Component> open;
  open.reserve(kMaxDepth);
  // Counts BEGIN lines, skipped components included, and does not go down again at END.
  std::size_t components = 0;
  bool any_line = false;
  std::vector<Skipped> skipped;  // open below the first skipped component
  Property scratch;              // the parameters of skipped properties

  LogicalLines lines(text);
  std::string_view line;
  while (lines.next(line)) {
    if (trim(line).empty()) continue;
    any_line = true;
    // Joined lines stop growing at the limit, so this catches a first physical line that is too
    // long by itself.
    if (line.size() > kMaxLineLength) return std::unexpected(limit("line length"));

    // The first colon outside double quotes, and the first semicolon before it.
    std::size_t colon = std::string_view::npos, semi = std::string_view::npos;
    const std::size_t first_colon = line.find(':');
    if (first_colon != std::string_view::npos && line.substr(0, first_colon).find('"') == std::string_view::npos) {
      // No quote before the first colon (the common line): that colon is it.
      colon = first_colon;
      semi = line.substr(0, first_colon).find(';');
    } else {
      bool quoted = false;
      for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '"') {
          quoted = !quoted;
        } else if (!quoted) {
          if (c == ':') {
            colon = i;
            break;
          }
          if (c == ';' && semi == std::string_view::npos) semi = i;
        }
      }
    }
    // Reached also when the colons present are all inside quotes, as in X;P="a:b".
    if (colon == std::string_view::npos) {
      IcalError e;
      e.kind = IcalError::Kind::NoSeparator;
      e.line = shown_line(line);
      return std::unexpected(std::move(e));
    }
    // Both searches above record a semicolon only if it comes before the colon, so semi < colon
    // whenever it is set. A semicolon inside the value does not start parameters.
    const std::size_t name_end = semi == std::string_view::npos ? colon : semi;
    std::string_view name_part = line.substr(0, name_end);
    std::string_view value = line.substr(colon + 1);

    std::optional<std::string_view> group;
    const auto dot = name_part.find('.');
    // The first dot ends the group. A dot at the very start is no group, so ".TEL" stays the whole
    // name.
    if (dot != std::string_view::npos && dot != 0) {
      group = name_part.substr(0, dot);
      name_part = name_part.substr(dot + 1);
    }
    // name, value and group are views into line, which the next call of lines.next may overwrite;
    // whatever is kept has to be copied into strings first.
    const std::string_view name = trim(name_part);

    if (iequals(name, "BEGIN")) {
      // Skipped components count toward the depth too, so leaving some out does not change which
      // texts are accepted: the 33rd component open at once is refused.
      if (open.size() + skipped.size() >= kMaxDepth) return std::unexpected(limit("nesting depth"));
      if (++components > kMaxComponents) return std::unexpected(limit("component count"));
      Component c;
      c.name = ascii_upper(trim(value));
      // Once one component is skipped, everything nested in it follows. A root is kept even if it
      // has the skipped name, so the root check can still see it. The comparison is exact and
      // c.name is upper-cased, so skip has to be given in upper case.
      if (!skipped.empty() || (!skip.empty() && !open.empty() && c.name == skip))
        skipped.push_back(Skipped{std::move(c.name)});
      else
        open.push_back(std::move(c));
      continue;
    }
    if (iequals(name, "END")) {
      std::string found = ascii_upper(trim(value));
      // Skipped components lie inside the kept ones, so an END has to close them first.
      if (!skipped.empty()) {
        if (!iequals(skipped.back().name, found)) {
          IcalError e;
          e.kind = IcalError::Kind::UnmatchedEnd;
          e.found = std::move(found);
          e.open = std::move(skipped.back().name);
          return std::unexpected(std::move(e));
        }
        skipped.pop_back();
        continue;
      }
      if (open.empty()) {
        IcalError e;
        e.kind = IcalError::Kind::UnmatchedEnd;
        e.found = std::move(found);
        return std::unexpected(std::move(e));
      }
      // Taken off the stack first, so that open.back() is the parent when the component is
      // attached below.
      Component closed = std::move(open.back());
      open.pop_back();
      if (!iequals(closed.name, found)) {
        IcalError e;
        e.kind = IcalError::Kind::UnmatchedEnd;
        e.found = std::move(found);
        e.open = std::move(closed.name);
        return std::unexpected(std::move(e));
      }
      if (open.empty())
        roots.push_back(std::move(closed));
      else
        open.back().children.push_back(std::move(closed));
      continue;
    }
    // Skipping starts only under an open component, so an empty open also means that skipped is
    // empty.
    if (open.empty()) {
      IcalError e;
      e.kind = IcalError::Kind::OutsideComponent;
      e.name = std::string(name);
      return std::unexpected(std::move(e));
    }
    if (!skipped.empty()) {
      // The old count is compared, so property 65537 fails here just as it does in the size check
      // for kept components.
      if (skipped.back().properties++ >= kMaxProperties) return std::unexpected(limit("property count"));
      if (semi != std::string_view::npos) {
        // read_params appends and checks the limit against the size of params; leftovers from an
        // earlier property would be counted with this one.
        scratch.params.clear();
        auto read = read_params(line.substr(semi + 1, colon - semi - 1), scratch);
        if (!read) return std::unexpected(std::move(read).error());
      }
      continue;
    }
    Component& into = open.back();
    if (into.properties.size() >= kMaxProperties) return std::unexpected(limit("property count"));
    Property p;
    p.name = std::string(name);
    if (group) p.group = std::string(*group);
    if (semi != std::string_view::npos) {
      auto read = read_params(line.substr(semi + 1, colon - semi - 1), p);
      if (!read) return std::unexpected(std::move(read).error());
    }
    p.value = std::string(value);
    into.properties.push_back(std::move(p));
  }
  if (!open.empty()) {
    IcalError e;
    e.kind = IcalError::Kind::Unclosed;
    // Names the innermost open component, which is a skipped one if there is any.
    e.name = skipped.empty() ? open.back().name : skipped.back().name;
    return std::unexpected(std::move(e));
  }
  // A default IcalError has kind Empty, the answer for a text of blank lines only.
  if (!any_line || roots.empty()) return std::unexpected(IcalError{});
  return roots;
}

// The text is read to its end before the roots are looked at, so a structural error is reported
// ahead of a wrong root. Of several wrong roots the first is named.
std::expected<std::vector<Component>, IcalError> parse_rooted(std::string_view text, const char* root,
                                                               std::string_view skip = {}) {
  auto roots = parse_skipping(text, skip);
  if (!roots) return roots;
  for (const auto& c : *roots) {
    if (!iequals(c.name, root)) {
      IcalError e;
      e.kind = IcalError::Kind::WrongRoot;
      e.expected = root;
      e.found = c.name;
      return std::unexpected(std::move(e));
    }
  }
  return roots;
}

}  // namespace

// An empty skip turns skipping off.
std::expected<std::vector<Component>, IcalError> parse(std::string_view text) { return parse_skipping(text, {}); }

std::expected<std::vector<Component>, IcalError> parse_icalendar(std::string_view text) {
  return parse_rooted(text, "VCALENDAR");
}

std::expected<std::vector<Component>, IcalError> parse_icalendar_skipping(std::string_view text,
                                                                          std::string_view skip) {
  return parse_rooted(text, "VCALENDAR", skip);
}

std::expected<std::vector<Component>, IcalError> parse_vcard(std::string_view text) {
  return parse_rooted(text, "VCARD");
}

}  // namespace mirvak::ical
