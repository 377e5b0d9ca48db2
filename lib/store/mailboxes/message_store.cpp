// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Message reads of the Store: UID listing and fetch, message records and
// sizes, mailbox counters, modification sequences and the expunge history.
// All are pure reads: no write fence, no change notice.

#include <boost/asio/use_awaitable.hpp>

#include "core/span.hpp"
#include "core/bytes.hpp"
#include <algorithm>
#include <exception>
#include <functional>
#include <map>
#include <unordered_map>

#include "core/expected.hpp"
#include "core/log.hpp"
#include "core/metrics.hpp"
#include "core/wait_all.hpp"
#include "store/mailboxes/flags.hpp"
#include "store/keys/keyspace.hpp"
#include "store/keys/scan.hpp"
#include "store/store.hpp"
#include "store/store_ops_internal.hpp"
#include "store/text_internal.hpp"

namespace mirvak::store {

namespace asio = boost::asio;

namespace {

// Smallest record the body and size reads accept: the blob id at the front and the size as eight
// big-endian bytes at offset 32, so 32 + 8 = 40. Code that takes substr(32, 8) has to compare with
// this first, because substr throws when the offset lies beyond the end of the value.
constexpr std::size_t kMessageMetaMin = 40;

// The shared name check of the reads below. They call it after the mailbox is brought to its
// canonical spelling and before a key is built, so the text that was checked is the text that ends
// up in the key.
std::expected<void, StoreError> check_message_names(std::string_view tenant, std::string_view account,
                                            std::string_view mailbox) {
  return check_key_texts({{"tenant", tenant}, {"account", account}, {"mailbox", mailbox}});
}

// Reads the objects `ids` from the object store, all in flight together:
// the j-th answer goes to out[at[j]].
asio::awaitable<void> read_objects(std::shared_ptr<BlobStore> store, const std::vector<BlobId>& ids,
                                   const std::vector<std::size_t>& at, std::vector<Store::FetchResult>& out) {
  using Get = decltype(store->get(BlobId{}));
  // ids and at run in parallel and have the same length. The vectors are taken by reference, so a
  // caller must await this coroutine while they are alive; the callers here do so at once.
  std::vector<Get> gets;
  gets.reserve(ids.size());
  for (const auto& id : ids) gets.push_back(store->get(id));
  auto got = co_await core::wait_all(std::move(gets));
  // With at = {0, 3}, the second answer goes to out[3]. A failed read fills its own slot with the
  // error and leaves the other answers as they are, so one lost object does not fail the batch.
  for (std::size_t j = 0; j < at.size(); ++j) {
    auto r = detail::lift(std::move(got[j]));
    if (r) out[at[j]] = std::optional<std::string>(std::move(*r));
    else out[at[j]] = std::unexpected(std::move(r).error());
  }
}

}  // namespace

asio::awaitable<std::expected<std::vector<std::uint64_t>, StoreError>> Store::list_uids(
    std::string tenant, std::string account, std::string mailbox) const {
  mailbox = canonical_mailbox_path(mailbox);
  MIRVAK_CO_TRY(check_message_names(tenant, account, mailbox));
  // The message keys of a mailbox share this prefix and end in the UID. The prefix with its last
  // byte raised is the end of the range.
  const std::string begin = Keyspace::message_uid_prefix(tenant, account, mailbox);
  const std::string end = detail::bump_last(begin);
  // In pages: a mailbox of any size is listed without outgrowing one
  // transaction. UIDs only grow, so a message appended meanwhile is either
  // listed or beyond the end; one expunged meanwhile may still be listed,
  // as it would be by a listing made a moment earlier.
  std::vector<std::uint64_t> uids;
  auto scanned = co_await scan_pages(db(), begin, end, kScanPageRows,
                                     [&](std::vector<kv::KeyValue>& rows) {
                                       for (const auto& row : rows) {
                                         const auto& key = row.key;
                                         // The UID is the last eight bytes of the key, big endian,
                                         // so key order is numeric order: 255 (00..00 FF) sorts
                                         // before 256 (00..01 00). The length test is what allows
                                         // get_be64 to be dereferenced without a check.
                                         if (key.size() >= 8)
                                           uids.push_back(*core::get_be64(
                                               std::string_view(key).substr(key.size() - 8)));
                                       }
                                     });
  MIRVAK_CO_TRY(detail::lift(std::move(scanned)));
  co_return uids;
}

asio::awaitable<std::expected<std::vector<std::uint64_t>, StoreError>> Store::list_uids_desc(
    std::string tenant, std::string account, std::string mailbox, std::uint64_t max) const {
  mailbox = canonical_mailbox_path(mailbox);
  MIRVAK_CO_TRY(check_message_names(tenant, account, mailbox));
  const std::string begin = Keyspace::message_uid_prefix(tenant, account, mailbox);
  const std::string end = detail::bump_last(begin);
  // A max of 0 becomes 1, because a limit of 0 means "no limit" to the range read, as read_span
  // further down uses it. The upper bound keeps the value within size_t, so the cast cannot cut
  // it.
  const auto limit = static_cast<std::size_t>(std::clamp<std::uint64_t>(max, 1, SIZE_MAX));
  auto read = co_await db().run(
      [&](kv::Transaction& tr) -> asio::awaitable<std::expected<kv::RangeResult, StoreError>> {
        // Reads backwards from the end of the range, so the limit keeps the highest UIDs and they
        // arrive newest first. Unlike list_uids this is a single transaction, which suits a
        // bounded number of rows.
        co_return detail::lift(co_await tr.get_range(begin, end, limit, true, true));
      });
  auto rows = MIRVAK_CO_TRY(std::move(read));
  std::vector<std::uint64_t> uids;
  uids.reserve(rows.rows.size());
  for (const auto& row : rows.rows)
    if (row.key.size() >= 8) uids.push_back(*core::get_be64(std::string_view(row.key).substr(row.key.size() - 8)));
  co_return uids;
}

// Answers nullopt for a message that is not there and an error for one whose body cannot be had.
// The record and a body kept in the database are read in one transaction; a body in the object
// store is fetched after that transaction has ended.
asio::awaitable<std::expected<std::optional<std::string>, StoreError>> Store::fetch(
    std::string tenant, std::string account, std::string mailbox, std::uint64_t uid) const {
  mailbox = canonical_mailbox_path(mailbox);
  MIRVAK_CO_TRY(check_message_names(tenant, account, mailbox));
  core::trace::Span span("store.fetch", core::trace::SpanContext{});
  span.field("tenant", tenant).field("account", account).field("mailbox", mailbox).field("uid", uid);
  const std::string key = Keyspace::message(tenant, account, mailbox, uid);
  struct Found {
    std::string meta;
    std::optional<std::string> inline_body;
  };
  auto try_33 = co_await db().run(
      [&](kv::Transaction& tr) -> asio::awaitable<std::expected<std::optional<Found>, StoreError>> {
        auto try_34 = co_await tr.get(key);
        auto meta = MIRVAK_CO_TRY(std::move(try_34));
        if (!meta) co_return std::nullopt;
        Found f{std::move(*meta), std::nullopt};
        // A record too short to hold a blob id skips the body lookup, since there is no id to
        // build the key from. It is still returned as found, and the size check after the
        // transaction turns it into an error.
        if (f.meta.size() >= BlobId::kSize) {
          BlobId id = *BlobId::from_raw(std::string_view(f.meta).substr(0, BlobId::kSize));
          // No value under this key is not an error here: it means that the body has to come from
          // the object store.
          auto try_35 = co_await tr.get(Keyspace::blob_data(detail::raw32(id)));
          f.inline_body = MIRVAK_CO_TRY(std::move(try_35));
        }
        co_return std::optional<Found>(std::move(f));
      });
  auto found = MIRVAK_CO_TRY(std::move(try_33));
  if (!found) co_return std::nullopt;
  if (found->meta.size() < kMessageMetaMin)
    co_return std::unexpected(StoreError::fdb("corrupt message meta"));
  BlobId id = *BlobId::from_raw(std::string_view(found->meta).substr(0, BlobId::kSize));
  if (found->inline_body) {
    // The id is the SHA-256 of the body, so inline bytes are compared with it before they are
    // handed out, and a mismatch is reported as corruption.
    if (!co_await stored_bytes_match(*found->inline_body, id))
      co_return std::unexpected(StoreError::corruption("inline blob sha256 " + id.hex()));
    co_return std::move(found->inline_body);
  }
  // The handle is tested before blobs() is used; without an object store the read ends as an error
  // and not as a missing message.
  if (!blobs_handle())
    co_return std::unexpected(StoreError::blob("no object store is configured"));
  co_return detail::lift(co_await blobs().get(id));
}

// Finds the body the same way as fetch, but hands out a reader in place of the bytes. An inline
// body is wrapped in a memory reader, and one in the object store is opened as a stream, so a
// large body need not be held here in full.
asio::awaitable<std::expected<std::optional<std::unique_ptr<BlobReader>>, StoreError>> Store::open_message_body(
    std::string tenant, std::string account, std::string mailbox, std::uint64_t uid) const {
  using Opened = std::optional<std::unique_ptr<BlobReader>>;
  mailbox = canonical_mailbox_path(mailbox);
  MIRVAK_CO_TRY(check_message_names(tenant, account, mailbox));
  const std::string key = Keyspace::message(tenant, account, mailbox, uid);
  struct Found {
    std::string meta;
    std::optional<std::string> inline_body;
  };
  auto read = co_await db().run(
      [&](kv::Transaction& tr) -> asio::awaitable<std::expected<std::optional<Found>, StoreError>> {
        auto got_meta = co_await tr.get(key);
        auto meta = MIRVAK_CO_TRY(std::move(got_meta));
        if (!meta) co_return std::nullopt;
        Found f{std::move(*meta), std::nullopt};
        if (f.meta.size() >= BlobId::kSize) {
          BlobId id = *BlobId::from_raw(std::string_view(f.meta).substr(0, BlobId::kSize));
          // A body read to be sent on, once: it does not push the records
          // out of the block cache.
          tr.set_reads_uncached();
          // Caching was switched off just after the record was read, so the setting applies to
          // this body and not to the small record before it.
          auto got_body = co_await tr.get(Keyspace::blob_data(detail::raw32(id)));
          f.inline_body = MIRVAK_CO_TRY(std::move(got_body));
        }
        co_return std::optional<Found>(std::move(f));
      });
  auto found = MIRVAK_CO_TRY(std::move(read));
  // An empty optional says that there is no such message; failures travel in the error side of the
  // result.
  if (!found) co_return Opened();
  if (found->meta.size() < kMessageMetaMin) co_return std::unexpected(StoreError::fdb("corrupt message meta"));
  BlobId id = *BlobId::from_raw(std::string_view(found->meta).substr(0, BlobId::kSize));
  if (found->inline_body) {
    // The inline bytes are checked in full before the reader exists, so a mismatch is reported
    // here and not halfway through sending.
    if (!co_await stored_bytes_match(*found->inline_body, id))
      co_return std::unexpected(StoreError::corruption("inline blob sha256 " + id.hex()));
    // The bytes are moved into the reader, which no longer depends on this frame.
    co_return Opened(memory_blob_reader(std::move(*found->inline_body)));
  }
  if (!blobs_handle()) co_return std::unexpected(StoreError::blob("no object store is configured"));
  auto reader = co_await blobs().stream(id);
  if (!reader) co_return std::unexpected(std::move(reader).error());
  co_return Opened(std::move(*reader));
}

// out[i] answers uids[i]. Bad names, too large a batch or a failed transaction fail the whole
// call; a corrupt record, a hash mismatch or a failed object read is an error in its own slot.
// When bounds are given, bodies over the limits are left unread and marked.
asio::awaitable<std::expected<std::vector<Store::FetchResult>, StoreError>> Store::fetch_many(
    std::string tenant, std::string account, std::string mailbox, std::vector<std::uint64_t> uids,
    bool scan, bool cache_bodies, FetchBounds* bounds) const {
  mailbox = canonical_mailbox_path(mailbox);
  MIRVAK_CO_TRY(check_message_names(tenant, account, mailbox));
  // Refused before any key is built, so an oversized request costs no database read.
  if (uids.size() > kMaxFetchBatch)
    co_return std::unexpected(StoreError::invalid("too many messages in one read: " +
                                                  std::to_string(uids.size()) + " (max " +
                                                  std::to_string(kMaxFetchBatch) + ")"));
  std::vector<FetchResult> out;
  if (uids.empty()) co_return out;
  core::trace::Span span("store.fetch_many", core::trace::SpanContext{});
  span.field("tenant", tenant).field("account", account).field("mailbox", mailbox).field("count", uids.size());
  const std::size_t n = uids.size();
  std::vector<std::string> keys;
  keys.reserve(n);
  for (auto uid : uids) keys.push_back(Keyspace::message(tenant, account, mailbox, uid));
  struct Found {
    std::vector<std::optional<std::string>> meta;
    std::vector<std::optional<std::string>> inline_body;
  };
  // The bodies left unread under the bounds, by their sizes in the records.
  std::vector<bool> left(bounds ? n : 0, false);
  std::vector<std::uint64_t> left_size(bounds ? n : 0, 0);
  auto try_found = co_await db().run(
      [&](kv::Transaction& tr) -> asio::awaitable<std::expected<Found, StoreError>> {
        auto try_meta = co_await tr.get_many(keys);
        auto metas = MIRVAK_CO_TRY(detail::lift(std::move(try_meta)));
        // The records fill f.meta at once; f.inline_body starts with n empty entries, because the
        // bodies found are put in by position.
        Found f{std::move(metas), std::vector<std::optional<std::string>>(n)};
        if (bounds) {
          // The marks live outside the transaction body, so they are cleared whenever it runs.
          // Without this, a repeated run would keep marks made from records read by the run before
          // it.
          std::fill(left.begin(), left.end(), false);
          std::fill(left_size.begin(), left_size.end(), 0);
          std::uint64_t total = 0;
          for (std::size_t i = 0; i < n; ++i) {
            // Missing and short records take nothing from the budget; the loop after the
            // transaction gives them their own answers.
            if (!f.meta[i] || f.meta[i]->size() < kMessageMetaMin) continue;
            const std::uint64_t size = core::get_be64(std::string_view(*f.meta[i]).substr(32, 8)).value_or(0);
            // Bodies are chosen in request order. With whole_max 100, total_max 150 and sizes 60,
            // 100, 80, 70, the first is taken, the second is left (100 >= 100), the third is taken
            // (80 <= 90) and the last is left (70 > 10). A later body of 10 bytes would still fit.
            // Comparing with what remains avoids total + size, which could overflow on a huge
            // size.
            if (size >= bounds->whole_max || size > bounds->total_max - std::min(total, bounds->total_max)) {
              left[i] = true;
              left_size[i] = size;
              continue;
            }
            total += size;
          }
        }
        std::vector<std::string> blob_keys;
        // Skipped messages make blob_keys shorter than uids, so this keeps the position in the
        // request that a blob key belongs to.
        std::vector<std::size_t> at;
        for (std::size_t i = 0; i < n; ++i) {
          if (!f.meta[i] || f.meta[i]->size() < BlobId::kSize) continue;
          if (bounds && left[i]) continue;
          BlobId id = *BlobId::from_raw(std::string_view(*f.meta[i]).substr(0, BlobId::kSize));
          blob_keys.push_back(Keyspace::blob_data(detail::raw32(id)));
          at.push_back(i);
        }
        if (!blob_keys.empty()) {
          // Bodies are large, most read once: unless asked to, they do not
          // push the records out of the block cache.
          if (!cache_bodies) tr.set_reads_uncached();
          auto try_bodies = co_await tr.get_many(std::move(blob_keys));
          auto bodies = MIRVAK_CO_TRY(detail::lift(std::move(try_bodies)));
          // Puts the j-th body back at its message. An entry left without a value sends that
          // message to the object store later on.
          for (std::size_t j = 0; j < at.size(); ++j) f.inline_body[at[j]] = std::move(bodies[j]);
        }
        co_return f;
      });
  auto found = MIRVAK_CO_TRY(std::move(try_found));
  out.resize(n);
  std::vector<std::size_t> remote;
  std::vector<BlobId> remote_ids;
  // The order of the tests matters: a missing record has no size to look at, a short one has no
  // usable id, and a message left out under the bounds must not fall through to the object store
  // just because no inline body was read for it.
  for (std::size_t i = 0; i < n; ++i) {
    if (!found.meta[i]) {
      out[i] = std::optional<std::string>();
      continue;
    }
    if (found.meta[i]->size() < kMessageMetaMin) {
      out[i] = std::unexpected(StoreError::fdb("corrupt message meta"));
      continue;
    }
    if (bounds && left[i]) {
      // A body left unread is an empty string, the same as an empty body would be; the caller
      // tells them apart by bounds->left. nullopt stays reserved for a message that does not
      // exist.
      out[i] = std::optional<std::string>(std::string());
      continue;
    }
    BlobId id = *BlobId::from_raw(std::string_view(*found.meta[i]).substr(0, BlobId::kSize));
    if (auto& body = found.inline_body[i]) {
      // A scan asks the check not to remember its result; an ordinary read lets it do so.
      if (!co_await stored_bytes_match(*body, id, /*remember=*/!scan))
        out[i] = std::unexpected(StoreError::corruption("inline blob sha256 " + id.hex()));
      else
        out[i] = std::optional<std::string>(std::move(*body));
      continue;
    }
    if (!blobs_handle()) {
      out[i] = std::unexpected(StoreError::blob("no object store is configured"));
      continue;
    }
    // Collected here and read together after the loop. The two vectors grow in step, as
    // read_objects needs them to.
    remote.push_back(i);
    remote_ids.push_back(id);
  }
  if (!remote.empty()) co_await read_objects(blobs_handle(), remote_ids, remote, out);
  // Handed over last because the loop above still reads left. On an early error return the
  // caller's bounds keep their former contents.
  if (bounds) {
    bounds->left = std::move(left);
    bounds->left_size = std::move(left_size);
  }
  co_return out;
}

// Reads bodies by blob id, without going through a mailbox, and out[i] answers blobs[i]. Since no
// message record is consulted, an id missing from the database is looked for in the object store
// and not answered with nullopt.
asio::awaitable<std::expected<std::vector<Store::FetchResult>, StoreError>> Store::fetch_blobs(
    std::vector<BlobId> blobs) const {
  if (blobs.size() > kMaxFetchBatch)
    co_return std::unexpected(StoreError::invalid("too many messages in one read: " +
                                                  std::to_string(blobs.size()) + " (max " +
                                                  std::to_string(kMaxFetchBatch) + ")"));
  const std::size_t n = blobs.size();
  std::vector<FetchResult> out(n);
  if (n == 0) co_return out;
  std::vector<std::string> keys;
  keys.reserve(n);
  for (const auto& id : blobs) keys.push_back(Keyspace::blob_data(detail::raw32(id)));
  auto try_found = co_await db().run(
      [&](kv::Transaction& tr) -> asio::awaitable<std::expected<std::vector<std::optional<std::string>>, StoreError>> {
        // A snapshot read, so in the database's transaction model these keys take no part in
        // conflict checks.
        co_return detail::lift(co_await tr.get_many(keys, /*snapshot=*/true));
      });
  auto found = MIRVAK_CO_TRY(std::move(try_found));
  std::vector<std::size_t> remote;
  for (std::size_t i = 0; i < n; ++i) {
    if (auto& body = found[i]) {
      if (!co_await stored_bytes_match(*body, blobs[i]))
        out[i] = std::unexpected(StoreError::corruption("inline blob sha256 " + blobs[i].hex()));
      else
        out[i] = std::optional<std::string>(std::move(*body));
    } else if (!blobs_handle()) {
      out[i] = std::unexpected(StoreError::blob("no object store is configured"));
    } else {
      // Just the position is kept; the ids are picked from blobs by these positions before the
      // shared read.
      remote.push_back(i);
    }
  }
  if (!remote.empty()) {
    std::vector<BlobId> remote_ids;
    remote_ids.reserve(remote.size());
    // Built in the same order as remote, so that the j-th id and the j-th position belong
    // together.
    for (auto i : remote) remote_ids.push_back(blobs[i]);
    co_await read_objects(blobs_handle(), remote_ids, remote, out);
  }
  co_return out;
}

asio::awaitable<std::expected<std::optional<std::uint64_t>, StoreError>> Store::message_size(
    std::string tenant, std::string account, std::string mailbox, std::uint64_t uid) const {
  mailbox = canonical_mailbox_path(mailbox);
  MIRVAK_CO_TRY(check_message_names(tenant, account, mailbox));
  const std::string key = Keyspace::message(tenant, account, mailbox, uid);
  auto try_37 = co_await db().run(
      [&](kv::Transaction& tr)
          -> asio::awaitable<std::expected<std::optional<std::string>, StoreError>> {
        co_return detail::lift(co_await tr.get(key));
      });
  auto value = MIRVAK_CO_TRY(std::move(try_37));
  // A record too short to hold the size counts as absent here, where fetch reports it as corrupt.
  if (!value || value->size() < kMessageMetaMin) co_return std::nullopt;
  // The size comes from the message record, so the body is not read.
  co_return core::get_be64(std::string_view(*value).substr(32, 8));
}

asio::awaitable<std::expected<std::optional<MessageMeta>, StoreError>> Store::message_record(
    std::string tenant, std::string account, std::string mailbox, std::uint64_t uid) const {
  mailbox = canonical_mailbox_path(mailbox);
  MIRVAK_CO_TRY(check_message_names(tenant, account, mailbox));
  const std::string key = Keyspace::message(tenant, account, mailbox, uid);
  auto try_39 = co_await db().run(
      [&](kv::Transaction& tr)
          -> asio::awaitable<std::expected<std::optional<std::string>, StoreError>> {
        co_return detail::lift(co_await tr.get(key));
      });
  auto value = MIRVAK_CO_TRY(std::move(try_39));
  if (!value) co_return std::nullopt;
  auto meta = decode_message_meta(*value);
  // Tells a message that is not there (nullopt) from one whose record cannot be decoded (an error
  // giving the mailbox, the UID and the length found).
  if (!meta)
    co_return std::unexpected(StoreError::corruption(
        "message meta for " + mailbox + ":" + std::to_string(uid) + " is " +
        std::to_string(value->size()) + " bytes"));
  co_return meta;
}

asio::awaitable<std::expected<std::vector<std::optional<MessageRow>>, StoreError>>
Store::message_records_batch(std::string tenant, std::string account, std::string mailbox,
                             std::vector<std::uint64_t> uids) const {
  mailbox = canonical_mailbox_path(mailbox);
  MIRVAK_CO_TRY(check_message_names(tenant, account, mailbox));
  std::vector<std::optional<MessageRow>> out;
  if (uids.empty()) co_return out;
  // Read once and kept, because both the number of keys and the positions of the answers depend on
  // it.
  const bool with_threads = threads() == ThreadMode::On;
  // Message records first, then flags records, then (threading on) thread
  // records: one group of keys per kind, all read together.
  const std::size_t n = uids.size();
  std::vector<std::string> keys;
  keys.reserve(n * (with_threads ? 3 : 2));
  for (auto uid : uids) keys.push_back(Keyspace::message(tenant, account, mailbox, uid));
  for (auto uid : uids) keys.push_back(Keyspace::message_flags(tenant, account, mailbox, uid));
  if (with_threads)
    for (auto uid : uids) keys.push_back(Keyspace::message_thread(tenant, account, mailbox, uid));
  auto try_41 = co_await db().run(
      [&](kv::Transaction& tr)
          -> asio::awaitable<std::expected<std::vector<std::optional<std::string>>, StoreError>> {
        co_return detail::lift(co_await tr.get_many(keys));
      });
  auto values = MIRVAK_CO_TRY(std::move(try_41));
  // One entry per requested UID, in request order; empty entries keep the positions aligned with
  // uids.
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::optional<MessageMeta> meta = values[i] ? decode_message_meta(*values[i]) : std::nullopt;
    // An undecodable record gives an empty entry just like a missing one, unlike message_record,
    // which reports it as an error. One bad record therefore does not fail the batch.
    if (!meta) {
      out.emplace_back();
      continue;
    }
    MessageRow row{*meta, {}, std::nullopt};
    // The answers come in groups of n. With n = 3 and i = 1, the record is at 1, the flags at 4
    // and the thread at 7.
    if (const auto& flags = values[n + i]) row.flags = split_flags(*flags);
    if (with_threads)
      if (const auto& thread = values[2 * n + i]) row.thread_id = detail::utf8_lossy(*thread);
    out.push_back(std::move(row));
  }
  co_return out;
}

