// Group commit of local deliveries.
//
// A DeliveryBatcher takes the place of Store::deliver_flagged when many
// deliveries arrive at once. The caller's task prepares the stored form
// (object-store writes happen there), then hands the delivery to one of a
// fixed set of shards chosen by a hash of tenant and account (a delivery
// that carries writes of another component, TxnPart, goes to the first
// shard), and waits for its own answer. Each shard's worker takes whatever has queued up (at most
// max_batch deliveries, never waiting for more) and stores it in one
// transaction (a delivery that finds its shard idle, nothing queued and no
// group being committed, stores itself the same way, as a group of one, on
// its own task: no hand-over to the worker and back): each mailbox's UID counter and each account's "Email" state
// and quota are read or added once per group, every delivery gets the same
// records as a single append. A control task samples the commit rate every
// two seconds and changes how many shards receive new deliveries.
//
// The copies of one delivery to several recipients (deliver_together) go
// to one shard as one queue entry, which joins a commit group whole: never
// cut apart nor split in halves, all of them are stored or none.
//
// Every delivery is covered by an internal idempotency marker (one per
// commit group, holding each delivery's UID), so a transaction rerun after
// an unknown commit result recognises that its first attempt stored the
// group and answers with it instead of storing it again. Markers are
// cleared by the shard's next transaction that stores for their tenant
// (or in a transaction of their account's own when the shard holds many,
// or by the control task once the shard has taken nothing for a whole
// tick: never between one group and the next delivery).
//
// Start-up: batcher_config reads MIRVAK_DELIVER_BATCH, MIRVAK_DELIVER_WORKERS
// and MIRVAK_DELIVER_TARGET_COMMITS; spawn_adaptive starts the tasks.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kv/transaction.hpp"
#include "store/write/append.hpp"
#include "store/write/txn_part.hpp"
#include "store/records/trace_alias.hpp"
#include "store/error.hpp"
#include "store/store.hpp"

namespace mirvak::core::env {
class Source;
}

