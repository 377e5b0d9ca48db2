// The key column: per mailbox, the sort numbers of its messages (size,
// arrival time and the summarizer's few bytes of them, Summarizer::
// sort_numbers) packed into blocks of consecutive UIDs
// (Keyspace::message_keys), so that a reader of a whole mailbox's sort keys
// (a process's first SORT) reads a few hundred records instead of one or
// two per message.
//
// A message's entry is written in the transaction that creates the message
// (append, delivery, copy, move, restore) and removed in the one that
// removes it (expunge, move away), like its summary records, so an entry
// is there exactly while its message is, for every message written since
// the column exists. Messages stored before get theirs from the key column
// backfill (Store::key_column_backfill_step); a reader takes a message
// without an entry (or with empty numbers) as unknown and reads its records.
//
// Block layout: a format byte (2), then the entries in ascending UID order,
// each: UID (8 bytes), size (8), a flags byte (1: arrival time known),
// arrival time (8; all little endian), the length of the numbers (1 byte)
// and the numbers. A block of another format is ignored by readers and
// rewritten by the next write into it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/error.hpp"

namespace mirvak::kv {
class Transaction;
}

namespace mirvak::store {

class Summarizer;

// One message's entry.
struct KeyColumnEntry {
  std::uint64_t uid = 0;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> internal_date;
  std::string numbers;  // Summarizer::sort_numbers; empty for none
  friend bool operator==(const KeyColumnEntry&, const KeyColumnEntry&) = default;
};

// What a reader sorting on size or arrival alone takes of an entry.
struct KeyColumnKeys {
  std::uint64_t uid = 0;
  std::uint64_t size = 0;
  std::uint64_t internal_date = 0;  // 0 when unknown
};

// UIDs per block: uid >> kKeyBlockShift is the block's number.
inline constexpr unsigned kKeyBlockShift = 7;
inline constexpr std::uint8_t kKeyColumnFormat = 2;

namespace detail {

// The entries of a block's value (none for another format or a damaged one).
std::vector<KeyColumnEntry> decode_key_block(std::string_view value);
// Appends the entries of a block's value to `out` (ascending UIDs); false
// for a value of another format or a damaged one (nothing appended).
bool decode_key_block_into(std::string_view value, std::vector<KeyColumnEntry>& out);
std::string encode_key_block(const std::vector<KeyColumnEntry>& entries);
// Appends the keys of a block's entries to `out`, as decode_key_block_into
// (the same checks; nothing appended for a value it refuses).
bool decode_key_block_keys(std::string_view value, std::vector<KeyColumnKeys>& out);

// Writes (or replaces) the entry of a message in `tr`: `summary` is its
// summary record as stored (the numbers are the summarizer's of it; none
// without one: nullptr).
boost::asio::awaitable<std::expected<void, StoreError>> key_column_put(
    kv::Transaction& tr, const Summarizer* summarizer, std::string_view tenant, std::string_view account,
    std::string_view mailbox, std::uint64_t uid, std::uint64_t size, std::optional<std::uint64_t> internal_date,
    const std::string* summary);
// Removes a message's entry in `tr` (nothing when it has none).
boost::asio::awaitable<std::expected<void, StoreError>> key_column_remove(kv::Transaction& tr,
                                                                          std::string_view tenant,
                                                                          std::string_view account,
                                                                          std::string_view mailbox,
                                                                          std::uint64_t uid);

}  // namespace detail

// One step of the key column backfill: how far it came and what it did.
struct KeyColumnBackfillStep {
  bool done = false;           // every message has been looked at
  std::uint64_t messages = 0;  // message records looked at
  std::uint64_t written = 0;   // entries written
};

}  // namespace mirvak::store
