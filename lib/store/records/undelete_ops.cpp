// Store: listing and restoring recoverable-deletion records (store.hpp).
// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <boost/asio/awaitable.hpp>

#include <utility>

#include "core/bytes.hpp"
#include "core/expected.hpp"
#include "core/metrics.hpp"
#include "kv/transaction.hpp"
#include "store/ids/object_ids_internal.hpp"
#include "store/keys/keyspace.hpp"
#include "store/keys/values.hpp"
#include "store/records/undelete.hpp"
#include "store/store.hpp"
#include "store/store_ops_internal.hpp"
#include "store/write/uid_internal.hpp"
#include "store/write/write_internal.hpp"
#include "store/records/sort_text_column.hpp"

namespace mirvak::store {

using boost::asio::awaitable;

awaitable<std::expected<std::vector<undelete::Deleted>, StoreError>> Store::list_deleted(std::string tenant,
                                                                                       std::string account,
                                                                                       std::size_t limit) const {
  MIRVAK_CO_TRY(check_key_texts({{"tenant", tenant}, {"account", account}}));
  const std::string begin = Keyspace::undelete_prefix(tenant, account);
  const std::string end = Keyspace::prefix_end(begin);
  auto rows = co_await db().run([&](kv::Transaction& tr) -> awaitable<std::expected<kv::RangeResult, StoreError>> {
    // The key numbers are big-endian, so byte order is number order and a reverse scan starts at
    // the latest time. A snapshot read adds no read conflicts, so listing does not collide with
    // purges or restores.
    auto got = co_await tr.get_range(begin, end, limit, /*reverse=*/true, /*snapshot=*/true);
    co_return MIRVAK_CO_TRY(std::move(got));
  });
  if (!rows) co_return std::unexpected(std::move(rows).error());
  std::vector<undelete::Deleted> out;
  out.reserve(rows->rows.size());
  for (const kv::KeyValue& kv : rows->rows) {
    // Only keys with exactly the two be64 numbers after the prefix are records of this layout.
    if (kv.key.size() != begin.size() + 16) continue;
    auto when = undelete::split_suffix(std::string_view(kv.key).substr(begin.size()));
    if (!when) continue;
    auto record = undelete::decode(when->first, when->second, kv.value);
    if (!record) continue;
    out.push_back(std::move(*record));
  }
  co_return out;
}

// Works in two stages. When an index or sort texts are wanted, the message body is read first,
// outside the writing transaction, since it may have to come from the object store. The second
// stage reads the record again and does all the writes; what the first stage prepared is used only
// if the record's metadata is still the same.
awaitable<std::expected<std::optional<std::pair<std::string, std::uint64_t>>, StoreError>> Store::undelete(
    std::string tenant, std::string account, std::uint64_t deleted_at, std::uint64_t uid) const {
  MIRVAK_CO_TRY(fence_check(tenant));
  MIRVAK_CO_TRY(check_key_texts({{"tenant", tenant}, {"account", account}}));
  const std::string record_key = Keyspace::undelete(tenant, account, deleted_at, uid);
  const std::string quota_key = Keyspace::quota(tenant, account);
  const std::string state_key = Keyspace::state(tenant, account, "Email");
  using Restored = std::optional<std::pair<std::string, std::uint64_t>>;

  // With the full-text index on, the restored message is indexed in the
  // transaction that brings it back, as any stored message is: its terms come
  // from its bytes, read before that transaction. Its sort texts record
  // (with a summarizer that gives them) comes from the same bytes.
  std::string indexed_meta;
  // Null means that no terms were gathered, which the write step tells apart from an empty list.
  std::shared_ptr<const std::vector<std::string>> terms;
  std::string sort_texts;
  const bool index_terms = fts() != FtsMode::Off && fts_analyser() != nullptr;
  const bool keep_texts = summarizer() != nullptr && summarizer()->sort_texts_format() != 0;
  // With neither wanted, the body is never fetched and the restore needs only the record.
  if (index_terms || keep_texts) {
    auto before = co_await db().run(
        [&](kv::Transaction& tr) -> awaitable<std::expected<std::optional<std::string>, StoreError>> {
          auto got = co_await tr.get(record_key);
          co_return MIRVAK_CO_TRY(std::move(got));
        });
    auto value = MIRVAK_CO_TRY(std::move(before));
    if (!value) co_return Restored();
    auto record = undelete::decode(deleted_at, uid, *value);
    if (!record) co_return Restored();
    // The metadata begins with the body's blob id. The size test comes first because from_raw is
    // dereferenced unchecked; shorter metadata is still restored, but without terms or sort texts.
    if (record->meta.size() >= BlobId::kSize) {
      const BlobId id = *BlobId::from_raw(std::string_view(record->meta).substr(0, BlobId::kSize));
      auto inline_got = co_await db().run(
          [&](kv::Transaction& tr) -> awaitable<std::expected<std::optional<std::string>, StoreError>> {
            auto got = co_await tr.get(Keyspace::blob_data(detail::raw32(id)));
            co_return MIRVAK_CO_TRY(std::move(got));
          });
      std::optional<std::string> raw = MIRVAK_CO_TRY(std::move(inline_got));
      // A body not held inline in the key-value store is fetched from the object store. A failure
      // here returns before any write, so the recovery record stays for another try.
      if (!raw) {
        if (!blobs_handle()) co_return std::unexpected(StoreError::blob("no object store is configured"));
        auto stored = co_await blobs().get(id);
        raw = MIRVAK_CO_TRY(std::move(stored));
      }
      if (index_terms)
        terms = detail::fts_terms_of(*this, *raw, tenant.size() + account.size() + record->mailbox.size());
      if (keep_texts) sort_texts = summarizer()->sort_texts(*raw);
      // Remembers which metadata the terms and sort texts belong to, for the comparisons in the
      // transaction below.
      indexed_meta = record->meta;
    }
  }

  bool marked = false;
  auto result = co_await db().run([&](kv::Transaction& tr) -> awaitable<std::expected<Restored, StoreError>> {
    // run may execute this body again after a conflict, so the flag starts afresh; otherwise a
    // true from an abandoned attempt could outlive it.
    marked = false;
    // Read again here, and not as a snapshot, so that two restores of one record conflict: the one
    // that loses runs again, finds the record gone and gives none.
    auto got = co_await tr.get(record_key);
    auto value = MIRVAK_CO_TRY(std::move(got));
    if (!value) co_return Restored();
    auto record = undelete::decode(deleted_at, uid, *value);
    if (!record) co_return Restored();
    const std::string& mailbox = record->mailbox;
    const std::string uid_key = Keyspace::uid_counter(tenant, account, mailbox);
    auto counter_got = co_await tr.get(uid_key);
    auto counter = MIRVAK_CO_TRY(std::move(counter_got));
    // The retired counter of a re-created mailbox counts too: a UID is never given twice.
    auto first = co_await detail::first_uid_in_txn(tr, std::move(counter), tenant, account, mailbox);
    const std::uint64_t n = MIRVAK_CO_TRY(std::move(first));
    // The counter holds the next UID to give: when the message takes 7, 8 is stored.
    tr.set(uid_key, core::be64(n + 1));
    auto bumped = co_await detail::bump_state(tr, state_key);
    const std::uint64_t m = MIRVAK_CO_TRY(std::move(bumped));
    // The message's modseq and its change entry carry the same number m, the state just raised, so
    // a reader following changes is led to this message. The modseq value is little-endian, unlike
    // the UID counter above.
    tr.set(Keyspace::message_modseq(tenant, account, mailbox, n), core::le64(m));
    tr.set(Keyspace::email_change(tenant, account, m, 0), encode_email_change(kChangeCreated, mailbox, n));
    tr.set(Keyspace::message(tenant, account, mailbox, n), record->meta);
    // Metadata that does not decode does not stop the restore; the message just gets no key column
    // entry.
    if (const auto meta = decode_message_meta(record->meta)) {
      auto keyed = co_await detail::key_column_put(tr, summarizer(), tenant, account, mailbox, n, meta->size,
                                                   meta->internal_date, nullptr);
      MIRVAK_CO_TRY(std::move(keyed));
    }
    // The restored message is a new one, with an id of its own.
    auto given = co_await ids::assign_email_in_txn(tr, tenant, account, mailbox, n);
    MIRVAK_CO_TRY(std::move(given));
    if (!record->flags.empty()) tr.set(Keyspace::message_flags(tenant, account, mailbox, n), record->flags);
    // If the record was replaced between the two stages, the texts describe another body, so they
    // are written only when the metadata matches.
    if (!sort_texts.empty() && record->meta == indexed_meta)
      tr.set(Keyspace::message_sort_texts(tenant, account, mailbox, n), sort_texts);
    // The column entry is separate from the sort texts record above and is written only when the
    // summarizer's texts yield one.
    if (keep_texts && record->meta == indexed_meta)
      if (auto entry = detail::sort_text_entry_of(summarizer(), sort_texts)) {
        auto put = co_await detail::sort_text_column_put(tr, tenant, account, mailbox, n, std::move(*entry));
        MIRVAK_CO_TRY(std::move(put));
      }
    // The terms go in under the new UID n, in the same transaction, so the message and its index
    // entries appear together. `marked` carries that fact out to the code after the commit.
    if (terms && record->meta == indexed_meta) {
      detail::fts_write_in_txn(tr, tenant, account, mailbox, n, *terms);
      marked = true;
    }
    // Charges the size read from the metadata, which is 0 when that is shorter than 40 bytes.
    // Atomic adds need no read of the totals here.
    tr.atomic_add(quota_key, static_cast<std::int64_t>(record->size()));
    tr.atomic_add(Keyspace::message_count(tenant, account, mailbox), std::int64_t{1});
    // Removing the record with the same commit is what makes a restore happen once; left behind,
    // it could bring back a second copy and charge the quota again.
    tr.clear(record_key);
    // `mailbox` refers into the local `record`, so the pair takes its own copy of the name.
    co_return Restored(std::pair{mailbox, n});
  });
  if (!result) co_return std::unexpected(std::move(result).error());
  // Reached only after the commit, so no notice or count goes out for an abandoned attempt. An
  // empty result means nothing was restored and stays silent.
  if (*result) {
    notify_push(tenant, account);
    if (marked) note_fts_pending(tenant, account);
    core::metrics::UNDELETE_RESTORED.inc();
  }
  co_return std::move(*result);
}

}  // namespace mirvak::store
