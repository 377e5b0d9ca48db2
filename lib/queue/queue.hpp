// OutboundQueue: the persisted outbound queue.
//
// Every message waiting for remote delivery is a QueueEntry (queue/entry.hpp)
// in the database, under its scheduled key ("q" 00 "out" 00 be64(due) 00 id)
// or, while a runner works on it, under its in-flight key ("q" 00 "inflight"
// 00 id) with the runner's lease. The handle keeps nothing else that matters:
// any number of tasks and daemon processes work on one queue and coordinate
// only through serialisable transactions.
//
// Life of an entry: enqueue -> claim_due (in flight, lease now + 60 s, which
// the runner renews while the delivery runs) -> Transport::deliver -> settle
// (removed as delivered, rescheduled by the retry schedule, or removed as
// bounced with a pending notification) -> process_dsn_due turns pending
// notifications into messages for their senders. reap_expired returns
// entries whose lease ran out (a runner that died) to the schedule, so an
// entry is never lost: it is delivered or still queued.
//
// The handle is cheap to copy (shared state); every method is thread-safe.
//
// lib/queue: the outbound queue and its runner. It may include core/, net/, kv/
// and store/.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.hpp"
#include "kv/database.hpp"
#include "queue/dsn.hpp"
#include "queue/entry.hpp"
#include "store/blobs/blob_gc.hpp"
#include "store/error.hpp"

namespace mirvak::store {
class Store;
}

namespace mirvak::queue {

using store::StoreError;
template <class T>
using Result = std::expected<T, StoreError>;

// What one delivery attempt came to, for the entry or for one recipient.
enum class OutcomeKind : std::uint8_t { Delivered = 0, Deferred = 1, Bounced = 2 };
// "Delivered", "Deferred", "Bounced".
std::string_view outcome_name(OutcomeKind kind);

// What became of one recipient in an attempt.
struct RecipientOutcome {
  std::string address;
  OutcomeKind kind = OutcomeKind::Deferred;
  std::string remote;      // host that answered for it; may be empty
  std::string diagnostic;  // its reply or local reason
  friend bool operator==(const RecipientOutcome&, const RecipientOutcome&) = default;
};

struct DeliveryOutcome {
  OutcomeKind kind = OutcomeKind::Deferred;
  std::string remote;      // host tried or that answered; may be empty
  std::string diagnostic;  // reply or local reason
  // One result per recipient when the attempt reached the recipients (they
  // may fare differently); a recipient of the entry that is not listed, or
  // every recipient when the list is empty, takes kind, remote and
  // diagnostic above.
  std::vector<RecipientOutcome> recipients{};
};

// The delivery interface of the queue, implemented by the remote-delivery
// client. `deliver` is given one claimed entry (the transport reads the
// message itself through entry.blob) and reports every failure as an
// outcome, never as an error or exception. It may be called for several
// entries at once from several threads. It should bound its own network
// steps with time-outs; the runner renews the entry's lease for as long as
// the call runs.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual boost::asio::awaitable<DeliveryOutcome> deliver(const QueueEntry& entry) = 0;
};

// Where a sender's mail is stored: the tenant and the store account name.
struct SenderMailbox {
  std::string tenant_id;
  std::string account;
  friend bool operator==(const SenderMailbox&, const SenderMailbox&) = default;
};

// Which senders of bounced mail have a mailbox on this system. A notification
// for a local sender goes into that account's INBOX; every other one leaves
// as outbound mail with the null sender.
class SenderAccounts {
 public:
  virtual ~SenderAccounts() = default;
  // The mailbox of `sender` (the envelope sender as queued, in any letter
  // case, or an alias), given the tenant the entry was queued under, or none
  // when the sender has no account here.
  virtual boost::asio::awaitable<Result<std::optional<SenderMailbox>>> account_of(
      std::string tenant, std::string sender) = 0;
};

// One listed entry.
struct QueueItem {
  std::string id;
  std::string message_id;
  std::string tenant_id;
  std::string sender;
  std::string ip_pool;
  std::string next_hop_domain;
  std::vector<std::string> recipients;
  std::string lease_owner;
  std::optional<std::string> next_hop;
  std::uint64_t next_retry_at = 0;  // due time (scheduled) or lease end (in flight)
  std::uint64_t lease_until = 0;
  std::uint32_t attempts = 0;
  bool in_flight = false;
};

