// Store: the one handle through which every front end reaches the mail store.
//
// It bundles the kv database, the object store for large bodies, the storage
// settings that start-up reads once, an optional change-notice bus, and two
// services other components supply after the handle exists: the at-rest
// transform and the write fence, each installed at most once.
//
// A Store is a cheap, copyable handle: copies share one state (reference
// counted). Start-up builds it, writes the settings (the with_/set_ methods),
// and only then shares it; after that nothing changes except that each
// set-once slot may be filled once. Every store operation is an asynchronous
// method that runs its transactions in the database's retry loop and fails
// with StoreError.
//
// Where things live under lib/store (headers and the Store methods defined
// there; each test sits beside its code):
//   store.cpp    the handle: set-up, set-once slots, the write-fence check,
//                change notices; error, modes (feature switches), writefence
//                and atrest beside it
//   keys/        Keyspace (every key), the shared binary values, range scans
//   blobs/       BlobStore and its S3 and file backends, blob reads, reference
//                release and the collection backlog, staged uploads
//   mailboxes/   mailbox records, ACLs, flags, message and thread reads,
//                quota usage and the counts the JMAP views read
//   write/       append and local delivery, group commit (batch.hpp), copy,
//                move, expunge, clearing, threading, search postings
//   push/        the change-notice bus and per-client subscriptions
//   ids/         the object-id index: the stable ids of messages, mailboxes
//                and threads that JMAP names them by
//   records/     small records: calendar alarms, usage meters, vacation
//                replies, correspondents, recoverable deletions (and
//                their listing and restore), message summaries and their
//                backfill
//   dav/         calendar and address-book collections, objects, their
//                change log and the changes since a sync token
//   testing/     fixtures for the tests of this and other libraries
// A `*_internal.hpp` is private to the library: nothing outside lib/store
// includes it.
//
// lib/store: the mail store (mailboxes, messages, blobs, indexes, push). It may
// include core/, net/ and kv/ only.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/span.hpp"
#include "kv/database.hpp"
#include "store/dav/dav.hpp"
#include "store/mailboxes/acl.hpp"
#include "store/records/alarms.hpp"
#include "store/write/append.hpp"
#include "store/atrest.hpp"
#include "store/blobs/blob.hpp"
#include "store/blobs/blob_gc.hpp"
#include "store/error.hpp"
#include "store/mailboxes/mailbox.hpp"
#include "store/mailboxes/message_rows.hpp"
#include "store/records/meter.hpp"
#include "store/records/key_column.hpp"
#include "store/records/summary.hpp"
#include "store/records/undelete.hpp"
#include "store/fts/indexing.hpp"
#include "store/modes.hpp"
#include "store/spam/model.hpp"
#include "store/blobs/upload.hpp"
#include "store/writefence.hpp"

namespace mirvak::store {

// The change-notice bus as the Store sees it: a bounded queue of subjects
// that a publisher drains. offer never waits; it gives false when the queue
// is full or closed and the notice is dropped. Notices are advisory.
class PushBus {
 public:
  virtual ~PushBus() = default;
  virtual bool offer(std::string subject) noexcept = 0;
};

// A subscription to one account's change notices (store/push/push.hpp).
class PushSub;

// The account's notice subject: "mirvak.mbox.v1." and the lower-case hex
// SHA-256 of tenant, one zero byte, account.
std::string push_subject(std::string_view tenant, std::string_view account);

// The largest inline-body threshold.
inline constexpr std::uint64_t kMaxInlineMax = 90000;

// The refusal of clear_mailbox when a message arrived in the mailbox after
// the caller emptied it (temporary Policy).
inline constexpr std::string_view kMailboxNotEmptyText =
    "mailbox received new messages; try again";

// Search postings written or cleared per transaction.
inline constexpr std::size_t kFtsChunk = 4096;

// The write-fence refusal.
inline constexpr std::string_view kFencedText =
    "451 4.3.2 mailbox temporarily unavailable, try later";

// One observation count to add for a day: the reported (header From)
// domain, the observation's 16-byte identity, its stored record and count.
struct DmarcObservationWrite {
  std::uint64_t day = 0;
  std::string domain;
  std::array<std::uint8_t, 16> digest{};
  std::string record;
  std::uint64_t count = 0;
};

// One observation of a day as stored: domain, record and count (above 0).
struct DmarcObservationRow {
  std::string domain;
  std::string record;
  std::uint64_t count = 0;
};

class FtsPendingBoard;
class FtsAhead;

class Store {
 public:
  // Takes the database and the object store; every setting starts at its
  // default (0, false, Off), both slots empty, no push bus.
  Store(kv::Database db, std::shared_ptr<BlobStore> blobs);

  // ---- Set-up, before the handle is shared --------------------------------
  // inline_max = min(bytes, 90000).
  Store& with_inline_max(std::uint64_t bytes);
  // Replaces the push bus (nullptr removes it).
  Store& with_push_bus(std::shared_ptr<PushBus> bus);
  Store& set_blob_gc_grace_secs(std::uint64_t secs);
  Store& set_undelete_retention_secs(std::uint64_t secs);
  Store& set_trust_counts(bool on);
  Store& set_alarms(bool on);
  Store& set_threads(ThreadMode mode);
  Store& set_fts(FtsMode mode);
  Store& set_spam(SpamMode mode);
  // The summarizer whose records message writes store (nullptr: none).
  Store& with_summarizer(std::shared_ptr<const Summarizer> summarizer);
  // The analyser message writes and the full-text backfill index with
  // (raw message -> terms; nullptr: none, nothing is indexed).
  Store& with_fts_analyser(std::shared_ptr<const fts::Analyser> analyser);

  // ---- Fields -------------------------------------------------------------
  const kv::Database& db() const { return s_->db; }
  BlobStore& blobs() const { return *s_->blobs; }
  const std::shared_ptr<BlobStore>& blobs_handle() const { return s_->blobs; }
  std::uint64_t inline_max() const { return s_->inline_max; }
  std::uint64_t blob_gc_grace_secs() const { return s_->blob_gc_grace_secs; }
  std::uint64_t undelete_retention_secs() const { return s_->undelete_retention_secs; }
  bool trust_counts() const { return s_->trust_counts; }
  bool alarms() const { return s_->alarms; }
  ThreadMode threads() const { return s_->threads; }
  FtsMode fts() const { return s_->fts; }
  SpamMode spam() const { return s_->spam; }
  const Summarizer* summarizer() const { return s_->summarizer.get(); }
  // The installed full-text analyser, or nullptr.
  const fts::Analyser* fts_analyser() const { return s_->fts_analyser.get(); }
  const std::shared_ptr<PushBus>& push() const { return s_->push; }
  // The installed transform or fence, or nullptr.
  AtRest* at_rest() const { return s_->at_rest_ptr.load(std::memory_order_acquire); }
  WriteFence* fence() const { return s_->fence_ptr.load(std::memory_order_acquire); }

  // ---- Set-once slots (any time, any thread) ------------------------------
  // The second installation fails with Invalid "an at-rest transform is
  // already installed" / "a write fence is already installed"; the offered
  // one is dropped and the installed one stays.
  std::expected<void, StoreError> install_at_rest(std::shared_ptr<AtRest> at_rest);
  std::expected<void, StoreError> install_write_fence(std::shared_ptr<WriteFence> fence);

 private:
  struct State;

 public:
  // A reference that does not keep the store alive, for what the store
  // itself holds (the at-rest transform): lock() gives the store while some
  // handle still holds it, nothing once the last one is gone.
  class Weak {
   public:
    Weak() = default;
    std::optional<Store> lock() const {
      auto s = w_.lock();
      if (!s) return std::nullopt;
      return Store(std::move(s));
    }

   private:
    friend class Store;
    explicit Weak(std::weak_ptr<State> w) : w_(std::move(w)) {}
    std::weak_ptr<State> w_;
  };
  Weak weak() const { return Weak(s_); }

  // ---- Operations ---------------------------------------------------------
  // The check every write makes at its start, before its transaction, with
  // the tenant of the records it is about to change: without a fence it
  // succeeds; a paused tenant fails with the temporary Policy refusal
  // kFencedText. Allocates nothing and takes no lock when not paused.
  std::expected<void, StoreError> fence_check(std::string_view tenant) const;

  // Now in whole seconds (0 before the epoch) plus blob_gc_grace_secs,
  // saturating at the largest 64-bit value.
  std::uint64_t blob_gc_eligible_at() const;

  // Publishes the account's change notice, after the writer's commit. Never
  // waits or fails: without a bus it does nothing; otherwise the subject is
  // offered to the bus and counted as queued or dropped.
  void notify_push(std::string_view tenant, std::string_view account) const;

  // A subscription to the account's change notices (store/push/push.hpp): on the
  // NATS bus when there is one and it subscribes within 5 seconds, else on a
  // watch of the account's "Email" and "EmailSubmission" state counters and
  // its provisioning record. Never fails.
  boost::asio::awaitable<PushSub> subscribe_push(std::string tenant, std::string account) const;

  // Whether the account's bodies can be searched: true without an at-rest
  // transform, else when the transform does not call them opaque.
  boost::asio::awaitable<bool> body_searchable(std::string tenant, std::string account) const;

  // ---- Small records (records/) ----------------------------------------------
  // Defined in alarm_store.cpp, meter_store.cpp, vacation_store.cpp and
  // correspondent.cpp.

