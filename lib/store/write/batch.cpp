// Group commit of local deliveries: shards, workers, the batch transaction
// and the control task.
// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "store/write/batch.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "core/bytes.hpp"
#include "core/env.hpp"
#include "core/expected.hpp"
#include "core/log.hpp"
#include "core/metrics.hpp"
#include "core/span.hpp"
#include "core/wakeup.hpp"
#include "kv/transaction.hpp"
#include "net/channel.hpp"
#include "store/mailboxes/flags.hpp"
#include "store/keys/keyspace.hpp"
#include "store/write/fts_indexer.hpp"
#include "store/mailboxes/mailbox.hpp"
#include "store/records/meter.hpp"
#include "store/write/threads.hpp"
#include "store/write/uid_internal.hpp"
#include "store/keys/values.hpp"
#include "store/write/write_internal.hpp"
#include "store/ids/object_ids_internal.hpp"
#include "store/records/sort_text_column.hpp"

namespace mirvak::store::batch {

namespace asio = boost::asio;
using asio::awaitable;
namespace metrics = core::metrics;

namespace {

constexpr std::string_view kBatchLog = "mirvak_store::batch";
// Inline bodies carried by one commit group (a single larger body still
// goes alone), which keeps a group well inside the transaction size limit.
constexpr std::uint64_t kMaxInlinePerGroup = 4u << 20;
constexpr std::size_t kMaxShards = 64;

using Answer = std::expected<DeliveredMessage, StoreError>;
using Reply = net::ReplySender<Answer>;

// The copies of one delivery, stored as one commit group (deliver_together).
using UnitAnswer = std::vector<Answer>;
using UnitReply = net::ReplySender<UnitAnswer>;

struct QueueItem {
  PlanItem item;
  std::optional<Reply> reply;
  // A delivery's copies, which form a commit group of their own (`item`
  // and `reply` unused).
  std::vector<PlanItem> unit;
  std::optional<UnitReply> unit_reply;
  bool stop = false;  // sent once every handle is gone: finish and end
};
using Queue = net::Channel<QueueItem>;

// A settled group marker and the account it lives under.
using PendingMarker = GroupCommit::Marker;

// One shard's settled markers, waiting to be cleared: by the shard's next
// transaction for their tenant, or by the control task once the shard has
// been idle for a whole tick. `cycles` counts the worker's takes.
struct ShardMarkers {
  std::mutex mu;
  std::vector<PendingMarker> pending;
  std::atomic<std::uint64_t> cycles{0};
};

std::string group_key(std::string_view a, std::string_view b, std::string_view c = {}) {
  std::string key;
  key.reserve(a.size() + b.size() + c.size() + 2);
  key.append(a).push_back('\0');
  key.append(b).push_back('\0');
  key.append(c);
  return key;
}

std::uint64_t micros_since(std::chrono::steady_clock::time_point t) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t)
          .count());
}

// Lowers a counter by n, never below zero.
void saturating_sub(std::atomic<std::uint64_t>& counter, std::uint64_t n) {
  std::uint64_t cur = counter.load(std::memory_order_relaxed);
  while (!counter.compare_exchange_weak(cur, cur - std::min(cur, n), std::memory_order_relaxed)) {
  }
}

}  // namespace

// ---- Grouping ------------------------------------------------------------------

Grouping group(const std::vector<PlanItem>& plan) {
  Grouping g;
  std::unordered_map<std::string, std::size_t> mailboxes;
  std::unordered_map<std::string, std::size_t> accounts;
  std::unordered_map<std::string, std::size_t> blobs;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const PlanItem& it = plan[i];
    auto [m, m_new] =
        mailboxes.try_emplace(group_key(it.tenant, it.account, it.mailbox), g.mailbox_groups.size());
    if (m_new) g.mailbox_groups.emplace_back();
    g.mailbox_groups[m->second].push_back(i);

    auto [a, a_new] = accounts.try_emplace(group_key(it.tenant, it.account), g.account_groups.size());
    if (a_new) g.account_groups.emplace_back();
    g.account_groups[a->second].items.push_back(i);
    g.account_groups[a->second].total += it.size;

    auto [b, b_new] = blobs.try_emplace(std::string(it.blob.raw()), g.blob_groups.size());
    if (b_new) {
      g.blob_groups.push_back(Grouping::BlobGroup{
          .blob = it.blob, .count = 1, .has_inline = it.inline_body != nullptr, .inline_from = i});
    } else {
      Grouping::BlobGroup& bg = g.blob_groups[b->second];
      ++bg.count;
      if (!bg.has_inline && it.inline_body) {
        bg.has_inline = true;
        bg.inline_from = i;
      }
    }
  }
  return g;
}

ItemCost cost_of(const PlanItem& item) {
  // Every key of a delivery repeats the tenant, account and mailbox texts;
  // thread records add a few keys per identifier. Generous on purpose.
  const std::uint64_t names = item.tenant.size() + item.account.size() + item.mailbox.size();
  std::uint64_t records = 512 + 8 * names;
  for (const std::string& flag : item.flags) records += flag.size() + 1;
  if (item.audit_id) records += 2 * item.audit_id->size() + 64;
  if (item.token) records += item.token->size() + 2 * names + 64;
  const std::uint64_t ids = (item.ids.message_id ? 1 : 0) + item.ids.parents.size();
  for (const std::string& parent : item.ids.parents) records += parent.size();
  records += ids * (128 + 2 * names);
  // The summary and its compact record (never larger than the summary).
  if (item.summary) records += 2 * item.summary->size() + 16 * names;
  if (item.sort_texts) records += item.sort_texts->size() + 8 * names;
  if (item.fts_terms) records += detail::fts_record_bytes(*item.fts_terms, names);
  return ItemCost{.inline_bytes = item.inline_body ? item.inline_body->size() : 0,
                  .record_bytes = records};
}

std::vector<std::size_t> cut_commit_groups(const std::vector<ItemCost>& costs) {
  std::vector<std::size_t> sizes;
  std::size_t current = 0;
  std::size_t deliveries = 0;
  std::uint64_t inline_sum = 0;
  std::uint64_t record_sum = 0;
  for (const ItemCost& cost : costs) {
    if (current != 0 && (deliveries + cost.deliveries > kMaxGroupDeliveries ||
                         inline_sum + cost.inline_bytes > kMaxInlinePerGroup ||
                         record_sum + cost.record_bytes > kMaxRecordBytesPerGroup)) {
      sizes.push_back(current);
      current = 0;
      deliveries = 0;
      inline_sum = 0;
      record_sum = 0;
    }
    ++current;
    deliveries += cost.deliveries;
    inline_sum += cost.inline_bytes;
    record_sum += cost.record_bytes;
  }
  if (current != 0) sizes.push_back(current);
  return sizes;
}

std::vector<std::size_t> commit_group_sizes(const std::vector<std::uint64_t>& inline_lengths) {
  std::vector<ItemCost> costs;
  costs.reserve(inline_lengths.size());
  for (std::uint64_t len : inline_lengths) costs.push_back(ItemCost{.inline_bytes = len, .record_bytes = 0});
  return cut_commit_groups(costs);
}

std::string new_group_marker() { return detail::new_internal_marker(); }

std::string group_marker_key(const std::vector<PlanItem>& plan, std::string_view marker) {
  return Keyspace::append_token(plan.front().tenant, plan.front().account, marker);
}

// ---- The batch transaction -----------------------------------------------------

namespace {

// A failed batch transaction: its error, and whether the retry loop gave up
// because every attempt ran past the transaction time limit (the group took
// too long to store in one transaction; nothing of it was stored).
struct GroupFailure {
  GroupFailure(StoreError e) : error(std::move(e)) {}  // NOLINT: results pass through MIRVAK_CO_TRY
  GroupFailure(const kv::Error& e) : error(e), too_old(e.code() == kv::Code::transaction_too_old) {}  // NOLINT
  StoreError error;
  bool too_old = false;
};

// What the batch transaction gave each delivery.
struct Assigned {
  std::vector<std::uint64_t> uids;
  std::vector<std::uint64_t> modseqs;
  std::vector<BlobId> restore;  // objects a deletion overtook: nothing was written
};

// What the group's marker recorded, read in `tr`: nullopt when the group
// was not stored.
awaitable<std::expected<std::optional<Assigned>, StoreError>> stored_under_marker(
    kv::Transaction& tr, const std::vector<PlanItem>& plan, const std::string& marker_key) {
  const std::size_t n = plan.size();
  auto got = co_await tr.get(marker_key);
  auto stored = MIRVAK_CO_TRY(std::move(got));
  if (!stored) co_return std::nullopt;
  if (stored->size() != 8 * n)
    co_return std::unexpected(StoreError::corruption("delivery group marker has an undecodable value"));
  Assigned out{std::vector<std::uint64_t>(n, 0), std::vector<std::uint64_t>(n, 0), {}};
  std::vector<std::string> modseq_keys;
  modseq_keys.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    out.uids[i] = *core::get_be64(std::string_view(*stored).substr(8 * i));
    modseq_keys.push_back(Keyspace::message_modseq(plan[i].tenant, plan[i].account, plan[i].mailbox, out.uids[i]));
  }
  auto got_modseqs = co_await tr.get_many(std::move(modseq_keys));
  auto modseqs = MIRVAK_CO_TRY(std::move(got_modseqs));
  for (std::size_t i = 0; i < n; ++i)
    out.modseqs[i] = MIRVAK_CO_TRY(detail::read_le_counter(modseqs[i], 0, "modseq record"));
  co_return std::move(out);
}