// A batch of one UID. The batch answers with as many entries as it was given UIDs, so front()
// exists here, and it is empty when the message is missing.
asio::awaitable<std::expected<std::optional<MessageRow>, StoreError>> Store::message_row(
    std::string tenant, std::string account, std::string mailbox, std::uint64_t uid) const {
  std::vector<std::uint64_t> one(1, uid);
  auto try_43 = co_await message_records_batch(std::move(tenant), std::move(account),
                                               std::move(mailbox), std::move(one));
  auto rows = MIRVAK_CO_TRY(std::move(try_43));
  co_return std::move(rows.front());
}

// Reads the records of many messages in one transaction, one kind of key at a time, either as
// ranges or as point reads. Raw values are first collected by request position and then decoded
// into rows after the transaction, so out[i] answers uids[i] in either case.
asio::awaitable<std::expected<std::vector<std::optional<FetchRow>>, StoreError>>
Store::message_fetch_rows(std::string tenant, std::string account, std::string mailbox,
                          std::vector<std::uint64_t> uids, bool with_modseq, bool with_summary,
                          bool compact, bool with_flags, bool texts, bool with_meta,
                          bool side_by_side) const {
  mailbox = canonical_mailbox_path(mailbox);
  MIRVAK_CO_TRY(check_message_names(tenant, account, mailbox));
  std::vector<std::optional<FetchRow>> out(uids.size());
  if (uids.empty()) co_return out;
  if (uids.size() > kMaxFetchBatch)
    co_return std::unexpected(StoreError::invalid("too many messages in one read: " +
                                                  std::to_string(uids.size()) + " (max " +
                                                  std::to_string(kMaxFetchBatch) + ")"));
  // The list is not empty here, so both iterators can be dereferenced. Their distance decides how
  // to read: three UIDs allow a distance below 2 * 3 + 16 = 22, so 10, 20, 31 (21) are read as
  // ranges and 10, 20, 32 (22) by point reads.
  const auto [lo_it, hi_it] = std::minmax_element(uids.begin(), uids.end());
  const std::uint64_t lo = *lo_it, hi = *hi_it;
  // UIDs close together are read as three ranges (records, flags, modseqs):
  // the rows between them that were not asked for are few and skipped.
  const bool ranges = hi - lo < 2 * uids.size() + 16;
  // The position of each UID read back: ascending UIDs (FETCH's usual
  // set) and descending ones (the newest first, as Email/query lists them)
  // are found by walking with the rows, which come in UID order, from the
  // front or from the back; others through a map.
  const bool ascending = std::adjacent_find(uids.begin(), uids.end(), std::greater_equal<>()) == uids.end();
  // Both tests are strict: a repeated UID makes a list neither ascending nor descending and sends
  // it to the map. A list of one UID counts as ascending.
  const bool descending =
      !ascending && std::adjacent_find(uids.begin(), uids.end(), std::less_equal<>()) == uids.end();
  std::unordered_map<std::uint64_t, std::size_t> by_uid;
  // Built just for unordered lists; the two ordered cases do without the hashing.
  if (!ascending && !descending) {
    by_uid.reserve(uids.size());
    for (std::size_t i = 0; i < uids.size(); ++i) by_uid.emplace(uids[i], i);
  }
  // Finds UIDs asked in rising order (one walk per range read).
  struct Positions {
    const std::vector<std::uint64_t>& uids;
    const std::unordered_map<std::uint64_t, std::size_t>& by_uid;
    bool ascending, descending;
    // Kept between calls and never moved back, so a whole walk costs one pass over uids. This is
    // why find must be asked in rising order.
    std::size_t next = 0;  // (descending: counted from the back)
    std::optional<std::size_t> find(std::uint64_t uid) {
      const std::size_t n = uids.size();
      // Walks a descending list from its back. For {9, 7, 4} and rows 4, 5, 7: 4 matches the last
      // entry and gives 2; 5 moves on to 7 and finds nothing; 7 then matches and gives 1.
      if (descending) {
        while (next < n && uids[n - 1 - next] < uid) ++next;
        if (next < n && uids[n - 1 - next] == uid) return n - 1 - next;
        return std::nullopt;
      }
      if (!ascending) {
        auto it = by_uid.find(uid);
        return it == by_uid.end() ? std::nullopt : std::optional<std::size_t>(it->second);
      }
      while (next < n && uids[next] < uid) ++next;
      if (next < n && uids[next] == uid) return next;
      return std::nullopt;
    }
  };
  // Hands each row of a range read over keys that end in a UID (big
  // endian) to `take` with the position that UID was asked at; rows of
  // UIDs not asked for are skipped.
  auto place_by_uid = [&](std::vector<kv::KeyValue>& rows, auto&& take) {
    // A fresh cursor for every range read. Reusing one would start behind the UIDs of the next
    // range and miss its rows.
    Positions at{uids, by_uid, ascending, descending};
    for (auto& row : rows) {
      if (row.key.size() < 8) continue;
      auto uid = core::get_be64(std::string_view(row.key).substr(row.key.size() - 8));
      // Rows whose key does not end in a UID are passed over and do not stop the read.
      if (!uid) continue;
      if (auto i = at.find(*uid)) take(*i, row.value);
    }
  };
  // Compact wins when both smaller forms are asked for, and neither counts unless a summary is
  // wanted at all.
  const bool with_compact = with_summary && compact;
  const bool with_texts = with_summary && !compact && texts;
  // The smaller records fall back on the whole summary.
  const bool whole_fallback = with_compact || with_texts;
  // Only texts asked for: a texts record is there exactly while its message
  // is (both are written and removed together), so the message records are
  // read only where a texts record is missing.
  const bool texts_alone = with_texts && !with_meta && !with_flags && !with_modseq;
  // Picks the one kind of summary key this call uses, so that the range and the point reads below
  // ask for the same records.
  auto summary_key = [&](std::uint64_t u) {
    return with_compact ? Keyspace::message_compact(tenant, account, mailbox, u)
           : with_texts ? Keyspace::message_texts(tenant, account, mailbox, u)
                        : Keyspace::message_summary(tenant, account, mailbox, u);
  };
  auto message_key = [&](std::uint64_t u) { return Keyspace::message(tenant, account, mailbox, u); };
  // Reads the keys of one kind from `lo` to `hi` in one range read and puts
  // each value at the position its UID was asked at. Keys of one kind differ
  // only in their last 8 bytes (the UID, big endian): the one of `hi`
  // followed by a zero byte ends the range.
  auto read_span = [&](kv::Transaction& tr, auto key_of, std::vector<std::optional<std::string>>& into)
      -> asio::awaitable<std::expected<void, StoreError>> {
    std::string end = key_of(hi);
    end += '\x00';
    // A limit of 0 reads the range to its end. The test for ranges keeps its width near the number
    // of UIDs asked for, so few unwanted rows come along.
    auto got = co_await tr.get_range(key_of(lo), std::move(end), 0, false, /*snapshot=*/true);
    if (!got) co_return std::unexpected(StoreError(got.error()));
    place_by_uid(got->rows, [&](std::size_t i, std::string& value) { into[i] = std::move(value); });
    co_return std::expected<void, StoreError>{};
  };
  // A message without a compact or texts record (written before they
  // were) gives its whole summary instead: point reads of those, in the
  // same snapshot, or one range read when most of a close run lack theirs
  // (a mailbox the backfill has not reached yet).
  auto whole_summaries = [&](kv::Transaction& tr, const std::vector<std::optional<std::string>>& meta,
                             std::vector<std::optional<std::string>>& summary)
      -> asio::awaitable<std::expected<void, StoreError>> {
    // A position counts as lacking when its message record was found and its summary was not. Both
    // vectors must therefore be filled before this runs; a message that does not exist gets no
    // second lookup.
    std::vector<std::size_t> lacking;
    for (std::size_t i = 0; i < uids.size(); ++i)
      if (meta[i] && !summary[i]) lacking.push_back(i);
    if (lacking.empty()) co_return std::expected<void, StoreError>{};
    // More than half must be lacking: with 10 UIDs, 6 lacking ones (12 > 10) are read as a range
    // and 5 by point reads.
    if (ranges && lacking.size() * 2 > uids.size()) {
      std::string end = Keyspace::message_summary(tenant, account, mailbox, hi);
      end += '\x00';
      auto got = co_await tr.get_range(Keyspace::message_summary(tenant, account, mailbox, lo), std::move(end), 0,
                                       false, /*snapshot=*/true);
      if (!got) co_return std::unexpected(StoreError(got.error()));
      place_by_uid(got->rows, [&](std::size_t i, std::string& value) {
        // The range also returns whole summaries of messages that already have their smaller
        // record; the test keeps the smaller one in place.
        if (meta[i] && !summary[i]) summary[i] = std::move(value);
      });
      co_return std::expected<void, StoreError>{};
    }
    std::vector<std::string> keys;
    keys.reserve(lacking.size());
    for (auto i : lacking) keys.push_back(Keyspace::message_summary(tenant, account, mailbox, uids[i]));
    auto got = co_await tr.get_many(std::move(keys), /*snapshot=*/true);
    if (!got) co_return std::unexpected(StoreError(got.error()));
    // got follows lacking, not uids, so the k-th value goes back through lacking[k].
    for (std::size_t k = 0; k < lacking.size(); ++k) summary[lacking[k]] = std::move((*got)[k]);
    co_return std::expected<void, StoreError>{};
  };
  // Raw values per position: record, flags, modseq.
  struct Raw {
    std::vector<std::optional<std::string>> meta, flags, modseq, summary;
  };
  auto try_rows = co_await db().run(
      [&](kv::Transaction& tr) -> asio::awaitable<std::expected<Raw, StoreError>> {
        // Built inside the transaction body, so that a repeated run starts from empty values and
        // mixes nothing in from the run before.
        Raw raw;
        raw.meta.assign(uids.size(), std::nullopt);
        raw.flags.assign(uids.size(), std::nullopt);
        raw.modseq.assign(uids.size(), std::nullopt);
        raw.summary.assign(uids.size(), std::nullopt);
        // The short path for texts alone: when no texts record is missing, the message records are
        // not read at all.
        if (texts_alone) {
          if (ranges) {
            auto try_texts = co_await read_span(tr, summary_key, raw.summary);
            MIRVAK_CO_TRY(std::move(try_texts));
          } else {
            std::vector<std::string> keys;
            keys.reserve(uids.size());
            for (auto uid : uids) keys.push_back(summary_key(uid));
            auto got = co_await tr.get_many(std::move(keys), /*snapshot=*/true);
            if (!got) co_return std::unexpected(StoreError(got.error()));
            for (std::size_t i = 0; i < uids.size(); ++i) raw.summary[i] = std::move((*got)[i]);
          }
          // A missing texts record may mean an older message or none at all. The message records
          // read next tell the two apart.
          std::vector<std::size_t> lacking;
          for (std::size_t i = 0; i < uids.size(); ++i)
            if (!raw.summary[i]) lacking.push_back(i);
          // The others (written before texts records were, or not there):
          // their message records, then their whole summaries.
          if (lacking.empty()) co_return raw;
          // The same rule as in whole_summaries: one range when more than half are missing and the
          // UIDs lie close together, point reads otherwise.
          if (ranges && lacking.size() * 2 > uids.size()) {
            auto try_meta = co_await read_span(tr, message_key, raw.meta);
            MIRVAK_CO_TRY(std::move(try_meta));
          } else {
            std::vector<std::string> meta_keys;
            meta_keys.reserve(lacking.size());
            for (auto i : lacking) meta_keys.push_back(message_key(uids[i]));
            auto metas = co_await tr.get_many(std::move(meta_keys), /*snapshot=*/true);
            if (!metas) co_return std::unexpected(StoreError(metas.error()));
            for (std::size_t k = 0; k < lacking.size(); ++k) raw.meta[lacking[k]] = std::move((*metas)[k]);
          }
          // Comes after the records, because it looks just at positions whose message was found.
          // What is still missing afterwards has neither a texts record nor a summary.
          auto try_whole = co_await whole_summaries(tr, raw.meta, raw.summary);
          MIRVAK_CO_TRY(std::move(try_whole));
          co_return raw;
        }
        if (ranges) {
          auto flags_key = [&](std::uint64_t u) { return Keyspace::message_flags(tenant, account, mailbox, u); };
          auto modseq_key = [&](std::uint64_t u) { return Keyspace::message_modseq(tenant, account, mailbox, u); };
          if (side_by_side) {
            // The ranges of each kind are read at the same time.
            // They use this frame (the transaction, `raw`): the group
            // ends only once every read and its completion have.
            std::vector<asio::awaitable<std::expected<void, StoreError>>> reads;
            reads.reserve(4);
            // Each read fills its own vector of raw, so the reads running together do not write to
            // the same place.
            reads.push_back(read_span(tr, message_key, raw.meta));
            if (with_flags) reads.push_back(read_span(tr, flags_key, raw.flags));
            if (with_modseq) reads.push_back(read_span(tr, modseq_key, raw.modseq));
            if (with_summary) reads.push_back(read_span(tr, summary_key, raw.summary));
            auto results = co_await core::wait_all(std::move(reads));
            // Looked at only after wait_all has returned, so an early return on an error cannot
            // leave a read using this frame. With several errors, the first in the order of the
            // pushes is the one reported.
            for (auto& r : results) MIRVAK_CO_TRY(std::move(r));
          } else {
            // One after the other, on this thread: the rows are then worked
            // on where they were read.
            auto try_meta = co_await read_span(tr, message_key, raw.meta);
            MIRVAK_CO_TRY(std::move(try_meta));
            if (with_flags) {
              auto try_flags = co_await read_span(tr, flags_key, raw.flags);
              MIRVAK_CO_TRY(std::move(try_flags));
            }
            if (with_modseq) {
              auto try_modseq = co_await read_span(tr, modseq_key, raw.modseq);
              MIRVAK_CO_TRY(std::move(try_modseq));
            }
            if (with_summary) {
              auto try_summary = co_await read_span(tr, summary_key, raw.summary);
              MIRVAK_CO_TRY(std::move(try_summary));
            }
          }
          // Needs both the records and the smaller summaries, so it cannot join the group read
          // above and runs after either branch.
          if (with_summary && whole_fallback) {
            auto try_whole = co_await whole_summaries(tr, raw.meta, raw.summary);
            MIRVAK_CO_TRY(std::move(try_whole));
          }
          co_return raw;
        }
        const std::size_t n = uids.size();
        std::vector<std::string> keys;
        // Room for the largest case, four kinds of key per UID; switched-off kinds leave part of
        // it unused.
        keys.reserve(n * 4);
        for (auto uid : uids) keys.push_back(message_key(uid));
        if (with_flags)
          for (auto uid : uids) keys.push_back(Keyspace::message_flags(tenant, account, mailbox, uid));
        if (with_modseq)
          for (auto uid : uids) keys.push_back(Keyspace::message_modseq(tenant, account, mailbox, uid));
        if (with_summary)
          for (auto uid : uids) keys.push_back(summary_key(uid));
        auto got = co_await tr.get_many(std::move(keys), /*snapshot=*/true);
        if (!got) co_return std::unexpected(StoreError(got.error()));
        // Each group of keys after the records: flags, modseqs, summaries.
        const std::size_t flags_at = n, modseq_at = flags_at + (with_flags ? n : 0),
                          summary_at = modseq_at + (with_modseq ? n : 0);
        // A kind that was not asked for takes no space in the answers. With n = 10, no flags, but
        // modseqs and summaries, the modseqs start at 10 and the summaries at 20.
        for (std::size_t i = 0; i < n; ++i) {
          raw.meta[i] = std::move((*got)[i]);
          if (with_flags) raw.flags[i] = std::move((*got)[flags_at + i]);
          if (with_modseq) raw.modseq[i] = std::move((*got)[modseq_at + i]);
          if (with_summary) raw.summary[i] = std::move((*got)[summary_at + i]);
        }
        if (whole_fallback) {
          auto try_whole = co_await whole_summaries(tr, raw.meta, raw.summary);
          MIRVAK_CO_TRY(std::move(try_whole));
        }
        co_return raw;
      });
  auto raw = MIRVAK_CO_TRY(std::move(try_rows));
  for (std::size_t i = 0; i < uids.size(); ++i) {
    // Without a message record the entry stays empty, even if stray flags or a modseq were read.
    // The exception is texts alone, where the record was skipped on purpose: such a row has
    // default metadata, so a caller asking for texts alone should not rely on meta.
    if (!raw.meta[i]) {
      // A texts record read in place of the message record.
      if (texts_alone && raw.summary[i]) out[i] = FetchRow{MessageMeta{}, {}, 0, std::move(raw.summary[i])};
      continue;
    }
    auto meta = decode_message_meta(*raw.meta[i]);
    // One undecodable record fails the whole call, unlike message_records_batch, where it leaves
    // an empty entry.
    if (!meta)
      co_return std::unexpected(StoreError::corruption(
          "message meta for " + mailbox + ":" + std::to_string(uids[i]) + " is " +
          std::to_string(raw.meta[i]->size()) + " bytes"));
    FetchRow row{*meta, {}, 0, std::move(raw.summary[i])};
    if (raw.flags[i]) row.flags = split_flags(*raw.flags[i]);
    // Stored little endian, unlike the UIDs in the keys. Without a value the modseq stays 0.
    if (raw.modseq[i]) row.modseq = detail::le_first8(*raw.modseq[i]);
    out[i] = std::move(row);
  }
  co_return out;
}