  // Claims a due alarm: in one transaction, reads the slot's alarm record
  // (plain read, so concurrent claims conflict); when it is absent, shorter
  // than 8 bytes or names another time, changes nothing and gives false;
  // otherwise clears the slot's due entry, and either moves the alarm to
  // `next` (negative written as 0: a new due entry 01 and the alarm record
  // be64(next)) or, without a next time, clears the alarm record; gives
  // true. Exactly one of several concurrent claimers of a slot gets true;
  // the claim records an internal marker (keyspace.hpp, append tokens) so
  // that a rerun after an unknown commit result that went through still
  // gives true.
  // Tenant, account and collection must not contain a zero byte (Invalid).
  boost::asio::awaitable<std::expected<bool, StoreError>> alarm_claim(
      AlarmSlot slot, std::optional<std::int64_t> next) const;

  // Replaces an object's alarm entry in one transaction: clears the due
  // entry its alarm record names (a record shorter than 8 bytes is ignored),
  // then with `next` writes the due entry 01 and the record be64(next)
  // (negative written as 0), without it clears the record.
  boost::asio::awaitable<std::expected<void, StoreError>> alarm_schedule(
      std::string tenant, std::string account, std::string collection, std::string object,
      std::optional<std::int64_t> next) const;

  // The due alarm slots: at most `limit` (at least 1) entries of the due
  // index due at or before `now`, in key order (due time, then the texts),
  // from one snapshot read; keys that do not parse are skipped. Empty at
  // once when the alarm switch is off.
  boost::asio::awaitable<std::expected<std::vector<AlarmSlot>, StoreError>> alarm_due(
      std::int64_t now, std::size_t limit) const;

  // The tenant's daily values of one counter for days first..last
  // (inclusive), in day order, from one snapshot range read; rows whose day
  // is not a decimal number or whose value is shorter than 8 bytes are
  // skipped. Absent days are absent from the list (they count 0).
  boost::asio::awaitable<std::expected<std::vector<std::pair<std::uint64_t, std::int64_t>>,
                                       StoreError>>
  list_meters(std::string tenant, meter::Counter counter, std::uint64_t first_day,
              std::uint64_t last_day) const;

  // A frozen period's usage; nullopt when absent or unreadable.
  boost::asio::awaitable<std::expected<std::optional<meter::PeriodUsage>, StoreError>> get_period(
      std::string tenant, std::string period) const;

  // The tenant's daily stock samples of days first..last (inclusive), in
  // day order, read with one snapshot range read; rows whose key does not
  // end in a decimal day number or whose value is unreadable are skipped.
  boost::asio::awaitable<std::expected<std::vector<std::pair<std::uint64_t, meter::StockSample>>,
                                       StoreError>>
  list_stock_samples(std::string tenant, std::uint64_t first_day, std::uint64_t last_day) const;

  // Whether a vacation reply may go to this sender now: reads the account's
  // vacation_sent record of the sender's 32-byte digest (the time of the
  // last reply, signed 64-bit little-endian in its first 8 bytes); when
  // there is none, or now minus it (saturating) is at least `interval`,
  // records `now` and gives true; otherwise writes nothing and gives false.
  // One transaction, so two concurrent claims cannot both win.
  boost::asio::awaitable<std::expected<bool, StoreError>> claim_vacation_reply(
      std::string tenant, std::string account, std::array<std::uint8_t, 32> sender_digest,
      std::int64_t now, std::int64_t interval) const;

  // ---- Recoverable deletions (records/undelete_ops.cpp) ---------------------
  // The records themselves: records/undelete.hpp.

  // The account's recovery records, newest purge first (then by former UID,
  // descending), read once as a snapshot with at most `limit` rows (0: no
  // limit); rows whose key or value does not decode are skipped, so fewer
  // than `limit` may come back although more exist.
  boost::asio::awaitable<std::expected<std::vector<undelete::Deleted>, StoreError>> list_deleted(
      std::string tenant, std::string account, std::size_t limit) const;

  // Puts the message of one recovery record back into the mailbox it was
  // purged from (by name), under a new UID from that mailbox's counter (a
  // retired counter included, so no UID is given twice), with its stored
  // metadata and flags; raises the Email state, logs a "created" change, adds
  // its size to quota and 1 to the mailbox count, indexes it for full-text
  // search when the index is on (its bytes read before the transaction) and
  // removes the record, all in one transaction, after the write-fence check;
  // the change notice and
  // mirvak_undelete_restored_total follow the commit. Gives (mailbox, new
  // UID), or none when no decodable record is stored under (deleted_at, uid).
  boost::asio::awaitable<std::expected<std::optional<std::pair<std::string, std::uint64_t>>, StoreError>> undelete(
      std::string tenant, std::string account, std::uint64_t deleted_at, std::uint64_t uid) const;

  // ---- Calendars and address books (dav/dav_store.cpp) ----
  // Collections exist exactly while their record exists. Texts that build
  // keys (tenant, account, collection, object name) must not hold a zero
  // byte (Invalid). Writes consult the write fence first; the changes that
  // commit publish the account's change notice.
  boost::asio::awaitable<std::expected<void, StoreError>> dav_create_collection_with(
      std::string tenant, std::string account, dav::DavKind kind, std::string collection,
      std::string display_name, std::vector<std::string> components) const;
  // With the default component set.
  boost::asio::awaitable<std::expected<void, StoreError>> dav_create_collection(
      std::string tenant, std::string account, dav::DavKind kind, std::string collection,
      std::string display_name) const;
  boost::asio::awaitable<std::expected<bool, StoreError>> dav_collection_exists(
      std::string tenant, std::string account, dav::DavKind kind, std::string collection) const;
  // In byte order of the names, with their counters.
  boost::asio::awaitable<std::expected<std::vector<dav::DavCollection>, StoreError>>
  dav_list_collections(std::string tenant, std::string account, dav::DavKind kind) const;
  boost::asio::awaitable<std::expected<std::uint64_t, StoreError>> dav_sync_token(
      std::string tenant, std::string account, dav::DavKind kind, std::string collection) const;
  boost::asio::awaitable<std::expected<std::uint64_t, StoreError>> dav_object_count(
      std::string tenant, std::string account, dav::DavKind kind, std::string collection) const;
  // Sets ("{DAV:}displayname" sets the display name) then removals; false
  // when the collection does not exist.
  boost::asio::awaitable<std::expected<bool, StoreError>> dav_patch_collection_props(
      std::string tenant, std::string account, dav::DavKind kind, std::string collection,
      dav::PropList sets, std::vector<std::string> removals) const;
  // The record and everything below it; false when it did not exist.
  boost::asio::awaitable<std::expected<bool, StoreError>> dav_delete_collection(
      std::string tenant, std::string account, dav::DavKind kind, std::string collection) const;
  // As dav_create_collection_with, but in the same transaction as a look for
  // the record: false, and nothing written, when the collection exists.
  boost::asio::awaitable<std::expected<bool, StoreError>> dav_create_collection_if_absent(
      std::string tenant, std::string account, dav::DavKind kind, std::string collection,
      std::string display_name, std::vector<std::string> components) const;
  // As dav_delete_collection; with `only_if_empty` the object counter is read
  // in the same transaction and a collection holding objects stays, so an
  // object written just before is never removed unasked.
  boost::asio::awaitable<std::expected<dav::DestroyOutcome, StoreError>> dav_destroy_collection(
      std::string tenant, std::string account, dav::DavKind kind, std::string collection,
      bool only_if_empty) const;
  // The dead properties of the kind's home record (empty when absent).
  boost::asio::awaitable<std::expected<dav::PropList, StoreError>> dav_home_props(
      std::string tenant, std::string account, dav::DavKind kind) const;
  boost::asio::awaitable<std::expected<void, StoreError>> dav_patch_home_props(
      std::string tenant, std::string account, dav::DavKind kind, dav::PropList sets,
      std::vector<std::string> removals) const;

  // One collection with its counters; none when it does not exist.
  boost::asio::awaitable<std::expected<std::optional<dav::DavCollection>, StoreError>> dav_get_collection(
      std::string tenant, std::string account, dav::DavKind kind, std::string collection) const;