// commit_plan without its failure handling: a failure leaves the caller to
// answer the group or store it otherwise. One that says too_old is certain
// to have stored nothing (the marker was read after the last attempt).
awaitable<std::expected<std::vector<DeliveredMessage>, GroupFailure>> attempt_plan(
    const Store& store, const std::vector<PlanItem>& plan, const std::string& marker,
    const std::vector<std::string>& clear, bool sweep = true, const Overlap& overlap = {}) {
  const std::size_t n = plan.size();
  const std::uint64_t now = now_secs();
  const std::uint64_t day = now / 86400;
  const Grouping full = group(plan);
  const bool threading = store.threads() != ThreadMode::Off;
  const std::string marker_key = group_marker_key(plan, marker);

  std::uint64_t uid_wave = 0, state_wave = 0, thread_wave = 0, commit_mark = 0;
  const auto start = std::chrono::steady_clock::now();
  int attempt = 0;

  // The claims of the object-store bodies, renewed when a deletion
  // overtook them (blob_gc.hpp).
  std::vector<BlobClaim> claims;
  for (const PlanItem& it : plan)
    if (it.claim) claims.push_back(*it.claim);

  std::expected<Assigned, GroupFailure> result;
  core::trace::Span txn_span("kv.batch_delivery_txn");
  txn_span.field("batch", n);
  // One round per claim: a round ends without writing when a deletion
  // overtook the claim, and the next one stores the object again.
  for (int round = 1;; ++round) {
  result = co_await store.db().run(
      [&](kv::Transaction& tr) -> awaitable<std::expected<Assigned, GroupFailure>> {
        Assigned out{std::vector<std::uint64_t>(n, 0), std::vector<std::uint64_t>(n, 0), {}};
        uid_wave = state_wave = thread_wave = commit_mark = 0;
        const Grouping* g = &full;
        // Every attempt (a retry starts from a reset transaction).
        if (overlap.read_applied) tr.set_read_applied();
        if (overlap.applied) tr.notify_when_applied(overlap.applied);

        // A rerun first looks for the group's marker: when an earlier
        // attempt committed (its result unknown to us), every delivery is
        // answered from what it stored and nothing is stored again. The
        // first attempt cannot find it: the marker is fresh.
        if (attempt++ > 0) {
          auto found = co_await stored_under_marker(tr, plan, marker_key);
          if (auto earlier = MIRVAK_CO_TRY(std::move(found))) {
            for (const std::string& key : clear) tr.clear(key);
            commit_mark = micros_since(start);
            co_return std::move(*earlier);
          }
        }

        auto moved = co_await hold_objects_in_txn(tr, claims);
        if (!moved) co_return std::unexpected(StoreError(moved.error()));
        if (!moved->empty()) {
          out.restore = std::move(*moved);
          co_return out;
        }

        if (!g->mailbox_groups.empty()) {
          // UID wave: one read per mailbox, all in flight together.
          std::vector<std::string> uid_keys;
          uid_keys.reserve(g->mailbox_groups.size());
          for (const auto& mg : g->mailbox_groups) {
            const PlanItem& first = plan[mg.front()];
            uid_keys.push_back(Keyspace::uid_counter(first.tenant, first.account, first.mailbox));
          }
          auto wave_start = std::chrono::steady_clock::now();
          auto got_uids = co_await tr.get_many(uid_keys);
          auto uid_values = MIRVAK_CO_TRY(std::move(got_uids));
          uid_wave = micros_since(wave_start);
          for (std::size_t k = 0; k < g->mailbox_groups.size(); ++k) {
            const auto& mg = g->mailbox_groups[k];
            const PlanItem& first = plan[mg.front()];
            auto first_uid = co_await detail::first_uid_in_txn(tr, std::move(uid_values[k]), first.tenant,
                                                               first.account, first.mailbox);
            const std::uint64_t next = MIRVAK_CO_TRY(std::move(first_uid));
            tr.set(uid_keys[k], core::be64(next + mg.size()));
            for (std::size_t j = 0; j < mg.size(); ++j) out.uids[mg[j]] = next + j;
            tr.atomic_add(Keyspace::message_count(first.tenant, first.account, first.mailbox),
                          static_cast<std::int64_t>(mg.size()));
          }

          // State wave: add each account's count, then read the sums back.
          std::vector<std::string> state_keys;
          state_keys.reserve(g->account_groups.size());
          for (const auto& ag : g->account_groups) {
            const PlanItem& first = plan[ag.items.front()];
            state_keys.push_back(Keyspace::state(first.tenant, first.account, "Email"));
            tr.atomic_add(state_keys.back(), static_cast<std::int64_t>(ag.items.size()));
          }
          wave_start = std::chrono::steady_clock::now();
          auto got_states = co_await tr.get_many(state_keys);
          auto state_values = MIRVAK_CO_TRY(std::move(got_states));
          state_wave = micros_since(wave_start);
          for (std::size_t k = 0; k < g->account_groups.size(); ++k) {
            const auto& ag = g->account_groups[k];
            const std::uint64_t s =
                MIRVAK_CO_TRY(detail::read_le_counter(state_values[k], 0, "Email state"));
            const std::uint64_t count = ag.items.size();
            const std::uint64_t base = s >= count ? s - count : 0;
            for (std::size_t j = 0; j < ag.items.size(); ++j) out.modseqs[ag.items[j]] = base + 1 + j;
            const PlanItem& first = plan[ag.items.front()];
            tr.atomic_add(Keyspace::quota(first.tenant, first.account), core::le64(ag.total));
          }

          // Per-delivery records, in plan order; usage meters summed per
          // tenant (one add each instead of one per delivery).
          // Each delivery's id entry, all read in one round.
          std::vector<ids::StoredEmail> stored;
          stored.reserve(n);
          for (std::size_t i = 0; i < n; ++i)
            stored.push_back({.tenant = plan[i].tenant, .account = plan[i].account, .mailbox = plan[i].mailbox,
                              .uid = out.uids[i]});
          auto given = co_await ids::assign_emails_in_txn(tr, stored);
          MIRVAK_CO_TRY(std::move(given));
          std::map<std::string_view, std::pair<std::uint64_t, std::uint64_t>> metered;
          std::string marker_value;
          marker_value.reserve(8 * n);
          for (std::size_t i = 0; i < n; ++i) {
            const PlanItem& it = plan[i];
            const std::uint64_t uid = out.uids[i];
            const std::uint64_t modseq = out.modseqs[i];
            tr.set(Keyspace::message(it.tenant, it.account, it.mailbox, uid),
                   encode_message_meta(it.blob, it.size, now));
            tr.set(Keyspace::message_modseq(it.tenant, it.account, it.mailbox, uid),
                   core::le64(modseq));
            if (!it.flags.empty())
              tr.set(Keyspace::message_flags(it.tenant, it.account, it.mailbox, uid),
                     join_flags(it.flags));
            if (it.summary)
              detail::set_summary_records(tr, store.summarizer(), summary_keys(it.tenant, it.account, it.mailbox, uid),
                                          *it.summary);
            if (it.sort_texts)
              tr.set(Keyspace::message_sort_texts(it.tenant, it.account, it.mailbox, uid), *it.sort_texts);
            if (auto entry = detail::sort_text_entry_of(store.summarizer(),
                                                        it.sort_texts ? *it.sort_texts : std::string())) {
              auto put = co_await detail::sort_text_column_put(tr, it.tenant, it.account, it.mailbox, uid,
                                                               std::move(*entry));
              MIRVAK_CO_TRY(std::move(put));
            }
            auto keyed = co_await detail::key_column_put(tr, store.summarizer(), it.tenant, it.account, it.mailbox,
                                                         uid, it.size, now, it.summary.get());
            MIRVAK_CO_TRY(std::move(keyed));
            if (it.fts_terms) detail::fts_write_in_txn(tr, it.tenant, it.account, it.mailbox, uid, *it.fts_terms);
            tr.set(Keyspace::email_change(it.tenant, it.account, modseq, 0),
                   encode_email_change(kChangeCreated, it.mailbox, uid));
            core::put_be64(marker_value, uid);
            if (it.token)
              tr.set(Keyspace::append_token(it.tenant, it.account, *it.token),
                     encode_append_token_value(it.mailbox, uid));
            if (it.audit_id) {
              tr.set(Keyspace::audit(*it.audit_id), encode_audit(kAuditDelivered, now));
              auto& [msgs, bytes] = metered[it.tenant];
              msgs += 1;
              bytes += it.size;
            }
          }
          for (const auto& [tenant, sums] : metered) {
            meter::add_in_txn(tr, tenant, meter::Counter::MsgsIn, day, sums.first);
            meter::add_in_txn(tr, tenant, meter::Counter::BytesIn, day, sums.second);
          }
          tr.set(marker_key, marker_value);

          // Other components' writes that commit with their delivery.
          for (const PlanItem& it : plan) {
            if (!it.also) continue;
            auto done = co_await it.also->apply(tr);
            if (!done) co_return std::unexpected(std::move(done).error());
          }
          // Trace aliases of the messages whose last copy this is.
          for (std::size_t i = 0; i < n; ++i) {
            if (!plan[i].trace) continue;
            auto noted = co_await trace::note_stored(tr, *plan[i].trace, plan[i].blob.raw(), out.uids[i]);
            if (!noted) co_return std::unexpected(StoreError(noted.error()));
          }

          // Thread wave: one call per account with that account's items.
          if (threading) {
            wave_start = std::chrono::steady_clock::now();
            for (const auto& ag : g->account_groups) {
              std::vector<thread::LinkItem> items;
              items.reserve(ag.items.size());
              for (std::size_t i : ag.items)
                items.push_back(thread::LinkItem{.mailbox = plan[i].mailbox,
                                                 .ids = plan[i].ids,
                                                 .uid = out.uids[i],
                                                 .received = static_cast<std::int64_t>(now),
                                                 .change_seq = out.modseqs[i]});
              const PlanItem& first = plan[ag.items.front()];
              auto linked =
                  co_await thread::link_in_txn(tr, first.tenant, first.account, std::move(items));
              if (!linked) co_return std::unexpected(StoreError(linked.error()));
            }
            thread_wave = micros_since(wave_start);
          }

          // Body references, and each inline body once.
          for (const auto& bg : g->blob_groups) {
            tr.atomic_add(Keyspace::blob(bg.blob.bytes()), static_cast<std::int64_t>(bg.count));
            if (bg.has_inline)
              tr.set(Keyspace::blob_data(bg.blob.bytes()), *plan[bg.inline_from].inline_body);
          }
        }

        // Settled markers of earlier groups (the caller passes only those
        // of this group's tenants) and leftovers of the marker's account.
        auto cleared = co_await detail::clear_markers_in_txn(tr, plan.front().tenant,
                                                             plan.front().account, clear, sweep);
        MIRVAK_CO_TRY(std::move(cleared));
        commit_mark = micros_since(start);
        co_return out;
      });
  if (!result || result->restore.empty()) break;
  // Deletions began after some claims: store those objects again.
  if (round >= kBlobHoldRounds) {
    result = std::unexpected(StoreError::blob(std::string(kBodyDeletedText)));
    break;
  }
  std::sort(result->restore.begin(), result->restore.end());
  result->restore.erase(std::unique(result->restore.begin(), result->restore.end()),
                        result->restore.end());
  std::optional<StoreError> failed;
  for (const BlobId& id : result->restore) {
    auto item = std::find_if(plan.begin(), plan.end(),
                             [&](const PlanItem& it) { return it.blob == id && it.object_body; });
    if (item == plan.end()) continue;
    auto again = co_await store_object(store.db(), store.blobs(), id, item->object_body);
    if (!again) {
      failed = std::move(again).error();
      break;
    }
    for (BlobClaim& c : claims)
      if (c.id == id) c = *again;
  }
  if (failed) {
    result = std::unexpected(std::move(*failed));
    break;
  }
  }
  // Every attempt ran past the time limit. An attempt whose commit result
  // was lost may still have stored the group (a later one that read its
  // marker before it too ran out would have said so): the marker, read
  // once more, tells. When it cannot be read, nothing is certain.
  if (!result && result.error().too_old) {
    auto found = co_await store.db().run(
        [&](kv::Transaction& tr) { return stored_under_marker(tr, plan, marker_key); });
    if (!found) {
      result = std::unexpected(GroupFailure(std::move(found).error()));
    } else if (*found) {
      result = std::move(**found);
      commit_mark = micros_since(start);
    }
  }

  const std::uint64_t total = micros_since(start);
  metrics::BATCH_TXN.observe(static_cast<double>(total) / 1e6);
  if (commit_mark != 0 && commit_mark <= total)
    metrics::BATCH_COMMIT.observe(static_cast<double>(total - commit_mark) / 1e6);
  metrics::BATCH_UID_WAVE.observe(static_cast<double>(uid_wave) / 1e6);
  metrics::BATCH_STATE_WAVE.observe(static_cast<double>(state_wave) / 1e6);
  if (threading) metrics::BATCH_THREAD_WAVE.observe(static_cast<double>(thread_wave) / 1e6);

  if (!result) co_return std::unexpected(std::move(result).error());

  metrics::DELIVERY_BATCHES.inc();
  metrics::DELIVERY_BATCH_ITEMS.inc(n);
  for (const PlanItem& it : plan) {
    if (it.also) it.also->committed();
    if (it.trace) it.trace->written.store(true, std::memory_order_release);
  }
  std::vector<DeliveredMessage> answers;
  answers.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    answers.push_back(DeliveredMessage{.blob_id = plan[i].blob,
                                       .uid = result->uids[i],
                                       .email_state = result->modseqs[i],
                                       .size = plan[i].size});
  for (const auto& ag : full.account_groups) {
    const PlanItem& first = plan[ag.items.front()];
    store.notify_push(first.tenant, first.account);
    const auto indexed = static_cast<std::uint64_t>(
        std::count_if(ag.items.begin(), ag.items.end(), [&](std::size_t i) { return plan[i].fts_terms != nullptr; }));
    if (indexed != 0) store.note_fts_pending(first.tenant, first.account, indexed);
  }
  // The messages owed their analysis, with the bytes still at hand.
  for (std::size_t i = 0; i < n; ++i) {
    const PlanItem& it = plan[i];
    if (!it.fts_terms || !it.fts_terms->empty()) continue;
    store.fts_ahead().offer(Keyspace::fts_pending(it.tenant, it.account, it.mailbox, result->uids[i]),
                            it.inline_body ? it.inline_body : it.object_body, store.fts_analyser_shared(),
                            it.tenant.size() + it.account.size() + it.mailbox.size());
  }
  co_return answers;
}

