/*
 * Converts an upload record to and from its stored JSON text and turns its hex digest back into a
 * BlobId. Reading goes through json_fields and writing through write_json, so a change to the
 * members has to be made in both.
 */
#include "store/blobs/upload.hpp"

namespace mirvak::store {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<BlobId> UploadRecord::sha() const {
  // The length check comes first because the loop reads two digits per byte without further bounds
  // checks.
  if (blob_sha_hex.size() != 2 * BlobId::kSize) return std::nullopt;
  std::string raw(BlobId::kSize, '\0');
  for (std::size_t i = 0; i < BlobId::kSize; ++i) {
    int hi = hex_digit(blob_sha_hex[2 * i]);
    int lo = hex_digit(blob_sha_hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit is the high half: "ab" gives 10 * 16 + 11 = 171, the byte 0xAB.
    raw[i] = static_cast<char>(hi * 16 + lo);
  }
  return BlobId::from_raw(raw);
}

void json_fields(core::JsonFields& f, UploadRecord& r) {
  // Allows the array form too, where a value is known only by its place; the order of the calls
  // below is thus part of the format, and reordering them would misread stored arrays.
  f.allow_positional();
  f.required("tenant", r.tenant);
  f.required("account", r.account);
  f.required("id", r.id);
  f.required("blob_sha_hex", r.blob_sha_hex);
  f.required("size", r.size);
  f.required("content_type", r.content_type);
  f.required("created_ms", r.created_ms);
  f.required("refs", r.refs);
  f.optional("referenced_ms", r.referenced_ms);
  f.optional("reclaimed_ms", r.reclaimed_ms);
}

void write_json(core::JsonWriter& w, const UploadRecord& r) {
  w.begin_object();
  w.member("tenant", r.tenant);
  w.member("account", r.account);
  w.member("id", r.id);
  w.member("blob_sha_hex", r.blob_sha_hex);
  w.member("size", r.size);
  w.member("content_type", r.content_type);
  w.member("created_ms", r.created_ms);
  w.member("refs", r.refs);
  w.member("referenced_ms", r.referenced_ms);
  w.member("reclaimed_ms", r.reclaimed_ms);
  w.end_object();
}

std::string upload_record_json(const UploadRecord& record) { return core::to_json(record); }

std::expected<UploadRecord, core::JsonError> parse_upload_record(std::string_view text) {
  return core::from_json<UploadRecord>(text);
}

}  // namespace mirvak::store
