// iCalendar (RFC 5545) and vCard content lines read into a tree of
// components, with the accessors every reader of the tree uses and the TEXT
// escaping rules both ways.
//
// The parser is lenient inside a line and strict about structure (BEGIN and
// END pairing), about UTF-8 and about five fixed size limits, so any input
// text costs bounded work and memory. Everything here is a pure function:
// no state, no input or output, safe on any thread. The tree owns all of
// its text; nothing refers back into the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::ical {

// ---- Limits of one parse ----------------------------------------------------

inline constexpr std::size_t kMaxLineLength = 1048576;  // unfolded line, bytes
inline constexpr std::size_t kMaxParams = 256;          // parameters on one property
inline constexpr std::size_t kMaxProperties = 65536;    // properties in one component
inline constexpr std::size_t kMaxDepth = 32;            // components open at once
inline constexpr std::size_t kMaxComponents = 65536;    // BEGIN lines in the whole input

// ---- Errors -----------------------------------------------------------------

// The one error of the parser. message() is the display text.
struct IcalError {
  enum class Kind {
    UnmatchedEnd,      // found, open (optional)
    Unclosed,          // name
    OutsideComponent,  // name (the property's)
    NoSeparator,       // line (at most 120 bytes, then "…")
    Limit,             // limit ("line length", "parameter count", ...)
    WrongRoot,         // expected, found
    Empty,
    InvalidUtf8,       // offset of the first ill-formed byte
  };
  Kind kind = Kind::Empty;
  std::string found;                // UnmatchedEnd: END value; WrongRoot: the root's name
  std::optional<std::string> open;  // UnmatchedEnd: innermost open component
  std::string name;                 // Unclosed, OutsideComponent
  std::string line;                 // NoSeparator
  std::string limit;                // Limit
  std::string expected;             // WrongRoot
  std::size_t offset = 0;           // InvalidUtf8

  std::string message() const;
};

// ---- The tree ---------------------------------------------------------------

// One parameter: its name as written (trimmed) and its values (each trimmed,
// one pair of enclosing double quotes removed); never without a value (a
// parameter written without "=" has one empty value).
struct Param {
  std::string name;
  std::vector<std::string> values;
};

// One content line.
struct Property {
  std::string name;                  // as written, trimmed, group prefix removed
  std::vector<Param> params;         // in the order written; repeated names stay apart
  std::string value;                 // after the first unquoted colon, exactly as written
  std::optional<std::string> group;  // vCard group ("item1" of "item1.TEL")

  // The first value of the first parameter of that name (ASCII case
  // ignored); none when there is no such parameter.
  std::optional<std::string_view> param(std::string_view name) const;
  // The first parameter of that name, or nullptr.
  const Param* find_param(std::string_view name) const;
};

struct IcalTime;  // time.hpp

// One node: a BEGIN ... END block.
struct Component {
  std::string name;  // BEGIN value, trimmed, ASCII upper-cased
  std::vector<Property> properties;
  std::vector<Component> children;

  // The first property of that name (ASCII case ignored), or nullptr.
  const Property* get(std::string_view name) const;
  // Its raw value, or none.
  std::optional<std::string_view> value(std::string_view name) const;
  // Every property of that name, in order.
  std::vector<const Property*> all(std::string_view name) const;
  // The children of that name, in order.
  std::vector<const Component*> children_named(std::string_view name) const;
  // The raw value of the component's own first UID; else the first UID met
  // searching the children in order, depth first; else none.
  std::optional<std::string_view> uid() const;

  // Coarse UTC window without time-zone data (time.cpp): the written DTSTART,
  // widened by 14 hours on each side unless it is UTC; open-ended ("no end")
  // with an RRULE or RDATE. None without a readable DTSTART.
  std::optional<std::pair<std::int64_t, std::int64_t>> time_interval() const;
  // Whether that window overlaps the range [start, end] (see time.hpp).
  bool overlaps_range(std::int64_t start, std::int64_t end) const;
};

// ---- Reading ----------------------------------------------------------------

// The root components of an iCalendar or vCard text (any root name).
// Text that is not valid UTF-8 is refused (InvalidUtf8).
std::expected<std::vector<Component>, IcalError> parse(std::string_view text);
// As parse, and every root must be VCALENDAR (else WrongRoot).
std::expected<std::vector<Component>, IcalError> parse_icalendar(std::string_view text);
// As parse, and every root must be VCARD (else WrongRoot).
std::expected<std::vector<Component>, IcalError> parse_vcard(std::string_view text);

// ---- Helpers ------------------------------------------------------------------

// Pieces of text between separators outside double quotes (quotes kept,
// empty pieces kept, at least one piece). Views into text.
std::vector<std::string_view> split_unquoted(std::string_view text, char sep);

// TEXT escaping for writing: \ ; , and LF escaped, CR dropped.
std::string escape_text(std::string_view text);
// TEXT unescaping for reading: \, \; \\ give the character, \n \N a line feed;
// any other backslash stays with what follows; a final backslash stays.
std::string unescape_text(std::string_view text);

// ASCII case-insensitive equality (names of components, properties, parameters).
bool iequals(std::string_view a, std::string_view b) noexcept;
// Copy with ASCII letters upper-cased / lower-cased.
std::string ascii_upper(std::string_view s);
std::string ascii_lower(std::string_view s);
// White space (Unicode White_Space) trimmed at both ends.
std::string_view trim(std::string_view s) noexcept;

}  // namespace mirvak::ical