  // Objects: bodies up to kMaxObjectBytes (TooLarge above), inline up to
  // 64 KiB, chunked above. A put into a missing collection is
  // PreconditionFailed without a tag. With a UID, the collection's UID
  // index keeps one object per UID: a UID another stored object carries is
  // UidConflict (naming it) and nothing is written; none (an object without
  // UID) drops the object's index entry.
  boost::asio::awaitable<std::expected<dav::PutOutcome, StoreError>> dav_put_object(
      std::string tenant, std::string account, dav::DavKind kind, std::string collection,
      std::string name, std::string data, dav::WriteCondition condition,
      std::optional<std::string> uid = std::nullopt) const;
  boost::asio::awaitable<std::expected<std::optional<dav::DavObject>, StoreError>> dav_get_object(
      std::string tenant, std::string account, dav::DavKind kind, std::string collection,
      std::string name) const;
  // The object of the collection whose UID index entry names that UID
  // (the same digest dav_put_object keeps), or none: no entry, or the entry
  // names an object that is gone. Objects written without a UID, or before
  // the index existed, are not found here.
  boost::asio::awaitable<std::expected<std::optional<dav::DavObject>, StoreError>> dav_object_by_uid(
      std::string tenant, std::string account, dav::DavKind kind, std::string collection, std::string uid) const;
  // Objects per call of dav_read_objects, and the body bytes after which
  // a call ends its page early.
  static constexpr std::size_t kMaxObjectsPerRead = 1000;
  static constexpr std::size_t kPageBodyBytes = 1u << 20;
  // The next objects of one collection in name order (dav_list_objects's
  // order), from one transaction: at most `limit` (1 to
  // kMaxObjectsPerRead, Invalid otherwise) whose names come after `after`
  // (from the first without it), fewer when the bodies pass kPageBodyBytes
  // (the page ends with the object that passes it, so that chunked bodies
  // of up to 4 MiB each do not pile up); empty at the end of the collection. Rows
  // whose name is not UTF-8 are passed over, as the listing does. A chunked
  // body that does not match its tag fails the read (Corruption), as
  // dav_get_object does.
  boost::asio::awaitable<std::expected<std::vector<dav::DavObject>, StoreError>> dav_read_objects(
      std::string tenant, std::string account, dav::DavKind kind, std::string collection,
      std::optional<std::string> after, std::size_t limit) const;
  // False when the object is absent or the condition failed.
  boost::asio::awaitable<std::expected<bool, StoreError>> dav_delete_object(
      std::string tenant, std::string account, dav::DavKind kind, std::string collection,
      std::string name, dav::WriteCondition condition) const;
  boost::asio::awaitable<std::expected<std::vector<dav::DavObjectRef>, StoreError>> dav_list_objects(
      std::string tenant, std::string account, dav::DavKind kind, std::string collection) const;
  // The objects of the account's collections of that kind whose (first)
  // UID is `uid`, with their collections, in collection order: from the
  // lookup by UID the object writes keep, without reading the other
  // objects. A collection made before the lookup existed is read whole
  // once, and filed, by the first lookup that meets it.
  boost::asio::awaitable<std::expected<std::vector<dav::DavUidHit>, StoreError>> dav_find_by_uid(
      std::string tenant, std::string account, dav::DavKind kind, std::string uid) const;
  // The names and spans, in name order, of the calendar's objects whose span (first
  // occurrence's start to last occurrence's end, ical::recur::calendar_span)
  // ends after `after` and starts before `before` (UTC seconds), from the
  // time index the object writes keep, without reading the objects. A
  // collection made before the index is read whole once, and filed, by the
  // first lookup that meets it. Objects without a span are never named.
  boost::asio::awaitable<std::expected<std::vector<dav::DavTimed>, StoreError>> dav_objects_in_window(
      std::string tenant, std::string account, dav::DavKind kind, std::string collection, std::int64_t after,
      std::int64_t before) const;
  // The objects a calendar query over the window has to read: those of
  // dav_objects_in_window, and every object the index cannot place by a
  // span (its text does not parse or is not UTF-8, holds more than one
  // root, or an event without a readable start), named with the span
  // [INT64_MIN, INT64_MAX]; in name order, each once. A calendar whose
  // index was made before it filed those is filed again, once, by the
  // first lookup that meets it.
  boost::asio::awaitable<std::expected<std::vector<dav::DavTimed>, StoreError>> dav_query_candidates(
      std::string tenant, std::string account, dav::DavKind kind, std::string collection, std::int64_t after,
      std::int64_t before) const;
  // How many DAV objects the reads of this store (every copy of the handle)
  // have returned so far: what a lookup cost, for tests and diagnostics.
  std::uint64_t dav_objects_read() const { return s_->dav_objects_read.load(std::memory_order_relaxed); }
  void count_dav_objects_read(std::size_t n) const { s_->dav_objects_read.fetch_add(n, std::memory_order_relaxed); }
  // The changes logged after `since`, each name once at its last change.
  boost::asio::awaitable<std::expected<dav::DavChanges, StoreError>> dav_changes_since(
      std::string tenant, std::string account, dav::DavKind kind, std::string collection,
      std::uint64_t since) const;

  // ---- DMARC observations and sent reports (dmarc_store.cpp) ----
  // Adds each observation's count to its stored count for the day (the "c"
  // record, an 8-byte little-endian atomic add) and writes its record (the
  // "d" record), all in one transaction. A domain with a zero byte is
  // refused (Invalid) and nothing is written.
  boost::asio::awaitable<std::expected<void, StoreError>> add_dmarc_observations(
      std::vector<DmarcObservationWrite> writes) const;
  // Every observation of the day with a count above 0, in key order (domain,
  // then digest), from one read transaction; keys that do not parse and
  // observations missing their record or count are skipped.
  boost::asio::awaitable<std::expected<std::vector<DmarcObservationRow>, StoreError>> dmarc_observation_rows(
      std::uint64_t day) const;
  // The report of `domain` for the period ending before `period_end` is
  // claimed before it is sent and marked sent once the mail is accepted.
  // claim: in one transaction, true when this call wrote the claim (holding
  // `now`, 8 bytes little-endian, a token of the call, so that a rerun after
  // an unknown commit result recognises its own claim, and "p" for pending),
  // or took over a claim left pending for kDmarcClaimLeaseSecs (its claimer
  // stopped before settling it); false when the report is sent or another
  // claim is pending.
  static constexpr std::uint64_t kDmarcClaimLeaseSecs = 3600;
  boost::asio::awaitable<std::expected<bool, StoreError>> claim_dmarc_report(std::string domain,
                                                                             std::uint64_t period_end,
                                                                             std::uint64_t now) const;
  // Settles the claim made at `now`: `sent` makes it the sent marker (the
  // claim without its "p"), otherwise the claim is removed so that a later
  // pass tries again. A marker that is not that pending claim is left alone.
  boost::asio::awaitable<std::expected<void, StoreError>> settle_dmarc_report(std::string domain,
                                                                              std::uint64_t period_end,
                                                                              std::uint64_t now, bool sent) const;

  // Records that the account corresponded with `address`: its correspondent
  // record becomes the current time in seconds, 8 bytes big-endian.
  boost::asio::awaitable<std::expected<void, StoreError>> note_correspondent(
      std::string tenant, std::string account, std::string address) const;

  // Whether the account has a correspondent record of `address` (it has
  // written to that address): one read of Keyspace::correspondent.
  boost::asio::awaitable<std::expected<bool, StoreError>> is_correspondent(
      std::string tenant, std::string account, std::string address) const;
  // is_correspondent, with a failed read logged ("correspondent lookup
  // failed; not suppressing") and read as false.
  boost::asio::awaitable<bool> correspondent_or_unknown(std::string tenant, std::string account,
                                                        std::string address) const;

  // ---- Blobs and uploads (blobs/blob_ops.cpp) -------------------------------
  // The bytes of a stored blob: the inline body when there is one, else the
  // object store's (read after the transaction); checked against the id
  // (Corruption "blob sha256 <id>"). Writes nothing. Without an object store
  // a body that is not inline is Blob kNoObjectStoreText.
  boost::asio::awaitable<std::expected<std::string, StoreError>> read_blob(BlobId id) const;
  // read_blob's body to read piece by piece (BlobStore::open): the same
  // checks and errors, all made before the reader is handed out; an object
  // store body is never held whole.
  boost::asio::awaitable<std::expected<std::unique_ptr<BlobReader>, StoreError>> open_blob(BlobId id) const;
  // The same body checked as it is read (BlobStore::stream): the last piece
  // comes only after the whole body matched, else Corruption in its place.
  // An inline body is checked before it is handed out.
  boost::asio::awaitable<std::expected<std::unique_ptr<BlobReader>, StoreError>> stream_blob(BlobId id) const;
  // stream_blob for a body whose piece digests are known: an object store
  // body is checked piece by piece (BlobStore::stream_pieces), and the
  // database is read only when the object store has no such object; an
  // inline body is checked as stream_blob checks it.
  boost::asio::awaitable<std::expected<std::unique_ptr<BlobReader>, StoreError>> stream_blob(BlobId id,
                                                                                            BlobPieces pieces) const;

  // After the commit of a release_blob_in_txn (blob_gc.hpp): nothing for no
  // release or an inline body; with a collection grace, counts the object
  // as deferred; otherwise deletes it with delete_unheld_object, which
  // leaves it to a holder that stored it again meanwhile. A failure (no
  // object store included) is logged ("blob object delete failed; orphan
  // left for sweep"), never returned.
  boost::asio::awaitable<void> after_blob_release(std::optional<BlobRelease> release) const;

  // Counts collection queue entries (all, or those due at or before `due`
  // seconds) with snapshot reads in batches of at most 10000, up to `cap`
  // (0 counts as 1); capped when more may remain.
  boost::asio::awaitable<std::expected<BlobBacklog, StoreError>> blob_gc_count_bounded(
      std::optional<std::uint64_t> due, std::uint64_t cap) const;

