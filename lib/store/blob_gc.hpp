// Releasing blob references and the collection backlog of released objects.
//
// Every stored message and upload holds one reference on its blob (the
// 8-byte little-endian counter Keyspace::blob). The expunge drops one with
// release_blob_in_txn inside its own transaction; when the last holder goes,
// an inline body is removed with it, and an object-store body is either
// queued for the outside sweep (grace set: Keyspace::blob_gc(due, id)) or
// deleted by Store::after_blob_release once the transaction has committed.
#pragma once

#include "kv/transaction.hpp"
#include "store/blob.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>

namespace mirvak::store {

// The last holder of a blob went away.
struct BlobRelease {
  BlobId id;
  bool inline_body = false;  // the body was inline (and is now cleared)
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
// is cleared too; an object-store body is queued at `due` (seconds) when
// `grace` is not 0. Errors are the transaction's, for the caller's retry loop.
boost::asio::awaitable<kv::Result<std::optional<BlobRelease>>> release_blob_in_txn(
    kv::Transaction& tr, BlobId id, std::uint64_t grace, std::uint64_t due);

}  // namespace mirvak::store