// Takes the stored counter when counters are trusted, and otherwise counts the UIDs by listing the
// mailbox, which takes a pass over its message rows.
asio::awaitable<std::expected<std::uint64_t, StoreError>> Store::message_count(
    std::string tenant, std::string account, std::string mailbox) const {
  mailbox = canonical_mailbox_path(mailbox);
  MIRVAK_CO_TRY(check_message_names(tenant, account, mailbox));
  if (trust_counts()) {
    const std::string key = Keyspace::message_count(tenant, account, mailbox);
    auto try_44 = co_await db().run(
        [&](kv::Transaction& tr)
            -> asio::awaitable<std::expected<std::optional<std::string>, StoreError>> {
          co_return detail::lift(co_await tr.get(key));
        });
    auto value = MIRVAK_CO_TRY(std::move(try_44));
    if (value) {
      // A value shorter than eight bytes answers zero at once and does not fall back on the scan.
      if (value->size() < 8) co_return std::uint64_t{0};
      // Read as signed, so that a counter which went below zero shows up as negative: eight bytes
      // of 0xFF are -1. As an unsigned number it would pass for an enormous mailbox.
      auto count = static_cast<std::int64_t>(*core::get_le64(*value));
      if (count >= 0) co_return static_cast<std::uint64_t>(count);
      MIRVAK_DEBUG("mirvak_store", "negative mailbox count: drift, falling back to the uid scan",
                   {"count", count}, {"tenant", tenant}, {"account", account},
                   {"mailbox", mailbox});
    }
    // Reached when the counter is absent or negative. With untrusted counters the listing is the
    // normal way and is not counted as a fallback.
    core::metrics::MBOX_COUNT_FALLBACKS.inc();
  }
  auto try_46 = co_await list_uids(tenant, account, mailbox);
  auto uids = MIRVAK_CO_TRY(std::move(try_46));
  co_return static_cast<std::uint64_t>(uids.size());
}

