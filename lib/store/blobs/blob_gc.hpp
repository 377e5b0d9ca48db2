// Releasing blob references and the collection backlog of released objects.
//
// Every stored message and upload holds one reference on its blob (the
// 8-byte little-endian counter Keyspace::blob). The expunge drops one with
// release_blob_in_txn inside its own transaction; when the last holder goes,
// an inline body is removed with it, and an object-store body is either
// queued for the outside sweep (grace set: Keyspace::blob_gc(due, id)) or
// deleted by Store::after_blob_release once the transaction has committed.
//
// Object deletion and new holders. An object is deleted outside any
// transaction, so a holder that stored the same bytes just before the delete
// and commits its reference just after it would point at nothing. Two
// records close that gap:
// - Keyspace::blob_deleting(id): written by a collector, in the same
//   transaction that finds the blob unheld, before it deletes the object; it
//   carries a lease (expiry in milliseconds, longer than any delete may take)
//   and is cleared once the delete is done.
// - Keyspace::blob_epoch(id): a counter per two-byte prefix of the id, raised
//   by that same transaction. It only grows.
// A holder that stores an object first claims it (claim_object): it waits
// while a deletion of the id is in progress, then reads the epoch. It stores
// the object and, in its reference transaction, re-reads the epoch
// (hold_objects_in_txn). An unchanged epoch proves that no deletion began
// after the claim, so the stored object is still there; a changed one makes
// the holder store the object again (after any deletion in progress ended)
// and rerun. The collector reads the reference counter and the holder reads
// the epoch with plain reads, so whichever commits second conflicts.
//
// The collection sweep (sweep_blob_gc, run by mirvakd every
// MIRVAK_BLOB_GC_SWEEP_SECS) deletes the objects of due queue entries. A
// body can be released, stored again and released again, so one id can
// have several entries: Keyspace::blob_gc_latest(id) holds the due time of
// the newest, and only that entry deletes (the grace counts from the last
// release). An entry whose blob has holders again, or that a later one
// supersedes, is cleared and its object left alone.
#pragma once

#include "kv/transaction.hpp"
#include "store/blobs/blob.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::kv {
class Database;
}

