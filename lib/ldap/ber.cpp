/*
 * Reading moves one cursor forward over borrowed bytes: `any` takes a tag, a length and then the
 * content as a view, and the typed readers reach it through `element`, which checks the tag first.
 * `enter` hands out a child cursor over one element's content, and the parent then stands after
 * that whole element. Writing has to work from the inside out, because a length comes before its
 * content: nested content is finished in its own buffer and then appended. `message_length` parses
 * just the outer header, so a caller can tell whether a buffer already holds a whole message.
 */
#include "ldap/ber.hpp"

#include <fmt/format.h>

#include "core/unicode.hpp"

namespace mirvak::ldap {

std::string BerError::message() const {
  switch (kind) {
    case Kind::Truncated: return "truncated";
    case Kind::BadLength: return "bad length";
    case Kind::TooDeep: return "nested too deeply";
    case Kind::UnexpectedTag: return fmt::format("expected tag 0x{:02x}, got 0x{:02x}", expected, got);
    case Kind::BadInteger: return "bad integer";
    case Kind::NotUtf8: return "not utf-8";
  }
  return "bad length";
}

namespace {

BerError err(BerError::Kind k) { return BerError{k}; }

}  // namespace

std::optional<std::uint8_t> Reader::peek_tag() const {
  if (pos_ >= bytes_.size()) return std::nullopt;
  return static_cast<std::uint8_t>(bytes_[pos_]);
}

std::expected<std::size_t, BerError> Reader::length() {
  if (pos_ >= bytes_.size()) return std::unexpected(err(BerError::Kind::Truncated));
  const auto first = static_cast<std::uint8_t>(bytes_[pos_++]);
  if (first < 0x80) return first;
  // 0x80 would announce an indefinite length, and above 0x88 the length would need more than the
  // eight bytes of `len`.
  if (first == 0x80 || first > 0x88) return std::unexpected(err(BerError::Kind::BadLength));
  const std::size_t n = first & 0x7F;
  if (bytes_.size() - pos_ < n) return std::unexpected(err(BerError::Kind::Truncated));
  std::uint64_t len = 0;
  for (std::size_t i = 0; i < n; ++i) {
    len = (len << 8) | static_cast<std::uint8_t>(bytes_[pos_ + i]);
    // Anything this large is refused below; stop before the shift overflows.
    if (len > kMaxElement) return std::unexpected(err(BerError::Kind::BadLength));
  }
  pos_ += n;
  return static_cast<std::size_t>(len);
}

std::expected<std::pair<std::uint8_t, std::string_view>, BerError> Reader::any() {
  const std::size_t start = pos_;
  if (pos_ >= bytes_.size()) return std::unexpected(err(BerError::Kind::Truncated));
  const auto tag = static_cast<std::uint8_t>(bytes_[pos_++]);
  auto len = length();
  if (!len) {
    // length() may have consumed its first byte before failing, so the cursor goes back to the tag
    // and a failed read leaves the position as it was.
    pos_ = start;
    return std::unexpected(len.error());
  }
  if (*len > kMaxElement) {
    pos_ = start;
    return std::unexpected(err(BerError::Kind::BadLength));
  }
  if (bytes_.size() - pos_ < *len) {
    pos_ = start;
    return std::unexpected(err(BerError::Kind::Truncated));
  }
  std::string_view content = bytes_.substr(pos_, *len);
  pos_ += *len;
  return std::pair{tag, content};
}

std::expected<std::string_view, BerError> Reader::element(std::uint8_t tag) {
  if (pos_ >= bytes_.size()) return std::unexpected(err(BerError::Kind::Truncated));
  const auto got = static_cast<std::uint8_t>(bytes_[pos_]);
  if (got != tag) return std::unexpected(BerError{BerError::Kind::UnexpectedTag, tag, got});
  auto e = any();
  if (!e) return std::unexpected(e.error());
  return e->second;
}

std::expected<Reader, BerError> Reader::enter(std::uint8_t tag) {
  // Checked before the element is consumed, so a refusal does not move the cursor. A reader at
  // depth 31 may still enter; its child at depth 32 may not.
  if (depth_ >= kMaxDepth) return std::unexpected(err(BerError::Kind::TooDeep));
  auto content = element(tag);
  if (!content) return std::unexpected(content.error());
  return Reader(*content, depth_ + 1);
}

std::expected<std::int64_t, BerError> decode_integer(std::string_view content) {
  if (content.empty() || content.size() > 8) return std::unexpected(err(BerError::Kind::BadInteger));
  // Starts from all ones for a negative value so that short content is sign-extended: FF 7F shifts
  // into ...FF7F, which is -129, while 00 80 gives 128.
  std::uint64_t v = (static_cast<std::uint8_t>(content[0]) & 0x80) ? ~std::uint64_t{0} : 0;
  for (char c : content) v = (v << 8) | static_cast<std::uint8_t>(c);
  return static_cast<std::int64_t>(v);
}

std::expected<std::int64_t, BerError> Reader::int_of(std::uint8_t tag) {
  auto content = element(tag);
  if (!content) return std::unexpected(content.error());
  return decode_integer(*content);
}

std::expected<std::string, BerError> Reader::string() {
  auto content = element(0x04);
  if (!content) return std::unexpected(content.error());
  // The element is already consumed here, so unlike a tag mismatch this error leaves the cursor
  // after the string.
  if (!core::is_valid_utf8(*content)) return std::unexpected(err(BerError::Kind::NotUtf8));
  return std::string(*content);
}

std::string encode_length(std::size_t n) {
  std::string out;
  if (n < 0x80) {
    out.push_back(static_cast<char>(n));
    return out;
  }
  std::string be;
  // Long form: 300 is 0x012C, so `be` becomes 01 2C and the result is 82 01 2C.
  for (std::size_t v = n; v != 0; v >>= 8) be.insert(be.begin(), static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(0x80 | be.size()));
  out += be;
  return out;
}

std::string encode_integer(std::int64_t v) {
  std::string out;
  const auto u = static_cast<std::uint64_t>(v);
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((u >> (8 * i)) & 0xFF));
  // Drop leading bytes that only repeat the sign of the next one.
  std::size_t start = 0;
  // Stops at 7 so that zero keeps one byte. 128 stays 00 80, because dropping the 00 would make it
  // read as -128.
  while (start < 7) {
    const auto b = static_cast<std::uint8_t>(out[start]);
    const auto next = static_cast<std::uint8_t>(out[start + 1]);
    if ((b == 0x00 && !(next & 0x80)) || (b == 0xFF && (next & 0x80)))
      ++start;
    else
      break;
  }
  return out.substr(start);
}