  // Stores the content (inline up to inline_max, else in the object store
  // first) and records it as an upload of the account, unless a readable,
  // unreclaimed record already holds the id (then that record is the
  // result and nothing changes) or the account's staged bytes plus this
  // content would pass `limit` (OverLimit, nothing written); an object
  // that no record took is queued for collection. Refuses an empty id or
  // one with a zero byte (Invalid kBadUploadIdText), tenant or account
  // texts with a zero byte, any of the four texts when not valid UTF-8, an
  // id or content type too long for the database (Invalid, before anything
  // is stored), and fenced tenants; content above inline_max needs an
  // object store (else Blob kNoObjectStoreText).
  boost::asio::awaitable<std::expected<StageOutcome, StoreError>> stage_upload(
      std::string tenant, std::string account, std::string upload_id, std::string content,
      std::string content_type, std::int64_t now_ms, std::uint64_t limit) const;
  // An empty upload body to fill piece by piece and stage with the overload
  // below (upload.hpp).
  UploadBody upload_body() const;
  // stage_upload of a body received piece by piece: the same checks, records
  // and outcomes; a body above inline_max goes from its spool to the object
  // store (published only once the checks have passed, discarded when
  // nothing took it). A failure while the body was spooled is the result,
  // after the checks of the texts and the fence.
  boost::asio::awaitable<std::expected<StageOutcome, StoreError>> stage_upload(
      std::string tenant, std::string account, std::string upload_id, UploadBody content,
      std::string content_type, std::int64_t now_ms, std::uint64_t limit) const;
  // The stored record, reclaimed ones included; none when absent or unreadable.
  boost::asio::awaitable<std::expected<std::optional<UploadRecord>, StoreError>> get_upload(
      std::string tenant, std::string account, std::string upload_id) const;
  // Records that a message now uses the upload: refs + 1 (saturating),
  // referenced_ms = now_ms; the first mark takes its size off the staged
  // bytes. None, and nothing written, for an unknown, unreadable or
  // reclaimed upload. Refuses fenced tenants. An internal marker written
  // with the mark keeps a rerun after an unknown commit result from adding
  // a second reference.
  boost::asio::awaitable<std::expected<std::optional<UploadRecord>, StoreError>>
  mark_upload_referenced(std::string tenant, std::string account, std::string upload_id,
                         std::int64_t now_ms) const;
  // Removes the uploads staged at or before `staged_before_ms`, of every
  // account, oldest first and at most `limit` due entries per call: each
  // record goes with its due entry, its blob reference, its quota charge and
  // (while no message used it) its staged bytes, one transaction per upload.
  // A due entry whose record is gone or was staged again later only goes
  // itself. Released object bodies are deleted or queued as after an
  // expunge.
  boost::asio::awaitable<std::expected<UploadSweep, StoreError>> sweep_uploads(
      std::int64_t staged_before_ms, std::size_t limit) const;

  // ---- JMAP EmailSubmission records (records/email_submission.cpp) -------
  // The record text under Keyspace::email_submission. The first write of an
  // id also raises the account's "EmailSubmission" state and logs the id
  // under the new state, in the same transaction; a rerun after an unknown
  // commit result finds its record and raises nothing. The state after the
  // write; the account's change notice follows the commit.
  boost::asio::awaitable<std::expected<std::uint64_t, StoreError>> put_email_submission(
      std::string tenant, std::string account, std::string id, std::string value) const;
  // The account's "EmailSubmission" state: 0 before the first submission.
  boost::asio::awaitable<std::expected<std::uint64_t, StoreError>> email_submission_state(
      std::string tenant, std::string account) const;
  struct SubmissionChanges {
    std::uint64_t state = 0;  // the account's state, read with the log
    // (state, submission id) after `since` in state order, at most the limit.
    std::vector<std::pair<std::uint64_t, std::string>> created;
    bool more = false;  // entries beyond the limit remain
  };
  // The submission change log after state `since`, in one transaction.
  boost::asio::awaitable<std::expected<SubmissionChanges, StoreError>> email_submission_changes_since(
      std::string tenant, std::string account, std::uint64_t since, std::size_t limit) const;
  // The stored text; none when absent.
  boost::asio::awaitable<std::expected<std::optional<std::string>, StoreError>> get_email_submission(
      std::string tenant, std::string account, std::string id) const;
  // At most `limit` (key, value) rows of the account's records: those with
  // the greatest keys, in ascending key order; one range read.
  boost::asio::awaitable<std::expected<std::vector<std::pair<std::string, std::string>>, StoreError>>
  list_email_submissions(std::string tenant, std::string account, std::size_t limit) const;

  // ==== Mailboxes, ACL, flags and message reads =============================
  // Defined in mailboxes/: mailbox_store.cpp, acl_store.cpp, message_store.cpp,
  // flag_store.cpp, counts.cpp and thread_store.cpp.
  //
  // Mailbox paths name the INBOX in any ASCII letter case; its records are
  // kept under the one spelling "INBOX" (canonical_mailbox_path). Tenant,
  // account, mailbox and identifier texts must not contain a zero byte
  // (Invalid). Writes check the write fence first and send the account's
  // change notice after their commit.

  // -- Mailbox records --
  // Whether any record lies below the mailbox (always true for the INBOX).
  // Snapshot read of at most one key.
  boost::asio::awaitable<std::expected<bool, StoreError>> mailbox_exists(
      std::string tenant, std::string account, std::string path) const;
  // Validates the path, refuses an existing mailbox (AlreadyExists), writes
  // the metadata record.
  boost::asio::awaitable<std::expected<void, MailboxOpError>> create_mailbox(
      std::string tenant, std::string account, std::string path, MailboxMeta meta) const;
  // As create_mailbox, refusing when the caller counts 512 or more mailboxes
  // (`held`), and creating missing ancestors with default metadata first.
  // Gives the paths created: missing parents outermost first, then the path.
  // Each step is its own transaction; parents created before a failure stay.
  boost::asio::awaitable<std::expected<std::vector<std::string>, MailboxOpError>>
  create_mailbox_tree(std::string tenant, std::string account, std::string path,
                      std::uint64_t held, MailboxMeta meta) const;
  // Sets isSubscribed in the mailbox's metadata, keeping role and sortOrder.
  boost::asio::awaitable<std::expected<void, MailboxOpError>> set_mailbox_subscribed(
      std::string tenant, std::string account, std::string path, bool subscribed) const;
  // Stores the metadata bytes as given, raises the account's Email state and
  // gives its new value.
  boost::asio::awaitable<std::expected<std::uint64_t, StoreError>> put_mailbox_meta(
      std::string tenant, std::string account, std::string path, std::string value) const;
  // The metadata bytes of each path (nullopt when absent), in the order
  // given, read in one transaction.
  boost::asio::awaitable<std::expected<std::vector<std::optional<std::string>>, StoreError>>
  mailbox_metas(std::string tenant, std::string account, std::vector<std::string> paths) const;
  // Up to `max` mailbox paths of the account in byte order (one key read per
  // mailbox, jumping over each mailbox's records).
  boost::asio::awaitable<std::expected<std::vector<std::string>, StoreError>> mailbox_names(
      std::string tenant, std::string account, std::uint64_t max) const;
  // Creates the special-use mailboxes (Archive, Drafts, Junk, Sent, Trash)
  // whose role is not among `present_roles` and whose default name is free;
  // gives the names created.
  boost::asio::awaitable<std::expected<std::vector<std::string>, StoreError>> ensure_special_use(
      std::string tenant, std::string account, std::vector<std::string> present_roles) const;

  // -- Mailbox ACL --
  // Every ACL row of the mailbox that decodes, by identifier. A mailbox has
  // at most kMaxAclRows rows; more fail with Invalid rather than a cut list.
  boost::asio::awaitable<std::expected<std::vector<AclEntry>, StoreError>> get_acl(
      std::string tenant, std::string owner, std::string mailbox) const;
  // The viewer's rights: all of them for the owner; else the row's rights
  // when its principal is the viewer's; else none.
  boost::asio::awaitable<std::expected<Rights, StoreError>> mailbox_rights(
      std::string tenant, std::string owner, std::string mailbox, std::string viewer,
      std::string viewer_principal) const;
  // mailbox_rights for many (owner, mailbox) pairs in one transaction.
  boost::asio::awaitable<std::expected<std::vector<Rights>, StoreError>> mailbox_rights_many(
      std::string tenant, std::string viewer, std::string viewer_principal,
      std::vector<std::pair<std::string, std::string>> mailboxes) const;
  // Applies a rights change to the identifier's row (removing row and
  // sharing index entry when nothing is left) and gives the new rights.
  boost::asio::awaitable<std::expected<Rights, StoreError>> set_acl(
      std::string tenant, std::string owner, std::string mailbox, std::string identifier,
      std::string principal, std::string granted_by, AclChange change) const;
  // Removes the identifier's row and index entry; gives whether a row existed.
  boost::asio::awaitable<std::expected<bool, StoreError>> delete_acl(
      std::string tenant, std::string owner, std::string mailbox, std::string identifier) const;
  // Removes every ACL row of the mailbox (undecodable ones included) with
  // their index entries; gives the number of rows removed.
  boost::asio::awaitable<std::expected<std::uint64_t, StoreError>> clear_acl(
      std::string tenant, std::string owner, std::string mailbox) const;
  // Copies every decodable row (and its index entry) to another mailbox of
  // the owner, in one transaction; gives the number copied. Refused whole
  // (Invalid) when the destination would hold more than kMaxAclRows rows or
  // a new grantee more than kMaxSharedWith sharing entries, as for a grant.
  boost::asio::awaitable<std::expected<std::uint64_t, StoreError>> copy_acl(
      std::string tenant, std::string owner, std::string from, std::string to) const;
  // copy_acl, then clear_acl of the source.
  boost::asio::awaitable<std::expected<std::uint64_t, StoreError>> move_acl(
      std::string tenant, std::string owner, std::string from, std::string to) const;
  // The mailboxes shared with the viewer, by owner then mailbox. At most
  // kMaxSharedWith entries; more fail with Invalid rather than a cut list.
  boost::asio::awaitable<std::expected<std::vector<SharedMailbox>, StoreError>> shared_with(
      std::string tenant, std::string viewer) const;