asio::awaitable<std::expected<std::uint64_t, StoreError>> Store::uidnext(
    std::string tenant, std::string account, std::string mailbox) const {
  mailbox = canonical_mailbox_path(mailbox);
  MIRVAK_CO_TRY(check_message_names(tenant, account, mailbox));
  const std::string key = Keyspace::uid_counter(tenant, account, mailbox);
  // A mailbox without a counter continues from the counter of a cleared
  // mailbox of the same name, if there was one (UIDs never repeat).
  const std::string retired_key = Keyspace::retired_uid_counter(tenant, account, mailbox);
  auto try_47 = co_await db().run(
      [&](kv::Transaction& tr)
          -> asio::awaitable<std::expected<std::optional<std::string>, StoreError>> {
        // Both counters are read in one transaction, so they belong to the same moment.
        std::vector<std::string> keys{key, retired_key};
        auto both = detail::lift(co_await tr.get_many(std::move(keys)));
        if (!both) co_return std::unexpected(std::move(both).error());
        // The live counter wins; the retired one is used just when there is no live one.
        co_return (*both)[0] ? std::move((*both)[0]) : std::move((*both)[1]);
      });
  auto value = MIRVAK_CO_TRY(std::move(try_47));
  // Neither counter exists, so numbering starts at 1.
  if (!value) co_return std::uint64_t{1};
  // Every writer stores 8 bytes; a shorter value counts as corrupt.
  auto next = core::get_be64(*value);
  // Falling back to 1 for a damaged counter could give out UIDs that were used before, so this is
  // an error.
  if (!next)
    co_return std::unexpected(StoreError::corruption("uid counter of " + mailbox + " is " +
                                                     std::to_string(value->size()) + " bytes"));
  co_return *next;
}

