// The single-message write path: stored form, append transaction, local
// delivery, the accept ledger, and the clean-up of bodies that a failed write
// left in the object store.
// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "core/admission.hpp"
#include "core/bytes.hpp"
#include "core/awaitable_ops.hpp"
#include "core/crypto.hpp"
#include "core/span.hpp"
#include "core/env.hpp"
#include "core/expected.hpp"
#include "core/log.hpp"
#include "kv/transaction.hpp"
#include "store/blobs/blob_gc.hpp"
#include "store/ids/object_ids_internal.hpp"
#include "store/mailboxes/flags.hpp"
#include "store/keys/keyspace.hpp"
#include "store/mailboxes/mailbox.hpp"
#include "store/records/meter.hpp"
#include "store/store.hpp"
#include "store/write/fts_indexer.hpp"
#include "store/write/threads.hpp"
#include "store/write/turns.hpp"
#include "store/write/uid_internal.hpp"
#include "store/keys/values.hpp"
#include "store/write/write_internal.hpp"
#include "store/records/sort_text_column.hpp"

namespace mirvak::store {

using boost::asio::awaitable;
using namespace mirvak::core::awaitable_ops;

namespace detail {

std::string internal_marker_at(std::uint64_t unix_secs) {
  std::string marker(1, '\x01');
  marker += core::hex_encode(core::be64(unix_secs));
  return marker;
}

std::string new_internal_marker() {
  std::string marker = internal_marker_at(now_secs());
  marker += core::hex_encode(core::random_bytes(16));
  return marker;
}

boost::asio::awaitable<kv::Result<void>> clear_markers_in_txn(kv::Transaction& tr,
                                                              std::string_view tenant,
                                                              std::string_view account,
                                                              const std::vector<std::string>& settled,
                                                              bool sweep) {
  for (const std::string& key : settled) tr.clear(key);
  if (!sweep) co_return kv::Result<void>{};
  const std::uint64_t now = now_secs();
  if (now <= kMarkerSweepAgeSecs) co_return kv::Result<void>{};
  std::string begin = Keyspace::append_token(tenant, account, std::string_view("\x01", 1));
  std::string end = Keyspace::append_token(tenant, account, internal_marker_at(now - kMarkerSweepAgeSecs));
  auto old = co_await tr.get_range(std::move(begin), std::move(end), kMarkerSweepPerWrite, false,
                                   /*snapshot=*/true);
  if (!old) co_return std::unexpected(std::move(old).error());
  for (const kv::KeyValue& row : old->rows) tr.clear(row.key);
  co_return kv::Result<void>{};
}

bool is_internal_marker(std::string_view token) { return !token.empty() && token[0] == '\x01'; }

std::expected<void, StoreError> check_write_texts(std::string_view tenant, std::string_view account,
                                                  std::string_view mailbox,
                                                  const std::optional<std::string>& audit_id) {
  return check_key_texts({{"tenant", tenant},
                          {"account", account},
                          {"mailbox", mailbox},
                          {"audit id", audit_id ? std::string_view(*audit_id) : ""}});
}

std::expected<std::uint64_t, StoreError> read_be_counter(const std::optional<std::string>& value,
                                                         std::uint64_t absent,
                                                         std::string_view what) {
  if (!value) return absent;
  auto n = core::get_be64(*value);
  if (!n) return std::unexpected(StoreError::corruption(std::string(what) + " shorter than 8 bytes"));
  return *n;
}

std::expected<std::uint64_t, StoreError> read_le_counter(const std::optional<std::string>& value,
                                                         std::uint64_t absent,
                                                         std::string_view what) {
  if (!value) return absent;
  auto n = core::get_le64(*value);
  if (!n) return std::unexpected(StoreError::corruption(std::string(what) + " shorter than 8 bytes"));
  return *n;
}

}  // namespace detail

namespace {

constexpr std::string_view kAppendLog = "mirvak_store";

// What one attempt of the append transaction found or did.
struct AttemptResult {
  enum class Kind { Stored, EarlierToken, Undecodable, OwnEarlierCommit, Restore } kind = Kind::Stored;
  std::uint64_t uid = 0;
  std::uint64_t modseq = 0;
  std::string mailbox;  // EarlierToken
};

// An append's result plus the key of its internal marker, which the caller
// clears once the outcome is settled.
struct CoreResult {
  AppendOutcome outcome;
  std::optional<std::string> marker_key;
  // The version the append's commit applied at (-1: none, or unknown).
  std::int64_t version = -1;
};

// How long the version an append hands to the next with its turn stays worth
// reading at: well inside the transaction age limit, so that the next
// append's reads and commit still fit after it.
constexpr auto kHandedVersionAge = std::chrono::seconds(1);

// Appends in an unbroken chain of turns that take the handed counters
// instead of reading them sweep the account's old markers only this often:
// the sweep's read would otherwise be the one round of the transaction
// before its commit. Every other write sweeps as before.
constexpr auto kChainSweepEvery = std::chrono::seconds(5);

// Internal markers of settled writes, per database and account, waiting to
// be cleared by a later write of the same account (so that a single append
// costs one write transaction, not two). Bounded; beyond the bound a marker
// is left behind for the sweep of old markers.
class SettledMarkers {
 public:
  static constexpr std::size_t kBound = 100000;
  // At most this many ride along with one write.
  static constexpr std::size_t kPerWrite = 16;