// The operator's claim of one entry.
struct Claim {
  enum class Kind { Claimed, Missing, Held };
  Kind kind = Kind::Missing;
  QueueEntry entry;              // Claimed
  std::string lease_owner;       // Held
  std::uint64_t lease_until = 0; // Held
};

// What bringing one entry forward came to.
struct RetryOutcome {
  enum class Kind { Rescheduled, AlreadyDue, InFlight, NotFound };
  Kind kind = Kind::NotFound;
  std::uint64_t was_due = 0;      // Rescheduled: the due time it had (0 for an expired claim)
  std::string message_id;         // Rescheduled
  std::string lease_owner;        // InFlight
  std::uint64_t lease_until = 0;  // InFlight
};

struct BounceOutcome {
  enum class Kind { Bounced, NotFound, InFlight, LostRace };
  Kind kind = Kind::NotFound;
  std::string message_id;        // Bounced
  std::string lease_owner;       // InFlight
  std::uint64_t lease_until = 0; // InFlight
};

// How a pass runs its deliveries.
struct PassOptions {
  // Deliveries of one pass running at once (at least 1).
  std::size_t concurrency = 1;
  // Wall clock in Unix seconds for lease renewals (default store::now_secs).
  // When set, run_once also settles by it instead of at the pass's `now`.
  // Tests substitute a controllable clock.
  std::function<std::uint64_t()> clock;
  // How often a running delivery's lease is pushed to clock() + 60.
  std::chrono::milliseconds renew_every{15000};
};

// A body stored for the queue: the claim it was put under (store_object)
// and its bytes, for storing it again.
struct QueuedBody {
  store::BlobClaim claim;
  std::shared_ptr<const std::string> bytes;
};

class OutboundQueue {
 public:
  // Host name "localhost"; set_host gives the HELO name before sharing.
  explicit OutboundQueue(kv::Database db);

  const std::string& host() const;
  OutboundQueue& set_host(std::string host);
  // Installs the sender lookup of the notification pass (before sharing).
  // Without one, a sender with a tenant counts as the account of that name
  // in that tenant and a sender without a tenant (relayed mail) as remote;
  // the daemon always installs the directory's lookup.
  OutboundQueue& with_sender_accounts(std::shared_ptr<SenderAccounts> accounts);
  // Installs the object store queued bodies are kept in and the collection
  // grace of the store (before sharing). A body enqueued with its claim holds
  // one of its blob's references until its entry is settled for good
  // (delivered, bounced, expired, cancelled) and any notification made of it
  // is handled; then it is released like a purged message's body: queued for
  // the collection sweep (a grace), or deleted at once while nothing holds
  // it (none). Without an object store a released body stays (logged).
  OutboundQueue& with_bodies(std::shared_ptr<store::BlobStore> blobs, std::uint64_t grace);
  const kv::Database& db() const;

  // ---- Records ------------------------------------------------------------
  // Stores the entry under its scheduled key for `due` and the audit record
  // of its message_id (state 0, time `due`), in one transaction. Refuses
  // (Invalid) an id or message id that is empty or holds a zero byte.
  //
  // With `body` (the claim under which entry.blob was put in the object
  // store, and its bytes), the entry also holds one of the blob's references
  // in that transaction; a deletion of the object that began after the claim
  // makes it store the bytes again (blob_gc.hpp) and rerun.
  boost::asio::awaitable<Result<void>> enqueue(QueueEntry entry, std::uint64_t due,
                                               std::optional<QueuedBody> body = std::nullopt) const;

  // At most `limit` entries, scheduled and in flight, nearest first (by
  // next_retry_at, then id bytewise). Rows that do not decode are logged
  // ("undecodable queue row") and skipped.
  boost::asio::awaitable<Result<std::vector<QueueItem>>> list(std::size_t limit) const;
  // Rows of the scheduled and in-flight families.
  boost::asio::awaitable<Result<std::uint64_t>> depth() const;
  boost::asio::awaitable<Result<std::uint64_t>> depth_count(std::string prefix) const;
  // The audit state (0..3) of a message, or none.
  boost::asio::awaitable<Result<std::optional<std::uint8_t>>> audit_state(std::string message_id) const;

