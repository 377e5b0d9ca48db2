// The stored records of the outbound queue: one queued message for one next
// hop (QueueEntry), the queue-wide delivery pause (PauseState), and the small
// readers around them.
//
// Every number is big-endian; a "string" is a be32 byte length followed by
// that many bytes of UTF-8. The layouts are fixed: every reader and writer of
// these records in the system uses exactly these encoders and decoders.
// Decoders never fail in any other way than giving std::nullopt.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/blobs/blob.hpp"

namespace mirvak::queue {

// One queued message for one next hop.
struct QueueEntry {
  std::string id;              // queue id; last segment of its keys
  std::string message_id;      // accept-ledger id ("acc-..."), key of its audit record
  std::string tenant_id;       // empty for mail relayed from another cell
  std::string sender;          // envelope sender; empty for the null reverse-path
  std::string next_hop_domain; // domain all recipients share, or the relay host
  std::vector<std::string> recipients;
  store::BlobId blob;          // the stored message
  std::uint64_t size = 0;      // its size in bytes
  std::string ip_pool = "default";
  std::uint32_t attempts = 0;     // deferrals so far
  std::uint64_t lease_until = 0;  // end of the current claim (seconds); 0 when unclaimed
  std::string lease_owner;        // runner holding the claim; empty when unclaimed
  std::optional<std::string> next_hop;  // explicit "host" or "host:port"

  // Version 1: 01, the five texts, be32 count and the recipients, the 32
  // blob bytes, be64 size, ip_pool, be32 attempts, be64 lease_until,
  // lease_owner, then 02 and next_hop only when it is present.
  std::string encode() const;
  // None for another version, a length running past the end, a text that is
  // not UTF-8, or a byte other than 02 after lease_owner. Bytes after a
  // complete trailer are ignored.
  static std::optional<QueueEntry> decode(std::string_view bytes);

  friend bool operator==(const QueueEntry&, const QueueEntry&) = default;
};

// Reads one string at `pos` and moves `pos` past it; none (pos unchanged) on
// a short field or invalid UTF-8.
std::optional<std::string> get_str(std::string_view bytes, std::size_t& pos);
// Appends one string (be32 length and the bytes).
void put_str(std::string& out, std::string_view text);

// The queue-wide delivery pause: present means paused.
struct PauseState {
  std::string by;
  std::string reason;
  std::uint64_t since = 0;
  friend bool operator==(const PauseState&, const PauseState&) = default;
};

// 01, be64 since, by, reason.
std::string encode_pause(const PauseState& state);
// None unless at least 13 bytes beginning with 01 with both strings whole
// and UTF-8; bytes after reason are ignored.
std::optional<PauseState> decode_pause(std::string_view bytes);

// The due time held in a scheduled-entry key ("q" 00 "out" 00 be64 ...), or
// none for any other key or one with fewer than 8 bytes after that prefix.
std::optional<std::uint64_t> due_ts_of(std::string_view key);

// The sum of the retry delays (60 + 300 + 900 + 3600 + 10800 + 21600 + 21600).
constexpr std::uint64_t max_retry_window_secs() { return 58860; }

// The delay before the next attempt after a deferral, by the attempts
// counted before it: 60, 300, 900, 3600, 10800, then 21600.
std::uint64_t retry_delay(std::uint32_t attempts_before);
// Deferrals after which the next deferral bounces the entry as expired.
inline constexpr std::uint32_t kMaxDeferrals = 7;
// How long a claim lasts, in seconds.
inline constexpr std::uint64_t kLeaseSecs = 60;

}  // namespace mirvak::queue