// The answer of every delivery of a group that failed with `error`; their
// objects go back to the collector.
awaitable<StoreError> group_failed(const Store& store, const std::vector<PlanItem>& plan, const StoreError& error) {
  const std::string display = error.to_string();
  MIRVAK_WARN(kBatchLog, "batched delivery txn failed; failing all waiters", {"error", display},
              {"batch", plan.size()});
  std::vector<BlobId> objects;
  for (const PlanItem& it : plan)
    if (!it.inline_body) objects.push_back(it.blob);
  co_await store.queue_unreferenced(std::move(objects));
  if (error.unavailable()) co_return StoreError::unavailable("batched delivery failed: " + display);
  co_return StoreError::fdb("batched delivery failed: " + display);
}

}  // namespace

awaitable<std::expected<std::vector<DeliveredMessage>, StoreError>> commit_plan(
    const Store& store, const std::vector<PlanItem>& plan, const std::string& marker,
    const std::vector<std::string>& clear) {
  auto r = co_await attempt_plan(store, plan, marker, clear);
  if (r) co_return std::move(*r);
  co_return std::unexpected(co_await group_failed(store, plan, r.error().error));
}

awaitable<GroupCommit> commit_group(const Store& store, const std::vector<PlanItem>& plan,
                                    const std::vector<std::string>& clear, bool sweep, const Overlap& overlap,
                                    const std::vector<std::size_t>& entries) {
  GroupCommit out;
  const std::string marker = new_group_marker();
  auto r = co_await attempt_plan(store, plan, marker, clear, sweep, overlap);
  if (r) {
    out.answers.reserve(r->size());
    for (DeliveredMessage& m : *r) out.answers.emplace_back(std::move(m));
    out.markers.push_back(GroupCommit::Marker{plan.front().tenant, plan.front().account,
                                              group_marker_key(plan, marker)});
    out.cleared = true;
    co_return out;
  }
  if (!r.error().too_old || plan.size() < 2 || (!entries.empty() && entries.size() < 2)) {
    const StoreError failed = co_await group_failed(store, plan, r.error().error);
    out.answers.assign(plan.size(), std::unexpected(failed));
    co_return out;
  }
  // Too slow for one transaction (a loaded machine, a slow store), and
  // nothing of it stored: two halves, each stored the same way.
  metrics::BATCH_GROUP_SPLITS.inc();
  MIRVAK_WARN(kBatchLog, "a delivery group ran past the transaction time limit; storing it in two halves",
              {"batch", plan.size()}, {"error", r.error().error.to_string()});
  // The halves part between entries, never inside one.
  std::size_t half = plan.size() / 2;
  std::vector<std::size_t> first_entries, second_entries;
  if (!entries.empty()) {
    const auto cut = entries.begin() + static_cast<std::ptrdiff_t>(entries.size() / 2);
    first_entries.assign(entries.begin(), cut);
    second_entries.assign(cut, entries.end());
    half = 0;
    for (std::size_t e : first_entries) half += e;
  }
  const auto middle = plan.begin() + static_cast<std::ptrdiff_t>(half);
  GroupCommit first = co_await commit_group(store, std::vector<PlanItem>(plan.begin(), middle), clear, sweep,
                                            Overlap{.read_applied = overlap.read_applied, .applied = nullptr},
                                            first_entries);
  GroupCommit second = co_await commit_group(store, std::vector<PlanItem>(middle, plan.end()),
                                             first.cleared ? std::vector<std::string>{} : clear, sweep, overlap,
                                             second_entries);
  out = std::move(first);
  for (auto& answer : second.answers) out.answers.push_back(std::move(answer));
  for (auto& m : second.markers) out.markers.push_back(std::move(m));
  out.cleared = out.cleared || second.cleared;
  co_return out;
}