namespace mirvak::store::batch {

// One delivery as the batch transaction sees it.
struct PlanItem {
  std::string tenant;
  std::string account;
  std::string mailbox;
  std::vector<std::string> flags;
  MessageIds ids;
  std::optional<std::string> audit_id;
  // The append token: recorded with the delivery, so a repeated delivery of
  // the same copy finds it (Store::find_appended) instead of storing it again.
  std::optional<std::string> token;
  std::shared_ptr<const std::string> inline_body;  // absent: body in the object store
  BlobId blob;
  std::uint64_t size = 0;
  // Object-store bodies: the claim taken before storing and the stored
  // bytes (Prepared).
  std::optional<BlobClaim> claim;
  std::shared_ptr<const std::string> object_body;
  // The summarizer's record of the stored bytes (Prepared); null without one.
  std::shared_ptr<const std::string> summary;
  // Its sort texts record (Prepared); null without one.
  std::shared_ptr<const std::string> sort_texts;
  // The full-text terms written with the delivery; null: no index entry,
  // empty: a marker alone, the indexer analysing the stored bytes.
  std::shared_ptr<const std::vector<std::string>> fts_terms;
  // Writes that commit with this delivery (absent: none).
  std::shared_ptr<const TxnPart> also;
  // Trace aliases written with this delivery (absent: none); unlike `also`
  // they leave the delivery in its account's shard.
  std::shared_ptr<const trace::Note> trace;
};

// The plan's items grouped for the transaction; every list in order of
// first appearance, every index list in plan order.
struct Grouping {
  struct AccountGroup {
    std::vector<std::size_t> items;
    std::uint64_t total = 0;  // sum of the items' sizes
  };
  struct BlobGroup {
    BlobId blob;
    std::uint64_t count = 0;
    bool has_inline = false;
    std::size_t inline_from = 0;  // first item of this blob carrying an inline body
  };
  std::vector<std::vector<std::size_t>> mailbox_groups;  // per (tenant, account, mailbox)
  std::vector<AccountGroup> account_groups;              // per (tenant, account)
  std::vector<BlobGroup> blob_groups;                    // per blob id
};

// Groups the items of `plan`.
Grouping group(const std::vector<PlanItem>& plan);

// Stores the plan in one transaction in the retry loop and gives one answer
// per item, in plan order (`email_state` = the item's own modification
// sequence). `marker` is the group's internal idempotency marker (from
// new_group_marker): the transaction records every delivery's UID under it,
// so a rerun after an unknown commit result answers from the first commit.
// `clear` are marker keys of earlier groups to drop in the same
// transaction: only keys under this plan's own tenants, never another
// tenant's. The transaction also sweeps a few left-over markers of the
// first item's account (detail::clear_markers_in_txn), and runs every
// item's `also` part after the records. Publishes one push notice per
// account after the commit, and tells each `also` part it committed. Non-retryable failures: Fdb "batched delivery failed: " and the
// error's display; nothing of the group is stored.
boost::asio::awaitable<std::expected<std::vector<DeliveredMessage>, StoreError>> commit_plan(
    const Store& store, const std::vector<PlanItem>& plan, const std::string& marker,
    const std::vector<std::string>& clear);

// One commit group as a worker stores it: commit_plan under a fresh marker.
// A group whose transaction still ran past the transaction time limit when
// the retry loop gave up (a loaded machine, a slow store), and which its
// marker shows was not stored, is stored as two halves instead, each the
// same way down to single deliveries: a delivery never fails only because
// its group took too long. `clear` rides with the first transaction that
// commits. The answers, one per item in plan order; the markers the
// committed transactions left (for a later transaction to clear); whether
// `clear` was cleared.
struct GroupCommit {
  struct Marker {
    std::string tenant;
    std::string account;
    std::string key;
  };
  std::vector<std::expected<DeliveredMessage, StoreError>> answers;
  std::vector<Marker> markers;
  bool cleared = false;
};
// `sweep`: the transaction also sweeps leftover markers of the first item's
// account (as commit_plan's does).
// How a group commits while the group before it (of the same writer) may
// still be syncing: its transaction reads the state that group left, not yet
// durable (kv::Transaction::set_read_applied), and `applied` is notified once
// this group's own writes are in the store (or its commit failed), so that
// the next group can begin. Each group is still answered after its own sync.
struct Overlap {
  bool read_applied = false;
  std::shared_ptr<core::Wakeup> applied;
};

// `entries`: the sizes of the plan's consecutive entries that are never
// parted (the copies of one delivery; empty: every item is an entry of its
// own). The halves part between entries, and a group of one entry past the
// time limit fails as a whole (nothing of it stored).
boost::asio::awaitable<GroupCommit> commit_group(const Store& store, const std::vector<PlanItem>& plan,
                                                 const std::vector<std::string>& clear, bool sweep = true,
                                                 const Overlap& overlap = {},
                                                 const std::vector<std::size_t>& entries = {});

// Deliveries one commit group holds at most: its marker keeps 8 bytes per
// delivery in one value.
inline constexpr std::size_t kMaxGroupDeliveries = kv::kMaxValueBytes / 8;
// Estimated record bytes one commit group writes at most (besides its
// inline bodies), which keeps a group well inside the transaction limit:
// FoundationDB counts each written key again in the transaction's conflict
// ranges, so a group's real size there is about twice this estimate plus its
// bodies.
inline constexpr std::uint64_t kMaxRecordBytesPerGroup = 2u << 20;

// What one delivery adds to its group's transaction: its inline body (0 for
// a body in the object store) and an upper estimate of its other records.
// `deliveries`: the deliveries of one queue entry (the copies of one
// delivery stored together count each).
struct ItemCost {
  std::uint64_t inline_bytes = 0;
  std::uint64_t record_bytes = 0;
  std::size_t deliveries = 1;
};
ItemCost cost_of(const PlanItem& item);

// How a worker cuts one take into commit groups: the sizes of the
// consecutive groups (in entries), each of at most kMaxGroupDeliveries deliveries,
// 4 MiB of inline bodies and kMaxRecordBytesPerGroup of estimated records
// (a group always takes its first item, whatever its cost).
std::vector<std::size_t> cut_commit_groups(const std::vector<ItemCost>& costs);
// The same for items that carry only inline bodies of the given lengths.
std::vector<std::size_t> commit_group_sizes(const std::vector<std::uint64_t>& inline_lengths);

// A fresh internal marker for one commit group, and the key it is kept
// under (the append-token family of the group's first account; client
// tokens can never name it). Its value: be64 UID of each delivery, in plan
// order.
std::string new_group_marker();
std::string group_marker_key(const std::vector<PlanItem>& plan, std::string_view marker);

// The control task's state between ticks.
enum class Move : std::uint8_t { Hold = 0, Grow = 1, Shrink = 2 };
struct ControlState {
  std::size_t active = 0;
  double last_items_per_s = 0.0;
  std::uint8_t cooldown = 0;
  Move last_move = Move::Hold;
  friend bool operator==(const ControlState&, const ControlState&) = default;
};
// One tick's observation.
struct ControlSample {
  double commits_per_s = 0.0;
  double items_per_s = 0.0;
  double avg_batch = 0.0;
  std::uint64_t queued = 0;
};
// The next state: grow under pressure, halve above 1.2 x target commits,
// hold near the target, otherwise probe by the last move and keep a move
// only when it raised the item rate by more than 15 %. Pure.
ControlState decide(const ControlState& previous, const ControlSample& sample, std::size_t shards,
                    std::size_t max_batch, std::size_t target_commits);

// SipHash with keys k0, k1 and the given compression and finalisation
// rounds; siphash13 is SipHash-1-3 with two zero keys, the hash shard_of uses.
std::uint64_t siphash(std::string_view bytes, std::uint64_t k0, std::uint64_t k1, int c_rounds,
                      int d_rounds);
std::uint64_t siphash13(std::string_view bytes);

// Start-up settings of the batcher.
struct BatcherConfig {
  std::uint64_t max_batch = 64;
  std::uint64_t max_workers = 8;
  std::uint64_t target_commits = 60;
};
// Reads the three variables. nullopt: batching off ("0" or "off", logged at
// info; a value that does not parse, logged as a warning). A batch above
// kMaxGroupDeliveries becomes kMaxGroupDeliveries (a warning). Worker and
// target values that do not parse keep their defaults.
std::optional<BatcherConfig> batcher_config(const core::env::Source& env);

// Whether a delivery's append token may have been used by an earlier attempt.
enum class TokenUse : std::uint8_t { MayExist, New };

// One copy of a delivery stored together with the others of the same
// delivery (DeliveryBatcher::deliver_together): the arguments of
// deliver_flagged. `raw` must stay valid until the call completes.
struct Copy {
  std::string tenant;
  std::string account;
  std::string mailbox;
  std::string_view raw;
  std::vector<std::string> flags;
  std::optional<std::string> audit_id;
  std::optional<std::string> token;
  std::shared_ptr<const TxnPart> also;
  std::shared_ptr<const trace::Note> trace;
  TokenUse token_use = TokenUse::MayExist;
};

// Stores the copies of one delivery as one commit: all of them or none.
// Each copy gets the checks and records of deliver_flagged; a copy whose
// token finds it stored already is answered with that copy and stored no
// more. The rest commits in one transaction, never cut apart and never
// stored in halves when it runs long: a transaction past the time limit
// fails the whole delivery (its marker shows nothing was stored). The one
// exception: copies that together exceed what one commit group may carry
// (kMaxRecordBytesPerGroup of records, 4 MiB of inline bodies, each body
// counted once) are stored group after group as a worker cuts them, since
// no single transaction could take them. Answers in copy order, or the one
// error of the whole delivery. Without a batcher the
// group's marker is cleared in a transaction of its own after the commit.
boost::asio::awaitable<std::expected<std::vector<DeliveredMessage>, StoreError>> deliver_together(
    const Store& store, std::vector<Copy> copies);

class DeliveryBatcher {
 public:
  // Starts one worker per shard (min(max_workers, 64), at least 1) and the
  // control task on `executor`; max_batch counts at least 1 and at most
  // kMaxGroupDeliveries, target_commits at least 1. Each shard queues at
  // most 8 x max_batch deliveries.
  static DeliveryBatcher spawn_adaptive(const boost::asio::any_io_executor& executor, Store store,
                                        std::uint64_t max_batch, std::uint64_t max_workers,
                                        std::uint64_t target_commits);