asio::awaitable<std::expected<std::uint64_t, StoreError>> Store::get_modseq(
    std::string tenant, std::string account, std::string mailbox, std::uint64_t uid) const {
  mailbox = canonical_mailbox_path(mailbox);
  MIRVAK_CO_TRY(check_message_names(tenant, account, mailbox));
  const std::string key = Keyspace::message_modseq(tenant, account, mailbox, uid);
  auto try_49 = co_await db().run(
      [&](kv::Transaction& tr)
          -> asio::awaitable<std::expected<std::optional<std::string>, StoreError>> {
        co_return detail::lift(co_await tr.get(key));
      });
  auto value = MIRVAK_CO_TRY(std::move(try_49));
  // 0 stands for a missing record, so the answer alone does not tell whether the message exists.
  co_return value ? detail::le_first8(*value) : std::uint64_t{0};
}

asio::awaitable<std::expected<std::uint64_t, StoreError>> Store::email_state(
    std::string tenant, std::string account) const {
  // There is no mailbox here: the state belongs to the account as a whole, so just these two names
  // are checked.
  MIRVAK_CO_TRY(check_key_texts({{"tenant", tenant}, {"account", account}}));
  const std::string key = Keyspace::state(tenant, account, "Email");
  auto try_51 = co_await db().run(
      [&](kv::Transaction& tr)
          -> asio::awaitable<std::expected<std::optional<std::string>, StoreError>> {
        co_return detail::lift(co_await tr.get(key));
      });
  auto value = MIRVAK_CO_TRY(std::move(try_51));
  // An account without this record is at state 0.
  co_return value ? detail::le_first8(*value) : std::uint64_t{0};
}

