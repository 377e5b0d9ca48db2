// Copy, move and expunge of one message, and clearing a mailbox (store.hpp,
// "Copy, move, expunge, clearing and search postings").
//
// Every operation is one transaction in the database's retry loop, with the
// write-fence check before it and the change notice after its commit. The
// Email state is raised and read back inside the transaction, so each change
// gets a sequence of its own and overlapping changes of an account conflict.
// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <utility>

#include "core/bytes.hpp"
#include "core/expected.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "kv/transaction.hpp"
#include "store/ids/object_ids_internal.hpp"
#include "store/blobs/blob_gc.hpp"
#include "store/mailboxes/flags.hpp"
#include "store/keys/keyspace.hpp"
#include "store/store.hpp"
#include "store/store_ops_internal.hpp"
#include "store/write/uid_internal.hpp"
#include "store/records/undelete.hpp"
#include "store/keys/values.hpp"
#include "store/write/write_internal.hpp"
#include "store/records/sort_text_column.hpp"

namespace mirvak::store {

using boost::asio::awaitable;

namespace detail {

awaitable<std::expected<std::uint64_t, StoreError>> first_uid_in_txn(
    kv::Transaction& tr, std::optional<std::string> counter, std::string tenant,
    std::string account, std::string mailbox) {
  if (counter) co_return read_be_counter(counter, 1, "UID counter");
  const std::string retired_key = Keyspace::retired_uid_counter(tenant, account, mailbox);
  auto got = co_await tr.get(retired_key);
  auto retired = MIRVAK_CO_TRY(std::move(got));
  if (!retired) co_return std::uint64_t{1};
  // The mailbox's own counter takes over from here.
  tr.clear(retired_key);
  co_return read_be_counter(retired, 1, "retired UID counter");
}

}  // namespace detail

namespace {

constexpr std::string_view kOpsLog = "mirvak_store::store";
// Expunge-log rows a mailbox clear carries to the retired log per
// transaction.
constexpr std::size_t kExpungeCarryChunk = 2000;

std::expected<void, StoreError> check_texts(std::string_view tenant, std::string_view account,
                                            std::string_view mailbox) {
  return check_key_texts({{"tenant", tenant}, {"account", account}, {"mailbox", mailbox}});
}

}  // namespace

// ---- Copy and move ----------------------------------------------------------------

awaitable<std::expected<std::optional<std::uint64_t>, StoreError>> Store::copy_or_move(
    std::string tenant, std::string account, std::string from, std::string to, std::uint64_t uid,
    FlagPolicy policy, bool move) const {
  MIRVAK_CO_TRY(fence_check(tenant));
  from = canonical_mailbox_path(from);
  to = canonical_mailbox_path(to);
  MIRVAK_CO_TRY(check_texts(tenant, account, from));
  MIRVAK_CO_TRY(check_key_text("mailbox", to));

  const std::string src_meta_key = Keyspace::message(tenant, account, from, uid);
  const std::string src_flags_key = Keyspace::message_flags(tenant, account, from, uid);
  const std::string src_summary_key = Keyspace::message_summary(tenant, account, from, uid);
  const std::string src_sort_texts_key = Keyspace::message_sort_texts(tenant, account, from, uid);
  const std::string uid_key = Keyspace::uid_counter(tenant, account, to);
  const std::string quota_key = Keyspace::quota(tenant, account);
  const std::string state_key = Keyspace::state(tenant, account, "Email");
  const std::string marker_key = Keyspace::append_token(tenant, account, detail::new_internal_marker());
  const bool threading = threads() != ThreadMode::Off;
  const bool indexing = fts() != FtsMode::Off;

  std::vector<std::string> settled = detail::take_settled_markers(db(), tenant, account);
  bool cleared_settled = false;
  int attempt = 0;
  bool carried_index = false;
  auto result = co_await db().run(
      [&](kv::Transaction& tr)
          -> awaitable<std::expected<std::optional<std::uint64_t>, StoreError>> {
        carried_index = false;
        // A rerun may follow a commit whose result was unknown: when the
        // marker is there, that commit went through and its UID stands.
        if (attempt++ > 0) {
          auto got = co_await tr.get(marker_key);
          auto earlier = MIRVAK_CO_TRY(std::move(got));
          if (earlier) {
            auto decoded = decode_append_token_value(*earlier);
            if (!decoded)
              co_return std::unexpected(StoreError::corruption("copy marker has an undecodable value"));
            co_return std::optional<std::uint64_t>(decoded->second);
          }
        }

        auto meta_got = co_await tr.get(src_meta_key);
        auto meta_value = MIRVAK_CO_TRY(std::move(meta_got));
        if (!meta_value) co_return std::optional<std::uint64_t>();
        const auto meta = decode_message_meta(*meta_value);
        if (!meta) co_return std::optional<std::uint64_t>();

        auto flags_got = co_await tr.get(src_flags_key);
        auto flags_value = MIRVAK_CO_TRY(std::move(flags_got));
        // The summary describes the stored bytes, which the copy shares.
        auto summary_got = co_await tr.get(src_summary_key);
        auto summary_value = MIRVAK_CO_TRY(std::move(summary_got));
        auto sort_texts_got = co_await tr.get(src_sort_texts_key);
        auto sort_texts_value = MIRVAK_CO_TRY(std::move(sort_texts_got));

        auto counter_got = co_await tr.get(uid_key);
        auto counter = MIRVAK_CO_TRY(std::move(counter_got));
        auto first = co_await detail::first_uid_in_txn(tr, std::move(counter), tenant, account, to);
        const std::uint64_t n = MIRVAK_CO_TRY(std::move(first));
        tr.set(uid_key, core::be64(n + 1));

        tr.set(Keyspace::message(tenant, account, to, n), *meta_value);
        // A moved message keeps its id; a copy is a message of its own.
        if (move) {
          auto carried = co_await ids::carry_email_in_txn(tr, tenant, account, from, uid, to, n);
          MIRVAK_CO_TRY(std::move(carried));
        } else {
          auto given = co_await ids::assign_email_in_txn(tr, tenant, account, to, n);
          MIRVAK_CO_TRY(std::move(given));
        }
        if (flags_value)
          tr.set(Keyspace::message_flags(tenant, account, to, n), policy.filter_stored(*flags_value));
        if (summary_value)
          detail::set_summary_records(tr, summarizer(), summary_keys(tenant, account, to, n), *summary_value);
        if (sort_texts_value) tr.set(Keyspace::message_sort_texts(tenant, account, to, n), *sort_texts_value);
        // The copy's column entry is the original's (or, for one stored
        // before the column, its record's; none without either).
        auto entry_got = co_await detail::sort_text_column_get(tr, tenant, account, from, uid);
        auto entry = MIRVAK_CO_TRY(std::move(entry_got));
        if (!entry && sort_texts_value) entry = detail::sort_text_entry_of(summarizer(), *sort_texts_value);
        if (entry) {
          auto put = co_await detail::sort_text_column_put(tr, tenant, account, to, n, std::move(*entry));
          MIRVAK_CO_TRY(std::move(put));
        }
        auto keyed = co_await detail::key_column_put(tr, summarizer(), tenant, account, to, n, meta->size,
                                                     meta->internal_date, summary_value ? &*summary_value : nullptr);
        MIRVAK_CO_TRY(std::move(keyed));

        auto bumped = co_await detail::bump_state(tr, state_key);
        const std::uint64_t m = MIRVAK_CO_TRY(std::move(bumped));
        tr.set(Keyspace::message_modseq(tenant, account, to, n), core::le64(m));
        tr.set(Keyspace::email_change(tenant, account, m, 0),
               encode_email_change(kChangeCreated, to, n));
        tr.atomic_add(Keyspace::message_count(tenant, account, to), std::int64_t{1});

        if (move) {
          tr.clear(src_meta_key);
          tr.clear(src_flags_key);
          detail::clear_summary_records(tr, summary_keys(tenant, account, from, uid));
          auto unkeyed = co_await detail::key_column_remove(tr, tenant, account, from, uid);
          MIRVAK_CO_TRY(std::move(unkeyed));
          auto untexted = co_await detail::sort_text_column_remove(tr, tenant, account, from, uid);
          MIRVAK_CO_TRY(std::move(untexted));
          tr.clear(Keyspace::message_modseq(tenant, account, from, uid));
          tr.set(Keyspace::expunge_log(tenant, account, from, m), core::be64(uid));
          tr.set(Keyspace::email_change(tenant, account, m, 1),
                 encode_email_change(kChangeDestroyed, from, uid));
          tr.atomic_add(Keyspace::message_count(tenant, account, from), std::int64_t{-1});
        } else {
          tr.atomic_add(quota_key, core::le64(meta->size));
          tr.atomic_add(Keyspace::blob(meta->blob.bytes()), std::int64_t{1});
        }

        if (threading) {
          // The copy joins its source's thread, whose identifiers already
          // name it; the Message-ID index and aliases stay as they are.
          const auto received = static_cast<std::int64_t>(meta->internal_date.value_or(0));
          const std::string src_thread_key = Keyspace::message_thread(tenant, account, from, uid);
          auto thread_got = co_await tr.get(src_thread_key);
          auto thread = MIRVAK_CO_TRY(std::move(thread_got));
          if (thread && core::is_valid_utf8(*thread)) {
            const std::string src_member_key =
                Keyspace::thread_member(tenant, account, *thread, received, uid, from);
            auto member_got = co_await tr.get(src_member_key);
            auto member = MIRVAK_CO_TRY(std::move(member_got));
            tr.set(Keyspace::message_thread(tenant, account, to, n), *thread);
            tr.set(Keyspace::thread_member(tenant, account, *thread, received, n, to),
                   member.value_or(std::string()));
            if (move) {
              tr.clear(src_member_key);
              tr.clear(src_thread_key);
            }
          }
        }

        // The copy is searchable from the commit that stores it.
        if (indexing) {
          auto carried = co_await detail::fts_carry_in_txn(tr, tenant, account, from, uid, to, n, move);
          carried_index = MIRVAK_CO_TRY(std::move(carried));
        }

        tr.set(marker_key, encode_append_token_value(to, n));
        auto cleared = co_await detail::clear_markers_in_txn(tr, tenant, account, settled);
        MIRVAK_CO_TRY(std::move(cleared));
        cleared_settled = true;
        co_return std::optional<std::uint64_t>(n);
      });
  // Earlier markers went only with a commit that stored a message; the
  // attempt that cleared them may have been an earlier, committed one.
  if (!result || !*result || !cleared_settled) detail::settle_markers(db(), tenant, account, std::move(settled));
  if (!result) co_return std::unexpected(std::move(result).error());
  if (!*result) co_return std::nullopt;

  const std::uint64_t n = **result;
  // The outcome is known: a later write clears the marker.
  detail::settle_markers(db(), tenant, account, std::vector<std::string>{marker_key});

  notify_push(tenant, account);
  if (carried_index) note_fts_pending(tenant, account);
  co_return n;
}

awaitable<std::expected<std::optional<std::uint64_t>, StoreError>> Store::move_message(
    std::string tenant, std::string account, std::string from, std::string to,
    std::uint64_t uid) const {
  co_return co_await copy_or_move(std::move(tenant), std::move(account), std::move(from),
                                  std::move(to), uid, FlagPolicy{true, true, true}, true);
}

// ---- Expunge ----------------------------------------------------------------------

namespace {

struct Removed {
  std::optional<BlobRelease> release;
};

}  // namespace

awaitable<std::expected<bool, StoreError>> Store::purge(std::string tenant, std::string account,
                                                        std::string mailbox,
                                                        std::uint64_t uid,
                                                        std::optional<std::string> required_flag) const {
  MIRVAK_CO_TRY(fence_check(tenant));
  mailbox = canonical_mailbox_path(mailbox);
  MIRVAK_CO_TRY(check_texts(tenant, account, mailbox));

  const std::string meta_key = Keyspace::message(tenant, account, mailbox, uid);
  const std::string flags_key = Keyspace::message_flags(tenant, account, mailbox, uid);
  const std::string quota_key = Keyspace::quota(tenant, account);
  const std::string state_key = Keyspace::state(tenant, account, "Email");
  // Fixed once, so that every attempt writes the same records.
  const std::uint64_t deleted_at = now_secs();
  const std::uint64_t due = blob_gc_eligible_at();
  const std::uint64_t retention = undelete_retention_secs();
  const std::uint64_t grace = blob_gc_grace_secs();
  const bool threading = threads() != ThreadMode::Off;
  // Marks this purge's commit, so that a rerun after an unknown commit
  // result that finds the message gone knows whether it removed it itself.
  const std::string marker_key = Keyspace::append_token(tenant, account, detail::new_internal_marker());
  std::vector<std::string> settled = detail::take_settled_markers(db(), tenant, account);
  bool cleared_settled = false;
  int attempt = 0;
  std::optional<Removed> last;  // the outcome of the last attempt that reached its commit

  auto result = co_await db().run(
      [&](kv::Transaction& tr) -> awaitable<std::expected<std::optional<Removed>, StoreError>> {
        const bool rerun = attempt++ > 0;
        auto meta_got = co_await tr.get(meta_key);
        auto meta_value = MIRVAK_CO_TRY(std::move(meta_got));
        const auto meta = meta_value ? decode_message_meta(*meta_value) : std::nullopt;
        if (!meta) {
          if (rerun && last) {
            auto got = co_await tr.get(marker_key);
            auto mine = MIRVAK_CO_TRY(std::move(got));
            if (mine) co_return last;
          }
          co_return std::optional<Removed>();
        }

        if (threading) {
          const auto received = static_cast<std::int64_t>(meta->internal_date.value_or(0));
          const std::string thread_key = Keyspace::message_thread(tenant, account, mailbox, uid);
          auto thread_got = co_await tr.get(thread_key);
          auto thread = MIRVAK_CO_TRY(std::move(thread_got));
          if (thread) {
            if (core::is_valid_utf8(*thread))
              tr.clear(Keyspace::thread_member(tenant, account, *thread, received, uid, mailbox));
            tr.clear(thread_key);
          }
        }

        std::string flags;
        if (retention != 0 || required_flag) {
          auto flags_got = co_await tr.get(flags_key);
          auto flags_value = MIRVAK_CO_TRY(std::move(flags_got));
          if (flags_value) flags = std::move(*flags_value);
        }
        if (required_flag) {
          // The flag is read in the removing transaction: a message whose
          // flag was cleared meanwhile is kept.
          auto held = split_flags(flags);
          if (std::find(held.begin(), held.end(), *required_flag) == held.end()) co_return std::optional<Removed>();
        }
        tr.clear(meta_key);
        tr.clear(flags_key);
        detail::clear_summary_records(tr, summary_keys(tenant, account, mailbox, uid));
        auto unkeyed = co_await detail::key_column_remove(tr, tenant, account, mailbox, uid);
        MIRVAK_CO_TRY(std::move(unkeyed));
        auto untexted = co_await detail::sort_text_column_remove(tr, tenant, account, mailbox, uid);
        MIRVAK_CO_TRY(std::move(untexted));
        auto dropped = co_await ids::drop_email_in_txn(tr, tenant, account, mailbox, uid);
        MIRVAK_CO_TRY(std::move(dropped));

        tr.atomic_add(quota_key, static_cast<std::int64_t>(0 - meta->size));
        auto bumped = co_await detail::bump_state(tr, state_key);
        const std::uint64_t m = MIRVAK_CO_TRY(std::move(bumped));
        tr.atomic_add(Keyspace::message_count(tenant, account, mailbox), std::int64_t{-1});
        tr.clear(Keyspace::message_modseq(tenant, account, mailbox, uid));
        tr.set(Keyspace::expunge_log(tenant, account, mailbox, m), core::be64(uid));
        tr.set(Keyspace::email_change(tenant, account, m, 0),
               encode_email_change(kChangeDestroyed, mailbox, uid));

        Removed removed;
        if (retention != 0) {
          // The record keeps the body referenced; it never replaces another
          // record that happens to share its key.
          auto put = co_await undelete::put_in_txn(tr, tenant, account, deleted_at, uid,
                                                   undelete::encode(mailbox, *meta_value, flags));
          MIRVAK_CO_TRY(std::move(put));
        } else {
          auto released = co_await release_blob_in_txn(tr, meta->blob, grace, due);
          removed.release = MIRVAK_CO_TRY(std::move(released));
        }
        tr.set(marker_key, encode_append_token_value(mailbox, uid));
        auto cleared = co_await detail::clear_markers_in_txn(tr, tenant, account, settled);
        MIRVAK_CO_TRY(std::move(cleared));
        cleared_settled = true;
        last = removed;
        co_return std::optional<Removed>(removed);
      });
  if (!result || !*result || !cleared_settled) detail::settle_markers(db(), tenant, account, std::move(settled));
  if (!result) co_return std::unexpected(std::move(result).error());
  if (!*result) co_return false;
  detail::settle_markers(db(), tenant, account, std::vector<std::string>{marker_key});

  notify_push(tenant, account);
  co_await after_blob_release((*result)->release);
  if (fts() != FtsMode::Off) {
    auto unindexed = co_await fts_unindex(tenant, account, mailbox, uid);
    if (!unindexed)
      MIRVAK_WARN(kOpsLog, "fts unindex on purge failed; stale postings left", {"account", account},
                  {"uid", uid}, {"error", unindexed.error().to_string()});
  }
  co_return true;
}

// ---- Clearing a mailbox -----------------------------------------------------------

namespace {

// Clears the rows of [from, end) and, by each row's value (terms joined by
// 00 bytes), the keys `clear_terms(tr, row)` clears for them; a row it
// refuses (false: a key of no form) is left. In transactions of their own,
// each clearing about kFtsChunk keys.
template <class ClearTerms>
awaitable<std::expected<void, StoreError>> sweep_term_rows(kv::Database db, std::string from, const std::string& end,
                                                           ClearTerms clear_terms) {
  for (;;) {
    std::optional<std::string> next;
    auto swept = co_await db.run([&](kv::Transaction& tr) -> awaitable<std::expected<void, StoreError>> {
      next.reset();
      auto got = co_await tr.get_range(from, end, 64);
      auto rows = MIRVAK_CO_TRY(std::move(got));
      std::size_t cleared = 0;
      for (std::size_t i = 0; i < rows.rows.size(); ++i) {
        const kv::KeyValue& row = rows.rows[i];
        if (!clear_terms(tr, row)) continue;
        tr.clear(row.key);
        cleared += 1 + static_cast<std::size_t>(std::count(row.value.begin(), row.value.end(), '\0'));
        if (cleared >= kFtsChunk && i + 1 < rows.rows.size()) {
          next = row.key + '\0';
          break;
        }
      }
      if (!next && rows.more && !rows.rows.empty()) next = rows.rows.back().key + '\0';
      co_return std::expected<void, StoreError>{};
    });
    MIRVAK_CO_TRY(std::move(swept));
    if (!next) co_return std::expected<void, StoreError>{};
    from = std::move(*next);
  }
}

// Removes the full-text entries (forward entry, single postings, pending
// markers and the indexer's blocks) of the mailbox's messages with a UID
// below `bound`, which the mailbox's clear left behind: an expunge or purge
// removes a message's entry after its own commit, best effort, so an
// interrupted one, or one made with the index off, leaves it. A later
// mailbox of the same name numbers its messages from `bound` on, so their
// entries are never touched.
awaitable<std::expected<void, StoreError>> sweep_fts_entries(kv::Database db, const std::string& tenant,
                                                             const std::string& account, const std::string& mailbox,
                                                             std::uint64_t bound) {
  if (bound == 0) co_return std::expected<void, StoreError>{};
  auto forwards = co_await sweep_term_rows(
      db, Keyspace::fts_forward(tenant, account, mailbox, 0), Keyspace::fts_forward(tenant, account, mailbox, bound),
      [&](kv::Transaction& tr, const kv::KeyValue& row) {
        if (row.key.size() < 8) return false;
        const auto uid = core::get_be64(std::string_view(row.key).substr(row.key.size() - 8));
        if (!uid) return false;
        detail::fts_each_forward_term(row.value, [&](std::string_view term) {
          tr.clear(Keyspace::fts_posting(tenant, account, term, mailbox, *uid));
        });
        return true;
      });
  MIRVAK_CO_TRY(std::move(forwards));

  // The markers of postings still owed to its messages, and the segments.
  auto unmarked = co_await db.run([&](kv::Transaction& tr) -> awaitable<std::expected<void, StoreError>> {
    tr.clear_range(Keyspace::fts_pending(tenant, account, mailbox, 0),
                   Keyspace::fts_pending(tenant, account, mailbox, bound));
    // The indexer's segments: each holds messages of one mailbox, its id
    // starting with their first UID (as a block's).
    const std::string segments = Keyspace::fts_segment_mailbox_prefix(tenant, account, mailbox);
    tr.clear_range(segments, segments + core::be64(bound));
    co_return std::expected<void, StoreError>{};
  });
  MIRVAK_CO_TRY(std::move(unmarked));

  // The indexer's blocks, found by their lists of terms. A block's id
  // starts with its first UID, and a batch takes only messages whose records
  // it reads, so it never holds messages of two mailboxes of this name: the
  // blocks with ids below `bound` are all the old mailbox's, and a later
  // mailbox's (from `bound` on) keep theirs.
  const std::string lists = Keyspace::fts_block_terms_prefix(tenant, account, mailbox);
  co_return co_await sweep_term_rows(
      db, lists, lists + core::be64(bound), [&](kv::Transaction& tr, const kv::KeyValue& row) {
        if (row.key.size() != lists.size() + kFtsBlockIdBytes) return false;
        const std::string_view block = std::string_view(row.key).substr(lists.size());
        detail::fts_each_forward_term(row.value, [&](std::string_view term) {
          tr.clear(Keyspace::fts_block(tenant, account, term, mailbox, block));
        });
        return true;
      });
}

}  // namespace

awaitable<std::expected<void, StoreError>> Store::clear_mailbox(std::string tenant,
                                                                std::string account,
                                                                std::string mailbox) const {
  MIRVAK_CO_TRY(fence_check(tenant));
  mailbox = canonical_mailbox_path(mailbox);
  MIRVAK_CO_TRY(check_texts(tenant, account, mailbox));

  std::string begin = Keyspace::mailbox(tenant, account, mailbox);
  begin.push_back('\0');
  std::string end = begin;
  end.back() = '\x01';
  const std::string uids_begin = Keyspace::message_uid_prefix(tenant, account, mailbox);
  const std::string uids_end = Keyspace::prefix_end(uids_begin);
  const std::string uid_key = Keyspace::uid_counter(tenant, account, mailbox);
  const std::string retired_key = Keyspace::retired_uid_counter(tenant, account, mailbox);
  const std::string state_key = Keyspace::state(tenant, account, "Email");
  const std::string gone_begin = Keyspace::expunge_log_prefix(tenant, account, mailbox);
  const std::string gone_end = Keyspace::prefix_end(gone_begin);

  // The expunge history outlives the mailbox: it is carried to the retired
  // log, where vanished_since still finds it. A long history goes over in
  // chunks, each committed on its own (the copies are idempotent); the
  // transaction that carries the last chunk clears the mailbox.
  std::string carried_to = gone_begin;
  // The mailbox's next UID when it was cleared: every message it held had a
  // lower one.
  std::uint64_t uid_bound = 0;
  for (;;) {
    std::optional<std::string> next_chunk;
    auto result = co_await db().run([&](kv::Transaction& tr) -> awaitable<std::expected<bool, StoreError>> {
      next_chunk.reset();
      uid_bound = 0;
      // A plain read of the message records: a message stored after the
      // caller emptied the mailbox is seen here, or its commit makes this
      // transaction conflict and rerun, and then it is seen. Records too
      // short to be a message (which purge leaves alone) do not hold the
      // clear up.
      auto rows_got = co_await tr.get_range(uids_begin, uids_end, 64);
      auto rows = MIRVAK_CO_TRY(std::move(rows_got));
      for (const kv::KeyValue& row : rows.rows)
        if (decode_message_meta(row.value))
          co_return std::unexpected(StoreError::policy(false, std::string(kMailboxNotEmptyText)));
      if (rows.more)
        co_return std::unexpected(StoreError::policy(false, std::string(kMailboxNotEmptyText)));

      // A plain read: an expunge logged meanwhile is carried too.
      auto gone_got = co_await tr.get_range(carried_to, gone_end, kExpungeCarryChunk);
      auto gone = MIRVAK_CO_TRY(std::move(gone_got));
      for (const kv::KeyValue& row : gone.rows) {
        auto modseq = core::get_be64(std::string_view(row.key).substr(gone_begin.size()));
        if (!modseq) continue;
        tr.set(Keyspace::retired_expunge_log(tenant, account, mailbox, *modseq), row.value);
      }
      if (gone.more) {
        next_chunk = gone.rows.back().key;
        next_chunk->push_back('\0');
        co_return false;
      }

      // The next UID outlives the mailbox (the larger of the two when a
      // retired one is still there).
      auto counter_got = co_await tr.get(uid_key);
      auto counter = MIRVAK_CO_TRY(std::move(counter_got));
      if (counter) {
        const std::uint64_t next = MIRVAK_CO_TRY(detail::read_be_counter(counter, 1, "UID counter"));
        auto retired_got = co_await tr.get(retired_key);
        auto retired = MIRVAK_CO_TRY(std::move(retired_got));
        const std::uint64_t before = retired ? core::get_be64(*retired).value_or(0) : 0;
        if (next > before) tr.set(retired_key, core::be64(next));
        uid_bound = std::max(next, before);
      }

      tr.clear_range(begin, end);
      auto dropped = co_await ids::drop_mailbox_in_txn(tr, tenant, account, mailbox);
      MIRVAK_CO_TRY(std::move(dropped));
      detail::raise_state(tr, state_key);
      co_return true;
    });
    if (!result) co_return std::unexpected(std::move(result).error());
    if (*result) break;
    carried_to = std::move(*next_chunk);
  }
  notify_push(tenant, account);
  // The mailbox is gone; what the index still holds of it goes too. A
  // failure here leaves entries that name no message, which searches never
  // return, and does not undo the clear.
  auto swept = co_await sweep_fts_entries(db(), tenant, account, mailbox, uid_bound);
  if (!swept)
    MIRVAK_WARN(kOpsLog, "clearing the full-text entries of a removed mailbox failed", {"account", account},
                {"mailbox", mailbox}, {"error", swept.error().to_string()});
  co_return std::expected<void, StoreError>{};
}

}  // namespace mirvak::store
