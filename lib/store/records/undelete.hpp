// Recoverable-deletion records: what a purge keeps, in its own transaction,
// so the account holder can put a message back while the store's retention
// lasts.
//
// Key: Keyspace::undelete(tenant, account, deleted_at, uid), the deletion
// time in whole seconds and the UID as two be64 numbers side by side, so
// a scan of Keyspace::undelete_prefix lists deletions oldest first.
//
// Value, version 1 (lengths big-endian):
//   01 | be16 n | mailbox (n bytes, at most 1024) | be32 m | metadata (m)
//      | be32 k | flags (k)
// and nothing after the flags.
//
// Two purges of the same UID in the same second from different mailboxes
// would build the same key, and the second record would silently replace
// the first. put_in_txn therefore never overwrites another record: it moves
// the new record to the next free second (see there).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kv/transaction.hpp"
#include "store/error.hpp"

namespace mirvak::store::undelete {

// One decoded record.
struct Deleted {
  std::string mailbox;
  std::string meta;   // the message's metadata value as stored
  std::string flags;  // the message's flags value as stored (may be empty)
  std::uint64_t deleted_at = 0;
  std::uint64_t uid = 0;

  // deleted_at and uid as 16 lower-case hex digits each, joined by "-".
  std::string handle() const;
  // The two numbers of a handle (33 bytes, "-" at index 16, hex digits of
  // either case); nullopt otherwise.
  static std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_handle(std::string_view text);
  // The message size from the metadata (be64 at offset 32), 0 when shorter
  // than 40 bytes.
  std::uint64_t size() const;

  friend bool operator==(const Deleted&, const Deleted&) = default;
};

inline constexpr std::size_t kMaxMailboxBytes = 1024;

std::string encode(std::string_view mailbox, std::string_view meta, std::string_view flags);
// (deleted_at, uid) from the 16 key bytes after undelete_prefix.
std::optional<std::pair<std::uint64_t, std::uint64_t>> split_suffix(std::string_view suffix);
std::optional<Deleted> decode(std::uint64_t deleted_at, std::uint64_t uid, std::string_view value);

// How many following seconds put_in_txn tries before it gives up.
inline constexpr std::uint64_t kMaxSlotProbes = 64;

// Writes the record `value` for a message purged at `deleted_at` with `uid`
// in the caller's transaction and gives the deletion time it was stored
// under. When that key already holds a different record (the same UID
// purged in the same second from another mailbox), the next second is
// tried, so no record is ever overwritten; a key holding exactly this value
// (a rerun of the same purge) is reused. The reads are plain, so two purges
// racing for one key conflict and the retry moves one of them. After
// kMaxSlotProbes occupied seconds it fails with a temporary Policy error.
// Tenant or account texts with a zero byte are refused (Invalid).
boost::asio::awaitable<std::expected<std::uint64_t, StoreError>> put_in_txn(
    kv::Transaction& tr, std::string tenant, std::string account, std::uint64_t deleted_at,
    std::uint64_t uid, std::string value);

}  // namespace mirvak::store::undelete