  boost::asio::awaitable<Result<std::optional<PauseState>>> paused() const;
  boost::asio::awaitable<Result<void>> set_paused(std::optional<PauseState> state) const;

  // ---- Runner steps -------------------------------------------------------
  // Returns every in-flight entry whose lease ended at or before `now` to the
  // schedule, due at `now`, lease cleared, attempts unchanged.
  boost::asio::awaitable<Result<void>> reap_expired(std::uint64_t now) const;
  // Moves up to `limit` entries due at or before `now` in flight under
  // `owner` with lease now + 60, earliest first; deletes undecodable rows.
  boost::asio::awaitable<Result<std::vector<QueueEntry>>> claim_due(std::string owner,
                                                                  std::uint64_t now,
                                                                  std::size_t limit) const;
  // Pushes a held lease to `until` while the in-flight record still carries
  // exactly the claim of `held`; gives the entry with its new lease, or none
  // when the claim was lost.
  boost::asio::awaitable<Result<std::optional<QueueEntry>>> renew_lease(QueueEntry held,
                                                                      std::uint64_t until) const;
  // Records the outcome while the in-flight record still carries the claim of
  // `entry` (otherwise changes nothing and succeeds), recipient by recipient:
  // delivered ones are done, refused ones get a notification (one for all
  // the refusals of this attempt), deferred ones stay queued as the entry
  // with only them left and one more attempt counted, or are refused as
  // expired after the last deferral. The entry ends, and its message's audit
  // state is written (bounced when any recipient was refused, else
  // delivered), once no recipient is left to retry.
  boost::asio::awaitable<Result<void>> settle(QueueEntry entry, DeliveryOutcome outcome,
                                              std::uint64_t now) const;
  // Turns up to `limit` pending notifications into messages: into a local
  // sender's INBOX, or onto this queue as outbound mail with the null sender.
  // One that cannot be delivered now stays pending and does not stop the
  // others. Gives the number handled.
  boost::asio::awaitable<Result<std::uint64_t>> process_dsn_due(const store::Store& store,
                                                                std::uint64_t now,
                                                                std::size_t limit) const;

  // One pass: reap, pause check, claim up to `limit`, deliver (with bounded
  // concurrency and lease renewal) and settle each, notification pass. Gives
  // entries claimed plus notifications handled.
  boost::asio::awaitable<Result<std::uint64_t>> run_once(const store::Store& store,
                                                         std::shared_ptr<Transport> transport,
                                                         std::string worker, std::uint64_t now,
                                                         std::size_t limit,
                                                         PassOptions options = {}) const;
  // Delivers one claimed entry while renewing its lease, logs the attempt
  // and settles it at `settle_at`, or at options.clock() when none is given.
  boost::asio::awaitable<Result<void>> deliver_one(std::shared_ptr<Transport> transport,
                                                   QueueEntry entry, std::string worker,
                                                   PassOptions options,
                                                   std::optional<std::uint64_t> settle_at = {}) const;

  // ---- Operator -----------------------------------------------------------
  boost::asio::awaitable<Result<Claim>> claim_one(std::string id, std::string actor,
                                                  std::uint64_t now) const;
  // Brings an entry forward so a runner takes it at once: a scheduled entry
  // due after `now` is moved to `now` (AlreadyDue when it is due already);
  // an in-flight entry whose claim expired returns to the schedule at `now`
  // with its lease cleared; a live claim is left alone (InFlight). Attempts
  // and every other field are kept. The scheduled range is searched in one
  // read; a runner that claims the entry meanwhile makes the transaction
  // rerun, which then sees it in flight.
  boost::asio::awaitable<Result<RetryOutcome>> retry_now(std::string id, std::uint64_t now) const;
  boost::asio::awaitable<Result<BounceOutcome>> bounce(const store::Store& store, std::string id,
                                                       std::string actor, std::string diagnostic,
                                                       std::uint64_t now) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> s_;
};

// The name a runner claims under: "mirvakd-" host "-" pid "-" 8 random hex
// digits, unique across hosts and restarts.
std::string runner_name(std::string_view host);

}  // namespace mirvak::queue
