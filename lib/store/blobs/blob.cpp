/*
 * Makes blob ids from content, raw bytes or hex, renders them as hex and object keys, and builds
 * the object-store settings. from_hex decodes and then goes through from_raw, so both share its
 * length check. Settings start from dev() and are overridden field by field through take.
 */
#include "store/blobs/blob.hpp"

#include "core/bytes.hpp"
#include "core/crypto.hpp"

#include <cstdlib>
#include <cstring>

namespace mirvak::store {

// Here, beside the body checks every build of the store has, so that the
// reader's type information comes with them.
boost::asio::awaitable<std::expected<BlobFileRange, StoreError>> BlobReader::next_range() {
  // A reader whose file_ranges is false can inherit this. A call made anyway gets an error, not a
  // range of length 0, which would read as the end of the body.
  co_return std::unexpected(StoreError::blob("dispatch failure"));
}

BlobId BlobId::for_bytes(std::string_view bytes) {
  BlobId id;
  std::string digest = core::sha256(bytes);
  std::memcpy(id.bytes_.data(), digest.data(), kSize);
  return id;
}

std::optional<BlobId> BlobId::from_raw(std::string_view raw) {
  if (raw.size() != kSize) return std::nullopt;
  BlobId id;
  std::memcpy(id.bytes_.data(), raw.data(), kSize);
  return id;
}

std::optional<BlobId> BlobId::from_hex(std::string_view hex) {
  if (hex.size() != 2 * kSize) return std::nullopt;
  auto raw = core::hex_decode(hex);
  if (!raw) return std::nullopt;
  return from_raw(*raw);
}

std::string BlobId::hex() const { return core::hex_encode(raw()); }

std::string BlobId::object_key() const {
  std::string h = hex();
  std::string key;
  key.reserve(73);
  key.append("blobs/").append(h, 0, 2).append("/").append(h);
  return key;
}

namespace {

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The last continuation byte sits at i + n, so a sequence cut off by the end of the text is
    // refused before the loop reads past it.
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    // Refuses overlong forms, surrogates and values past U+10FFFF: C0 80 decodes to 0, below the
    // two-byte minimum of 0x80.
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

void take(std::string& field, const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return;
  std::string_view value(v);
  if (!valid_utf8(value)) return;
  field.assign(value);
}

}  // namespace

BlobConfig BlobConfig::dev() {
  return BlobConfig{"http://127.0.0.1:9000", "us-east-1", "mirvak-blobs", "", ""};
}

BlobConfig BlobConfig::from_env() {
  // Each variable is judged on its own: with just the region set, the other fields keep their
  // dev() values.
  BlobConfig c = dev();
  take(c.endpoint, "MIRVAK_S3_ENDPOINT");
  take(c.region, "MIRVAK_S3_REGION");
  take(c.bucket, "MIRVAK_S3_BUCKET");
  take(c.access_key, "MIRVAK_S3_ACCESS_KEY");
  take(c.secret_key, "MIRVAK_S3_SECRET_KEY");
  return c;
}

}  // namespace mirvak::store