  // Stores one delivery through the shard of its account; same arguments,
  // checks and answer as Store::deliver_flagged. Waits for room in the
  // shard's queue, then for the answer. With a `token`, a copy already
  // stored under it answers at once (email_state 0) and nothing is queued
  // (nor is `also` run). `also`: writes that commit in the same transaction
  // as this delivery (TxnPart). `trace`: the message's trace aliases, written
  // in the same transaction (its `written` set once that has committed).
  // `token_use`: TokenUse::New when the caller knows the token was never
  // used (a message's first attempt): no copy is looked for under it.
  boost::asio::awaitable<std::expected<DeliveredMessage, StoreError>> deliver_flagged(
      std::string tenant, std::string account, std::string mailbox, std::string_view raw,
      std::vector<std::string> flags, std::optional<std::string> audit_id,
      std::optional<std::string> token = std::nullopt,
      std::shared_ptr<const TxnPart> also = nullptr,
      std::shared_ptr<const trace::Note> trace = nullptr,
      TokenUse token_use = TokenUse::MayExist) const;

  // deliver_together through the batcher: the copies are checked and
  // prepared on the caller's task, then go to the first copy's shard (the
  // first shard when one carries `also`) as one queue entry, which its
  // worker stores whole within one commit group.
  boost::asio::awaitable<std::expected<std::vector<DeliveredMessage>, StoreError>> deliver_together(
      std::vector<Copy> copies) const;

  // The shard of an account under the current active count.
  std::size_t shard_of(std::string_view tenant, std::string_view account) const;

  // Shards in all, and the number currently receiving deliveries.
  std::size_t shards() const;
  std::size_t active() const;

  // Stops the batcher for good, for the end of the process: deliveries not
  // queued yet are refused ("delivery batcher stopped"), each worker commits
  // and answers what its shard had queued, and the call returns once every
  // worker has ended. Afterwards no handle touches the executor again, not
  // even the last one when it is dropped (which may then happen after the
  // runtime is stopped). A second call returns at once.
  boost::asio::awaitable<void> shutdown() const;

  struct Core;
  struct Front;

 private:
  std::shared_ptr<Front> front_;
};

}  // namespace mirvak::store::batch
