// Store operations on blobs and uploads: reads by identifier, reference
// release and the collection backlog, and staged uploads.
// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames
// once their allocation and release are inlined into one function.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "core/bytes.hpp"
#include "core/log.hpp"
#include "core/metrics.hpp"
#include "core/unicode.hpp"
#include "store/blobs/blob_gc.hpp"
#include "store/keys/keyspace.hpp"
#include "store/store.hpp"
#include "store/blobs/upload.hpp"
#include "store/keys/values.hpp"
#include "store/write/write_internal.hpp"

#include <algorithm>
#include <limits>

namespace mirvak::store {

namespace asio = boost::asio;
template <class T>
using awaitable = asio::awaitable<T>;

// ---- Reads ------------------------------------------------------------------

awaitable<std::expected<std::string, StoreError>> Store::read_blob(BlobId id) const {
  const std::string key = Keyspace::blob_data(id.bytes());
  auto found = co_await db().run(
      [&](kv::Transaction& tr) -> awaitable<std::expected<std::optional<std::string>, StoreError>> {
        auto value = co_await tr.get(key);
        if (!value) co_return std::unexpected(StoreError(value.error()));
        co_return std::move(*value);
      });
  if (!found) co_return std::unexpected(std::move(found).error());
  if (*found) {
    std::string body = std::move(**found);
    if (co_await digest_blob(body) != id)
      co_return std::unexpected(StoreError::corruption("blob sha256 " + id.hex()));
    co_return body;
  }
  // The object store checks what it gives back against the id itself.
  if (!blobs_handle()) co_return std::unexpected(StoreError::blob(std::string(kNoObjectStoreText)));
  co_return co_await blobs().get(id);
}

namespace {

// An inline body, checked before it is handed out; else the object store's
// reader, checked before (open) or as it is read (stream).
awaitable<std::expected<std::unique_ptr<BlobReader>, StoreError>> blob_reader(const Store& store, BlobId id,
                                                                              bool streamed,
                                                                              std::optional<BlobPieces> pieces = {}) {
  const std::string key = Keyspace::blob_data(id.bytes());
  auto found = co_await store.db().run(
      [&](kv::Transaction& tr) -> awaitable<std::expected<std::optional<std::string>, StoreError>> {
        auto value = co_await tr.get(key);
        if (!value) co_return std::unexpected(StoreError(value.error()));
        co_return std::move(*value);
      });
  if (!found) co_return std::unexpected(std::move(found).error());
  if (*found) {
    std::string body = std::move(**found);
    if (co_await digest_blob(body) != id)
      co_return std::unexpected(StoreError::corruption("blob sha256 " + id.hex()));
    co_return memory_blob_reader(std::move(body));
  }
  if (!store.blobs_handle()) co_return std::unexpected(StoreError::blob(std::string(kNoObjectStoreText)));
  if (streamed && pieces) co_return co_await store.blobs().stream_pieces(id, std::move(*pieces));
  if (streamed) co_return co_await store.blobs().stream(id);
  co_return co_await store.blobs().open(id);
}

}  // namespace

awaitable<std::expected<std::unique_ptr<BlobReader>, StoreError>> Store::open_blob(BlobId id) const {
  co_return co_await blob_reader(*this, id, false);
}

awaitable<std::expected<std::unique_ptr<BlobReader>, StoreError>> Store::stream_blob(BlobId id) const {
  co_return co_await blob_reader(*this, id, true);
}

awaitable<std::expected<std::unique_ptr<BlobReader>, StoreError>> Store::stream_blob(BlobId id,
                                                                                    BlobPieces pieces) const {
  // Piece digests are taken only of bodies put in the object store, which
  // keeps them while they are held: the object store is asked first, and
  // the database only when it has no such object.
  if (blobs_handle()) {
    auto reader = co_await blobs().stream_pieces(id, pieces);
    if (reader || reader.error() != StoreError::blob("service error")) co_return reader;
  }
  co_return co_await blob_reader(*this, id, true, std::move(pieces));
}

// ---- Release and collection -------------------------------------------------

awaitable<kv::Result<std::optional<BlobRelease>>> release_blob_in_txn(kv::Transaction& tr,
                                                                      BlobId id,
                                                                      std::uint64_t grace,
                                                                      std::uint64_t due) {
  const std::string counter_key = Keyspace::blob(id.bytes());
  auto counter = co_await tr.get(counter_key);
  if (!counter) co_return std::unexpected(std::move(counter).error());
  if (*counter) {
    // Shorter values than 8 bytes never come from the system's own adds;
    // they read with the missing high bytes as zero.
    const std::uint64_t n = core::le_counter(**counter);
    if (n >= 2) {
      tr.set(counter_key, core::le64(n - 1));
      co_return std::nullopt;
    }
  }
  tr.clear(counter_key);
  const std::string body_key = Keyspace::blob_data(id.bytes());
  const std::string object_key = Keyspace::blob_object(id.bytes());
  std::vector<std::string> keys{body_key, object_key};
  auto got = co_await tr.get_many(std::move(keys));
  if (!got) co_return std::unexpected(std::move(got).error());
  const bool inline_body = (*got)[0].has_value();
  // An object may lie beside an inline record (the inline threshold
  // differed between the writes): it goes too.
  const bool object = (*got)[1].has_value();
  if (inline_body) tr.clear(body_key);
  if (object) tr.clear(object_key);
  if (inline_body && !object) co_return BlobRelease{id, true};
  if (grace != 0) queue_blob_gc_in_txn(tr, due, id);
  co_return BlobRelease{id, false};
}

awaitable<void> Store::after_blob_release(std::optional<BlobRelease> release) const {
  if (!release || release->inline_body) co_return;
  if (blob_gc_grace_secs() != 0) {
    core::metrics::BLOB_GC_DEFERRED.inc();
    co_return;
  }
  if (!blobs_handle()) {
    MIRVAK_WARN("mirvak_store::blob", "blob object delete failed; orphan left for sweep",
                {"error", StoreError::blob(std::string(kNoObjectStoreText)).to_string()});
    co_return;
  }
  // The object goes only while nothing holds it, and a holder that stored
  // the same content meanwhile either keeps it or stores it again
  // (blob_gc.hpp).
  std::string error;
  auto outcome = co_await delete_unheld_object(db(), blobs(), release->id, &error);
  if (outcome == ObjectDeletion::Failed)
    MIRVAK_WARN("mirvak_store::blob", "blob object delete failed; orphan left for sweep",
                {"error", error});
}

awaitable<std::expected<BlobBacklog, StoreError>> Store::blob_gc_count_bounded(
    std::optional<std::uint64_t> due, std::uint64_t cap) const {
  std::string begin = Keyspace::blob_gc_prefix();
  std::string end;
  if (due) {
    end = Keyspace::blob_gc_due_end(*due);
  } else {
    end = begin;
    end.back() = '\x01';
  }
  cap = std::max<std::uint64_t>(cap, 1);
  std::uint64_t count = 0;
  while (count < cap) {
    const std::size_t limit = static_cast<std::size_t>(std::min<std::uint64_t>(cap - count, 10000));
    auto batch = co_await db().run(
        [&](kv::Transaction& tr) -> awaitable<std::expected<kv::RangeResult, StoreError>> {
          auto range = co_await tr.get_range(begin, end, limit, false, /*snapshot=*/true);
          if (!range) co_return std::unexpected(StoreError(range.error()));
          co_return std::move(*range);
        });
    if (!batch) co_return std::unexpected(std::move(batch).error());
    count += batch->rows.size();
    if (!batch->more) co_return BlobBacklog{count, false};
    if (batch->rows.empty()) break;
    begin = batch->rows.back().key;
    begin.push_back('\0');
  }
  co_return BlobBacklog{count, true};
}

// ---- Staged uploads ---------------------------------------------------------

namespace {

// The staged-bytes counter as the limit check reads it: the first 8 bytes
// little-endian and signed, a negative value or no value as 0.
std::uint64_t held_bytes(const std::optional<std::string>& value) {
  if (!value) return 0;
  const std::uint64_t raw = core::le_counter(std::string_view(*value).substr(0, 8));
  if (value->size() >= 8 && static_cast<std::int64_t>(raw) < 0) return 0;
  return raw;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

std::optional<UploadRecord> readable(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  auto record = parse_upload_record(*value);
  if (!record) return std::nullopt;
  return std::move(*record);
}

std::expected<void, StoreError> check_upload_texts(std::string_view tenant, std::string_view account,
                                                  std::string_view upload_id,
                                                  std::string_view content_type) {
  const std::pair<std::string_view, std::string_view> texts[] = {
      {"tenant", tenant}, {"account", account}, {"upload id", upload_id},
      {"content type", content_type}};
  for (const auto& [what, text] : texts)
    if (!core::is_valid_utf8(text))
      return std::unexpected(StoreError::invalid(std::string(what) + " is not valid UTF-8"));
  return {};
}

}  // namespace

UploadBody::UploadBody(std::uint64_t inline_max, std::shared_ptr<BlobStore> blobs, kv::Database db)
    : inline_max_(inline_max), blobs_(std::move(blobs)), db_(std::move(db)) {}
UploadBody::UploadBody(UploadBody&&) noexcept = default;
UploadBody& UploadBody::operator=(UploadBody&&) noexcept = default;
UploadBody::~UploadBody() = default;

awaitable<void> UploadBody::append(std::string piece) {
  size_ += piece.size();
  if (failed_) co_return;
  if (!spool_ && size_ <= inline_max_) {
    held_ += piece;
    co_return;
  }
  if (!spool_) {
    if (!blobs_) {
      failed_ = StoreError::blob(std::string(kNoObjectStoreText));
      std::string().swap(held_);
      co_return;
    }
    spool_ = blobs_->spool();
  }
  // One buffer for the whole upload, sized once for a write and the piece
  // that completes it, and emptied (not given up) by each write.
  if (held_.capacity() < kUploadWriteBytes + piece.size()) held_.reserve(kUploadWriteBytes + piece.size());
  held_ += piece;
  if (held_.size() >= kUploadWriteBytes) co_await flush();
}

awaitable<void> UploadBody::flush() {
  if (held_.empty() || failed_ || !spool_) co_return;
  if (auto refusing = db_.valid() ? db_.refusing_writes() : std::nullopt) {
    failed_ = StoreError(*refusing);
    spool_.reset();
    std::string().swap(held_);
    co_return;
  }
  auto written = co_await spool_->write(held_);
  held_.clear();
  if (!written) {
    failed_ = std::move(written).error();
    std::string().swap(held_);
  }
}

UploadBody Store::upload_body() const { return UploadBody(inline_max(), blobs_handle(), db()); }

awaitable<std::expected<StageOutcome, StoreError>> Store::stage_upload(
    std::string tenant, std::string account, std::string upload_id, std::string content,
    std::string content_type, std::int64_t now_ms, std::uint64_t limit) const {
  // The whole content in memory: it is put into the object store as it is.
  UploadBody body(inline_max(), blobs_handle());
  body.size_ = content.size();
  body.held_ = std::move(content);
  co_return co_await stage_upload(std::move(tenant), std::move(account), std::move(upload_id), std::move(body),
                                  std::move(content_type), now_ms, limit);
}

awaitable<std::expected<StageOutcome, StoreError>> Store::stage_upload(
    std::string tenant, std::string account, std::string upload_id, UploadBody content,
    std::string content_type, std::int64_t now_ms, std::uint64_t limit) const {
  if (upload_id.empty() || upload_id.find('\0') != std::string::npos)
    co_return std::unexpected(StoreError::invalid(std::string(kBadUploadIdText)));
  MIRVAK_CO_TRY(check_key_texts({{"tenant", tenant}, {"account", account}}));
  // The record keeps these texts as JSON strings: bytes that are not UTF-8
  // would come back altered and the id would no longer name its key.
  MIRVAK_CO_TRY(check_upload_texts(tenant, account, upload_id, content_type));
  // An upload is a write of the tenant's like any other.
  MIRVAK_CO_TRY(fence_check(tenant));
  if (content.failed_) co_return std::unexpected(std::move(*content.failed_));

  // A spooled body is complete once its last gathered octets are written;
  // its id comes from the spool, which hashed it on the way.
  BlobSpool* const spool = content.spool_.get();
  BlobId id;
  if (spool) {
    co_await content.flush();
    if (content.failed_) co_return std::unexpected(std::move(*content.failed_));
    auto finished = co_await spool->finish();
    if (!finished) co_return std::unexpected(std::move(finished).error());
    id = *finished;
  } else {
    id = co_await digest_blob(content.held_);
  }
  const std::uint64_t size = content.size_;
  const bool inline_body = !spool && size <= inline_max();

  const UploadRecord record{tenant, account, upload_id, id.hex(), size, content_type, now_ms, 0,
                            std::nullopt, std::nullopt};
  const std::string record_json = upload_record_json(record);
  const std::string record_key = Keyspace::upload(tenant, account, upload_id);
  const std::string staged_key = Keyspace::upload_staged(tenant, account);
  const std::string quota_key = Keyspace::quota(tenant, account);
  const std::string counter_key = Keyspace::blob(id.bytes());
  const std::string body_key = Keyspace::blob_data(id.bytes());
  // Times before the epoch sort first.
  const std::string due_key = Keyspace::upload_due(
      static_cast<std::uint64_t>(std::max<std::int64_t>(now_ms, 0)), tenant, account, upload_id);
  const std::string size_le = core::le64(size);
  // Limits of the database, refused before anything is stored.
  if (record_key.size() > kv::kMaxKeyBytes || due_key.size() > kv::kMaxKeyBytes)
    co_return std::unexpected(StoreError::invalid("upload id too long"));
  if (record_json.size() > kv::kMaxValueBytes)
    co_return std::unexpected(StoreError::invalid("upload content type too long"));

  // Puts the body into the object store (again), under a fresh claim.
  std::shared_ptr<const std::string> object_body;
  auto store_body = [&]() -> awaitable<std::expected<BlobClaim, StoreError>> {
    if (spool) co_return co_await store_spooled_object(db(), *spool, id);
    co_return co_await store_object(db(), blobs(), id, object_body);
  };
  std::vector<BlobClaim> claims;
  if (!inline_body) {
    if (!blobs_handle())
      co_return std::unexpected(StoreError::blob(std::string(kNoObjectStoreText)));
    if (!spool) object_body = std::make_shared<const std::string>(std::move(content.held_));
    auto claim = co_await store_body();
    if (!claim) co_return std::unexpected(std::move(claim).error());
    claims.push_back(std::move(*claim));
  }

  // What the transaction did with the body.
  enum class Body { Held, Unused, Moved };
  Body body = Body::Unused;
  std::expected<StageOutcome, StoreError> result;
  for (int round = 1;; ++round) {
    result = co_await db().run(
        [&](kv::Transaction& tr) -> awaitable<std::expected<StageOutcome, StoreError>> {
          body = Body::Unused;
          auto stored = co_await tr.get(record_key);
          if (!stored) co_return std::unexpected(StoreError(stored.error()));
          if (auto existing = readable(*stored); existing && !existing->reclaimed_ms)
            co_return Staged{std::move(*existing)};
          auto staged = co_await tr.get(staged_key);
          if (!staged) co_return std::unexpected(StoreError(staged.error()));
          const std::uint64_t held = held_bytes(*staged);
          if (saturating_add(held, size) > limit) co_return OverLimit{held, limit};
          auto moved = co_await hold_objects_in_txn(tr, claims);
          if (!moved) co_return std::unexpected(StoreError(moved.error()));
          if (!moved->empty()) {
            body = Body::Moved;
            co_return OverLimit{};
          }
          tr.atomic_add(counter_key, core::le64(1));
          if (inline_body) tr.set(body_key, content.held_);
          tr.set(record_key, record_json);
          tr.set(due_key, "");
          tr.atomic_add(staged_key, size_le);
          tr.atomic_add(quota_key, size_le);
          body = Body::Held;
          co_return Staged{record};
        });
    if (!result || body != Body::Moved) break;
    // A deletion of the object began after the claim: store it again.
    if (round >= kBlobHoldRounds) {
      result = std::unexpected(StoreError::blob(std::string(kBodyDeletedText)));
      break;
    }
    auto again = co_await store_body();
    if (!again) {
      result = std::unexpected(std::move(again).error());
      break;
    }
    claims.assign(1, std::move(*again));
  }
  // An object that no record took (refused, already staged, failed) goes
  // to collection; one that something else holds stays.
  if (!inline_body && (!result || body != Body::Held))
    co_await queue_unreferenced(std::vector<BlobId>(1, id));
  co_return result;
}

awaitable<std::expected<std::optional<UploadRecord>, StoreError>> Store::get_upload(
    std::string tenant, std::string account, std::string upload_id) const {
  if (tenant.find('\0') != std::string::npos || account.find('\0') != std::string::npos ||
      upload_id.find('\0') != std::string::npos)
    co_return std::nullopt;  // no such key can exist
  const std::string key = Keyspace::upload(tenant, account, upload_id);
  co_return co_await db().run(
      [&](kv::Transaction& tr) -> awaitable<std::expected<std::optional<UploadRecord>, StoreError>> {
        auto value = co_await tr.get(key);
        if (!value) co_return std::unexpected(StoreError(value.error()));
        co_return readable(*value);
      });
}

awaitable<std::expected<std::optional<UploadRecord>, StoreError>> Store::mark_upload_referenced(
    std::string tenant, std::string account, std::string upload_id, std::int64_t now_ms) const {
  if (tenant.find('\0') != std::string::npos || account.find('\0') != std::string::npos ||
      upload_id.find('\0') != std::string::npos)
    co_return std::nullopt;
  MIRVAK_CO_TRY(fence_check(tenant));
  const std::string key = Keyspace::upload(tenant, account, upload_id);
  const std::string staged_key = Keyspace::upload_staged(tenant, account);
  // Each mark adds a reference, so a rerun after an unknown commit result
  // must recognise its own earlier commit: the mark records an internal
  // marker in the same transaction, and a rerun that finds it answers with
  // the record as it stands instead of adding again.
  const std::string marker_key =
      Keyspace::append_token(tenant, account, detail::new_internal_marker());
  std::vector<std::string> settled = detail::take_settled_markers(db(), tenant, account);
  bool cleared_settled = false;
  bool marked = false;
  int attempt = 0;
  auto result = co_await db().run(
      [&](kv::Transaction& tr) -> awaitable<std::expected<std::optional<UploadRecord>, StoreError>> {
        marked = false;
        bool earlier_commit = false;
        if (attempt++ > 0) {
          auto got = co_await tr.get(marker_key);
          if (!got) co_return std::unexpected(StoreError(got.error()));
          earlier_commit = got->has_value();
        }
        auto value = co_await tr.get(key);
        if (!value) co_return std::unexpected(StoreError(value.error()));
        auto record = readable(*value);
        if (earlier_commit) {
          marked = true;
          co_return record;
        }
        if (!record || record->reclaimed_ms) co_return std::nullopt;
        if (record->refs == 0) tr.atomic_add(staged_key, core::le64(0 - record->size));
        if (record->refs != std::numeric_limits<std::uint64_t>::max()) ++record->refs;
        record->referenced_ms = now_ms;
        tr.set(key, upload_record_json(*record));
        // No message: an empty mailbox and UID 0.
        tr.set(marker_key, encode_append_token_value("", 0));
        auto cleared = co_await detail::clear_markers_in_txn(tr, tenant, account, settled);
        MIRVAK_CO_TRY(std::move(cleared));
        cleared_settled = true;
        marked = true;
        co_return record;
      });
  // Earlier markers went only with a commit that marked; the attempt that
  // cleared them may have been an earlier, committed one.
  if (!result || !marked || !cleared_settled) detail::settle_markers(db(), tenant, account, std::move(settled));
  // The outcome is known: a later write clears the marker.
  if (result && marked) detail::settle_markers(db(), tenant, account, std::vector<std::string>{marker_key});
  co_return result;
}

awaitable<std::expected<UploadRemoval, StoreError>> remove_upload_in_txn(
    kv::Transaction& tr, std::string_view tenant, std::string_view account, std::string_view upload_id,
    std::optional<std::uint64_t> due_at, std::uint64_t grace, std::uint64_t due) {
  const std::string key = Keyspace::upload(tenant, account, upload_id);
  auto value = co_await tr.get(key);
  if (!value) co_return std::unexpected(StoreError(value.error()));
  UploadRemoval out;
  auto record = readable(*value);
  if (!record || record->reclaimed_ms) co_return out;
  const std::uint64_t record_due = static_cast<std::uint64_t>(std::max<std::int64_t>(record->created_ms, 0));
  if (due_at && record_due != *due_at) co_return out;
  const std::string negated = core::le64(0 - record->size);
  if (record->refs == 0) tr.atomic_add(Keyspace::upload_staged(tenant, account), negated);
  tr.atomic_add(Keyspace::quota(tenant, account), negated);
  tr.clear(Keyspace::upload_due(record_due, tenant, account, upload_id));
  tr.clear(key);
  if (auto sha = record->sha()) {
    auto released = co_await release_blob_in_txn(tr, *sha, grace, due);
    if (!released) co_return std::unexpected(StoreError(released.error()));
    out.release = std::move(*released);
  }
  out.removed = true;
  co_return out;
}

awaitable<std::expected<UploadSweep, StoreError>> Store::sweep_uploads(std::int64_t staged_before_ms,
                                                                       std::size_t limit) const {
  UploadSweep sweep;
  if (staged_before_ms < 0) co_return sweep;
  const std::string begin = Keyspace::upload_due_prefix();
  const std::string end = Keyspace::upload_due_end(static_cast<std::uint64_t>(staged_before_ms));
  auto due_rows = co_await db().run(
      [&](kv::Transaction& tr) -> awaitable<std::expected<kv::RangeResult, StoreError>> {
        auto range = co_await tr.get_range(begin, end, std::max<std::size_t>(limit, 1), false, /*snapshot=*/true);
        if (!range) co_return std::unexpected(StoreError(range.error()));
        co_return std::move(*range);
      });
  if (!due_rows) co_return std::unexpected(std::move(due_rows).error());
  sweep.more = due_rows->more;
  const std::uint64_t grace = blob_gc_grace_secs();
  for (const auto& row : due_rows->rows) {
    ++sweep.examined;
    auto parts = Keyspace::parse_upload_due(row.key);
    std::optional<BlobRelease> release;
    bool removed = false;
    const std::uint64_t due = blob_gc_eligible_at();
    auto done = co_await db().run([&](kv::Transaction& tr) -> awaitable<std::expected<void, StoreError>> {
      release.reset();
      removed = false;
      tr.clear(row.key);
      if (!parts) co_return std::expected<void, StoreError>{};
      // Only the staging this entry was written for: a later one has an
      // entry of its own.
      auto gone = co_await remove_upload_in_txn(tr, parts->tenant, parts->account, parts->upload_id, parts->due,
                                                grace, due);
      if (!gone) co_return std::unexpected(std::move(gone).error());
      removed = gone->removed;
      release = std::move(gone->release);
      co_return std::expected<void, StoreError>{};
    });
    if (!done) co_return std::unexpected(std::move(done).error());
    if (removed) ++sweep.reclaimed;
    co_await after_blob_release(std::move(release));
  }
  co_return sweep;
}

}  // namespace mirvak::store