// ---- Control -------------------------------------------------------------------

ControlState decide(const ControlState& previous, const ControlSample& sample, std::size_t shards,
                    std::size_t max_batch, std::size_t target_commits) {
  const std::size_t c = previous.active;
  const std::uint8_t k = previous.cooldown;
  const double L = previous.last_items_per_s;
  const std::size_t W = shards;
  const double B = static_cast<double>(max_batch);
  const double T = static_cast<double>(target_commits);
  const std::size_t doubled = std::min(c * 2, W);
  const std::size_t halved = c / 2;

  auto next = [&](std::size_t active, Move move, std::uint8_t cooldown) {
    return ControlState{.active = active,
                        .last_items_per_s = sample.items_per_s,
                        .cooldown = cooldown,
                        .last_move = move};
  };

  const bool product_fits =
      max_batch == 0 || c <= std::numeric_limits<std::uint64_t>::max() / max_batch;
  if ((sample.avg_batch >= 0.5 * B && c < W) ||
      (c < W && product_fits && sample.queued > static_cast<std::uint64_t>(c) * max_batch))
    return next(doubled, Move::Grow, 0);
  if (sample.commits_per_s > 1.2 * T && c >= 2 && k == 0) return next(halved, Move::Shrink, 0);
  if (k > 0 || sample.commits_per_s >= 0.9 * T)
    return next(c, Move::Hold, k > 0 ? static_cast<std::uint8_t>(k - 1) : 0);

  const double g =
      L <= std::numeric_limits<double>::epsilon() ? 0.0 : (sample.items_per_s - L) / L;
  const bool gained = g > 0.15;
  switch (previous.last_move) {
    case Move::Hold:
      return c < W ? next(doubled, Move::Grow, 0) : next(c, Move::Hold, 0);
    case Move::Grow:
      if (gained) return c < W ? next(doubled, Move::Grow, 0) : next(c, Move::Hold, 0);
      return next(std::max<std::size_t>(halved, 1), Move::Hold, 30);
    case Move::Shrink:
      if (gained) return c >= 2 ? next(halved, Move::Shrink, 0) : next(c, Move::Hold, 0);
      return next(doubled, Move::Hold, 30);
  }
  return next(c, Move::Hold, 0);
}

// ---- SipHash-1-3 ---------------------------------------------------------------

namespace {

constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
};

}  // namespace

std::uint64_t siphash(std::string_view bytes, std::uint64_t k0, std::uint64_t k1, int c_rounds,
                      int d_rounds) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  const std::size_t len = bytes.size();
  const std::size_t whole = len - len % 8;
  auto word = [&](std::size_t at, std::size_t count) {
    std::uint64_t m = 0;
    for (std::size_t i = 0; i < count; ++i)
      m |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    return m;
  };
  for (std::size_t at = 0; at < whole; at += 8) {
    const std::uint64_t m = word(at, 8);
    s.v3 ^= m;
    for (int r = 0; r < c_rounds; ++r) s.round();
    s.v0 ^= m;
  }
  const std::uint64_t last = word(whole, len - whole) | (static_cast<std::uint64_t>(len) << 56);
  s.v3 ^= last;
  for (int r = 0; r < c_rounds; ++r) s.round();
  s.v0 ^= last;
  s.v2 ^= 0xff;
  for (int r = 0; r < d_rounds; ++r) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t siphash13(std::string_view bytes) { return siphash(bytes, 0, 0, 1, 3); }

// ---- Start-up settings ---------------------------------------------------------

namespace {

constexpr core::env::Var kBatcherVars[] = {
    {.name = "MIRVAK_DELIVER_BATCH",
     .kind = core::env::Kind::text,
     .default_text = "64",
     .help = "deliveries one group-commit transaction takes at most; 0 or off: no batching"},
    {.name = "MIRVAK_DELIVER_WORKERS",
     .kind = core::env::Kind::number,
     .default_text = "8",
     .help = "delivery group-commit shards (at most 64)",
     .on_bad = core::env::OnBad::silent},
    {.name = "MIRVAK_DELIVER_TARGET_COMMITS",
     .kind = core::env::Kind::number,
     .default_text = "60",
     .help = "group-commit transactions per second the batcher steers toward",
     .on_bad = core::env::OnBad::silent},
};

}  // namespace

std::optional<BatcherConfig> batcher_config(const core::env::Source& env) {
  const core::env::Config cfg = core::env::read(env, kBatcherVars);
  const std::string batch(cfg.text_or_default("MIRVAK_DELIVER_BATCH"));
  if (batch == "0" || batch == "off") {
    MIRVAK_INFO(kBatchLog, "delivery batching off (per-message txns)");
    return std::nullopt;
  }
  auto max_batch = core::env::parse_unsigned(batch, 64);
  if (!max_batch) {
    MIRVAK_WARN(kBatchLog, "unparseable MIRVAK_DELIVER_BATCH; batching off", {"value", batch});
    return std::nullopt;
  }
  BatcherConfig c;
  c.max_batch = *max_batch;
  if (c.max_batch > kMaxGroupDeliveries) {
    MIRVAK_WARN(kBatchLog, "MIRVAK_DELIVER_BATCH is above what one commit group can hold; using the largest",
                {"value", batch}, {"max_batch", std::uint64_t{kMaxGroupDeliveries}});
    c.max_batch = kMaxGroupDeliveries;
  }
  c.max_workers = cfg.u64("MIRVAK_DELIVER_WORKERS", 8);
  c.target_commits = cfg.u64("MIRVAK_DELIVER_TARGET_COMMITS", 60);
  MIRVAK_INFO(kBatchLog, "delivery group-commit batching on (adaptive)", {"max_batch", c.max_batch},
              {"max_workers", c.max_workers}, {"target_commits", c.target_commits});
  return c;
}

// ---- The batcher ---------------------------------------------------------------

struct DeliveryBatcher::Core {
  Core(Store s, asio::any_io_executor ex) : store(std::move(s)), executor(std::move(ex)) {}
  Store store;
  asio::any_io_executor executor;
  std::size_t max_batch = 1;
  std::vector<std::unique_ptr<Queue>> queues;
  // Items sent to each shard and not yet taken by its worker.
  std::vector<std::unique_ptr<std::atomic<std::uint64_t>>> depth;
  std::vector<std::unique_ptr<ShardMarkers>> markers;
  // Groups of each shard being committed, by its worker or by a delivery
  // that found the shard idle and committed itself (see deliver_flagged).
  std::vector<std::unique_ptr<std::atomic<std::uint64_t>>> committing;
  // Deliveries committing on their own; shutdown waits for them.
  std::atomic<std::uint64_t> direct{0};
  std::atomic<std::size_t> active{1};
  std::atomic<std::uint64_t> queued{0};
  // Set once the batcher stops taking deliveries (shutdown, or the last
  // handle gone).
  std::atomic<bool> closed{false};
  // One message from each worker as it ends.
  std::unique_ptr<net::Channel<bool>> ended;
};

