// Staged uploads: the record kept under the owning account for each file a
// client hands over before the message that uses it exists, and its stored
// JSON text. The operations that stage, read and mark uploads are Store
// methods (store.hpp, "Blobs and uploads").
#pragma once

#include "core/json.hpp"
#include "kv/database.hpp"
#include "store/blobs/blob.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace mirvak::store {

struct UploadRecord {
  std::string tenant;
  std::string account;
  std::string id;            // non-empty, no 0x00; last segment of the record's key
  std::string blob_sha_hex;  // the content's BlobId as 64 lower-case hex digits
  std::uint64_t size = 0;
  std::string content_type;  // as the staging caller gave it
  std::int64_t created_ms = 0;
  std::uint64_t refs = 0;    // marks by messages; saturates instead of wrapping
  std::optional<std::int64_t> referenced_ms;  // time of the latest mark
  std::optional<std::int64_t> reclaimed_ms;   // present: the upload counts as gone

  // The BlobId that blob_sha_hex spells (either letter case), or none.
  std::optional<BlobId> sha() const;

  friend bool operator==(const UploadRecord&, const UploadRecord&) = default;
};

// The stored text: one compact object with all ten members in field order,
// the two optional times as null when none.
std::string upload_record_json(const UploadRecord& record);
// Reads the stored text: members in any order, unknown members skipped,
// duplicates, wrong types, out-of-range integers, missing required members
// and trailing data refused; also the ten values as one array in field order.
std::expected<UploadRecord, core::JsonError> parse_upload_record(std::string_view text);

void json_fields(core::JsonFields& f, UploadRecord& r);
void write_json(core::JsonWriter& w, const UploadRecord& r);

// The result of a staging that did not fail.
struct Staged {
  UploadRecord record;  // the record now stored under the upload id
};
struct OverLimit {
  std::uint64_t held = 0;   // the account's staged bytes, without the refused upload
  std::uint64_t limit = 0;  // the limit the caller passed
};
using StageOutcome = std::variant<Staged, OverLimit>;

// The content of an upload as it arrives, piece by piece (Store::upload_body,
// then Store::stage_upload): kept in memory while it is small enough to be
// stored inline, and beyond that gathered into writes of about
// kUploadWriteBytes to a spool of the object store, so that a large upload is
// never held in memory whole. A failure to spool is kept and reported by
// stage_upload; later pieces are then only counted.
class UploadBody {
 public:
  static constexpr std::size_t kUploadWriteBytes = std::size_t{1} << 20;

  UploadBody(UploadBody&&) noexcept;
  UploadBody& operator=(UploadBody&&) noexcept;
  ~UploadBody();

  boost::asio::awaitable<void> append(std::string piece);
  // Octets appended so far.
  std::uint64_t size() const { return size_; }

 private:
  friend class Store;
  UploadBody(std::uint64_t inline_max, std::shared_ptr<BlobStore> blobs, kv::Database db = {});
  // Hands the gathered octets to the spool (opening it first). Nothing is
  // written while the store refuses writes (a full disk): the body is
  // dropped with that refusal, for stage_upload to report.
  boost::asio::awaitable<void> flush();

  std::uint64_t inline_max_ = 0;
  std::shared_ptr<BlobStore> blobs_;
  kv::Database db_;
  std::string held_;                  // the content not spooled yet
  std::unique_ptr<BlobSpool> spool_;  // once the content outgrew inline_max
  std::uint64_t size_ = 0;
  std::optional<StoreError> failed_;
};

// What one Store::sweep_uploads call did.
struct UploadSweep {
  std::uint64_t examined = 0;   // due entries read
  std::uint64_t reclaimed = 0;  // uploads removed
  bool more = false;            // further due entries may be due
};

// The refusal of an upload id that is empty or holds a zero byte.
inline constexpr std::string_view kBadUploadIdText =
    "an upload id may not be empty or contain the keyspace separator";

}  // namespace mirvak::store