  // -- Message listing and fetch --
  // Every UID of the mailbox, ascending, in one transaction.
  boost::asio::awaitable<std::expected<std::vector<std::uint64_t>, StoreError>> list_uids(
      std::string tenant, std::string account, std::string mailbox) const;
  // The newest `max` UIDs of the mailbox (at least 1), descending, from one
  // reverse range read.
  boost::asio::awaitable<std::expected<std::vector<std::uint64_t>, StoreError>> list_uids_desc(
      std::string tenant, std::string account, std::string mailbox, std::uint64_t max) const;
  // The stored bytes of one message (inline or from the object store),
  // checked against their digest; nullopt without a message record.
  boost::asio::awaitable<std::expected<std::optional<std::string>, StoreError>> fetch(
      std::string tenant, std::string account, std::string mailbox, std::uint64_t uid) const;
  // The stored bytes of one message to read piece by piece: an inline
  // body checked before it is handed out, one in the object store checked
  // as it is read (stream_blob: the last piece comes only once the whole
  // body matched its digest, else Corruption in its place); nullopt
  // without a message record.
  boost::asio::awaitable<std::expected<std::optional<std::unique_ptr<BlobReader>>, StoreError>> open_message_body(
      std::string tenant, std::string account, std::string mailbox, std::uint64_t uid) const;
  // fetch for several messages: one result per UID, in the order given,
  // each what fetch would give for it (a failure is that message's). The
  // records and inline bodies are read in one transaction; bodies in the
  // object store are read together after it. At most kMaxFetchBatch UIDs
  // (more fail as a whole with Invalid). A `scan` (a search through the
  // bodies of a mailbox) checks each body as any read does, but does not
  // have those it checked by their digest remembered (stored_bytes_match):
  // a scan of a large mailbox would push out the bodies clients read again.
  // The bodies are read past the database's block cache, so that large
  // reads do not push the records out of it; with `cache_bodies` (a client
  // reading a few messages, which it may read again) they are kept there as
  // the records are.
  // With `bounds`, a body of at least bounds->whole_max octets, and one that
  // would take the bodies read past bounds->total_max, is left unread: its
  // result is an empty string and bounds->left marks it (one flag per UID),
  // for the caller to read on its own (open_message_body, fetch);
  // bounds->left_size gives its size in its record (0 for the others).
  struct FetchBounds {
    std::uint64_t whole_max = UINT64_MAX;
    std::uint64_t total_max = UINT64_MAX;
    std::vector<bool> left;  // filled by the read
    std::vector<std::uint64_t> left_size;  // filled by the read
  };
  using FetchResult = std::expected<std::optional<std::string>, StoreError>;
  boost::asio::awaitable<std::expected<std::vector<FetchResult>, StoreError>> fetch_many(
      std::string tenant, std::string account, std::string mailbox, std::vector<std::uint64_t> uids,
      bool scan = false, bool cache_bodies = false, FetchBounds* bounds = nullptr) const;
  // The stored bytes of the blobs that message records just read name,
  // checked against their digests as fetch_many checks them, without
  // reading the records again: one result per blob id, in the order given;
  // the inline ones from one snapshot, the others from the object store,
  // all at the same time. A blob found in neither fails its own result (the
  // message may have gone since its record was read: fetch_many of it then
  // tells). At most kMaxFetchBatch ids (more fail as a whole with Invalid).
  boost::asio::awaitable<std::expected<std::vector<FetchResult>, StoreError>> fetch_blobs(
      std::vector<BlobId> blobs) const;

  // -- Message records and sizes --
  boost::asio::awaitable<std::expected<std::optional<std::uint64_t>, StoreError>> message_size(
      std::string tenant, std::string account, std::string mailbox, std::uint64_t uid) const;
  // Metadata under 40 bytes is Corruption "message meta for M:U is N bytes".
  boost::asio::awaitable<std::expected<std::optional<MessageMeta>, StoreError>> message_record(
      std::string tenant, std::string account, std::string mailbox, std::uint64_t uid) const;
  // One row per UID (nullopt without a readable record), one transaction.
  boost::asio::awaitable<std::expected<std::vector<std::optional<MessageRow>>, StoreError>>
  message_records_batch(std::string tenant, std::string account, std::string mailbox,
                        std::vector<std::uint64_t> uids) const;
  boost::asio::awaitable<std::expected<std::optional<MessageRow>, StoreError>> message_row(
      std::string tenant, std::string account, std::string mailbox, std::uint64_t uid) const;
  // The message record, flags and (with `with_modseq`) modification
  // sequence of each UID (nullopt without a message record), and with
  // `with_summary` its summary record, in the order given, from one
  // snapshot transaction: range reads when the UIDs lie close together,
  // point reads issued together otherwise. A record that does not decode
  // fails as message_record does. At most kMaxFetchBatch UIDs (more fail
  // with Invalid). With `compact` too, `summary` holds the message's
  // compact record (Keyspace::message_compact), or its whole summary when
  // it has no compact record. With `texts` instead (for FETCH's envelopes
  // and structures), `summary` holds the message's texts record
  // (Keyspace::message_texts), or its whole summary when it has none.
  // Without `with_flags` the flags records are not read (every row's
  // `flags` is empty). Texts records alone asked for (`texts`, without
  // flags, modification sequences or `with_meta`), a message's texts record
  // stands for its message record: it is written and removed in the same
  // transactions, so the message records are read only for the messages
  // without one, and a row's `meta` may be left empty. The ranges of each
  // kind are read at the same time; without `side_by_side` one after the
  // other on the caller's thread (for a caller that reads many pieces at
  // once already, and works on the rows where they were read).
  static constexpr std::size_t kMaxFetchBatch = 4096;
  boost::asio::awaitable<std::expected<std::vector<std::optional<FetchRow>>, StoreError>>
  message_fetch_rows(std::string tenant, std::string account, std::string mailbox,
                     std::vector<std::uint64_t> uids, bool with_modseq, bool with_summary = false,
                     bool compact = false, bool with_flags = true, bool texts = false,
                     bool with_meta = true, bool side_by_side = true) const;

  // The entries of a mailbox's key column (records/key_column.hpp) of the
  // UIDs lo..hi, ascending, from one snapshot range read of its blocks: a
  // message missing there was stored before the column and not yet reached
  // by its backfill (or has gone).
  boost::asio::awaitable<std::expected<std::vector<KeyColumnEntry>, StoreError>> message_key_column(
      std::string tenant, std::string account, std::string mailbox, std::uint64_t lo, std::uint64_t hi) const;
  // The keys of a mailbox's whole key column (message_key_column's entries
  // without their numbers) and, with trusted counters (trust_counts), the
  // mailbox's message count read in the same transaction (none without
  // them, or for a counter that has drifted below zero). Every entry is of
  // a message there, so a column of `count` entries holds every message of
  // the mailbox: its reader needs no listing of the UIDs.
  struct CountedKeyColumn {
    std::vector<KeyColumnKeys> entries;
    std::optional<std::uint64_t> count;
  };
  boost::asio::awaitable<std::expected<CountedKeyColumn, StoreError>> message_key_column_counted(
      std::string tenant, std::string account, std::string mailbox) const;
  // The compact records (Keyspace::message_compact) of a mailbox's
  // messages with UIDs lo..hi, (UID, record) ascending, from one snapshot
  // range read; a message without one is missing.
  boost::asio::awaitable<std::expected<std::vector<std::pair<std::uint64_t, std::string>>, StoreError>>
  message_compact_range(std::string tenant, std::string account, std::string mailbox, std::uint64_t lo,
                        std::uint64_t hi) const;
  // One step of the key column backfill, which gives every message stored
  // before the column its entry: continues from where the last step stopped
  // (Keyspace::key_column_backfill), looks at up to `max_messages` message
  // records and writes the entries missing (from the message record and
  // the compact record, or the whole summary without one) with the new
  // position in one transaction. Without a summarizer: done at once.
  boost::asio::awaitable<std::expected<KeyColumnBackfillStep, StoreError>> key_column_backfill_step(
      std::size_t max_messages) const;

  // The sort texts records (Keyspace::message_sort_texts) of a mailbox's
  // messages with UIDs lo..hi, (UID, record) ascending, from one snapshot
  // range read; a message without one (stored before them, or whose texts
  // were too large) is missing.
  boost::asio::awaitable<std::expected<std::vector<std::pair<std::uint64_t, std::string>>, StoreError>>
  message_sort_texts_range(std::string tenant, std::string account, std::string mailbox, std::uint64_t lo,
                           std::uint64_t hi) const;
  // One step of the sort texts backfill, which gives every stored message
  // the sort texts record of the installed summarizer: continues from where
  // the last step stopped (Keyspace::sort_texts_backfill, started over when
  // the records' format changed), looks at up to `max_messages` message
  // records, reads the bytes of those without a record of the current
  // format and writes their records with the new position in one
  // transaction (a message removed meanwhile gets none). Without a
  // summarizer that gives them: done at once.
  boost::asio::awaitable<std::expected<SortTextsBackfillStep, StoreError>> sort_texts_backfill_step(
      std::size_t max_messages) const;

