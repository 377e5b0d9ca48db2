// Byte helpers: hex and base64 text forms, fixed-width integer encodings.
//
// Bytes are std::string / std::string_view throughout (binary-safe). Decoders
// return std::nullopt for malformed input and never throw.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mirvak::core {

// Lower-case hexadecimal, two characters per byte.
std::string hex_encode(std::string_view bytes);
// Accepts upper- and lower-case digits; odd length or other characters -> nullopt.
std::optional<std::string> hex_decode(std::string_view text);

enum class Base64 {
  Standard,  // RFC 4648 section 4: A-Z a-z 0-9 + /
  Url,       // RFC 4648 section 5: A-Z a-z 0-9 - _
};
enum class Padding { With, Without };

std::string base64_encode(std::string_view bytes, Base64 alphabet = Base64::Standard,
                          Padding padding = Padding::With);
// Strict: the alphabet given, no white space, and padding exactly as asked
// (Padding::With requires a length that is a multiple of 4 with correct '='
// padding; Padding::Without refuses '='). Non-zero trailing bits are refused,
// so every text decodes from exactly one encoding.
std::optional<std::string> base64_decode(std::string_view text, Base64 alphabet = Base64::Standard,
                                         Padding padding = Padding::With);

// Big-endian (network order; byte order equals numeric order, so keys sort).
void put_be16(std::string& out, std::uint16_t v);
void put_be32(std::string& out, std::uint32_t v);
void put_be64(std::string& out, std::uint64_t v);
std::string be32(std::uint32_t v);
std::string be64(std::uint64_t v);
// Little-endian (the store's atomic-add counters).
void put_le32(std::string& out, std::uint32_t v);
void put_le64(std::string& out, std::uint64_t v);
std::string le64(std::uint64_t v);

// Readers take exactly the leading bytes they need; nullopt when too short.
std::optional<std::uint16_t> get_be16(std::string_view in);
std::optional<std::uint32_t> get_be32(std::string_view in);
std::optional<std::uint64_t> get_be64(std::string_view in);
std::optional<std::uint32_t> get_le32(std::string_view in);
std::optional<std::uint64_t> get_le64(std::string_view in);

// A little-endian counter of any stored width up to 8 bytes (missing high
// bytes are zero, extra high bytes are ignored): how atomic-add counters read.
std::uint64_t le_counter(std::string_view in);

}  // namespace mirvak::core
