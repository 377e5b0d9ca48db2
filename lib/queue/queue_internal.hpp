// The shared state behind an OutboundQueue handle.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "kv/transaction.hpp"
#include "queue/queue.hpp"
#include "store/blobs/blob_gc.hpp"

namespace mirvak::queue {

struct OutboundQueue::Impl {
  kv::Database db;
  std::string host = "localhost";
  std::shared_ptr<SenderAccounts> accounts;
  // Where the next notification pass starts reading, so that records which
  // cannot be delivered now never keep the ones behind them waiting.
  mutable std::mutex cursor_mutex;
  mutable std::string dsn_cursor;
  // Where queued bodies are stored, and the collection grace of a body the
  // queue lets go (MIRVAK_BLOB_GC_GRACE_SECS); see with_bodies.
  std::shared_ptr<store::BlobStore> blobs;
  std::uint64_t grace = 0;
};

// A queued body's references. An entry enqueued with its body
// (enqueue's QueuedBody) holds one of the blob's references, counted also
// in Keyspace::queue_blob_hold; a notification made of a bounced entry takes
// one of its own. Entries queued before the queue held bodies hold none,
// which the hold counter tells apart: a release finding it at 0 does nothing.
//
// Takes one more reference for a record of a blob the queue holds already
// (a notification of an entry that stays queued); nothing for one it does not.
boost::asio::awaitable<kv::Result<void>> take_body_hold(kv::Transaction& tr, const store::BlobId& id);
// Drops one reference the queue holds, inside the caller's transaction; the
// blob's release when it was the last one (queued for collection at
// now + grace, when grace is not 0). Nothing when the queue holds none.
boost::asio::awaitable<kv::Result<std::optional<store::BlobRelease>>> drop_body_hold(kv::Transaction& tr,
                                                                                     const store::BlobId& id,
                                                                                     std::uint64_t grace,
                                                                                     std::uint64_t now);
// After the releasing transaction committed: with no grace, the object is
// deleted now while nothing holds it (blob_gc.hpp); with a grace, the sweep
// deletes it.
boost::asio::awaitable<void> after_body_release(const kv::Database& db, const std::shared_ptr<store::BlobStore>& blobs,
                                                std::uint64_t grace, std::optional<store::BlobRelease> release);

}  // namespace mirvak::queue