void Writer::element(std::uint8_t tag, std::string_view content) {
  out_.push_back(static_cast<char>(tag));
  out_ += encode_length(content.size());
  out_.append(content);
}

void Writer::constructed(std::uint8_t tag, const std::function<void(Writer&)>& fill) {
  Writer inner;
  fill(inner);
  element(tag, inner.out_);
}

void Writer::integer(std::int64_t v) { element(0x02, encode_integer(v)); }
void Writer::enumerated(std::int64_t v) { element(0x0A, encode_integer(v)); }
void Writer::boolean(bool v) { element(0x01, std::string(1, v ? '\xFF' : '\x00')); }

std::expected<std::optional<std::size_t>, BerError> message_length(std::string_view buffer) {
  if (buffer.empty()) return std::optional<std::size_t>{};
  const auto tag = static_cast<std::uint8_t>(buffer[0]);
  if (tag != 0x30) return std::unexpected(BerError{BerError::Kind::UnexpectedTag, 0x30, tag});
  if (buffer.size() < 2) return std::optional<std::size_t>{};
  const auto first = static_cast<std::uint8_t>(buffer[1]);
  if (first < 0x80) return std::optional<std::size_t>{std::size_t{first} + 2};
  if (first == 0x80 || first > 0x88) return std::unexpected(err(BerError::Kind::BadLength));
  const std::size_t n = first & 0x7F;
  // The length bytes themselves have not all arrived yet. Once they have, 30 82 01 2C gives 300 +
  // 2 + 2 = 304 bytes in total.
  if (buffer.size() < n + 2) return std::optional<std::size_t>{};
  std::uint64_t len = 0;
  for (std::size_t i = 0; i < n; ++i) {
    len = (len << 8) | static_cast<std::uint8_t>(buffer[2 + i]);
    if (len > kMaxMessage) return std::unexpected(err(BerError::Kind::BadLength));
  }
  return std::optional<std::size_t>{static_cast<std::size_t>(len) + n + 2};
}

}  // namespace mirvak::ldap
