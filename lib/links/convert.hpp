// The conversion of a submitted message's oversized parts into download
// links: which top-level parts leave the message (by byte offsets into the
// raw bytes, nothing rewritten here), how a chosen part is decoded, and the
// small text part that takes its place. Its own header and multipart reader
// (no general MIME parser): only the top-level structure is walked, at most
// 1024 delimiter searches, file names cut to 128 characters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace mirvak::links::convert {

enum class Refusal { Signed, Encrypted, NothingToConvert, NotMultipart, Unparseable };

// The user text for a message that cannot be converted; the cap is shown in
// whole mebibytes.
std::string explain(Refusal kind, std::uint64_t cap);

struct Oversized {
  std::string filename;
  std::string content_type;
  std::string encoding;  // lower case; "7bit" when the part names none
  std::size_t part_start = 0;
  std::size_t body_start = 0;
  std::size_t body_end = 0;
  std::uint64_t size = 0;
  friend bool operator==(const Oversized&, const Oversized&) = default;
};

// Every part of at least `threshold` bytes, then, while the message would
// still be over `max_outbound`, the largest further attachments of at least
// 65536 bytes; in message order.
std::variant<std::vector<Oversized>, Refusal> convert_oversized(std::string_view message, std::uint64_t threshold,
                                                               std::uint64_t max_outbound);

// Signed or encrypted content by its content type; none otherwise.
std::optional<Refusal> is_protected(std::string_view content_type);
// The first field of that name (ASCII case ignored) of a header block,
// unfolded (CR LF + blank), trimmed.
std::optional<std::string> header_value(std::string_view block, std::string_view name);
// A plain parameter ("name=value" or quoted) and an RFC 2231 single-section
// extended one ("name*=utf-8''..."), none when absent or unreadable.
std::optional<std::string> param(std::string_view value, std::string_view name);
std::optional<std::string> param_ext(std::string_view value, std::string_view name);
// No control characters, quotes or slashes, at most 128 characters, blanks
// and dots trimmed; "attachment.bin" when nothing is left.
std::string sanitise_filename(std::string_view name);

// The bytes of a body in its transfer encoding: unchanged for none, 7bit,
// 8bit and binary; decoded for base64 (white space dropped, strict); none
// for anything else, quoted-printable included.
std::optional<std::string> decode_part(std::string_view body, std::string_view encoding);
// "5 March 2027 (UTC)".
std::string human_date(std::int64_t ms);
// The text part that replaces an offloaded attachment (CR LF lines).
std::string replacement_part(std::string_view filename, std::uint64_t size, std::string_view url,
                             std::string_view date);

}  // namespace mirvak::links::convert