asio::awaitable<std::expected<std::vector<std::uint64_t>, StoreError>> Store::vanished_since(
    std::string tenant, std::string account, std::string mailbox, std::uint64_t since) const {
  mailbox = canonical_mailbox_path(mailbox);
  MIRVAK_CO_TRY(check_message_names(tenant, account, mailbox));
  // since is what the client already knows, so reading starts one above it. At the largest value
  // adding one would wrap to 0 and return the whole history, so the value is kept as it is.
  const std::uint64_t first = since == UINT64_MAX ? since : since + 1;
  const std::string begin = Keyspace::expunge_log(tenant, account, mailbox, first);
  const std::string end = detail::bump_last(Keyspace::expunge_log_prefix(tenant, account, mailbox));
  // A mailbox of this name that was deleted (or renamed away) left its
  // history in the retired log; a client that cached its UIDs learns they
  // vanished too.
  const std::string retired_begin = Keyspace::retired_expunge_log(tenant, account, mailbox, first);
  const std::string retired_end =
      detail::bump_last(Keyspace::retired_expunge_log_prefix(tenant, account, mailbox));
  // The two prefixes may differ in length, and the modification sequence starts right behind the
  // prefix in both logs, so each log needs its own offset.
  const std::size_t retired_prefix = Keyspace::retired_expunge_log_prefix(tenant, account, mailbox).size();
  const std::size_t live_prefix = Keyspace::expunge_log_prefix(tenant, account, mailbox).size();
  struct Both {
    kv::RangeResult retired, live;
  };
  // The whole history after `since`, read to completion in one transaction.
  auto try_53 = co_await db().run(
      [&](kv::Transaction& tr) -> asio::awaitable<std::expected<Both, StoreError>> {
        // Both logs are read in the same transaction, so a removal that moves from the live log to
        // the retired one meanwhile cannot be missed between the two reads.
        auto retired = co_await tr.get_range(retired_begin, retired_end);
        if (!retired) co_return std::unexpected(StoreError(retired.error()));
        auto live = co_await tr.get_range(begin, end);
        if (!live) co_return std::unexpected(StoreError(live.error()));
        co_return Both{std::move(*retired), std::move(*live)};
      });
  auto rows = MIRVAK_CO_TRY(std::move(try_53));
  // Both logs are in removal order (keyed by modification sequence); merged,
  // a removal that appears in both (carried over by a clear that then found
  // the mailbox not empty) counts once.
  std::map<std::uint64_t, std::uint64_t> by_modseq;
  auto take = [&](const kv::RangeResult& r, std::size_t prefix) {
    for (const auto& row : r.rows) {
      auto modseq = core::get_be64(std::string_view(row.key).substr(prefix));
      auto uid = core::get_be64(row.value);
      // emplace keeps the first entry for a sequence number, which is what drops the second copy
      // of a removal found in both logs. Entries whose key or value is too short for a number are
      // skipped.
      if (modseq && uid) by_modseq.emplace(*modseq, *uid);
    }
  };
  take(rows.retired, retired_prefix);
  take(rows.live, live_prefix);
  std::vector<std::uint64_t> uids;
  uids.reserve(by_modseq.size());
  // The map is ordered by modification sequence, so the UIDs come out in removal order and not
  // sorted. With since = 5, retired {8: 2} and live {8: 2, 9: 1}, the answer is 2, 1.
  for (const auto& [modseq, uid] : by_modseq) uids.push_back(uid);
  co_return uids;
}

}  // namespace mirvak::store