  // One step of the summary backfill, which gives every stored message the
  // record of the installed summarizer (records/summary.hpp): continues
  // from where the last step stopped (Keyspace::summary_backfill, started
  // over when the summarizer's version changed), looks at up to
  // `max_messages` message records, reads the bytes of those without a
  // current summary and writes their summaries (with their compact and
  // texts records) with the new position in one transaction (a message
  // removed meanwhile gets none). A summary of an earlier version that the
  // summarizer brings forward (Summarizer::upgrade) is rewritten from
  // itself, without reading the message. Without a summarizer: done at once.
  boost::asio::awaitable<std::expected<SummaryBackfillStep, StoreError>> summary_backfill_step(
      std::size_t max_messages) const;

  // -- Message flags --
  boost::asio::awaitable<std::expected<std::vector<std::string>, StoreError>> get_flags(
      std::string tenant, std::string account, std::string mailbox, std::uint64_t uid) const;
  // Replaces a message's flag list as given (no validation, no rights
  // filter), gives it a new modification sequence (the account's Email state
  // after a +1) and logs an "updated" change. Gives that sequence, or
  // nullopt (and writes nothing) when the message does not exist.
  boost::asio::awaitable<std::expected<std::optional<std::uint64_t>, StoreError>> set_flags(
      std::string tenant, std::string account, std::string mailbox,
      std::vector<std::string> flags, std::uint64_t uid) const;
  // Reads a message's flags, lets `edit` build the new list from them and
  // writes it, all in one transaction (`edit` may run again when the
  // transaction retries, so it must not keep state). With `unchanged_since`
  // a message whose modification sequence is above it is left alone
  // (Conflict). `edit` giving nothing leaves the message as it is (Kept).
  // The write is that of set_flags: a new modification sequence and an
  // "updated" change.
  struct FlagUpdate {
    enum class Outcome { Written, Kept, Conflict, Missing };
    Outcome outcome = Outcome::Missing;
    std::vector<std::string> flags;  // the list now stored (the new one when Written)
    std::uint64_t modseq = 0;        // the message's modification sequence now
  };
  using FlagEdit = std::function<std::optional<std::vector<std::string>>(const std::vector<std::string>&)>;
  boost::asio::awaitable<std::expected<FlagUpdate, StoreError>> update_flags(
      std::string tenant, std::string account, std::string mailbox, std::uint64_t uid, FlagEdit edit,
      std::optional<std::uint64_t> unchanged_since = std::nullopt) const;
  // update_flags for several messages in one transaction: one result per
  // UID, in the order given, each as update_flags would give it. Every
  // message written gets its own modification sequence (ascending in the
  // order given) and its own "updated" change. At most kMaxFlagBatch UIDs
  // (more fail with Invalid): callers cut larger sets into pieces.
  static constexpr std::size_t kMaxFlagBatch = 10000;
  boost::asio::awaitable<std::expected<std::vector<FlagUpdate>, StoreError>> update_flags_many(
      std::string tenant, std::string account, std::string mailbox, std::vector<std::uint64_t> uids,
      FlagEdit edit, std::optional<std::uint64_t> unchanged_since = std::nullopt) const;
  // How many flags records of the mailbox hold `flag` (byte-exact), reading
  // batches until at least `cap` records were read (then a lower bound).
  boost::asio::awaitable<std::expected<std::uint64_t, StoreError>> count_flagged(
      std::string tenant, std::string account, std::string mailbox, std::string flag,
      std::uint64_t cap) const;

  // -- Counters, modification sequences, expunge history --
  boost::asio::awaitable<std::expected<std::uint64_t, StoreError>> message_count(
      std::string tenant, std::string account, std::string mailbox) const;
  boost::asio::awaitable<std::expected<std::uint64_t, StoreError>> uidnext(
      std::string tenant, std::string account, std::string mailbox) const;
  boost::asio::awaitable<std::expected<std::uint64_t, StoreError>> get_modseq(
      std::string tenant, std::string account, std::string mailbox, std::uint64_t uid) const;
  boost::asio::awaitable<std::expected<std::uint64_t, StoreError>> email_state(
      std::string tenant, std::string account) const;
  // The UIDs expunged from the mailbox after modification sequence `since`,
  // in the order of their removal: the whole history asked for, including
  // that of an earlier mailbox of the same name that was cleared.
  boost::asio::awaitable<std::expected<std::vector<std::uint64_t>, StoreError>> vanished_since(
      std::string tenant, std::string account, std::string mailbox, std::uint64_t since) const;

  // The account's email change log after change number `since`: at most
  // `limit` (at least 1) entries in key order (change number, then ordinal)
  // from one range read; entries that do not decode are skipped (they still
  // count against the limit). The same log the write path fills for every
  // append, flag change, copy, move and expunge.
  boost::asio::awaitable<std::expected<std::vector<LoggedEmailChange>, StoreError>> email_changes_since(
      std::string tenant, std::string account, std::uint64_t since, std::size_t limit) const;

  // -- Quota usage and the counts of the JMAP views (counts.cpp) --
  // Reads only; each is one read-only transaction.
  //
  // Octets stored in the account's mailboxes: its usage counter (kept by the
  // message write path with atomic adds); 0 when absent. A record shorter
  // than 8 bytes is reported as corruption.
  boost::asio::awaitable<std::expected<std::uint64_t, StoreError>> quota_used(std::string tenant,
                                                                              std::string account) const;
  // The sum of the message counters of the account's first kMaxMailboxes
  // mailboxes, read in one transaction; none unless counters are trusted.
  boost::asio::awaitable<std::expected<std::optional<std::uint64_t>, StoreError>> account_message_count_hint(
      std::string tenant, std::string account) const;
  // The (UID, thread id) pair of every message of the mailbox, from one range
  // read of at most limit + 1 records (a limit of 0 counts as 1); none when
  // threading is not On or the mailbox holds more than `limit` messages.
  boost::asio::awaitable<std::expected<std::optional<ThreadPointers>, StoreError>> mailbox_thread_pointers(
      std::string tenant, std::string account, std::string mailbox, std::uint64_t limit) const;
  // The UIDs of the messages whose stored flags hold `flag` (a byte-exact
  // word), among the mailbox's first `limit` flag records in UID order.
  boost::asio::awaitable<std::expected<std::vector<std::uint64_t>, StoreError>> flagged_uids(
      std::string tenant, std::string account, std::string mailbox, std::string flag,
      std::uint64_t limit) const;

  // -- Thread reads --
  boost::asio::awaitable<std::expected<std::optional<std::string>, StoreError>> thread_of(
      std::string tenant, std::string account, std::string mailbox, std::uint64_t uid) const;
  // At most `limit` (clamped to 1..10000) members, by member time, UID, mailbox.
  boost::asio::awaitable<std::expected<std::vector<ThreadMember>, StoreError>> thread_members(
      std::string tenant, std::string account, std::string thread, std::uint64_t limit) const;
  // thread_members of each thread, in the order given, from one snapshot
  // transaction whose range reads are all in flight at once.
  boost::asio::awaitable<std::expected<std::vector<std::vector<ThreadMember>>, StoreError>> thread_members_many(
      std::string tenant, std::string account, std::vector<std::string> threads, std::uint64_t limit) const;
  boost::asio::awaitable<std::expected<std::optional<std::string>, StoreError>> thread_alias(
      std::string tenant, std::string account, std::string thread) const;
  // ==== end of mailboxes, ACL, flags and message reads ======================

  // ---- Message writes (write/append.cpp) -----------------------------------
  // Texts are the tenant, account and mailbox the records go under; `raw` is
  // the complete message and must stay valid until the call completes.

  // The stored form of a message for the account: the at-rest transform (a
  // refusal becomes Policy with its text and permanence), the identifiers
  // threading needs (when threading is on), the digest and size of the
  // stored bytes, and their place: inline when 0 < size <= inline_max,
  // otherwise written to the object store now. The planning and the object
  // write are traced as "atrest.plan" and "blob.put", children of `parent`.
  boost::asio::awaitable<std::expected<Prepared, StoreError>> prepare_stored(
      std::string tenant, std::string account, std::string_view raw,
      const core::trace::SpanContext& parent = {}) const;

  // Appends one message in one transaction: next UID, "Email" state + 1 as
  // its modification sequence, message, flags and modseq records, change-log
  // entry, message count, quota, body reference, and with `audit_id` the
  // usage meters and the accept ledger (Delivered). With a `token` an
  // earlier append with the same token of the account answers Existing and
  // nothing is stored. Without one the append records an internal marker,
  // so a rerun after an unknown commit result finds its own first commit
  // instead of storing the message twice. `internal_date` defaults to now.
  // Invalid flags or token: Invalid, before anything is written.
  // The transaction is traced as "kv.delivery_txn", a child of `parent`.
  boost::asio::awaitable<std::expected<AppendOutcome, StoreError>> append_inner(
      std::string tenant, std::string account, std::string mailbox, std::string_view raw,
      std::optional<std::uint64_t> internal_date, std::vector<std::string> flags,
      std::optional<std::string> token, std::optional<std::string> audit_id,
      const core::trace::SpanContext& parent = {}) const;
  // append_inner after the write-fence check of the tenant.
  // `sources` names uploads of the account the message was made from: when
  // the at-rest transform replaced the message with a sealed copy, the same
  // transaction removes them (record, due entry, blob reference, quota and
  // staged bytes), so that no plain copy of the message outlives its
  // storing; otherwise they are left as they are.
  boost::asio::awaitable<std::expected<AppendOutcome, StoreError>> append_message(
      std::string tenant, std::string account, std::string mailbox, std::string_view raw,
      std::optional<std::uint64_t> internal_date, std::vector<std::string> flags,
      std::optional<std::string> token, std::optional<std::string> audit_id,
      std::vector<std::string> sources = {}) const;