namespace mirvak::store {

// The last holder of a blob went away.
struct BlobRelease {
  BlobId id;
  // The body was inline (and is now cleared) and no holder ever stored it in
  // the object store: there is no object to delete.
  bool inline_body = false;
  friend bool operator==(const BlobRelease&, const BlobRelease&) = default;
};

// How many collection queue entries there are, up to a cap.
struct BlobBacklog {
  std::uint64_t count = 0;
  bool capped = false;  // more may remain: count is a lower bound
  friend bool operator==(const BlobBacklog&, const BlobBacklog&) = default;
};

// Drops one reference inside the caller's transaction (commits nothing).
// A counter of 2 or more is lowered by one (nothing released). A counter of
// 0 or 1, or none, releases the blob: the counter is cleared; an inline body
// is cleared too; an object-store body (also one stored beside an inline
// record, Keyspace::blob_object) is queued at `due` (seconds) when `grace`
// is not 0. Errors are the transaction's, for the caller's retry loop.
boost::asio::awaitable<kv::Result<std::optional<BlobRelease>>> release_blob_in_txn(
    kv::Transaction& tr, BlobId id, std::uint64_t grace, std::uint64_t due);

// Queues a released object-store body for collection at `due` (seconds)
// inside the caller's transaction: the queue entry, and `due` as the id's
// latest entry.
void queue_blob_gc_in_txn(kv::Transaction& tr, std::uint64_t due, BlobId id);

// What one sweep did.
struct BlobSweep {
  std::uint64_t deleted = 0;  // objects deleted, their entries cleared
  std::uint64_t kept = 0;     // entries cleared without a delete: held again, or a later entry stands
  std::uint64_t left = 0;     // entries left for the next sweep: a deletion in progress, or a failed delete
  std::string error;          // the last failure, when one happened
  bool more = false;          // stopped at the limit while due entries may remain
};

// Removes one upload inside the caller's transaction (commits nothing): the
// record, its due entry, the blob reference and quota charge taken at
// staging, and its staged bytes while no message used it. With `due_at`,
// only a record whose due entry has that time goes (a later staging under
// the same id stays). Nothing for an absent, unreadable or reclaimed
// record. The blob's release, if any, is for Store::after_blob_release
// once the transaction has committed.
struct UploadRemoval {
  bool removed = false;
  std::optional<BlobRelease> release;
};
boost::asio::awaitable<std::expected<UploadRemoval, StoreError>> remove_upload_in_txn(
    kv::Transaction& tr, std::string_view tenant, std::string_view account, std::string_view upload_id,
    std::optional<std::uint64_t> due_at, std::uint64_t grace, std::uint64_t due);

// How long a collector's deletion mark holds (milliseconds): longer than the
// longest delete request of either backend (the object store client's
// connect, TLS and exchange time-outs together).
inline constexpr std::int64_t kBlobDeleteLeaseMs = 10 * 60 * 1000;
// A collector that could not issue its delete within this time after marking
// gives the deletion up (the object stays, for the sweep).
inline constexpr std::int64_t kBlobDeleteStartMs = 60 * 1000;
// The longest a holder waits for a deletion in progress before it fails.
inline constexpr std::int64_t kBlobClaimWaitMs = 30 * 1000;
// Rounds of claim, store and reference transaction before a holder gives up.
inline constexpr int kBlobHoldRounds = 8;

// The refusal of a body-storing call on a store without an object store.
inline constexpr std::string_view kNoObjectStoreText = "no object store is configured";
// The failure of a holder whose object kept being deleted under it.
inline constexpr std::string_view kBodyDeletedText =
    "the stored body was deleted while it was written; try again";

// A holder's claim on an object it is about to store: the deletion epoch of
// the id's prefix as read once no deletion of the id was in progress.
struct BlobClaim {
  BlobId id;
  std::optional<std::string> epoch;
};

// Waits (polling) while a deletion of the id is in progress, up to
// kBlobClaimWaitMs (then Blob "object deletion in progress; try again"),
// and gives the claim. Read-only.
boost::asio::awaitable<std::expected<BlobClaim, StoreError>> claim_object(const kv::Database& db,
                                                                          BlobId id);

// claim_object, then puts `bytes` (whose digest is `id`) into the object
// store.
boost::asio::awaitable<std::expected<BlobClaim, StoreError>> store_object(
    const kv::Database& db, BlobStore& blobs, BlobId id, std::shared_ptr<const std::string> bytes);

// claim_object, then publishes the finished spool whose id is `id`.
boost::asio::awaitable<std::expected<BlobClaim, StoreError>> store_spooled_object(const kv::Database& db,
                                                                                  BlobSpool& spool, BlobId id);

// Inside a holder's reference transaction, before it writes anything:
// re-reads the epoch of every claim with plain reads and gives the ids whose
// epoch moved (their objects must be stored again: store_object, then a
// rerun). When none moved, marks each id as held in the object store
// (Keyspace::blob_object) and gives an empty list.
boost::asio::awaitable<kv::Result<std::vector<BlobId>>> hold_objects_in_txn(
    kv::Transaction& tr, const std::vector<BlobClaim>& claims);

// What a collector did with one object.
enum class ObjectDeletion {
  Deleted,  // marked, deleted and unmarked
  Held,     // the blob has holders again: nothing done
  Busy,     // another collector's deletion of it is in progress
  Failed,   // the mark or the delete failed; `error` says why
};

// Deletes the object of a blob that nothing holds, safely against new
// holders (see above): marks the deletion and raises the epoch in one
// transaction that also finds the reference counter absent or 0, deletes
// the object, then clears its own mark. A failed delete leaves the object
// (an orphan for the sweep) and the mark until its lease ends, since the
// object store may still carry it out.
boost::asio::awaitable<ObjectDeletion> delete_unheld_object(const kv::Database& db,
                                                            BlobStore& blobs, BlobId id,
                                                            std::string* error);

// One pass over the collection queue entries due at or before `now`
// (seconds), in key order, at most `limit` of them. Each entry is decided
// in a transaction that reads, with plain reads, the entry, the reference
// counter, the latest due time and any deletion mark: gone (another sweep
// took it) is skipped; a later latest entry, or holders again, clear the
// entry and keep the object; otherwise the deletion is marked and the
// epoch raised in that transaction (as delete_unheld_object does), the
// object is deleted, and the entry, the latest record and the mark are
// cleared together. A failed delete leaves the entry (and the mark until
// its lease ends) for the next sweep. Errors of the queue reads end the
// pass.
boost::asio::awaitable<std::expected<BlobSweep, StoreError>> sweep_blob_gc(const kv::Database& db, BlobStore& blobs,
                                                                          std::uint64_t now, std::uint64_t limit);

}  // namespace mirvak::store