// What the handles share; when the last one goes, every worker finishes
// what is queued and ends.
struct DeliveryBatcher::Front {
  explicit Front(std::shared_ptr<Core> c) : core(std::move(c)) {}
  Front(const Front&) = delete;
  Front& operator=(const Front&) = delete;
  ~Front() {
    // After shutdown the workers are gone: nothing is sent, nothing spawned.
    if (core->closed.exchange(true)) return;
    for (auto& queue : core->queues) {
      QueueItem stop;
      stop.stop = true;
      if (queue->try_send(boost::system::error_code{}, std::move(stop))) continue;
      asio::co_spawn(
          core->executor,
          [](std::shared_ptr<Core> keep, Queue* q) -> awaitable<void> {
            QueueItem last;
            last.stop = true;
            co_await q->async_send(boost::system::error_code{}, std::move(last),
                                   asio::as_tuple(asio::use_awaitable));
            (void)keep;
          }(core, queue.get()),
          asio::detached);
    }
  }
  std::shared_ptr<Core> core;
};

namespace {

// Settled markers a worker keeps for later transactions at most; more are
// cleared at once.
constexpr std::size_t kMaxPendingMarkers = 64;
// A worker's takes of which one sweeps leftover markers of its first account.
constexpr std::uint64_t kSweepEveryTakes = 16;
// A shard's takes on their way at once (each reading the state the one
// before it left). Four measured no faster than two.
constexpr std::size_t kTakesOnTheirWay = 2;

// Drops settled delivery markers, one transaction per account (each
// writes only its own account's keys; a fenced tenant's are left to the
// sweep of old markers).
awaitable<void> clear_markers(const Store& store, std::vector<PendingMarker>& pending) {
  std::vector<PendingMarker> kept;
  std::map<std::pair<std::string, std::string>, std::vector<std::string>> by_account;
  for (PendingMarker& m : pending)
    by_account[{std::move(m.tenant), std::move(m.account)}].push_back(std::move(m.key));
  for (auto& [owner, keys] : by_account) {
    const auto& [tenant, account] = owner;
    if (!store.fence_check(tenant)) continue;
    auto r = co_await store.db().run(
        [&](kv::Transaction& tr) -> awaitable<std::expected<void, StoreError>> {
          for (const std::string& key : keys) tr.clear(key);
          co_return std::expected<void, StoreError>{};
        });
    if (r) continue;
    MIRVAK_WARN(kBatchLog, "delivery markers not cleared; kept for the next transaction",
                {"error", r.error().to_string()}, {"markers", keys.size()});
    for (std::string& key : keys) kept.push_back(PendingMarker{tenant, account, std::move(key)});
  }
  pending = std::move(kept);
}

// Takes every pending marker out of `m`.
std::vector<PendingMarker> take_markers(ShardMarkers& m) {
  std::lock_guard lock(m.mu);
  return std::exchange(m.pending, {});
}

// Puts markers back into `m` for a later transaction.
void keep_markers(ShardMarkers& m, std::vector<PendingMarker> markers) {
  if (markers.empty()) return;
  std::lock_guard lock(m.mu);
  for (PendingMarker& marker : markers) m.pending.push_back(std::move(marker));
}

// One commit group: store it, answer every waiter, and remember its marker
// for a later transaction to clear. Settled markers of the group's own
// tenants ride along with it (their write fence was checked when their
// deliveries were queued); others wait.
awaitable<std::vector<Answer>> commit_items(const Store& store, const std::vector<PlanItem>& plan,
                                            ShardMarkers& markers, bool sweep, const Overlap& overlap = {},
                                            const std::vector<std::size_t>& entries = {}) {
  std::vector<std::string_view> tenants;
  for (const PlanItem& it : plan) tenants.emplace_back(it.tenant);
  std::sort(tenants.begin(), tenants.end());
  std::vector<std::string> clear;
  std::vector<PendingMarker> riding;
  std::vector<PendingMarker> waiting;
  for (PendingMarker& m : take_markers(markers)) {
    if (std::binary_search(tenants.begin(), tenants.end(), std::string_view(m.tenant))) {
      clear.push_back(m.key);
      riding.push_back(std::move(m));
    } else {
      waiting.push_back(std::move(m));
    }
  }
  keep_markers(markers, std::move(waiting));
  GroupCommit r = co_await commit_group(store, plan, clear, sweep, overlap, entries);
  // Nothing was cleared when nothing committed: the markers that rode along stay.
  if (!r.cleared) keep_markers(markers, std::move(riding));
  keep_markers(markers, std::move(r.markers));
  co_return std::move(r.answers);
}

// The same for entries taken from the shard's queue: every waiter is
// answered. A unit's copies (deliver_together) stay together: never in two
// transactions.
awaitable<void> commit_batch(const Store& store, std::vector<QueueItem> items, ShardMarkers& markers,
                             bool sweep, const Overlap& overlap = {}) {
  std::vector<PlanItem> plan;
  std::vector<std::size_t> entries;
  bool units = false;
  plan.reserve(items.size());
  entries.reserve(items.size());
  for (QueueItem& qi : items) {
    if (qi.unit_reply) {
      units = true;
      entries.push_back(qi.unit.size());
      for (PlanItem& it : qi.unit) plan.push_back(std::move(it));
    } else {
      entries.push_back(1);
      plan.push_back(std::move(qi.item));
    }
  }
  if (!units) entries.clear();
  std::vector<Answer> answers = co_await commit_items(store, plan, markers, sweep, overlap, entries);
  std::size_t at = 0;
  for (QueueItem& qi : items) {
    if (qi.unit_reply) {
      UnitAnswer mine(std::make_move_iterator(answers.begin() + static_cast<std::ptrdiff_t>(at)),
                      std::make_move_iterator(answers.begin() + static_cast<std::ptrdiff_t>(at + qi.unit.size())));
      at += qi.unit.size();
      qi.unit_reply->send(std::move(mine));
    } else {
      qi.reply->send(std::move(answers[at++]));
    }
  }
}

// Clears every pending marker of `m` in transactions of their own, keeping
// those that could not be cleared.
awaitable<void> clear_shard_markers(const Store& store, ShardMarkers& m) {
  std::vector<PendingMarker> pending = take_markers(m);
  if (pending.empty()) co_return;
  co_await clear_markers(store, pending);
  keep_markers(m, std::move(pending));
}

// The copies of one delivery, checked and in their stored form.
struct PreparedUnit {
  std::vector<PlanItem> plan;
  std::vector<std::size_t> copy_of;                      // the copy of each plan item
  std::vector<std::optional<DeliveredMessage>> earlier;  // per copy: stored by an earlier attempt
  std::vector<FtsPendingBoard::Writing> writing;         // until answered, the indexer waits
};

// The object-store bodies of `plan` back to the collector (nothing of them
// was stored).
awaitable<void> release_objects(const Store& store, const std::vector<PlanItem>& plan) {
  std::vector<BlobId> objects;
  for (const PlanItem& it : plan)
    if (!it.inline_body) objects.push_back(it.blob);
  if (!objects.empty()) co_await store.queue_unreferenced(std::move(objects));
}

// deliver_flagged's checks and stored form for each copy; the first refusal
// refuses the whole delivery (bodies already written go back).
awaitable<std::expected<PreparedUnit, StoreError>> prepare_unit(const Store& store, std::vector<Copy>& copies) {
  PreparedUnit u;
  u.earlier.resize(copies.size());
  for (std::size_t i = 0; i < copies.size(); ++i) {
    Copy& c = copies[i];
    std::optional<StoreError> bad;
    if (auto fenced = store.fence_check(c.tenant); !fenced) {
      bad.emplace(std::move(fenced).error());
    } else if (auto valid = validate_flags(c.flags); !valid) {
      bad.emplace(std::move(valid).error());
    } else {
      c.mailbox = canonical_mailbox_path(c.mailbox);
      if (auto texts = detail::check_write_texts(c.tenant, c.account, c.mailbox, c.audit_id); !texts)
        bad.emplace(std::move(texts).error());
      else if (c.token && c.token_use == TokenUse::New)
        if (auto ok = validate_token(*c.token); !ok) bad.emplace(std::move(ok).error());
    }
    if (!bad && c.token && c.token_use != TokenUse::New) {
      auto earlier = co_await store.find_appended(c.tenant, c.account, *c.token);
      if (!earlier) {
        bad.emplace(std::move(earlier).error());
      } else if (*earlier) {
        u.earlier[i] = std::move(**earlier);
        continue;
      }
    }
    if (!bad) {
      auto prepared = co_await store.prepare_stored(c.tenant, c.account, c.raw);
      if (!prepared) {
        bad.emplace(std::move(prepared).error());
      } else {
        auto fts_terms = prepared->replaced ? nullptr : detail::fts_owed_of(store);
        if (fts_terms) u.writing.push_back(store.fts_pending_board().writing());
        u.plan.push_back(PlanItem{.tenant = std::move(c.tenant),
                                  .account = std::move(c.account),
                                  .mailbox = std::move(c.mailbox),
                                  .flags = std::move(c.flags),
                                  .ids = std::move(prepared->ids),
                                  .audit_id = std::move(c.audit_id),
                                  .token = std::move(c.token),
                                  .inline_body = std::move(prepared->inline_body),
                                  .blob = prepared->blob,
                                  .size = prepared->size,
                                  .claim = std::move(prepared->claim),
                                  .object_body = std::move(prepared->object_body),
                                  .summary = std::move(prepared->summary),
                                  .sort_texts = std::move(prepared->sort_texts),
                                  .fts_terms = std::move(fts_terms),
                                  .also = std::move(c.also),
                                  .trace = std::move(c.trace)});
        u.copy_of.push_back(i);
      }
    }
    if (bad) {
      co_await release_objects(store, u.plan);
      co_return std::unexpected(std::move(*bad));
    }
  }
  co_return std::move(u);
}

// What each copy of one delivery adds to a group, a body shared by several
// copies counted once.
std::vector<ItemCost> copy_costs(const std::vector<PlanItem>& plan) {
  std::vector<ItemCost> costs;
  std::vector<std::string_view> bodies;
  costs.reserve(plan.size());
  for (const PlanItem& it : plan) {
    ItemCost cost = cost_of(it);
    if (cost.inline_bytes != 0) {
      if (std::find(bodies.begin(), bodies.end(), it.blob.raw()) != bodies.end()) cost.inline_bytes = 0;
      else bodies.push_back(it.blob.raw());
    }
    costs.push_back(cost);
  }
  return costs;
}

// Whether the copies of one delivery exceed what one commit group carries.
bool oversized(const std::vector<PlanItem>& plan) { return cut_commit_groups(copy_costs(plan)).size() > 1; }

// The cost of one delivery's copies as one queue entry.
ItemCost unit_cost(const std::vector<PlanItem>& plan) {
  ItemCost sum{.inline_bytes = 0, .record_bytes = 0, .deliveries = plan.size()};
  for (const ItemCost& c : copy_costs(plan)) {
    sum.inline_bytes += c.inline_bytes;
    sum.record_bytes += c.record_bytes;
  }
  return sum;
}

// Stores the prepared copies of one delivery as one commit group, never
// split (deliver_together), its marker left in `markers`; copies beyond what
// one group may carry are stored group after group. One answer per copy.
awaitable<std::vector<Answer>> commit_prepared(const Store& store, const std::vector<PlanItem>& plan,
                                               ShardMarkers& markers, bool sweep, const Overlap& overlap = {}) {
  const std::vector<ItemCost> costs = copy_costs(plan);
  const std::vector<std::size_t> sizes = cut_commit_groups(costs);
  if (sizes.size() <= 1) {
    const std::vector<std::size_t> whole(1, plan.size());
    co_return co_await commit_items(store, plan, markers, sweep, overlap, whole);
  }
  // More than one transaction may carry: stored group after group.
  MIRVAK_WARN(kBatchLog, "a delivery's copies exceed one commit group; storing them in several",
              {"copies", plan.size()}, {"groups", sizes.size()});
  std::vector<Answer> answers;
  std::size_t at = 0;
  for (std::size_t k = 0; k < sizes.size(); ++k) {
    const std::vector<PlanItem> part(plan.begin() + static_cast<std::ptrdiff_t>(at),
                                     plan.begin() + static_cast<std::ptrdiff_t>(at + sizes[k]));
    at += sizes[k];
    Overlap o{.read_applied = overlap.read_applied, .applied = k + 1 == sizes.size() ? overlap.applied : nullptr};
    for (Answer& a : co_await commit_items(store, part, markers, sweep, o)) answers.push_back(std::move(a));
  }
  co_return answers;
}

// The answer of deliver_together: the copies stored by an earlier attempt
// and the answers of those stored now, in copy order, or the first failure.
std::expected<std::vector<DeliveredMessage>, StoreError> unit_answer(PreparedUnit& u, std::vector<Answer> answers) {
  std::vector<DeliveredMessage> out(u.earlier.size());
  for (std::size_t i = 0; i < u.earlier.size(); ++i)
    if (u.earlier[i]) out[i] = std::move(*u.earlier[i]);
  for (std::size_t k = 0; k < answers.size(); ++k) {
    if (!answers[k]) return std::unexpected(std::move(answers[k]).error());
    out[u.copy_of[k]] = std::move(*answers[k]);
  }
  return out;
}

// One take of a shard on its way: `applied` fires once the store holds its
// last group's writes (or it failed), `done` once every waiter is answered.
struct Flight {
  std::shared_ptr<core::Wakeup> applied = std::make_shared<core::Wakeup>();
  std::shared_ptr<core::Wakeup> done = std::make_shared<core::Wakeup>();
};

// Whether many settled markers wait in `markers`: then cleared at once.
bool many_markers(ShardMarkers& markers) {
  std::lock_guard lock(markers.mu);
  return markers.pending.size() > kMaxPendingMarkers;
}

// Commits one take, group after group in queue order, and answers each
// waiter. With `flight`, the take runs on a task of its own beside the
// worker: its groups read the state the shard's previous take left (its
// sync may still run), and the last group tells the worker when its writes
// are in the store.
awaitable<void> commit_take(std::shared_ptr<DeliveryBatcher::Core> core, std::size_t shard,
                            std::vector<QueueItem> taken, std::shared_ptr<Flight> flight) {
  std::atomic<std::uint64_t>& committing = *core->committing[shard];
  ShardMarkers& markers = *core->markers[shard];
  // Released however the task ends, so that the worker and the shard's
  // idle test never wait for a take that is gone.
  struct Finish {
    std::atomic<std::uint64_t>* committing;
    Flight* flight;
    ~Finish() {
      committing->fetch_sub(1, std::memory_order_acq_rel);
      if (flight) {
        flight->applied->notify();
        flight->done->notify();
      }
    }
  };
  Finish finish{&committing, flight.get()};

  // Commit groups that fit one transaction and one marker, in queue order.
  std::vector<ItemCost> costs;
  costs.reserve(taken.size());
  for (const QueueItem& qi : taken) costs.push_back(qi.unit_reply ? unit_cost(qi.unit) : cost_of(qi.item));
  // Leftover markers (of a crash, a restart) are swept by one take in
  // kSweepEveryTakes: the sweep's range read costs a seek in every sorted
  // run of the store, and there is rarely anything to find.
  const bool sweep = markers.cycles.load(std::memory_order_relaxed) % kSweepEveryTakes == 0;
  const std::vector<std::size_t> sizes = cut_commit_groups(costs);
  std::size_t at = 0;
  for (std::size_t k = 0; k < sizes.size(); ++k) {
    std::vector<QueueItem> group_items;
    group_items.reserve(sizes[k]);
    for (std::size_t j = 0; j < sizes[k]; ++j) group_items.push_back(std::move(taken[at + j]));
    at += sizes[k];
    Overlap overlap;
    if (flight) {
      overlap.read_applied = true;
      if (k + 1 == sizes.size()) overlap.applied = flight->applied;
    }
    // A unit too large for any group is stored as
    // deliver_together's own road does, group after group.
    if (sizes[k] == 1 && group_items.front().unit_reply && oversized(group_items.front().unit)) {
      QueueItem& unit = group_items.front();
      UnitAnswer answers = co_await commit_prepared(core->store, unit.unit, markers, sweep, overlap);
      unit.unit_reply->send(std::move(answers));
      continue;
    }
    co_await commit_batch(core->store, std::move(group_items), markers, sweep, overlap);
  }
  markers.cycles.fetch_add(1, std::memory_order_relaxed);

  // Markers ride along with the next transaction of their tenant; a
  // shard holding many clears them on its own. Those of a shard that
  // stays idle are cleared by the control task: clearing them here, as
  // soon as the queue is empty, would put a commit of its own between
  // this group and the next delivery (at light load, one per message).
  if (many_markers(markers)) co_await clear_shard_markers(core->store, markers);
}

awaitable<void> run_worker(std::shared_ptr<DeliveryBatcher::Core> core, std::size_t shard) {
  Queue& queue = *core->queues[shard];
  std::atomic<std::uint64_t>& depth = *core->depth[shard];
  std::atomic<std::uint64_t>& committing = *core->committing[shard];
  ShardMarkers& markers = *core->markers[shard];
  // On a store whose transactions can read applied state, a take commits on
  // a task of its own, and the worker takes the next deliveries as soon as
  // the store holds the last take's writes: the next group is resolved and
  // written while the last one syncs (one sync covers what was written
  // before it began), instead of after. At most kTakesOnTheirWay takes of a
  // shard are on their way; each is answered after its own sync.
  const bool overlap = core->store.db().reads_applied();
  // The takes on their way, oldest first.
  std::deque<std::shared_ptr<Flight>> flights;
  bool stopping = false;
  while (!stopping) {
    auto [ec, first] = co_await queue.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    std::vector<QueueItem> taken;
    if (first.stop) stopping = true;
    else taken.push_back(std::move(first));
    // What queued up meanwhile joins this take.
    if (!flights.empty()) co_await flights.back()->applied->wait();
    while (flights.size() >= kTakesOnTheirWay) {
      co_await flights.front()->done->wait();
      flights.pop_front();
    }
    while (!stopping && taken.size() < core->max_batch) {
      const bool got = queue.try_receive([&](boost::system::error_code e, QueueItem v) {
        if (e) return;
        if (v.stop) stopping = true;
        else taken.push_back(std::move(v));
      });
      if (!got) break;
    }
    if (taken.empty()) break;

    const std::uint64_t n = taken.size();
    // Counted as committing before the items leave the queue's count: a
    // delivery that finds the shard idle commits on its own.
    committing.fetch_add(1, std::memory_order_acq_rel);
    saturating_sub(core->queued, n);
    saturating_sub(depth, n);
    metrics::BATCH_QUEUE_DEPTH_SUM.inc(n + depth.load(std::memory_order_relaxed));
    metrics::BATCH_CYCLES.inc();

    if (!overlap) {
      co_await commit_take(core, shard, std::move(taken), nullptr);
      continue;
    }
    auto flight = std::make_shared<Flight>();
    asio::co_spawn(core->executor, commit_take(core, shard, std::move(taken), flight), asio::detached);
    flights.push_back(std::move(flight));
  }
  for (auto& flight : flights) co_await flight->done->wait();
  co_await clear_shard_markers(core->store, markers);
  core->ended->try_send(boost::system::error_code{}, true);
}

awaitable<void> run_control(std::shared_ptr<DeliveryBatcher::Core> core,
                            std::weak_ptr<DeliveryBatcher::Front> front, std::size_t shards,
                            std::size_t max_batch, std::size_t target_commits) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::uint64_t last_batches = metrics::DELIVERY_BATCHES.value();
  std::uint64_t last_items = metrics::DELIVERY_BATCH_ITEMS.value();
  ControlState state{.active = shards, .last_items_per_s = 0.0, .cooldown = 0, .last_move = Move::Hold};
  std::vector<std::uint64_t> last_cycles(core->markers.size(), 0);
  for (;;) {
    timer.expires_after(std::chrono::seconds(2));
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec || front.expired() || core->closed.load()) co_return;
    // Settled markers of shards that took nothing since the last tick.
    for (std::size_t i = 0; i < core->markers.size(); ++i) {
      const std::uint64_t cycles = core->markers[i]->cycles.load(std::memory_order_relaxed);
      const bool idle = cycles == last_cycles[i] && core->depth[i]->load(std::memory_order_relaxed) == 0;
      last_cycles[i] = cycles;
      if (idle) co_await clear_shard_markers(core->store, *core->markers[i]);
    }
    if (front.expired() || core->closed.load()) co_return;
    const std::uint64_t batches = metrics::DELIVERY_BATCHES.value();
    const std::uint64_t items = metrics::DELIVERY_BATCH_ITEMS.value();
    const std::uint64_t d_batches = batches >= last_batches ? batches - last_batches : 0;
    const std::uint64_t d_items = items >= last_items ? items - last_items : 0;
    last_batches = batches;
    last_items = items;
    const ControlSample sample{
        .commits_per_s = static_cast<double>(d_batches) * 0.5,
        .items_per_s = static_cast<double>(d_items) * 0.5,
        .avg_batch = d_batches > 0 ? static_cast<double>(d_items) / static_cast<double>(d_batches)
                                   : 0.0,
        .queued = core->queued.load(std::memory_order_relaxed)};
    const std::size_t before = state.active;
    state = decide(state, sample, shards, max_batch, target_commits);
    if (state.active != before) {
      core->active.store(state.active, std::memory_order_relaxed);
      metrics::BATCH_RESIZES.inc();
      MIRVAK_INFO(kBatchLog, "delivery batcher resized", {"from", before}, {"to", state.active},
                  {"commits_per_s", sample.commits_per_s}, {"items_per_s", sample.items_per_s},
                  {"avg_batch", sample.avg_batch});
    }
    MIRVAK_DEBUG(kBatchLog, "batcher control tick", {"active", state.active},
                 {"commits_per_s", sample.commits_per_s}, {"items_per_s", sample.items_per_s},
                 {"avg_batch", sample.avg_batch}, {"queued", sample.queued},
                 {"cooldown", static_cast<unsigned>(state.cooldown)});
    metrics::set(metrics::BATCH_ACTIVE_WORKERS, state.active);
  }
}

}  // namespace