  // Local delivery of one message with its initial flags: fence check, the
  // append (now as received time, no client token), then the account's
  // "Email" state read after the commit.
  boost::asio::awaitable<std::expected<DeliveredMessage, StoreError>> deliver_flagged(
      std::string tenant, std::string account, std::string mailbox, std::string_view raw,
      std::vector<std::string> flags, std::optional<std::string> audit_id,
      const core::trace::SpanContext& parent = {}) const;
  // Local delivery that a repeated attempt cannot store twice: the append
  // with `token` (an earlier append of the account with the same token
  // answers with that copy, found by find_appended), after the fence check,
  // with now as received time. `email_state` is the state read after the
  // commit (0 for an earlier copy).
  boost::asio::awaitable<std::expected<DeliveredMessage, StoreError>> deliver_flagged_once(
      std::string tenant, std::string account, std::string mailbox, std::string_view raw,
      std::vector<std::string> flags, std::string token, std::optional<std::string> audit_id) const;
  // The copy an append with `token` stored in the account, if any (its
  // body, size and UID; email_state 0). A token record whose message is gone
  // (expunged since) gives none.
  boost::asio::awaitable<std::expected<std::optional<DeliveredMessage>, StoreError>> find_appended(
      std::string tenant, std::string account, std::string token) const;
  // deliver_flagged without flags.
  boost::asio::awaitable<std::expected<DeliveredMessage, StoreError>> deliver_accounted(
      std::string tenant, std::string account, std::string mailbox, std::string_view raw,
      std::optional<std::string> audit_id) const;

  // Replaces the state of one accept-ledger record (kAuditQueued ..
  // kAuditQuarantined), keeping its time (0 when absent or unreadable).
  boost::asio::awaitable<std::expected<void, StoreError>> set_audit_state(
      std::string accept_id, std::uint8_t state) const;

  // Puts object-store bodies that nothing references into the collection
  // queue (due at blob_gc_eligible_at), for bodies written before a write
  // transaction that then failed or stored nothing. Bodies with a reference
  // are left alone. Never fails: bodies it could not queue (the store
  // refusing writes on a full disk) are kept in memory, up to
  // kMaxBodiesOwed, and queued by the next call or by retry_owed_bodies
  // (beyond that, or at a restart before, they are left as orphans).
  boost::asio::awaitable<void> queue_unreferenced(std::vector<BlobId> blobs, bool retrying = false) const;
  // Queues the bodies queue_unreferenced still owes; nothing when none.
  boost::asio::awaitable<void> retry_owed_bodies() const;
  static constexpr std::size_t kMaxBodiesOwed = 100'000;

  // ==== Copy, move, expunge, clearing and search postings ====================
  // Defined in write/message_ops.cpp and write/fts.cpp. Mailbox names are used as given
  // (raw) in keys; tenant, account and mailbox texts must not contain a zero
  // byte (Invalid). Writes check the write fence of the tenant first and send
  // the account's change notice after their commit.

  // Copies (move = false) or moves one message to `to` in one transaction:
  // the next UID of `to`, a new modification sequence (Email state + 1), the
  // metadata unchanged, the flags through `policy` (no flags record when the
  // source had none), a "created" change entry and the destination count;
  // a copy adds the size to quota and one body reference; a move clears the
  // source records, logs its expunge and a "destroyed" change at the same
  // sequence and lowers the source count. Thread records follow the message
  // (threading not Off). Gives the new UID, or nullopt when the source UID
  // holds no message (nothing written). A rerun after an unknown commit
  // result recognises its own earlier commit (an internal marker written in
  // the same transaction), so a copy is never stored twice. With the
  // full-text mode not Off, postings are carried afterwards (best effort).
  boost::asio::awaitable<std::expected<std::optional<std::uint64_t>, StoreError>> copy_or_move(
      std::string tenant, std::string account, std::string from, std::string to,
      std::uint64_t uid, FlagPolicy policy, bool move) const;
  // copy_or_move with every flag permitted and move set.
  boost::asio::awaitable<std::expected<std::optional<std::uint64_t>, StoreError>> move_message(
      std::string tenant, std::string account, std::string from, std::string to,
      std::uint64_t uid) const;

  // Expunges one message in one transaction: its records and thread keys go,
  // quota falls by its size, the Email state gives the removal's sequence
  // for the expunge log and a "destroyed" change. With a recoverable-
  // deletion retention the message is kept as an undelete record (its body
  // stays referenced); otherwise its body reference is released (an inline
  // body with the last reference; an object-store body queued with a grace,
  // else deleted after the commit). Gives true when a message was removed,
  // false when there was none (nothing written, no notice); a rerun after an
  // unknown commit result that finds the message gone by its own earlier
  // commit still answers true and does the follow-up work. With the
  // full-text mode not Off its postings are removed afterwards (best effort).
  // With `required_flag` the message is removed only when its flags hold
  // that flag (byte-exact) in the same transaction; else false.
  boost::asio::awaitable<std::expected<bool, StoreError>> purge(
      std::string tenant, std::string account, std::string mailbox, std::uint64_t uid,
      std::optional<std::string> required_flag = std::nullopt) const;

  // The last step of deleting or renaming a mailbox, after its messages were
  // purged or moved: removes every record under the mailbox in one
  // transaction and raises the Email state. The mailbox's next UID is kept
  // (Keyspace::retired_uid_counter), so a mailbox of the same name made
  // later never reuses a UID, and its expunge history is carried to
  // Keyspace::retired_expunge_log (a long one in chunks committed first). A message that arrived after the caller
  // emptied the mailbox is never dropped: the clear then refuses with the
  // temporary Policy error kMailboxNotEmptyText and changes nothing.
  boost::asio::awaitable<std::expected<void, StoreError>> clear_mailbox(std::string tenant,
                                                                        std::string account,
                                                                        std::string mailbox) const;

  // Moves every message of `from` to `to`, also those that arrive while it
  // runs: the UID list is read again until it comes back empty (at most a
  // few rounds, so a mailbox under steady delivery cannot hold the caller).
  // Gives the number of messages moved.
  boost::asio::awaitable<std::expected<std::uint64_t, StoreError>> move_all_messages(
      std::string tenant, std::string account, std::string from, std::string to) const;
  // Renames mailboxes: `plan` pairs each old path with its new one (a
  // mailbox and the mailboxes below it). Refused with TooManyMessages when
  // together they hold more than `message_limit` messages. Moves the ACL
  // rows first, then per mailbox its messages and metadata record, and
  // clears the old mailbox; a message delivered between the last move and
  // the clear is moved too and the clear tried again. The caller checks that
  // the new paths are valid and free. Gives the number of messages moved.
  boost::asio::awaitable<std::expected<std::uint64_t, MailboxOpError>> rename_mailboxes(
      std::string tenant, std::string account, std::vector<std::pair<std::string, std::string>> plan,
      std::uint64_t message_limit) const;

  // Full-text postings of one message, as single keys: its forward entry
  // (terms in byte order joined by 00) and an empty posting key per term
  // (message writes leave a pending marker instead, for the background
  // indexer's blocks: fts_index_pending below). fts_index makes
  // the index hold exactly `terms` (as much of them as an entry holds, see
  // detail::fts_entry_terms; stale postings cleared first), in
  // transactions of at most kFtsChunk keys; fts_unindex removes the forward
  // entry and every posting it lists; fts_relink gives the destination the
  // source's terms and, for a move, unindexes the source (copy_or_move does
  // the same inside its own transaction).
  boost::asio::awaitable<std::expected<std::vector<std::string>, StoreError>> fts_forward_terms(
      std::string tenant, std::string account, std::string mailbox, std::uint64_t uid) const;
  boost::asio::awaitable<std::expected<void, StoreError>> fts_clear_stale(
      std::string tenant, std::string account, std::string mailbox, std::uint64_t uid,
      std::vector<std::string> stale) const;
  boost::asio::awaitable<std::expected<void, StoreError>> fts_index(
      std::string tenant, std::string account, std::string mailbox, std::uint64_t uid,
      std::set<std::string> terms) const;
  boost::asio::awaitable<std::expected<void, StoreError>> fts_unindex(std::string tenant,
                                                                      std::string account,
                                                                      std::string mailbox,
                                                                      std::uint64_t uid) const;
  boost::asio::awaitable<std::expected<void, StoreError>> fts_relink(
      std::string tenant, std::string account, std::string from, std::uint64_t from_uid,
      std::string to, std::uint64_t to_uid, bool move) const;
  // Narrowing: the (mailbox, uid) hits of the account holding a posting for
  // every distinct term (single keys and the indexer's blocks), every
  // message whose entry is partial (it holds fts::kPartialTerm: its text
  // outgrew one entry) and every message whose postings are still owed (a
  // pending marker), and per distinct term its
  // number of hits in the whole account (a document frequency). One
  // read-only transaction of snapshot reads; no terms give an empty set and
  // an empty map. A term the index keeps no postings of (fts::unposted) is
  // passed over: it narrows nothing and has no count; so the caller narrows
  // only when some term it gives is not such a term.
  struct FtsNarrowed {
    std::set<std::pair<std::string, std::uint64_t>> hits;
    std::map<std::string, std::uint64_t> counts;
  };
  boost::asio::awaitable<std::expected<FtsNarrowed, StoreError>> fts_narrow(
      std::string tenant, std::string account, std::vector<std::string> terms) const;
  // The UIDs of `mailbox` among fts_narrow's hits.
  boost::asio::awaitable<std::expected<std::unordered_set<std::uint64_t>, StoreError>> fts_search(
      std::string tenant, std::string account, std::string mailbox, std::vector<std::string> terms) const;

