// The sort texts column: per mailbox, the sort texts records of its
// messages (Summarizer::sort_texts) packed into blocks of consecutive UIDs
// (Keyspace::message_sort_text_block), so that a sort of a whole mailbox on
// its header texts reads a few records per thousand messages instead of
// one per message.
//
// An entry is written in the transaction that creates the message (append,
// delivery, copy, move, restore) and removed in the one that removes it
// (expunge, move away), beside the message's own sort texts record
// (Keyspace::message_sort_texts), which stays the source of a copy and of
// the backfill. A message whose texts give no record (too large) has an
// entry of the format byte alone (sort_texts_format()), so a reader knows
// it must open the message without looking for its record; a message whose
// entry would take its block over the largest value the store keeps
// (kv::kMaxValueBytes; long texts) has none, and its record is read. Messages stored
// before the column get their entries from the sort texts backfill
// (Store::sort_texts_backfill_step); a reader takes a message without an
// entry as unknown and reads its record.
//
// Block layout: a format byte (kSortTextColumnFormat), then the entries in
// ascending UID order, each: UID (8 bytes), the record's length (4; both
// little endian) and the record. A block of another format is ignored by
// readers and rewritten by the next write into it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/error.hpp"

namespace mirvak::kv {
class Transaction;
}

namespace mirvak::store {

class Store;
class Summarizer;

// UIDs per block: uid >> kSortTextBlockShift is the block's number.
inline constexpr unsigned kSortTextBlockShift = 6;
inline constexpr std::uint8_t kSortTextColumnFormat = 1;

// The key of a block of a mailbox's column: below the mailbox's key,
// "scol" 00 and the block's number (big endian), so that a mailbox's blocks
// are removed with it.
std::string sort_text_block_key(std::string_view tenant, std::string_view account, std::string_view mailbox,
                                std::uint64_t block);
// "ops" 00 "sortcolfill": how far the sort texts backfill, which also fills
// the column, has come (the records' format byte, then the next key to look
// at). It took over from Keyspace::sort_texts_backfill, so that mail whose
// records that one wrote gets its entries.
std::string sort_text_column_backfill_key();

// The entries of a range of a mailbox's column: each entry's record is a
// view into one of the blocks read (valid while the column is).
struct SortTextColumn {
  struct Entry {
    std::uint64_t uid = 0;
    std::uint32_t block = 0, offset = 0, length = 0;
  };
  std::vector<std::string> blocks;
  std::vector<Entry> entries;  // ascending UIDs
  std::string_view record(const Entry& e) const {
    return std::string_view(blocks[e.block]).substr(e.offset, e.length);
  }
};

namespace detail {

using SortTextEntries = std::vector<std::pair<std::uint64_t, std::string>>;

// The entries of a block's value, appended to `column` (its blocks and
// entries); false for a value of another format or a damaged one (nothing
// appended).
bool decode_sort_text_block_into(std::string value, SortTextColumn& column);
// The entries of a block's value (none for another format or a damaged one).
SortTextEntries decode_sort_text_block(std::string_view value);
std::string encode_sort_text_block(const SortTextEntries& entries);

// The entry to write for a message's sort texts record (the format byte
// alone for none); nothing when the summarizer gives no records.
std::optional<std::string> sort_text_entry_of(const Summarizer* summarizer, std::string_view record);

// Writes (or replaces) a message's entry in `tr`.
boost::asio::awaitable<std::expected<void, StoreError>> sort_text_column_put(kv::Transaction& tr,
                                                                             std::string_view tenant,
                                                                             std::string_view account,
                                                                             std::string_view mailbox,
                                                                             std::uint64_t uid, std::string entry);
// A message's entry, read in `tr` (none when it has none).
boost::asio::awaitable<std::expected<std::optional<std::string>, StoreError>> sort_text_column_get(
    kv::Transaction& tr, std::string_view tenant, std::string_view account, std::string_view mailbox,
    std::uint64_t uid);
// Removes a message's entry in `tr` (nothing when it has none).
boost::asio::awaitable<std::expected<void, StoreError>> sort_text_column_remove(kv::Transaction& tr,
                                                                                std::string_view tenant,
                                                                                std::string_view account,
                                                                                std::string_view mailbox,
                                                                                std::uint64_t uid);

}  // namespace detail

// The column's entries of a mailbox's messages with UIDs lo..hi, from one
// snapshot range read of its blocks; a message without one (stored before
// the column) is missing.
boost::asio::awaitable<std::expected<SortTextColumn, StoreError>> read_sort_text_column(
    const Store& store, std::string tenant, std::string account, std::string mailbox, std::uint64_t lo,
    std::uint64_t hi);

}  // namespace mirvak::store