DeliveryBatcher DeliveryBatcher::spawn_adaptive(const asio::any_io_executor& executor, Store store,
                                                std::uint64_t max_batch, std::uint64_t max_workers,
                                                std::uint64_t target_commits) {
  const std::size_t shards =
      max_workers == 0 ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(max_workers, kMaxShards));
  // A take never exceeds what one group's marker can hold (groups are cut
  // further by size); that also keeps the queue's 8 x max_batch small.
  const std::size_t batch =
      static_cast<std::size_t>(std::clamp<std::uint64_t>(max_batch, 1, kMaxGroupDeliveries));
  const std::size_t target =
      static_cast<std::size_t>(std::max<std::uint64_t>(target_commits, 1));

  auto core = std::make_shared<Core>(std::move(store), executor);
  core->max_batch = batch;
  core->active.store(shards, std::memory_order_relaxed);
  for (std::size_t i = 0; i < shards; ++i) {
    core->queues.push_back(std::make_unique<Queue>(executor, 8 * batch));
    core->depth.push_back(std::make_unique<std::atomic<std::uint64_t>>(0));
    core->committing.push_back(std::make_unique<std::atomic<std::uint64_t>>(0));
    core->markers.push_back(std::make_unique<ShardMarkers>());
  }
  core->ended = std::make_unique<net::Channel<bool>>(executor, shards);
  for (std::size_t i = 0; i < shards; ++i)
    asio::co_spawn(executor, run_worker(core, i), asio::detached);

  DeliveryBatcher batcher;
  batcher.front_ = std::make_shared<Front>(core);
  asio::co_spawn(executor, run_control(core, batcher.front_, shards, batch, target),
                 asio::detached);
  return batcher;
}