  // The full-text backfill, which indexes mail stored while the index was
  // off (or before it existed), in key order over every message record
  // (Keyspace::fts_backfill keeps how far it came, with the analysis
  // version). One step continues from the kept position, looks at up to
  // `max_messages` message records, analyses those without a forward entry
  // (every one, when the analysis version changed since the walk began) and
  // writes their postings, the last write with the new position. A message
  // removed meanwhile, or indexed by its own write meanwhile, is left as it
  // is. With the mode Off or no analyser: done at once, nothing read.
  boost::asio::awaitable<std::expected<FtsBackfillStep, StoreError>> fts_backfill_step(
      std::size_t max_messages) const;
  // Sends a begun or finished walk back to the start, so that mail stored
  // while the index is off is found by the next walk (run at the start-up
  // of a process whose mode is Off).
  boost::asio::awaitable<std::expected<void, StoreError>> fts_backfill_restart() const;
  // Whether every message of the account is indexed with the current
  // analysis: the backfill walked past the account since the index was last
  // off. Until then searches read every message instead of narrowing.
  boost::asio::awaitable<std::expected<bool, StoreError>> fts_covers(std::string tenant,
                                                                     std::string account) const;
  // Postings owed by the background indexer (write/fts_indexer.hpp). One
  // batch of the account's pending messages, at most `max_messages` (and
  // fewer when their terms would make a large transaction): per mailbox
  // and term one block of UIDs, the batch's markers cleared, in one
  // transaction that reads the markers it clears (two indexers conflict,
  // one retries). A message without a forward entry (or with the empty one
  // that marks a message analysed here) is owed its analysis: its entry
  // comes from fts_ahead() or from its stored bytes, read and analysed
  // before the transaction; the postings are written, and the empty entry
  // as its mark. A marker whose message is gone is only cleared. `more`: markers are left
  // behind the batch.
  boost::asio::awaitable<std::expected<FtsIndexStep, StoreError>> fts_index_pending(
      std::string tenant, std::string account, std::size_t max_messages) const;
  // Clears the account's pending mark when it holds no marker; whether it did.
  boost::asio::awaitable<std::expected<bool, StoreError>> fts_settle_pending(std::string tenant,
                                                                            std::string account) const;
  // The accounts the store marks as holding pending messages, and the
  // number of an account's markers (counting stops at `limit`).
  boost::asio::awaitable<std::expected<std::vector<std::pair<std::string, std::string>>, StoreError>>
  fts_pending_accounts() const;
  boost::asio::awaitable<std::expected<std::uint64_t, StoreError>> fts_pending_count(std::string tenant,
                                                                                     std::string account,
                                                                                     std::size_t limit) const;
  // What this process knows of the markers owed; commits that write markers
  // note them here (after the commit).
  FtsPendingBoard& fts_pending_board() const { return *s_->fts_pending; }
  FtsAhead& fts_ahead() const { return *s_->fts_ahead; }
  const std::shared_ptr<const fts::Analyser>& fts_analyser_shared() const { return s_->fts_analyser; }
  void note_fts_pending(std::string_view tenant, std::string_view account, std::uint64_t n = 1) const;
  // ==== end of copy, move, expunge, clearing and search postings ===========

  // ==== Spam classifier: stored counts, snapshots and lessons ================
  // Defined in spam/spam_store.cpp. Counts change only by atomic adds, so
  // lessons never conflict with each other or with snapshots.
  //
  // The tenant's generation counter (raised by every recorded lesson); 0
  // when absent.
  boost::asio::awaitable<std::expected<std::uint64_t, StoreError>> spam_generation(std::string tenant) const;
  // The tenant's model read within bounds: the generation first, then the
  // corpus and up to kSpamVocabularyCap token keys (more: OverCap), then the
  // overlays (load_overlays; too many accounts or personal keys: none).
  boost::asio::awaitable<std::expected<spam::SpamSnapshot, StoreError>> spam_snapshot(std::string tenant) const;
  boost::asio::awaitable<std::expected<void, StoreError>> load_overlays(std::string tenant,
                                                                        spam::Model& model) const;
  // Lessons. spam_training_blocked: the fence (an error), then the refusals
  // that need no read (spam mode off, encrypted mail). spam_train_message
  // reads the stored message; spam_train_checked takes its bytes;
  // spam_train is the one transaction (mark read, adds, generation, mark).
  boost::asio::awaitable<std::expected<std::optional<std::string>, StoreError>> spam_training_blocked(
      std::string tenant, std::string account) const;
  boost::asio::awaitable<std::expected<spam::TrainOutcome, StoreError>> spam_train_message(
      std::string tenant, std::string account, std::string mailbox, std::uint64_t uid, spam::Training lesson) const;
  boost::asio::awaitable<std::expected<spam::TrainOutcome, StoreError>> spam_train_checked(
      std::string tenant, std::string account, std::string message, spam::Training lesson) const;
  boost::asio::awaitable<std::expected<spam::TrainOutcome, StoreError>> spam_train(
      std::string tenant, std::string account, std::string digest, spam::FeatureSet features,
      spam::Training lesson) const;
  // spam_train_message reported only in the log ("spam classifier trained",
  // or a warning on failure); `via` names the teacher ("move", "keyword").
  boost::asio::awaitable<void> train_quietly(std::string tenant, std::string account, std::string mailbox,
                                             std::uint64_t uid, spam::Training lesson, std::string via) const;
  // The lesson of a move or copy from `from` into `to` (training_from_move),
  // taught quietly on the message at its new place; nothing for other moves.
  boost::asio::awaitable<void> spam_train_moved(std::string tenant, std::string account, std::string from,
                                                std::string to, std::uint64_t uid) const;
  // ==== end of the spam classifier ===========================================


 private:
  struct State {
    State(kv::Database d, std::shared_ptr<BlobStore> b) : db(std::move(d)), blobs(std::move(b)) {}
    kv::Database db;
    std::shared_ptr<BlobStore> blobs;
    std::uint64_t inline_max = 0;
    std::uint64_t blob_gc_grace_secs = 0;
    std::uint64_t undelete_retention_secs = 0;
    bool trust_counts = false;
    bool alarms = false;
    ThreadMode threads = ThreadMode::Off;
    FtsMode fts = FtsMode::Off;
    SpamMode spam = SpamMode::Off;
    std::shared_ptr<PushBus> push;
    std::shared_ptr<const Summarizer> summarizer;
    std::shared_ptr<const fts::Analyser> fts_analyser;
    std::shared_ptr<FtsPendingBoard> fts_pending;
    std::shared_ptr<FtsAhead> fts_ahead;  // after fts_analyser: its thread ends first
    // Set-once slots: the owners are kept under the mutex, the plain pointers
    // are what readers load (never cleared, so they stay valid).
    std::mutex slots_mu;
    std::shared_ptr<AtRest> at_rest;
    std::shared_ptr<WriteFence> fence;
    std::atomic<AtRest*> at_rest_ptr{nullptr};
    std::atomic<WriteFence*> fence_ptr{nullptr};
    std::atomic<std::uint64_t> dav_objects_read{0};
    // Bodies queue_unreferenced could not handle yet.
    std::mutex owed_mu;
    std::vector<BlobId> owed_bodies;
  };
  explicit Store(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// Runs summary_backfill_step with `batch` messages a step and `pause`
// between steps until every message was looked at (a failed step is logged
// and tried again after a longer pause). Returns when done.
boost::asio::awaitable<void> run_summary_backfill(Store st, std::size_t batch, std::chrono::milliseconds pause);
// Runs key_column_backfill_step with `batch` messages a step and `pause`
// between steps until it is done; failed steps are tried again after 30 s.
boost::asio::awaitable<void> run_key_column_backfill(Store st, std::size_t batch, std::chrono::milliseconds pause);
// Runs sort_texts_backfill_step the same way.
boost::asio::awaitable<void> run_sort_texts_backfill(Store st, std::size_t batch, std::chrono::milliseconds pause);

// Runs fts_backfill_step the same way ("full-text backfill done" at the end).
boost::asio::awaitable<void> run_fts_backfill(Store st, std::size_t batch, std::chrono::milliseconds pause);

}  // namespace mirvak::store
