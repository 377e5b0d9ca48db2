// A small BER encoder and decoder for the subset of ASN.1 that LDAP uses:
// one-byte tags, definite lengths only. Pure functions over byte strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace mirvak::ldap {

struct BerError {
  enum class Kind { Truncated, BadLength, TooDeep, UnexpectedTag, BadInteger, NotUtf8 };
  Kind kind;
  std::uint8_t expected = 0;  // UnexpectedTag only
  std::uint8_t got = 0;
  // "truncated", "bad length", "nested too deeply",
  // "expected tag 0x30, got 0x02", "bad integer", "not utf-8".
  std::string message() const;
  friend bool operator==(const BerError&, const BerError&) = default;
};

// Largest element the reader accepts, and the largest message framing accepts.
inline constexpr std::size_t kMaxElement = 1048576;
inline constexpr std::size_t kMaxMessage = 4194304;
// A reader refuses to enter an element below this depth.
inline constexpr unsigned kMaxDepth = 32;

// A read cursor over borrowed bytes.
class Reader {
 public:
  explicit Reader(std::string_view bytes, unsigned depth = 0) : bytes_(bytes), depth_(depth) {}

  bool at_end() const { return pos_ >= bytes_.size(); }
  std::size_t position() const { return pos_; }
  unsigned depth() const { return depth_; }
  // The next tag byte without consuming it.
  std::optional<std::uint8_t> peek_tag() const;

  // The content of the next element, which must carry `tag`. On a tag
  // mismatch the position is unchanged.
  std::expected<std::string_view, BerError> element(std::uint8_t tag);
  // The next element whatever its tag: (tag, content).
  std::expected<std::pair<std::uint8_t, std::string_view>, BerError> any();
  // A reader over the content of the next element (depth + 1).
  std::expected<Reader, BerError> enter(std::uint8_t tag);

  std::expected<std::int64_t, BerError> integer() { return int_of(0x02); }
  std::expected<std::int64_t, BerError> enumerated() { return int_of(0x0A); }
  // OCTET STRING that must be UTF-8.
  std::expected<std::string, BerError> string();

 private:
  std::expected<std::int64_t, BerError> int_of(std::uint8_t tag);
  // Reads a length at pos_ (after the tag); advances pos_ past it.
  std::expected<std::size_t, BerError> length();

  std::string_view bytes_;
  std::size_t pos_ = 0;
  unsigned depth_ = 0;
};

// Decodes two's complement content (1 to 8 bytes).
std::expected<std::int64_t, BerError> decode_integer(std::string_view content);

// A growable output buffer.
class Writer {
 public:
  void element(std::uint8_t tag, std::string_view content);
  // Builds the content with `fill` in a fresh writer, then appends it under `tag`.
  void constructed(std::uint8_t tag, const std::function<void(Writer&)>& fill);
  void integer(std::int64_t v);
  void enumerated(std::int64_t v);
  void octets(std::string_view v) { element(0x04, v); }
  void boolean(bool v);

  const std::string& bytes() const& { return out_; }
  std::string bytes() && { return std::move(out_); }

 private:
  std::string out_;
};

// Minimal two's complement, big-endian.
std::string encode_integer(std::int64_t v);
// The shortest definite length form.
std::string encode_length(std::size_t n);

// Framing of the inbound stream: nullopt when more bytes are needed, else the
// total size of the first message (header included).
std::expected<std::optional<std::size_t>, BerError> message_length(std::string_view buffer);

}  // namespace mirvak::ldap
