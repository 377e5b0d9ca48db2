// Header field values: decoders from the raw value bytes (as Header::value
// gives them, folding included) to typed values.
//
//   unfold(raw)              folding line breaks removed (CRLF/LF before white space)
//   decode_text(raw)         unfolded, RFC 2047 encoded words decoded, 8-bit
//                            bytes read as UTF-8 (or Latin-1 when not valid
//                            UTF-8), white space trimmed at both ends
//   decode_encoded_words(s)  RFC 2047 words in already unfolded text
//   parse_content_type(raw)  type/subtype and parameters (RFC 2231 continuations
//                            and charsets, quoted strings, comments)
//   parse_addresses(raw)     address list with its groups (display names decoded)
//   parse_date(raw)          RFC 5322 date-time, obsolete forms accepted
//   parse_message_ids(raw)   the <id> items of Message-ID, In-Reply-To, References
//   parse_urls(raw)          the <url> items of the List-* fields
//   to_utf8(bytes, charset)  charset conversion (ICU), with a problem flag
//
// Nothing here throws; malformed input gives the best reading or nullopt.
#pragma once


#include "core/text.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace mirvak::mime {

struct Param {
  std::string name;   // lower-cased
  std::string value;  // decoded: quotes removed, RFC 2231 joined and converted to UTF-8,
                      // RFC 2047 words (as some clients write them) decoded
};

// Content-Type (type "text", subtype "plain") or Content-Disposition (type
// "attachment", subtype empty): words lower-cased, parameters in the order
// written (a parameter continued over several sections appears once, at its
// first section's place; a repeated name keeps the first).
struct ContentType {
  std::string type;
  std::string subtype;
  std::vector<Param> params;
  const std::string* param(std::string_view name) const;  // name ASCII case-insensitive
};

// Content-Type and Content-Disposition values. A value without a "/" gives
// an empty subtype; an empty value gives nullopt.
std::optional<ContentType> parse_content_type(std::string_view raw);

std::string unfold(std::string_view raw);
// unfold(raw) appended to `out` (no string of its own).
void unfold_into(std::string_view raw, std::string& out);
std::string decode_text(std::string_view raw);
std::string decode_encoded_words(std::string_view text);

// Bytes of a header or of a body in an unnamed charset: UTF-8 when valid,
// else each byte as Latin-1 (Windows-1252 for 0x80-0x9F).
std::string bytes_to_utf8(std::string_view bytes);

// Converts bytes in the named charset to UTF-8. Unknown charsets and bytes
// that are invalid in the charset set *problem (when given); the result is
// then the best reading (invalid sequences as U+FFFD, an unknown charset read
// as by bytes_to_utf8). An empty charset name means US-ASCII/UTF-8.
std::string to_utf8(std::string_view bytes, std::string_view charset, bool* problem = nullptr);
// True when ICU knows the charset name.
bool charset_known(std::string_view charset);
// Whether to_utf8 gives the bytes back as they are: a charset of the UTF-8
// family (or none) and bytes that are ASCII or well-formed UTF-8.
bool reads_as_utf8(std::string_view bytes, std::string_view charset);

struct Address {
  std::optional<std::string> name;   // display name, decoded; absent when none
  std::optional<std::string> email;  // the address (local@domain) as written, without
                                     // comments and white space; absent when none
};
struct AddressGroup {
  std::optional<std::string> name;  // group name, decoded; absent for addresses outside a group
  std::vector<Address> addresses;
};
struct AddressList {
  std::vector<AddressGroup> groups;  // in order; consecutive addresses outside groups share one entry
  bool has_groups = false;           // some entry is a real group (name ... ;)
  std::vector<Address> flatten() const;
};
AddressList parse_addresses(std::string_view raw);

struct DateTime {
  int year = 1970, month = 1, day = 1;
  int hour = 0, minute = 0, second = 0;
  int tz_minutes = 0;  // offset east of UTC
  // Seconds since 1970-01-01T00:00:00Z.
  std::int64_t to_utc_seconds() const;
  // RFC 3339: "2024-01-02T03:04:05+01:00" (Z for UTC).
  std::string to_rfc3339() const;
};
std::optional<DateTime> parse_date(std::string_view raw);

// The ids between angle brackets, without the brackets; nullopt when the
// value holds none (or text that is not a list of ids).
std::optional<std::vector<std::string>> parse_message_ids(std::string_view raw);
// The URLs between angle brackets of a comma-separated list; nullopt when none.
std::optional<std::vector<std::string>> parse_urls(std::string_view raw);
// The language tags of Content-Language, comma-separated (comments dropped).
std::vector<std::string> parse_languages(std::string_view raw);

// Equal but for ASCII letter case (core/text.hpp).
using core::iequals;

// The typed forms in which a client may ask for a header field (RFC 8621
// section 4.1.2), each computed from the raw value:
//   Raw               the value bytes as they stand (folding kept), as UTF-8
//   Text              decode_text
//   Addresses         parse_addresses, groups flattened
//   GroupedAddresses  parse_addresses; addresses outside groups form groups without a name
//   MessageIds        parse_message_ids (null when the value is not a list of ids)
//   Date              parse_date (null when it is not a date)
//   URLs              parse_urls (null when the value holds none)
enum class HeaderForm : std::uint8_t { Raw, Text, Addresses, GroupedAddresses, MessageIds, Date, URLs };

// Null (std::monostate) where the form gives null.
using HeaderValue = std::variant<std::monostate, std::string, std::vector<Address>,
                                 std::vector<AddressGroup>, std::vector<std::string>, DateTime>;
HeaderValue header_value(std::string_view raw, HeaderForm form);
// "asRaw", "asText", ... ("asURLs"); nullopt for any other word (case matters).
std::optional<HeaderForm> header_form_from_name(std::string_view name);

}  // namespace mirvak::mime