  void add(const void* db, std::string_view tenant, std::string_view account, std::string key) {
    std::lock_guard lock(mu_);
    if (total_ >= kBound) return;
    keys_[Slot{db, slot_name(tenant, account)}].push_back(std::move(key));
    ++total_;
  }
  std::vector<std::string> take(const void* db, std::string_view tenant, std::string_view account) {
    std::lock_guard lock(mu_);
    auto it = keys_.find(Slot{db, slot_name(tenant, account)});
    if (it == keys_.end()) return {};
    auto& keys = it->second;
    const std::size_t n = std::min(kPerWrite, keys.size());
    std::vector<std::string> out(std::make_move_iterator(keys.end() - static_cast<std::ptrdiff_t>(n)),
                                 std::make_move_iterator(keys.end()));
    keys.resize(keys.size() - n);
    total_ -= n;
    if (keys.empty()) keys_.erase(it);
    return out;
  }
  void put_back(const void* db, std::string_view tenant, std::string_view account,
                std::vector<std::string> taken) {
    for (std::string& key : taken) add(db, tenant, account, std::move(key));
  }

 private:
  using Slot = std::pair<const void*, std::string>;
  static std::string slot_name(std::string_view tenant, std::string_view account) {
    std::string name(tenant);
    name.push_back('\0');
    name.append(account);
    return name;
  }
  std::mutex mu_;
  std::map<Slot, std::vector<std::string>> keys_;
  std::size_t total_ = 0;
};

SettledMarkers& settled_markers() {
  static SettledMarkers markers;
  return markers;
}

// The turns of the accounts' appends in this process. Never destroyed: a
// task torn down late in the exit still ends its turn here.
detail::Turns& append_turns() {
  static detail::Turns* const turns = new detail::Turns;
  return *turns;
}

std::string token_corruption_text(std::string_view token) {
  return "append token " + core::env::debug_quote(token) + " has an undecodable value";
}

}  // namespace

namespace detail {

std::vector<std::string> take_settled_markers(const kv::Database& db, std::string_view tenant,
                                              std::string_view account) {
  return settled_markers().take(&db, tenant, account);
}
void settle_markers(const kv::Database& db, std::string_view tenant, std::string_view account,
                    std::vector<std::string> keys) {
  settled_markers().put_back(&db, tenant, account, std::move(keys));
}

}  // namespace detail

// ---- Stored form ---------------------------------------------------------------

awaitable<std::expected<Prepared, StoreError>> Store::prepare_stored(
    std::string tenant, std::string account, std::string_view raw,
    const core::trace::SpanContext& parent) const {
  Prepared prepared;
  std::optional<std::string> replacement;
  {
    core::trace::Span plan("atrest.plan", parent);
    if (threads() != ThreadMode::Off) prepared.ids = thread::extract_ids(raw);
    if (AtRest* at_rest = this->at_rest()) {
      auto planned = co_await at_rest->transform(std::move(tenant), std::move(account), raw,
                                                 prepared.ids);
      if (!planned) {
        plan.fail(planned.error().text());
        co_return std::unexpected(
            StoreError::policy(planned.error().permanent(), planned.error().text()));
      }
      replacement = std::move(*planned);
      prepared.replaced = replacement.has_value();
    }
  }

  const std::string_view stored = replacement ? std::string_view(*replacement) : raw;
  prepared.blob = co_await digest_blob(stored);
  prepared.size = stored.size();
  if (const Summarizer* summarizer = this->summarizer()) {
    std::string summary = summarizer->summarize(stored);
    if (!summary.empty()) prepared.summary = std::make_shared<const std::string>(std::move(summary));
    std::string texts = summarizer->sort_texts(stored);
    if (!texts.empty()) prepared.sort_texts = std::make_shared<const std::string>(std::move(texts));
  }

  const std::uint64_t threshold = inline_max();
  if (threshold != 0 && prepared.size <= threshold) {
    prepared.inline_body = replacement
                               ? std::make_shared<const std::string>(std::move(*replacement))
                               : std::make_shared<const std::string>(raw);
    co_return prepared;
  }

  if (!blobs_handle())
    co_return std::unexpected(StoreError::blob(std::string(kNoObjectStoreText)));
  prepared.object_body = replacement ? std::make_shared<const std::string>(std::move(*replacement))
                                     : std::make_shared<const std::string>(raw);
  core::trace::Span put("blob.put", parent);
  auto claim = co_await store_object(db(), blobs(), prepared.blob, prepared.object_body);
  if (!claim) {
    put.fail(claim.error().to_string());
    co_return std::unexpected(std::move(claim).error());
  }
  prepared.claim = std::move(*claim);
  co_return prepared;
}

// ---- Append --------------------------------------------------------------------

namespace {

awaitable<std::expected<CoreResult, StoreError>> append_core(
    const Store& store, std::string tenant, std::string account, std::string mailbox,
    std::string_view raw, std::optional<std::uint64_t> internal_date,
    std::vector<std::string> flags, std::optional<std::string> token,
    std::optional<std::string> audit_id, const core::trace::SpanContext& parent,
    const std::vector<std::string>& sources = {}) {
  mailbox = canonical_mailbox_path(mailbox);
  auto valid = validate_flags(flags);
  if (!valid) co_return std::unexpected(std::move(valid).error());
  if (token) {
    auto ok = validate_token(*token);
    if (!ok) co_return std::unexpected(std::move(ok).error());
  }
  auto texts = detail::check_write_texts(tenant, account, mailbox, audit_id);
  if (!texts) co_return std::unexpected(std::move(texts).error());

  const std::uint64_t start_secs = now_secs();

  auto prepared_r = co_await store.prepare_stored(tenant, account, raw, parent);
  if (!prepared_r) co_return std::unexpected(std::move(prepared_r).error());
  const Prepared prepared = std::move(*prepared_r);
  // A sealed copy's plain bytes leave no terms behind; the others' terms
  // the indexer works out from the stored bytes.
  const auto fts_terms = prepared.replaced ? nullptr : detail::fts_owed_of(store);
  // Until this write is answered the store is not quiet for the indexer.
  const auto writing = fts_terms ? store.fts_pending_board().writing() : FtsPendingBoard::Writing();

  // A client token makes the append idempotent by itself; without one an
  // internal marker does, so that a rerun after an unknown commit result
  // recognises its own first commit.
  const bool client_token = token.has_value();
  const std::string marker = client_token ? *token : detail::new_internal_marker();

  const std::optional<std::string> joined =
      flags.empty() ? std::nullopt : std::optional<std::string>(join_flags(flags));
  const std::uint64_t received = internal_date ? *internal_date : now_secs();
  const bool threading = store.threads() != ThreadMode::Off;

  const std::string uid_key = Keyspace::uid_counter(tenant, account, mailbox);
  const std::string state_key = Keyspace::state(tenant, account, "Email");
  const std::string marker_key = Keyspace::append_token(tenant, account, marker);
  const auto blob_raw = prepared.blob.bytes();
  const void* db_id = &store.db();
  std::vector<std::string> settled = settled_markers().take(db_id, tenant, account);

  // A sealed copy leaves no plain source behind: the uploads it was made
  // from go in its own transaction.
  const bool drop_sources = prepared.replaced && !sources.empty();
  const std::uint64_t gc_grace = store.blob_gc_grace_secs();
  const std::uint64_t gc_due = drop_sources ? store.blob_gc_eligible_at() : 0;
  std::vector<BlobRelease> source_releases;

  // The object's claim; renewed when a deletion overtook it.
  std::vector<BlobClaim> claims;
  if (prepared.claim) claims.push_back(*prepared.claim);

  int attempt = 0;
  std::expected<AttemptResult, StoreError> result;
  // Appends of the account in this process go one after the other (see
  // turns.hpp): they would all conflict on the UID counter and the state.
  std::string turn_name(tenant);
  turn_name.push_back('\0');
  turn_name.append(account);
  detail::Turns::Turn turn = co_await append_turns().take(std::move(turn_name));
  // The append before in turn hands on the version of its commit: the first
  // attempt reads at it rather than asking for a current read version (a
  // round to the database on FoundationDB). Between the two nothing of this
  // process wrote the counters; a writer elsewhere makes the commit fail as
  // a conflict, and the next attempt reads afresh.
  kv::RunOptions options;
  std::int64_t committed_version = -1;
  options.committed_version = &committed_version;
  const detail::Turns::Note* handed = nullptr;
  if (const auto& note = turn.note();
      note && note->db == db_id && note->version >= 0 &&
      std::chrono::steady_clock::now() - note->at < kHandedVersionAge) {
    options.read_version = note->version;
    handed = &*note;
  }
  // When the committed attempt swept the old markers (or when the chain
  // did last).
  std::chrono::steady_clock::time_point swept_at{};
  core::trace::Span txn_span("kv.delivery_txn", parent);
  // One round per claim: a round ends without writing when a deletion
  // overtook the claim, and the next one stores the object again.
  for (int round = 1;; ++round) {
  result = co_await store.db().run(
      [&](kv::Transaction& tr) -> awaitable<std::expected<AttemptResult, StoreError>> {
        const bool first_attempt = attempt++ == 0;
        source_releases.clear();
        // A fresh internal marker cannot exist before the first attempt, so
        // only reruns look for it.
        if (client_token || !first_attempt) {
          auto got = co_await tr.get(marker_key);
          auto earlier = MIRVAK_CO_TRY(std::move(got));
          if (earlier) {
            auto decoded = decode_append_token_value(*earlier);
            if (!decoded) co_return AttemptResult{.kind = AttemptResult::Kind::Undecodable, .uid = 0, .modseq = 0, .mailbox = {}};
            if (client_token)
              co_return AttemptResult{.kind = AttemptResult::Kind::EarlierToken,
                                      .uid = decoded->second,
                                      .modseq = 0,
                                      .mailbox = std::move(decoded->first)};
            // Our own earlier attempt committed: answer with what it stored.
            auto modseq_got =
                co_await tr.get(Keyspace::message_modseq(tenant, account, mailbox, decoded->second));
            auto modseq_value = MIRVAK_CO_TRY(std::move(modseq_got));
            auto modseq = MIRVAK_CO_TRY(detail::read_le_counter(modseq_value, 0, "modseq record"));
            co_return AttemptResult{.kind = AttemptResult::Kind::OwnEarlierCommit,
                                    .uid = decoded->second,
                                    .modseq = modseq,
                                    .mailbox = {}};
          }
        }

        auto moved = co_await hold_objects_in_txn(tr, claims);
        if (!moved) co_return std::unexpected(StoreError(moved.error()));
        if (!moved->empty()) co_return AttemptResult{.kind = AttemptResult::Kind::Restore, .uid = 0, .modseq = 0, .mailbox = {}};

        if (prepared.inline_body) tr.set(Keyspace::blob_data(blob_raw), *prepared.inline_body);

        tr.atomic_add(state_key, std::int64_t{1});
        std::uint64_t uid = 0;
        std::uint64_t modseq = 0;
        // An attempt that reads at exactly the commit of the append before
        // in turn (FoundationDB) finds in the counters what that commit
        // left there and handed on, so it names them as read instead of
        // reading them. Another commit at that version could have changed
        // them only unread, and none does: the writers of the state read it
        // or name it as read (raise_state), those of the UID counter read
        // it. A write into them after that version fails this commit, and
        // the rerun reads them.
        if (first_attempt && handed && handed->mailbox == mailbox &&
            tr.pinned_read_version() == handed->version) {
          tr.add_read_conflict_key(uid_key);
          tr.add_read_conflict_key(state_key);
          uid = handed->next_uid;
          modseq = handed->state + 1;
          const auto now = std::chrono::steady_clock::now();
          const bool sweep = now - handed->swept_at >= kChainSweepEvery;
          swept_at = sweep ? now : handed->swept_at;
          auto cleared = co_await detail::clear_markers_in_txn(tr, tenant, account, settled, sweep);
          MIRVAK_CO_TRY(std::move(cleared));
        } else {
          // The counters in one round: the next UID, and the state with
          // this append's increment. The settled and old markers are
          // cleared alongside (a snapshot read that touches neither
          // counter).
          std::vector<std::string> counter_keys;
          counter_keys.push_back(uid_key);
          counter_keys.push_back(state_key);
          auto both = co_await (tr.get_many(std::move(counter_keys)) &&
                                detail::clear_markers_in_txn(tr, tenant, account, settled));
          auto counters = MIRVAK_CO_TRY(std::move(std::get<0>(both)));
          MIRVAK_CO_TRY(std::move(std::get<1>(both)));
          swept_at = std::chrono::steady_clock::now();
          auto first_uid = co_await detail::first_uid_in_txn(tr, std::move(counters[0]), tenant, account,
                                                             mailbox);
          uid = MIRVAK_CO_TRY(std::move(first_uid));
          modseq = MIRVAK_CO_TRY(detail::read_le_counter(counters[1], 1, "Email state"));
        }
        tr.set(uid_key, core::be64(uid + 1));

        tr.set(Keyspace::message_modseq(tenant, account, mailbox, uid), core::le64(modseq));
        tr.set(Keyspace::email_change(tenant, account, modseq, 0),
               encode_email_change(kChangeCreated, mailbox, uid));
        tr.set(Keyspace::message(tenant, account, mailbox, uid),
               encode_message_meta(prepared.blob, prepared.size, received));
        auto given = co_await ids::assign_email_in_txn(tr, tenant, account, mailbox, uid);
        MIRVAK_CO_TRY(std::move(given));
        if (joined) tr.set(Keyspace::message_flags(tenant, account, mailbox, uid), *joined);
        if (prepared.summary)
          detail::set_summary_records(tr, store.summarizer(), summary_keys(tenant, account, mailbox, uid),
                                      *prepared.summary);
        if (prepared.sort_texts)
          tr.set(Keyspace::message_sort_texts(tenant, account, mailbox, uid), *prepared.sort_texts);
        if (auto entry = detail::sort_text_entry_of(store.summarizer(),
                                                    prepared.sort_texts ? *prepared.sort_texts : std::string())) {
          auto put = co_await detail::sort_text_column_put(tr, tenant, account, mailbox, uid, std::move(*entry));
          MIRVAK_CO_TRY(std::move(put));
        }
        auto keyed = co_await detail::key_column_put(tr, store.summarizer(), tenant, account, mailbox, uid,
                                                     prepared.size, received, prepared.summary.get());
        MIRVAK_CO_TRY(std::move(keyed));
        if (fts_terms) detail::fts_write_in_txn(tr, tenant, account, mailbox, uid, *fts_terms);
        tr.set(marker_key, encode_append_token_value(mailbox, uid));
        tr.atomic_add(Keyspace::quota(tenant, account), core::le64(prepared.size));
        if (audit_id) {
          const std::uint64_t day = meter::day_of_secs(static_cast<std::int64_t>(now_secs()));
          meter::add_in_txn(tr, tenant, meter::Counter::MsgsIn, day, 1);
          meter::add_in_txn(tr, tenant, meter::Counter::BytesIn, day, prepared.size);
        }
        tr.atomic_add(Keyspace::message_count(tenant, account, mailbox), std::int64_t{1});
        tr.atomic_add(Keyspace::blob(blob_raw), std::int64_t{1});
        if (audit_id) tr.set(Keyspace::audit(*audit_id), encode_audit(kAuditDelivered, start_secs));
        if (drop_sources)
          for (const auto& upload : sources) {
            auto gone = co_await remove_upload_in_txn(tr, tenant, account, upload, std::nullopt, gc_grace, gc_due);
            if (!gone) co_return std::unexpected(std::move(gone).error());
            if (gone->release) source_releases.push_back(*gone->release);
          }

        if (threading) {
          std::vector<thread::LinkItem> items;
          items.push_back(thread::LinkItem{.mailbox = mailbox,
                                           .ids = prepared.ids,
                                           .uid = uid,
                                           .received = static_cast<std::int64_t>(received),
                                           .change_seq = modseq});
          auto linked = co_await thread::link_in_txn(tr, tenant, account, std::move(items));
          if (!linked) co_return std::unexpected(StoreError(linked.error()));
        }
        co_return AttemptResult{.kind = AttemptResult::Kind::Stored, .uid = uid, .modseq = modseq, .mailbox = {}};
      },
      options);
  // A later round starts after this one's commit or failure: a current read
  // version.
  options.read_version = -1;
  if (!result || result->kind != AttemptResult::Kind::Restore) break;
  // A deletion of the object began after the claim: store it again.
  if (round >= kBlobHoldRounds) {
    result = std::unexpected(StoreError::blob(std::string(kBodyDeletedText)));
    break;
  }
  auto again = co_await store_object(store.db(), store.blobs(), prepared.blob, prepared.object_body);
  if (!again) {
    result = std::unexpected(std::move(again).error());
    break;
  }
  claims.assign(1, std::move(*again));
  }
  if (!result) txn_span.fail(result.error().to_string());
  txn_span.end();
  const bool stored = result && result->kind == AttemptResult::Kind::Stored && committed_version >= 0;
  if (stored)
    turn.pass_on({.db = db_id,
                  .version = committed_version,
                  .at = std::chrono::steady_clock::now(),
                  .mailbox = mailbox,
                  .next_uid = result->uid + 1,
                  .state = result->modseq,
                  .swept_at = swept_at});
  else
    turn.reset();

  const bool object_body = !prepared.inline_body;
  // Earlier markers were cleared only when this append stored its message.
  if (!result || result->kind != AttemptResult::Kind::Stored)
    settled_markers().put_back(db_id, tenant, account, std::move(settled));
  if (!result) {
    if (object_body) co_await store.queue_unreferenced(std::vector<BlobId>(1, prepared.blob));
    co_return std::unexpected(std::move(result).error());
  }

  switch (result->kind) {
    case AttemptResult::Kind::Undecodable:
      if (object_body) co_await store.queue_unreferenced(std::vector<BlobId>(1, prepared.blob));
      co_return std::unexpected(StoreError::corruption(token_corruption_text(marker)));
    case AttemptResult::Kind::EarlierToken:
      if (object_body) co_await store.queue_unreferenced(std::vector<BlobId>(1, prepared.blob));
      co_return CoreResult{.outcome = {AppendOutcome::Existing{result->uid, result->mailbox}},
                           .marker_key = std::nullopt};
    case AttemptResult::Kind::Stored:
    case AttemptResult::Kind::OwnEarlierCommit:
    case AttemptResult::Kind::Restore:  // never left by the loop above
      break;
  }
  if (result->kind == AttemptResult::Kind::Stored)
    for (const auto& release : source_releases) co_await store.after_blob_release(release);
  store.notify_push(tenant, account);
  if (fts_terms) store.note_fts_pending(tenant, account);
  if (fts_terms && fts_terms->empty() && result->kind == AttemptResult::Kind::Stored)
    store.fts_ahead().offer(Keyspace::fts_pending(tenant, account, mailbox, result->uid),
                            prepared.inline_body ? prepared.inline_body : prepared.object_body,
                            store.fts_analyser_shared(), tenant.size() + account.size() + mailbox.size());
  co_return CoreResult{
      .outcome = {AppendOutcome::Appended{prepared.blob, result->uid, result->modseq, prepared.size}},
      .marker_key = client_token ? std::nullopt : std::optional<std::string>(marker_key),
      .version = stored ? committed_version : -1};
}

}  // namespace

awaitable<std::expected<AppendOutcome, StoreError>> Store::append_inner(
    std::string tenant, std::string account, std::string mailbox, std::string_view raw,
    std::optional<std::uint64_t> internal_date, std::vector<std::string> flags,
    std::optional<std::string> token, std::optional<std::string> audit_id,
    const core::trace::SpanContext& parent) const {
  auto r = co_await append_core(*this, tenant, account, std::move(mailbox),
                                raw, internal_date, std::move(flags), std::move(token),
                                std::move(audit_id), parent);
  if (!r) co_return std::unexpected(std::move(r).error());
  // The outcome is settled: a later write of the account clears the marker.
  if (r->marker_key) settled_markers().add(&db(), tenant, account, std::move(*r->marker_key));
  co_return std::move(r->outcome);
}

awaitable<std::expected<AppendOutcome, StoreError>> Store::append_message(
    std::string tenant, std::string account, std::string mailbox, std::string_view raw,
    std::optional<std::uint64_t> internal_date, std::vector<std::string> flags,
    std::optional<std::string> token, std::optional<std::string> audit_id,
    std::vector<std::string> sources) const {
  auto fenced = fence_check(tenant);
  if (!fenced) co_return std::unexpected(std::move(fenced).error());
  // The span lives across suspensions, so it names no thread-current parent.
  core::trace::Span span("store.append", core::trace::SpanContext{});
  span.field("tenant", tenant).field("account", account).field("mailbox", mailbox).field("size", raw.size());
  if (sources.empty()) {
    auto appended = co_await append_inner(std::move(tenant), std::move(account), std::move(mailbox), raw,
                                          internal_date, std::move(flags), std::move(token), std::move(audit_id),
                                          span.context());
    if (!appended) span.fail(appended.error().to_string());
    co_return appended;
  }
  auto r = co_await append_core(*this, tenant, account, std::move(mailbox), raw, internal_date, std::move(flags),
                                std::move(token), std::move(audit_id), span.context(), sources);
  if (!r) {
    span.fail(r.error().to_string());
    co_return std::unexpected(std::move(r).error());
  }
  if (r->marker_key) settled_markers().add(&db(), tenant, account, std::move(*r->marker_key));
  co_return std::move(r->outcome);
}

// ---- Local delivery ------------------------------------------------------------

awaitable<std::expected<DeliveredMessage, StoreError>> Store::deliver_flagged(
    std::string tenant, std::string account, std::string mailbox, std::string_view raw,
    std::vector<std::string> flags, std::optional<std::string> audit_id,
    const core::trace::SpanContext& parent) const {
  auto fenced = fence_check(tenant);
  if (!fenced) co_return std::unexpected(std::move(fenced).error());

  auto r = co_await append_core(*this, tenant, account, std::move(mailbox), raw, std::nullopt,
                                std::move(flags), std::nullopt, std::move(audit_id), parent);
  if (!r) co_return std::unexpected(std::move(r).error());
  const AppendOutcome::Appended* appended = r->outcome.appended();
  if (appended == nullptr)
    co_return std::unexpected(
        StoreError::fdb("delivery reported a pre-existing message without a token"));

  // The outcome is settled: a later write of the account clears the marker.
  if (r->marker_key) settled_markers().add(&db(), tenant, account, std::move(*r->marker_key));

  // The account's state, read after the commit: at the commit's own
  // version when it is known (no round for a current read version; what
  // committed later may or may not be seen either way).
  const std::string state_key = Keyspace::state(tenant, account, "Email");
  kv::RunOptions at_commit;
  at_commit.read_version = r->version;
  auto state = co_await db().run(
      [&](kv::Transaction& tr) -> awaitable<std::expected<std::uint64_t, StoreError>> {
        auto got = co_await tr.get(state_key);
        auto value = MIRVAK_CO_TRY(std::move(got));
        co_return MIRVAK_CO_TRY(detail::read_le_counter(value, 0, "Email state"));
      },
      at_commit);
  if (!state) co_return std::unexpected(std::move(state).error());
  co_return DeliveredMessage{.blob_id = appended->blob,
                             .uid = appended->uid,
                             .email_state = *state,
                             .size = appended->size};
}

awaitable<std::expected<std::optional<DeliveredMessage>, StoreError>> Store::find_appended(
    std::string tenant, std::string account, std::string token) const {
  auto ok = validate_token(token);
  if (!ok) co_return std::unexpected(std::move(ok).error());
  const std::string token_key = Keyspace::append_token(tenant, account, token);
  co_return co_await db().run(
      [&](kv::Transaction& tr) -> awaitable<std::expected<std::optional<DeliveredMessage>, StoreError>> {
        auto got = co_await tr.get(token_key);
        auto value = MIRVAK_CO_TRY(std::move(got));
        if (!value) co_return std::optional<DeliveredMessage>();
        auto decoded = decode_append_token_value(*value);
        if (!decoded) co_return std::unexpected(StoreError::corruption(token_corruption_text(token)));
        auto meta_got = co_await tr.get(Keyspace::message(tenant, account, decoded->first, decoded->second));
        auto meta_value = MIRVAK_CO_TRY(std::move(meta_got));
        if (!meta_value) co_return std::optional<DeliveredMessage>();
        auto meta = decode_message_meta(*meta_value);
        if (!meta) co_return std::unexpected(StoreError::corruption("message record of append token " + token));
        co_return std::optional<DeliveredMessage>(
            DeliveredMessage{.blob_id = meta->blob, .uid = decoded->second, .email_state = 0, .size = meta->size});
      });
}

awaitable<std::expected<DeliveredMessage, StoreError>> Store::deliver_flagged_once(
    std::string tenant, std::string account, std::string mailbox, std::string_view raw,
    std::vector<std::string> flags, std::string token, std::optional<std::string> audit_id) const {
  auto fenced = fence_check(tenant);
  if (!fenced) co_return std::unexpected(std::move(fenced).error());
  auto r = co_await append_core(*this, tenant, account, std::move(mailbox), raw, std::nullopt, std::move(flags),
                                token, std::move(audit_id), {});
  if (!r) co_return std::unexpected(std::move(r).error());
  if (const AppendOutcome::Existing* earlier = r->outcome.existing()) {
    auto found = co_await find_appended(tenant, account, token);
    if (!found) co_return std::unexpected(std::move(found).error());
    if (*found) co_return **found;
    // Stored once and expunged since: the earlier copy counts as delivered.
    co_return DeliveredMessage{.blob_id = BlobId::for_bytes(raw), .uid = earlier->uid, .email_state = 0, .size = raw.size()};
  }
  const AppendOutcome::Appended* appended = r->outcome.appended();
  const std::string state_key = Keyspace::state(tenant, account, "Email");
  auto state = co_await db().run(
      [&](kv::Transaction& tr) -> awaitable<std::expected<std::uint64_t, StoreError>> {
        auto got = co_await tr.get(state_key);
        auto value = MIRVAK_CO_TRY(std::move(got));
        co_return MIRVAK_CO_TRY(detail::read_le_counter(value, 0, "Email state"));
      });
  if (!state) co_return std::unexpected(std::move(state).error());
  co_return DeliveredMessage{.blob_id = appended->blob, .uid = appended->uid, .email_state = *state,
                             .size = appended->size};
}

awaitable<std::expected<DeliveredMessage, StoreError>> Store::deliver_accounted(
    std::string tenant, std::string account, std::string mailbox, std::string_view raw,
    std::optional<std::string> audit_id) const {
  // The span lives across suspensions, so it names no thread-current parent;
  // the delivery's own steps are its children.
  core::trace::Span span("store.deliver", core::trace::SpanContext{});
  span.field("tenant", tenant).field("account", account).field("mailbox", mailbox).field("size", raw.size());
  auto delivered = co_await deliver_flagged(std::move(tenant), std::move(account), std::move(mailbox), raw,
                                            {}, std::move(audit_id), span.context());
  if (!delivered) span.fail(delivered.error().to_string());
  co_return delivered;
}

// ---- Accept ledger -------------------------------------------------------------

awaitable<std::expected<void, StoreError>> Store::set_audit_state(std::string accept_id,
                                                                  std::uint8_t state) const {
  if (state > kAuditQuarantined)
    co_return std::unexpected(StoreError::invalid("unknown audit state " + std::to_string(state)));
  auto ok = check_key_text("accept id", accept_id);
  if (!ok) co_return std::unexpected(std::move(ok).error());
  const std::string key = Keyspace::audit(accept_id);
  co_return co_await db().run([&](kv::Transaction& tr) -> awaitable<std::expected<void, StoreError>> {
    auto got = co_await tr.get(key);
    auto value = MIRVAK_CO_TRY(std::move(got));
    std::uint64_t time = 0;
    if (value) {
      if (auto decoded = decode_audit(*value)) time = decoded->number;
    }
    tr.set(key, encode_audit(state, time));
    co_return std::expected<void, StoreError>{};
  });
}

// ---- Bodies left behind --------------------------------------------------------

awaitable<void> Store::queue_unreferenced(std::vector<BlobId> blobs, bool retrying) const {
  {
    std::lock_guard lock(s_->owed_mu);
    blobs.insert(blobs.end(), s_->owed_bodies.begin(), s_->owed_bodies.end());
    s_->owed_bodies.clear();
  }
  if (blobs.empty()) co_return;
  std::sort(blobs.begin(), blobs.end());
  blobs.erase(std::unique(blobs.begin(), blobs.end()), blobs.end());
  std::vector<BlobId> owed;
  std::string failure;
  const std::uint64_t due = blob_gc_eligible_at();
  auto r = co_await db().run([&](kv::Transaction& tr) -> awaitable<std::expected<std::size_t, StoreError>> {
    std::vector<std::string> keys;
    keys.reserve(blobs.size());
    for (const BlobId& id : blobs) keys.push_back(Keyspace::blob(id.bytes()));
    auto got = co_await tr.get_many(std::move(keys));
    auto counts = MIRVAK_CO_TRY(std::move(got));
    std::size_t queued = 0;
    for (std::size_t i = 0; i < blobs.size(); ++i) {
      // Referenced bodies stay; the collector re-checks the count before it
      // deletes anything, so a body stored again meanwhile is safe.
      if (counts[i] && core::le_counter(*counts[i]) != 0) continue;
      queue_blob_gc_in_txn(tr, due, blobs[i]);
      ++queued;
    }
    co_return queued;
  });
  if (!r) {
    owed = std::move(blobs);
    failure = r.error().to_string();
  }
  if (owed.empty()) co_return;
  std::size_t dropped = 0;
  {
    std::lock_guard lock(s_->owed_mu);
    const std::size_t room = kMaxBodiesOwed - std::min(kMaxBodiesOwed, s_->owed_bodies.size());
    const std::size_t kept = std::min(room, owed.size());
    s_->owed_bodies.insert(s_->owed_bodies.end(), owed.begin(), owed.begin() + static_cast<std::ptrdiff_t>(kept));
    dropped = owed.size() - kept;
  }
  // One line a minute at most: on a full disk every refused delivery with
  // a body file of its own comes here.
  static core::RefusalNote dropped_note(nullptr, std::chrono::seconds(60));
  static core::RefusalNote kept_note(nullptr, std::chrono::seconds(60));
  if (dropped != 0) {
    if (auto n = dropped_note.note())
      MIRVAK_WARN(kAppendLog, "unreferenced body not queued for collection; orphan object left",
                  {"error", failure}, {"bodies", dropped}, {"not_logged", *n - 1});
  } else if (!retrying) {
    if (auto n = kept_note.note())
      MIRVAK_WARN(kAppendLog, "unreferenced body kept to collect once the store takes writes again",
                  {"error", failure}, {"bodies", owed.size()}, {"not_logged", *n - 1});
  }
}

awaitable<void> Store::retry_owed_bodies() const {
  {
    std::lock_guard lock(s_->owed_mu);
    if (s_->owed_bodies.empty()) co_return;
  }
  co_await queue_unreferenced({}, /*retrying=*/true);
}

}  // namespace mirvak::store
