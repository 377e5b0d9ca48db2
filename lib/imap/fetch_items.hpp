// The FETCH item list and its body sections, the section bytes of a message,
// partial ranges, INTERNALDATE text, and the CONDSTORE/QRESYNC modifiers of
// FETCH and STORE. Pure functions: malformed input gives a defined value
// (a dropped item, an Invalid section, an unrecognised modifier) and the
// command decides what to answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace mirvak::imap {

// HEADER.FIELDS (names) or HEADER.FIELDS.NOT (names); names lower-cased.
struct HeaderFieldsSpec {
  std::vector<std::string> names;
  bool negate = false;
  bool operator==(const HeaderFieldsSpec&) const = default;
};

namespace part_spec {
struct Whole { bool operator==(const Whole&) const = default; };
struct Mime { bool operator==(const Mime&) const = default; };
struct Header { bool operator==(const Header&) const = default; };
struct Text { bool operator==(const Text&) const = default; };
}  // namespace part_spec
// What a numbered section asks of its part: 1.2, 1.2.MIME, 2.HEADER, ...
using PartSpec = std::variant<part_spec::Whole, part_spec::Mime, part_spec::Header, HeaderFieldsSpec,
                              part_spec::Text>;

namespace section {
struct Full { bool operator==(const Full&) const = default; };
struct Header { bool operator==(const Header&) const = default; };
struct Text { bool operator==(const Text&) const = default; };
struct Part {
  std::vector<std::uint32_t> path;  // 1..20 numbers, each >= 1
  PartSpec spec;
  bool operator==(const Part&) const = default;
};
struct Invalid { bool operator==(const Invalid&) const = default; };
}  // namespace section
using Section = std::variant<section::Full, section::Header, HeaderFieldsSpec, section::Text, section::Part,
                             section::Invalid>;

struct BodyItem {
  std::optional<std::pair<std::uint64_t, std::uint64_t>> partial;  // (start, count)
  std::string label;  // as written in the response, before the value
  Section section;
  bool peek = false;  // fetching it leaves \Seen alone
  bool operator==(const BodyItem&) const = default;
};

struct FetchItems {
  std::vector<BodyItem> body_items;  // in request order, duplicates kept
  bool flags = false;
  bool rfc822_size = false;
  bool uid = false;
  bool modseq = false;
  bool internaldate = false;
  bool envelope = false;
  bool body = false;
  bool bodystructure = false;

  // Some body item sets \Seen.
  bool implies_seen() const;
  // The message must be parsed into a structure (ENVELOPE, BODY,
  // BODYSTRUCTURE or a numbered section).
  bool needs_structure() const;
  bool operator==(const FetchItems&) const = default;
};

// The item argument of FETCH (after any modifier). Unknown items are dropped.
FetchItems parse_fetch_items(std::string_view text);

// (names, negate) of an upper-cased section text starting HEADER.FIELDS or
// HEADER.FIELDS.NOT; nothing otherwise.
std::optional<HeaderFieldsSpec> header_fields_spec(std::string_view upper);

// Offset just after the header's empty line (CRLF CRLF, else LF LF), or the
// size when there is none.
std::size_t section_header_end(std::string_view raw);

// The bytes of a non-numbered section; nothing for Part and Invalid.
std::optional<std::string> extract_section(std::string_view raw, const Section& section);

// The bytes of the whole message, its header or its text, as a view into
// raw (what extract_section would copy); nothing for other sections.
std::optional<std::string_view> section_view(std::string_view raw, const Section& section);

// The header fields of raw (a message or a part, header first) selected by
// name, in message order, followed by CRLF.
std::string filter_header_fields(std::string_view raw, const std::vector<std::string>& names, bool negate);

// The partial range <start.count> of data (all of it without a range).
std::string apply_partial(std::string data, const std::optional<std::pair<std::uint64_t, std::uint64_t>>& partial);

// apply_partial on a view: the same bytes, not copied.
std::string_view partial_view(std::string_view data,
                              const std::optional<std::pair<std::uint64_t, std::uint64_t>>& partial);

// Section data as it may travel in a literal, which cannot carry NUL: each
// NUL octet becomes 0x80, so sizes and offsets stay those of the stored
// message (whose bytes are not changed).
std::string without_nul(std::string data);
// without_nul(data) appended to out.
void append_without_nul(std::string& out, std::string_view data);
// The NULs of data[at, at + size) replaced as append_without_nul does, in place.
void replace_nul(std::string& data, std::size_t at, std::size_t size);

// " 1-Jan-1970 00:00:00 +0000" style date of seconds since the epoch (UTC).
std::string format_internaldate(std::int64_t seconds);

// FETCH arguments after the set: (CHANGEDSINCE value, item text, VANISHED).
struct ChangedSince {
  std::optional<std::uint64_t> since;
  std::string items;
  bool vanished = false;
  bool operator==(const ChangedSince&) const = default;
};
ChangedSince split_changedsince(std::string_view text);

// STORE arguments after the set: (the rest, UNCHANGEDSINCE value).
std::pair<std::string, std::optional<std::uint64_t>> split_unchangedsince(std::string_view text);

// A system flag in any case becomes its canonical spelling (\deleted ->
// \Deleted); other flags are returned unchanged.
std::string canonical_flag(std::string_view flag);

// Whether a name can stand in a flag list: a system flag (\Seen, \Answered,
// \Flagged, \Deleted, \Draft, \Recent; any case), or a keyword: an atom of
// printable ASCII without "(", ")", "{", "%", "*", "]", double quote and
// backslash. Nothing else is ever read from a client or written to one.
bool is_flag_atom(std::string_view flag);
// The BAD reply (without tag) for a flag list a client asks to store, or
// empty when every name is a valid flag the client may set (\Recent is not).
std::string flag_list_refusal(const std::vector<std::string>& flags);

}  // namespace mirvak::imap