std::size_t DeliveryBatcher::shards() const { return front_->core->queues.size(); }

awaitable<void> DeliveryBatcher::shutdown() const {
  const std::shared_ptr<Front> front = front_;
  const std::shared_ptr<Core> core = front->core;
  if (core->closed.exchange(true)) co_return;
  // Behind what each shard already holds: its worker commits that first.
  for (auto& queue : core->queues) {
    QueueItem stop;
    stop.stop = true;
    co_await queue->async_send(boost::system::error_code{}, std::move(stop), asio::as_tuple(asio::use_awaitable));
  }
  for (std::size_t i = 0; i < core->queues.size(); ++i)
    co_await core->ended->async_receive(asio::as_tuple(asio::use_awaitable));
  // Deliveries that began committing on their own before the stop finish.
  if (core->direct.load() != 0) {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    while (core->direct.load() != 0) {
      pause.expires_after(std::chrono::milliseconds(1));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
  // Deliveries that slipped in behind the stop are refused, not left
  // waiting: blocked senders are cancelled, queued ones dropped unanswered.
  for (auto& queue : core->queues) {
    queue->cancel();
    while (queue->try_receive([](boost::system::error_code, QueueItem) {})) {
    }
    queue->close();
  }
}

std::size_t DeliveryBatcher::active() const {
  return front_->core->active.load(std::memory_order_relaxed);
}

std::size_t DeliveryBatcher::shard_of(std::string_view tenant, std::string_view account) const {
  std::string bytes;
  bytes.reserve(tenant.size() + account.size() + 2);
  bytes.append(tenant).push_back('\xff');
  bytes.append(account).push_back('\xff');
  const std::uint64_t slot = siphash13(bytes) & 0xFFF;
  const std::size_t n = std::clamp<std::size_t>(active(), 1, shards());
  return static_cast<std::size_t>(slot % n);
}

awaitable<std::expected<DeliveredMessage, StoreError>> DeliveryBatcher::deliver_flagged(
    std::string tenant, std::string account, std::string mailbox, std::string_view raw,
    std::vector<std::string> flags, std::optional<std::string> audit_id,
    std::optional<std::string> token, std::shared_ptr<const TxnPart> also,
    std::shared_ptr<const trace::Note> trace, TokenUse token_use) const {
  // Holds the batcher for the whole call, whatever the caller does with its
  // handle meanwhile.
  const std::shared_ptr<Front> front = front_;
  Core& core = *front->core;
  if (core.closed.load()) co_return std::unexpected(StoreError::fdb("delivery batcher stopped"));

  auto fenced = core.store.fence_check(tenant);
  if (!fenced) co_return std::unexpected(std::move(fenced).error());
  // The same flag check as a single append: a batch must not store what
  // the single road refuses.
  auto valid = validate_flags(flags);
  if (!valid) co_return std::unexpected(std::move(valid).error());
  mailbox = canonical_mailbox_path(mailbox);
  auto texts = detail::check_write_texts(tenant, account, mailbox, audit_id);
  if (!texts) co_return std::unexpected(std::move(texts).error());

  if (token && token_use == TokenUse::New) {
    auto ok = validate_token(*token);
    if (!ok) co_return std::unexpected(std::move(ok).error());
  } else if (token) {
    auto earlier = co_await core.store.find_appended(tenant, account, *token);
    if (!earlier) co_return std::unexpected(std::move(earlier).error());
    if (*earlier) co_return **earlier;
  }

  auto prepared = co_await core.store.prepare_stored(tenant, account, raw);
  if (!prepared) co_return std::unexpected(std::move(prepared).error());

  auto [reply, answer] = net::make_reply<Answer>(co_await asio::this_coro::executor);
  // A delivery with parts goes to the first shard, whatever its account:
  // parts mostly update records that many deliveries share (a sender
  // domain's counts), so one worker stores them all, many to a transaction,
  // rather than the shards' transactions conflicting on those records and
  // retrying each other.
  const std::size_t shard = also ? 0 : shard_of(tenant, account);
  // A sealed copy's plain bytes leave no terms behind; the others' terms
  // the indexer works out from the stored bytes.
  auto fts_terms = prepared->replaced ? nullptr : detail::fts_owed_of(core.store);
  // Until this delivery is answered (its commit noted, or failed) the store
  // is not quiet for the indexer.
  const auto writing = fts_terms ? core.store.fts_pending_board().writing() : FtsPendingBoard::Writing();
  QueueItem item;
  item.item = PlanItem{.tenant = std::move(tenant),
                       .account = std::move(account),
                       .mailbox = std::move(mailbox),
                       .flags = std::move(flags),
                       .ids = std::move(prepared->ids),
                       .audit_id = std::move(audit_id),
                       .token = std::move(token),
                       .inline_body = std::move(prepared->inline_body),
                       .blob = prepared->blob,
                       .size = prepared->size,
                       .claim = std::move(prepared->claim),
                       .object_body = std::move(prepared->object_body),
                       .summary = std::move(prepared->summary),
                       .sort_texts = std::move(prepared->sort_texts),
                       .fts_terms = std::move(fts_terms),
                       .also = std::move(also),
                       .trace = std::move(trace)};

  // The shard idle (nothing queued, no group committing): the delivery
  // commits here, on its own task, saving the hand-over to the worker and
  // back (two wake-ups of a runtime thread, each waiting for a core on a
  // busy machine). A delivery with parts always goes to its worker.
  std::atomic<std::uint64_t>& committing = *core.committing[shard];
  std::uint64_t idle = 0;
  if (!item.item.also && core.depth[shard]->load(std::memory_order_acquire) == 0 &&
      committing.compare_exchange_strong(idle, 1, std::memory_order_acq_rel)) {
    // Released however this task ends (an exception, a cancelled wait),
    // so that the shard does not stay busy and shutdown does not wait.
    struct Hold {
      std::atomic<std::uint64_t>* committing;
      std::atomic<std::uint64_t>* direct;
      void release_shard() {
        if (committing) committing->fetch_sub(1, std::memory_order_acq_rel);
        committing = nullptr;
      }
      ~Hold() {
        release_shard();
        direct->fetch_sub(1);
      }
    };
    core.direct.fetch_add(1);
    Hold hold{&committing, &core.direct};
    if (!core.closed.load()) {
      ShardMarkers& markers = *core.markers[shard];
      const bool sweep = markers.cycles.load(std::memory_order_relaxed) % kSweepEveryTakes == 0;
      std::vector<PlanItem> plan;
      plan.push_back(std::move(item.item));
      std::vector<Answer> answers = co_await commit_items(core.store, plan, markers, sweep);
      markers.cycles.fetch_add(1, std::memory_order_relaxed);
      hold.release_shard();
      if (many_markers(markers)) co_await clear_shard_markers(core.store, markers);
      co_return std::move(answers.front());
    }
  }

  item.reply.emplace(std::move(reply));
  core.queued.fetch_add(1, std::memory_order_relaxed);
  core.depth[shard]->fetch_add(1, std::memory_order_relaxed);
  auto [ec] = co_await core.queues[shard]->async_send(boost::system::error_code{}, std::move(item),
                                                      asio::as_tuple(asio::use_awaitable));
  if (ec) {
    saturating_sub(*core.depth[shard], 1);
    co_return std::unexpected(StoreError::fdb("delivery batcher stopped"));
  }
  auto got = co_await answer.receive();
  if (!got) co_return std::unexpected(StoreError::fdb("delivery batcher dropped response"));
  co_return std::move(*got);
}

awaitable<std::expected<std::vector<DeliveredMessage>, StoreError>> DeliveryBatcher::deliver_together(
    std::vector<Copy> copies) const {
  const std::shared_ptr<Front> front = front_;
  Core& core = *front->core;
  if (core.closed.load()) co_return std::unexpected(StoreError::fdb("delivery batcher stopped"));
  auto prepared = co_await prepare_unit(core.store, copies);
  if (!prepared) co_return std::unexpected(std::move(prepared).error());
  PreparedUnit& u = *prepared;
  if (u.plan.empty()) co_return unit_answer(u, {});
  // To the first copy's shard, whose worker stores it between its other
  // groups (with parts, to the first shard, as deliver_flagged does).
  bool parts = false;
  for (const PlanItem& it : u.plan) parts = parts || it.also != nullptr;
  const std::size_t shard = parts ? 0 : shard_of(u.plan.front().tenant, u.plan.front().account);
  std::vector<BlobId> objects;
  for (const PlanItem& it : u.plan)
    if (!it.inline_body) objects.push_back(it.blob);
  auto [reply, answer] = net::make_reply<UnitAnswer>(co_await asio::this_coro::executor);
  QueueItem item;
  item.unit = std::move(u.plan);
  item.unit_reply.emplace(std::move(reply));
  core.queued.fetch_add(1, std::memory_order_relaxed);
  core.depth[shard]->fetch_add(1, std::memory_order_relaxed);
  auto [ec] = co_await core.queues[shard]->async_send(boost::system::error_code{}, std::move(item),
                                                      asio::as_tuple(asio::use_awaitable));
  if (ec) {
    saturating_sub(*core.depth[shard], 1);
    if (!objects.empty()) co_await core.store.queue_unreferenced(std::move(objects));
    co_return std::unexpected(StoreError::fdb("delivery batcher stopped"));
  }
  auto got = co_await answer.receive();
  if (!got) co_return std::unexpected(StoreError::fdb("delivery batcher dropped response"));
  co_return unit_answer(u, std::move(*got));
}

awaitable<std::expected<std::vector<DeliveredMessage>, StoreError>> deliver_together(const Store& store,
                                                                                    std::vector<Copy> copies) {
  auto prepared = co_await prepare_unit(store, copies);
  if (!prepared) co_return std::unexpected(std::move(prepared).error());
  PreparedUnit& u = *prepared;
  if (u.plan.empty()) co_return unit_answer(u, {});
  ShardMarkers markers;
  std::vector<Answer> answers = co_await commit_prepared(store, u.plan, markers, true);
  co_await clear_shard_markers(store, markers);
  co_return unit_answer(u, std::move(answers));
}

}  // namespace mirvak::store::batch
