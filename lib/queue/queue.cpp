/*
 * Implements the queue's record keeping on the database: entries move between a scheduled family,
 * ordered by due time, and an in-flight family, keyed by id, and each move clears one key and sets
 * the other in a single transaction. A claimed entry carries its owner and lease end, and these
 * two fields together are the token that renew_lease and settle compare before they write. Values
 * that a transaction writes are mostly built before it starts, and state filled inside one is
 * reset at its start, because the body can run again after a conflict. Queued bodies are counted
 * by a hold counter beside the blob's own reference count; deletion of an object follows only
 * after the releasing transaction has finished.
 */
#include "queue/queue.hpp"
#include "queue/queue_internal.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <utility>

#include "core/bytes.hpp"
#include "core/log.hpp"
#include "core/msgtext.hpp"
#include "store/keys/keyspace.hpp"
#include "store/keys/values.hpp"

// GCC 12 takes Asio's coroutine frames (allocated and freed by Asio's own
// operator new/delete pair) for a mismatched pair: a known false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace mirvak::queue {

namespace {

using boost::asio::awaitable;
using store::Keyspace;
constexpr std::string_view kQueueLog = "queue";

// Exclusive end of a scan over the keys that start with `prefix`, for use with the prefix itself
// as the beginning.
std::string family_end(const std::string& prefix) { return Keyspace::prefix_end(prefix); }

// Zero bytes separate the parts of a queue key, so an id that held one could be read as more than
// one part.
bool has_zero(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace

// The switch has no default, so a compiler can warn when an enumerator is added without a name. A
// value outside the enumerators, such as 7 cast to OutcomeKind, falls through to "Deferred", the
// same kind the outcome structs start with.
std::string_view outcome_name(OutcomeKind kind) {
  switch (kind) {
    case OutcomeKind::Delivered: return "Delivered";
    case OutcomeKind::Deferred: return "Deferred";
    case OutcomeKind::Bounced: return "Bounced";
  }
  return "Deferred";
}



OutboundQueue::OutboundQueue(kv::Database db) : s_(std::make_shared<Impl>()) { s_->db = std::move(db); }

const std::string& OutboundQueue::host() const { return s_->host; }
// Writes through the shared Impl, so every copy of the handle sees the new host. No lock is taken
// here, which is why this and the two with_ setters belong before the handle is shared between
// threads.
OutboundQueue& OutboundQueue::set_host(std::string host) {
  s_->host = std::move(host);
  return *this;
}
OutboundQueue& OutboundQueue::with_sender_accounts(std::shared_ptr<SenderAccounts> accounts) {
  s_->accounts = std::move(accounts);
  return *this;
}
OutboundQueue& OutboundQueue::with_bodies(std::shared_ptr<store::BlobStore> blobs, std::uint64_t grace) {
  s_->blobs = std::move(blobs);
  s_->grace = grace;
  return *this;
}
const kv::Database& OutboundQueue::db() const { return s_->db; }

// ---- Queued bodies ------------------------------------------------------------

namespace {

// One more reference of the blob, counted as the queue's.
void add_body_hold(kv::Transaction& tr, const store::BlobId& id) {
  // The two counters move together: the first is the blob's total of references, the second the
  // part of it that belongs to the queue. drop_body_hold reads the second to learn whether the
  // queue has a reference to give back, so raising one without the other would leak a reference or
  // release somebody else's.
  tr.atomic_add(Keyspace::blob(id.bytes()), std::int64_t{1});
  tr.atomic_add(Keyspace::queue_blob_hold(id.bytes()), std::int64_t{1});
}

}  // namespace

// Adds a reference only where the queue already counts one. An entry enqueued without a body claim
// has no hold, and its blob stays uncounted here just as drop_body_hold later leaves it alone.
// With a count of 1 the result is 2; with a missing or zero counter nothing is written and the
// call still succeeds.
awaitable<kv::Result<void>> take_body_hold(kv::Transaction& tr, const store::BlobId& id) {
  auto held = co_await tr.get(Keyspace::queue_blob_hold(id.bytes()));
  if (!held) co_return std::unexpected(std::move(held).error());
  if (*held && core::le_counter(**held) > 0) add_body_hold(tr, id);
  co_return kv::Result<void>{};
}

// Gives back one of the queue's references inside the caller's transaction. The result must be
// handed to after_body_release once that transaction has committed; an empty result means the
// queue held nothing.
awaitable<kv::Result<std::optional<store::BlobRelease>>> drop_body_hold(kv::Transaction& tr, const store::BlobId& id,
                                                                        std::uint64_t grace, std::uint64_t now) {
  const std::string hold_key = Keyspace::queue_blob_hold(id.bytes());
  auto held = co_await tr.get(hold_key);
  if (!held) co_return std::unexpected(std::move(held).error());
  const std::uint64_t n = *held ? core::le_counter(**held) : 0;
  if (n == 0) co_return std::optional<store::BlobRelease>{};
  // The last hold removes the key instead of storing zero: a count of 3 becomes 2, and a count of
  // 1 clears the row. The key therefore exists only while some entry or notification holds the
  // body.
  if (n >= 2)
    tr.set(hold_key, core::le64(n - 1));
  else
    tr.clear(hold_key);
  // Saturating addition: a grace so large that now + grace would wrap gives the greatest time
  // instead. Wrapping would produce a small due time, and the body would be up for collection at
  // once.
  const std::uint64_t due =
      grace > std::numeric_limits<std::uint64_t>::max() - now ? std::numeric_limits<std::uint64_t>::max() : now + grace;
  co_return co_await store::release_blob_in_txn(tr, id, grace, due);
}

// Runs outside the releasing transaction because an object deletion cannot be rolled back with it.
// Failures are logged and not returned, since the entry is already settled by then.
awaitable<void> after_body_release(const kv::Database& db, const std::shared_ptr<store::BlobStore>& blobs,
                                   std::uint64_t grace, std::optional<store::BlobRelease> release) {
  // There is nothing to delete by hand when no reference was released, when the body is stored
  // inline rather than as an object, or when a grace applies and the collection sweep does the
  // work.
  if (!release || release->inline_body || grace != 0) co_return;
  if (!blobs) {
    core::log::emit(core::log::Level::warn, kQueueLog, "sent body not deleted: no object store; orphan left for sweep",
                    {{"blob", release->id.hex()}});
    co_return;
  }
  std::string error;
  const auto outcome = co_await store::delete_unheld_object(db, *blobs, release->id, &error);
  if (outcome == store::ObjectDeletion::Failed)
    core::log::emit(core::log::Level::warn, kQueueLog, "sent body delete failed; orphan left for sweep",
                    {{"blob", release->id.hex()}, {"error", error}});
}

// ---- Records ----------------------------------------------------------------

awaitable<Result<void>> OutboundQueue::enqueue(QueueEntry entry, std::uint64_t due,
                                               std::optional<QueuedBody> body) const {
  if (entry.id.empty() || has_zero(entry.id))
    co_return std::unexpected(StoreError::invalid("queue id must be non-empty and without zero bytes"));
  if (entry.message_id.empty() || has_zero(entry.message_id))
    co_return std::unexpected(
        StoreError::invalid("message id must be non-empty and without zero bytes"));
  // The keys and values are built once, before any transaction, so a rerun or a further round
  // writes exactly the same bytes. The lambdas capture them by reference, which holds because this
  // coroutine's frame outlives the awaited run.
  const std::string key = Keyspace::queue_entry(due, entry.id);
  const std::string value = entry.encode();
  const std::string audit_key = Keyspace::audit(entry.message_id);
  const std::string audit = store::encode_audit(store::kAuditQueued, due);
  if (!body) {
    co_return co_await s_->db.run([&](kv::Transaction& tr) -> awaitable<Result<void>> {
      tr.set(key, value);
      tr.set(audit_key, audit);
      co_return Result<void>{};
    });
  }
  // The reference is counted on entry.blob while the claim protects body->claim.id. If they
  // differed, the transaction would guard one object and count another.
  if (body->claim.id != entry.blob)
    co_return std::unexpected(StoreError::invalid("the queued body's claim names another blob"));
  std::vector<store::BlobClaim> claims{body->claim};
  // One round per claim: a deletion of the object that began after the
  // claim ends a round without writing, and the next stores it again.
  for (int round = 1;; ++round) {
    auto r = co_await s_->db.run([&](kv::Transaction& tr) -> awaitable<Result<bool>> {
      auto moved = co_await store::hold_objects_in_txn(tr, claims);
      if (!moved) co_return std::unexpected(StoreError(moved.error()));
      // A non-empty result names claims that no longer hold. Returning false before the first set
      // leaves entry, audit record and hold all unwritten, so an entry never becomes visible
      // without its body.
      if (!moved->empty()) co_return false;
      tr.set(key, value);
      tr.set(audit_key, audit);
      add_body_hold(tr, entry.blob);
      co_return true;
    });
    auto done = MIRVAK_CO_TRY(std::move(r));
    if (done) co_return Result<void>{};
    // The last round gives up before storing again, as no later round would use the new claim.
    // Without an object store there is nowhere to put the bytes, so the first lost claim is final.
    if (round >= store::kBlobHoldRounds || !s_->blobs)
      co_return std::unexpected(StoreError::blob(std::string(store::kBodyDeletedText)));
    auto again = co_await store::store_object(s_->db, *s_->blobs, entry.blob, body->bytes);
    if (!again) co_return std::unexpected(std::move(again).error());
    // The new claim replaces the old one. Keeping the old one in the list would make the next
    // round fail on it again.
    claims.assign(1, std::move(*again));
  }
}

awaitable<Result<std::vector<QueueItem>>> OutboundQueue::list(std::size_t limit) const {
  std::vector<QueueItem> items;
  // Zero has to be answered here: depth_count passes a range limit of 0 to read a whole family.
  if (limit == 0) co_return items;
  for (bool in_flight : {false, true}) {
    const std::string prefix = in_flight ? Keyspace::queue_inflight_prefix() : Keyspace::queue_prefix();
    auto rows_r = co_await s_->db.run([&](kv::Transaction& tr) -> awaitable<Result<kv::RangeResult>> {
      auto r = co_await tr.get_range(prefix, family_end(prefix), limit);
      co_return MIRVAK_CO_TRY(std::move(r));
    });
    auto rows = MIRVAK_CO_TRY(std::move(rows_r));
    for (const auto& row : rows.rows) {
      auto e = QueueEntry::decode(row.value);
      if (!e) {
        core::log::emit(core::log::Level::warn, kQueueLog, "undecodable queue row",
                        {{"key", row.key}});
        continue;
      }
      QueueItem it;
      it.id = e->id;
      it.message_id = e->message_id;
      it.tenant_id = e->tenant_id;
      it.sender = e->sender;
      it.ip_pool = e->ip_pool;
      it.next_hop_domain = e->next_hop_domain;
      it.recipients = e->recipients;
      it.lease_owner = e->lease_owner;
      it.next_hop = e->next_hop;
      // The due time of a scheduled entry stands only in its key, not in its value, so it is
      // parsed from there; a key that does not parse counts as 0 and sorts first. For a row in
      // flight the lease end takes its place.
      it.next_retry_at = in_flight ? e->lease_until : due_ts_of(row.key).value_or(0);
      it.lease_until = e->lease_until;
      it.attempts = e->attempts;
      it.in_flight = in_flight;
      items.push_back(std::move(it));
    }
  }
  // Each family was read with the full limit, so up to twice that many items are merged before the
  // cut. With limit 2, scheduled entries due at 100 and 300 and one in flight until 200 give the
  // items at 100 and 200.
  std::stable_sort(items.begin(), items.end(), [](const QueueItem& a, const QueueItem& b) {
    if (a.next_retry_at != b.next_retry_at) return a.next_retry_at < b.next_retry_at;
    return a.id < b.id;
  });
  if (items.size() > limit) items.resize(limit);
  co_return items;
}

awaitable<Result<std::uint64_t>> OutboundQueue::depth_count(std::string prefix) const {
  // Every key starts with the empty string, so an empty prefix would not name one family.
  if (prefix.empty()) co_return std::unexpected(StoreError::invalid("empty family prefix"));
  co_return co_await s_->db.run([&](kv::Transaction& tr) -> awaitable<Result<std::uint64_t>> {
    auto r = co_await tr.get_range(prefix, family_end(prefix), 0, false, true);
    auto rows = MIRVAK_CO_TRY(std::move(r));
    co_return static_cast<std::uint64_t>(rows.rows.size());
  });
}

awaitable<Result<std::uint64_t>> OutboundQueue::depth() const {
  auto a_r = co_await depth_count(Keyspace::queue_prefix());
  auto a = MIRVAK_CO_TRY(std::move(a_r));
  auto b_r = co_await depth_count(Keyspace::queue_inflight_prefix());
  auto b = MIRVAK_CO_TRY(std::move(b_r));
  co_return a + b;
}

// A missing audit record and one that does not decode both give none, so a caller cannot tell them
// apart; only a database error is returned as an error.
awaitable<Result<std::optional<std::uint8_t>>> OutboundQueue::audit_state(std::string message_id) const {
  const std::string key = Keyspace::audit(message_id);
  co_return co_await s_->db.run(
      [&](kv::Transaction& tr) -> awaitable<Result<std::optional<std::uint8_t>>> {
        auto r = co_await tr.get(key);
        auto v = MIRVAK_CO_TRY(std::move(r));
        if (!v) co_return std::optional<std::uint8_t>{};
        auto a = store::decode_audit(*v);
        if (!a) co_return std::optional<std::uint8_t>{};
        co_return std::optional<std::uint8_t>(a->state);
      });
}

awaitable<Result<std::optional<PauseState>>> OutboundQueue::paused() const {
  co_return co_await s_->db.run(
      [&](kv::Transaction& tr) -> awaitable<Result<std::optional<PauseState>>> {
        // The queue is paused by the presence of this key; no key means it runs. set_paused keeps
        // to that by clearing the key when given no state.
        auto r = co_await tr.get(Keyspace::queue_paused());
        auto v = MIRVAK_CO_TRY(std::move(r));
        if (!v) co_return std::optional<PauseState>{};
        co_return decode_pause(*v);
      });
}

awaitable<Result<void>> OutboundQueue::set_paused(std::optional<PauseState> state) const {
  co_return co_await s_->db.run([&](kv::Transaction& tr) -> awaitable<Result<void>> {
    if (state)
      tr.set(Keyspace::queue_paused(), encode_pause(*state));
    else
      tr.clear(Keyspace::queue_paused());
    co_return Result<void>{};
  });
}

// ---- Runner steps -------------------------------------------------------------

awaitable<Result<void>> OutboundQueue::reap_expired(std::uint64_t now) const {
  const std::string prefix = Keyspace::queue_inflight_prefix();
  const std::string end = family_end(prefix);
  co_return co_await s_->db.run([&](kv::Transaction& tr) -> awaitable<Result<void>> {
    auto r = co_await tr.get_range(prefix, end);
    auto rows = MIRVAK_CO_TRY(std::move(r));
    for (const auto& row : rows.rows) {
      auto e = QueueEntry::decode(row.value);
      // A lease that ends exactly at `now` counts as over: with now = 1060, a lease until 1060 is
      // returned and one until 1061 stays. claim_one and retry_now draw the line at the same
      // point. Rows that do not decode are left where they are.
      if (!e || e->lease_until > now) continue;
      // Makes the commit depend on this row, so that a renewal or settlement committed in between
      // forces a rerun. Otherwise a live claim could be put back on the schedule, or a finished
      // entry brought back.
      tr.add_read_conflict_key(row.key);
      e->lease_until = 0;
      e->lease_owner.clear();
      tr.clear(row.key);
      tr.set(Keyspace::queue_entry(now, e->id), e->encode());
    }
    co_return Result<void>{};
  });
}

awaitable<Result<std::vector<QueueEntry>>> OutboundQueue::claim_due(std::string owner,
                                                                    std::uint64_t now,
                                                                    std::size_t limit) const {
  std::vector<QueueEntry> claimed;
  if (limit == 0) co_return claimed;
  const std::string begin = Keyspace::queue_prefix();
  const std::string end = Keyspace::queue_due_end(now);
  auto r = co_await s_->db.run([&](kv::Transaction& tr) -> awaitable<Result<void>> {
    // A rerun starts from an empty list; without this, entries from an abandoned run would be
    // returned and delivered although this owner does not hold them.
    claimed.clear();
    auto range = co_await tr.get_range(begin, end, limit);
    auto rows = MIRVAK_CO_TRY(std::move(range));
    for (const auto& row : rows.rows) {
      auto e = QueueEntry::decode(row.value);
      if (!e) {
        // An undecodable row would otherwise stay at the front of the due range and use up part of
        // the limit in every pass. It still counts in this one: with limit 10 and 3 such rows, at
        // most 7 entries are claimed.
        tr.clear(row.key);
        continue;
      }
      // Two runners may read the same due row at once. The conflict on its key lets only one of
      // them commit the claim; the other reruns and finds the row gone.
      tr.add_read_conflict_key(row.key);
      e->lease_until = now + kLeaseSecs;
      e->lease_owner = owner;
      tr.clear(row.key);
      tr.set(Keyspace::queue_inflight(e->id), e->encode());
      claimed.push_back(std::move(*e));
    }
    co_return Result<void>{};
  });
  MIRVAK_CO_TRY(std::move(r));
  co_return claimed;
}

awaitable<Result<std::optional<QueueEntry>>> OutboundQueue::renew_lease(QueueEntry held,
                                                                        std::uint64_t until) const {
  const std::string key = Keyspace::queue_inflight(held.id);
  co_return co_await s_->db.run(
      [&](kv::Transaction& tr) -> awaitable<Result<std::optional<QueueEntry>>> {
        auto r = co_await tr.get(key);
        auto v = MIRVAK_CO_TRY(std::move(r));
        if (!v) co_return std::optional<QueueEntry>{};
        auto stored = QueueEntry::decode(*v);
        // Owner and lease end must both match. The end changes with a renewal that extends the
        // lease, so the caller has to continue with the returned entry: after a lease of 1060 is
        // renewed to 1075, a copy that still says 1060 can neither renew nor settle.
        if (!stored || stored->lease_owner != held.lease_owner ||
            stored->lease_until != held.lease_until)
          co_return std::optional<QueueEntry>{};
        // A lease only ever grows.
        stored->lease_until = std::max(until, held.lease_until);
        tr.set(key, stored->encode());
        co_return std::optional<QueueEntry>(std::move(*stored));
      });
}

// Works out every consequence of the attempt first and then applies them in one transaction.
// `entry` has to be the latest claimed or renewed copy, because its owner and lease end are
// compared with the stored record. A lost claim is not an error: nothing is written and the result
// is success, so a caller that needs to know must look elsewhere, as bounce does with the audit
// state.
awaitable<Result<void>> OutboundQueue::settle(QueueEntry entry, DeliveryOutcome outcome,
                                              std::uint64_t now) const {
  // The last deferral the schedule allows has been counted: a deferred
  // recipient is now refused as expired.
  const bool exhausted = entry.attempts >= kMaxDeferrals;

  // What became of each recipient of the entry.
  std::vector<RecipientOutcome> results;
  results.reserve(entry.recipients.size());
  // Marks results already matched, so an address that occurs twice in the entry takes two separate
  // results in their order instead of the first one twice. A further occurrence without a result
  // of its own falls back to the overall outcome.
  std::vector<bool> used(outcome.recipients.size(), false);
  for (const auto& rcpt : entry.recipients) {
    RecipientOutcome r{rcpt, outcome.kind, outcome.remote, outcome.diagnostic};
    for (std::size_t i = 0; i < outcome.recipients.size(); ++i) {
      if (used[i] || outcome.recipients[i].address != rcpt) continue;
      used[i] = true;
      r.kind = outcome.recipients[i].kind;
      r.remote = outcome.recipients[i].remote;
      r.diagnostic = outcome.recipients[i].diagnostic;
      break;
    }
    results.push_back(std::move(r));
  }

  std::vector<std::string> retry_rcpts;
  std::vector<RecipientFailure> failures;
  for (auto& r : results) {
    // For recipients a delivered, b deferred and c bounced, the retry list becomes {b} and the
    // failures {c}. Once attempts has reached kMaxDeferrals, b joins the failures as expired and
    // nothing is left to retry.
    const bool expired = r.kind == OutcomeKind::Deferred && exhausted;
    if (r.kind == OutcomeKind::Deferred && !expired) {
      retry_rcpts.push_back(r.address);
    } else if (r.kind != OutcomeKind::Delivered) {
      // The order of the fields matters: a braced list is evaluated from left to right, so
      // failed_status reads the diagnostic before the last field moves it away.
      failures.push_back(RecipientFailure{r.address, failed_status(r.diagnostic, expired), std::move(r.remote),
                                          std::move(r.diagnostic)});
    }
  }
  // An entry without recipients follows the outcome's kind alone.
  bool retry = !retry_rcpts.empty();
  bool bounced = !failures.empty();
  // Without recipients both lists are empty, which would otherwise read as delivered even for a
  // deferred or bounced attempt.
  if (entry.recipients.empty()) {
    retry = outcome.kind == OutcomeKind::Deferred && !exhausted;
    bounced = outcome.kind == OutcomeKind::Bounced || (outcome.kind == OutcomeKind::Deferred && exhausted);
  }

  std::string retry_key, retry_value;
  if (retry) {
    QueueEntry next = entry;
    if (!entry.recipients.empty()) next.recipients = retry_rcpts;  // the others are done
    next.attempts += 1;
    next.lease_until = 0;
    next.lease_owner.clear();
    // The delay is taken from the count before this attempt was added: an entry with attempts 0
    // waits retry_delay(0) and is stored with attempts 1.
    retry_key = Keyspace::queue_entry(now + retry_delay(entry.attempts), entry.id);
    retry_value = next.encode();
  }
  std::optional<std::string> dsn_value;
  std::string dsn_key;
  std::string said;
  // An empty sender is the null sender, which notifications themselves use. Making no notification
  // for it keeps a bounced notification from causing another.
  if (bounced && !entry.sender.empty()) {
    DsnDue due{entry, "", "", ""};
    // An entry with recipients cannot be bounced without a failure, so this branch serves the
    // entry without recipients, and a deferred kind here means the schedule is exhausted.
    if (failures.empty()) {
      const bool expired = outcome.kind == OutcomeKind::Deferred;
      due.status = failed_status(outcome.diagnostic, expired);
      due.remote_mta = outcome.remote;
      due.diagnostic = outcome.diagnostic;
    } else {
      // The notification names the refused recipients only; the first
      // refusal speaks for the record, each recipient for itself.
      due.entry.recipients.clear();
      for (const auto& f : failures) due.entry.recipients.push_back(f.address);
      due.status = failures.front().status;
      due.remote_mta = failures.front().remote_mta;
      due.diagnostic = failures.front().diagnostic;
      // The list is stored only when the transport reported per recipient. Otherwise all the
      // failures share the overall reply, which the record's own fields already carry.
      if (!outcome.recipients.empty()) due.recipients = failures;
    }
    // While other recipients stay queued, this attempt's notification has a
    // name of its own, so that a later one for the same entry never
    // replaces it.
    if (retry) due.entry.id = entry.id + "." + std::to_string(entry.attempts);
    said = flat_reply(due.diagnostic);  // one line: the remote's own line ends stay out of the log
    dsn_key = Keyspace::dsn_due(due.entry.id);
    dsn_value = due.encode();
  }
  const std::string inflight_key = Keyspace::queue_inflight(entry.id);
  const std::string audit_key = Keyspace::audit(entry.message_id);
  std::optional<store::BlobRelease> released;
  auto r = co_await s_->db.run([&](kv::Transaction& tr) -> awaitable<Result<bool>> {
    // Drops a release noted by an abandoned run, so that after_body_release acts only on what the
    // committed run released.
    released.reset();
    auto got = co_await tr.get(inflight_key);
    auto v = MIRVAK_CO_TRY(std::move(got));
    if (!v) co_return false;
    auto stored = QueueEntry::decode(*v);
    // The stored record is compared inside the transaction that changes it. If the lease ran out
    // and another worker or an operator has claimed the entry since, this outcome is discarded and
    // the new holder's claim stays untouched.
    if (!stored || stored->lease_owner != entry.lease_owner || stored->lease_until != entry.lease_until)
      co_return false;
    tr.clear(inflight_key);
    if (retry) {
      tr.set(retry_key, retry_value);
    } else {
      auto a = co_await tr.get(audit_key);
      auto av = MIRVAK_CO_TRY(std::move(a));
      // Carries over the time written at enqueue, so only the state changes; it is 0 when the
      // audit record is missing or unreadable.
      std::uint64_t number = 0;
      if (av)
        if (auto decoded = store::decode_audit(*av)) number = decoded->number;
      tr.set(audit_key, store::encode_audit(bounced ? store::kAuditBounced : store::kAuditDelivered, number));
    }
    if (dsn_value) tr.set(dsn_key, *dsn_value);
    // The body: a notification keeps it (its own reference while the entry
    // stays queued, the entry's once it ends); an entry that ends without
    // one lets it go.
    if (dsn_value && retry) {
      auto taken = co_await take_body_hold(tr, entry.blob);
      if (!taken) co_return std::unexpected(StoreError(taken.error()));
    } else if (!dsn_value && !retry) {
      auto dropped = co_await drop_body_hold(tr, entry.blob, s_->grace, now);
      if (!dropped) co_return std::unexpected(StoreError(dropped.error()));
      released = *dropped;
    }
    co_return true;
  });
  auto settled = MIRVAK_CO_TRY(std::move(r));
  if (settled) co_await after_body_release(s_->db, s_->blobs, s_->grace, released);
  if (settled && dsn_value)
    core::log::emit(core::log::Level::info, kQueueLog, "bounced; dsn queued",
                    {{"qid", entry.id}, {"status", said}});
  co_return Result<void>{};
}

// ---- Operator -------------------------------------------------------------------

awaitable<Result<Claim>> OutboundQueue::claim_one(std::string id, std::string actor,
                                                  std::uint64_t now) const {
  const std::string inflight_key = Keyspace::queue_inflight(id);
  const std::string begin = Keyspace::queue_prefix();
  const std::string end = family_end(begin);
  co_return co_await s_->db.run([&](kv::Transaction& tr) -> awaitable<Result<Claim>> {
    Claim c;
    auto got = co_await tr.get(inflight_key);
    auto v = MIRVAK_CO_TRY(std::move(got));
    // The in-flight key is looked up first because the id alone builds it. An expired claim is
    // taken over in place, and the new owner and lease end make any later renewal or settlement by
    // the former holder fail its comparison.
    if (v) {
      auto e = QueueEntry::decode(*v);
      if (!e) co_return c;  // Missing
      if (e->lease_until > now) {
        c.kind = Claim::Kind::Held;
        c.lease_owner = e->lease_owner;
        c.lease_until = e->lease_until;
        co_return c;
      }
      e->lease_owner = actor;
      e->lease_until = now + kLeaseSecs;
      tr.set(inflight_key, e->encode());
      c.kind = Claim::Kind::Claimed;
      c.entry = std::move(*e);
      co_return c;
    }
    // The whole scheduled range, read to its end.
    auto range = co_await tr.get_range(begin, end);
    auto rows = MIRVAK_CO_TRY(std::move(range));
    for (const auto& row : rows.rows) {
      auto e = QueueEntry::decode(row.value);
      if (!e || e->id != id) continue;
      e->lease_owner = actor;
      e->lease_until = now + kLeaseSecs;
      tr.clear(row.key);
      tr.set(inflight_key, e->encode());
      c.kind = Claim::Kind::Claimed;
      c.entry = std::move(*e);
      co_return c;
    }
    co_return c;
  });
}

awaitable<Result<RetryOutcome>> OutboundQueue::retry_now(std::string id, std::uint64_t now) const {
  const std::string inflight_key = Keyspace::queue_inflight(id);
  const std::string begin = Keyspace::queue_prefix();
  const std::string end = family_end(begin);
  co_return co_await s_->db.run([&](kv::Transaction& tr) -> awaitable<Result<RetryOutcome>> {
    RetryOutcome out;
    auto got = co_await tr.get(inflight_key);
    auto v = MIRVAK_CO_TRY(std::move(got));
    // An entry whose claim has expired needs no reaping first: this does the same move as
    // reap_expired for the one id, and reports was_due as 0 because the earlier due time was not
    // kept.
    if (v) {
      auto e = QueueEntry::decode(*v);
      if (!e) co_return out;  // NotFound
      if (e->lease_until > now) {
        out.kind = RetryOutcome::Kind::InFlight;
        out.lease_owner = e->lease_owner;
        out.lease_until = e->lease_until;
        co_return out;
      }
      e->lease_until = 0;
      e->lease_owner.clear();
      tr.clear(inflight_key);
      tr.set(Keyspace::queue_entry(now, e->id), e->encode());
      out.kind = RetryOutcome::Kind::Rescheduled;
      out.was_due = 0;
      out.message_id = e->message_id;
      co_return out;
    }
    auto range = co_await tr.get_range(begin, end);
    auto rows = MIRVAK_CO_TRY(std::move(range));
    for (const auto& row : rows.rows) {
      auto e = QueueEntry::decode(row.value);
      if (!e || e->id != id) continue;
      const std::uint64_t due = due_ts_of(row.key).value_or(0);
      // An entry due at 200 with now = 200 is left alone, so it keeps its place in the order. One
      // due at 500 is moved to 200 and reported with was_due 500.
      if (due <= now) {
        out.kind = RetryOutcome::Kind::AlreadyDue;
        co_return out;
      }
      tr.add_read_conflict_key(row.key);
      tr.clear(row.key);
      // The value can be copied as it is, since the due time is part of the key alone.
      tr.set(Keyspace::queue_entry(now, e->id), row.value);
      out.kind = RetryOutcome::Kind::Rescheduled;
      out.was_due = due;
      out.message_id = e->message_id;
      co_return out;
    }
    co_return out;
  });
}

// Goes through the same claim and settlement as a runner, so an entry under a live lease is
// refused and the notification, audit record and body are handled in one place. The claim comes
// first because settle needs its owner and lease end.
awaitable<Result<BounceOutcome>> OutboundQueue::bounce(const store::Store& store, std::string id,
                                                       std::string actor, std::string diagnostic,
                                                       std::uint64_t now) const {
  BounceOutcome out;
  auto claim_r = co_await claim_one(id, actor, now);
  auto claim = MIRVAK_CO_TRY(std::move(claim_r));
  if (claim.kind == Claim::Kind::Missing) co_return out;
  if (claim.kind == Claim::Kind::Held) {
    out.kind = BounceOutcome::Kind::InFlight;
    out.lease_owner = claim.lease_owner;
    out.lease_until = claim.lease_until;
    co_return out;
  }
  const std::string message_id = claim.entry.message_id;
  // settle gives success even when the claim was lost, so the audit state is read on both sides of
  // it to judge whether the bounce took effect.
  auto before_r = co_await audit_state(message_id);
  auto before = MIRVAK_CO_TRY(std::move(before_r));
  // A named outcome: GCC 12 destroys a braced temporary inside a co_await
  // expression twice.
  DeliveryOutcome failure{OutcomeKind::Bounced, "", diagnostic};
  auto settled = co_await settle(claim.entry, std::move(failure), now);
  MIRVAK_CO_TRY(std::move(settled));
  auto after_r = co_await audit_state(message_id);
  auto after = MIRVAK_CO_TRY(std::move(after_r));
  if (after != std::optional<std::uint8_t>(store::kAuditBounced) &&
      before != std::optional<std::uint8_t>(store::kAuditBounced)) {
    out.kind = BounceOutcome::Kind::LostRace;
    co_return out;
  }
  // Handles up to 8 pending notifications now, so the sender need not wait for a runner's pass.
  // The settlement is already committed: an error here is returned to the caller, but the entry
  // stays bounced.
  auto pass = co_await process_dsn_due(store, now, 8);
  MIRVAK_CO_TRY(std::move(pass));
  core::log::emit(core::log::Level::info, kQueueLog, "operator forced a bounce",
                  {{"qid", id}, {"worker", actor}});
  out.kind = BounceOutcome::Kind::Bounced;
  out.message_id = message_id;
  co_return out;
}

}  // namespace mirvak::queue
