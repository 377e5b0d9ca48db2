// KeyCache: the sort keys and the decoded header lines that SORT and
// header SEARCH read, held in memory per mailbox for the whole process.
//
// What is held of a message (its arrival time and size, its sort keys, its
// sent day and the decoded lines of the compact record's fields) is derived
// from its stored bytes, which never change; and the store never hands out
// a UID twice within a mailbox name (UIDVALIDITY stays 1; a deleted or
// renamed-away mailbox leaves its counter behind for the next one of that
// name). So an entry for (mailbox, UID) stays true for as long as that
// message exists, and a command needs no invalidation: it lists the
// mailbox's UIDs as before, takes the entries of those UIDs, reads the
// records of the ones missing and adds them. Entries of expunged UIDs are
// never looked at again and are dropped when a mailbox's chunks are merged.
//
// The missing entries come from the mailbox's key column in the store
// (store/records/key_column.hpp: the numbers, in a few records per
// thousand messages) and, when texts are needed, the compact records read
// in range; so a process's first SORT or header SEARCH reads no message
// record, and one on dates and sizes alone no compact record either.
//
// Memory is bounded by a byte budget over all mailboxes; the mailboxes used
// longest ago go first. Readers hold the chunks they use (shared pointers)
// so an eviction never pulls data from under a running command.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/lru_cache.hpp"
#include "imap/search_program.hpp"
#include "imap/sort_keys.hpp"

namespace mirvak::imap {

struct MessageSummary;
struct CompactView;

// One message's entry. Its texts lie one after the other in the chunk's
// arena from `text`: the subject, From, To and Cc sort keys, then the
// packed header lines (PackedHeader). An entry made from the mailbox's key
// column alone (KeyChunk::add_numbers) holds the numbers only: without
// kTexts its texts are empty, and a reader of sort texts or header lines
// takes it as missing.
struct CachedKeys {
  static constexpr std::uint8_t kInternalDate = 1, kDate = 2, kSentDay = 4, kTexts = 8;
  std::uint64_t uid = 0;
  std::uint64_t size = 0;
  std::int64_t internal_date = 0;
  std::int64_t date = 0;
  std::int64_t sent_day = 0;
  std::uint32_t len[5] = {};  // subject, from, to, cc, lines
  std::uint64_t text = 0;
  std::uint8_t known = 0;

  std::optional<std::int64_t> arrival_time() const {
    if (known & kInternalDate) return internal_date;
    return std::nullopt;
  }
  // The Date field's instant when known, else the arrival time (or 0).
  std::int64_t sent_date() const {
    if (known & kDate) return date;
    return (known & kInternalDate) ? internal_date : 0;
  }
};

// Entries of one mailbox in ascending UID order with their texts.
class KeyChunk {
 public:
  // Adds the entry of a message (UIDs added in ascending order) from its
  // decoded summary record; false (nothing added) when the record does not
  // hold every field of a compact record.
  bool add(std::uint64_t uid, std::uint64_t size, std::optional<std::int64_t> internal_date,
           const MessageSummary& summary);
  // The same from a compact record read in place (summary.hpp): no
  // decoded copy of it is made.
  void add(std::uint64_t uid, std::uint64_t size, std::optional<std::int64_t> internal_date,
           const CompactView& compact);
  // Room for `entries` entries more.
  void reserve(std::size_t entries) { entries_.reserve(entries_.size() + entries); }
  // Adds the numbers-only entry of a message (UIDs added in ascending
  // order): its arrival time, size, Date instant and sent day.
  void add_numbers(std::uint64_t uid, std::uint64_t size, std::optional<std::int64_t> internal_date,
                   std::optional<std::int64_t> date, std::optional<std::int64_t> sent_day);
  // Entries of both in one chunk, UID order, those not in `live`
  // (ascending) left out; of a UID held with texts and without, the one
  // with texts.
  static KeyChunk merge(const std::vector<const KeyChunk*>& chunks, const std::vector<std::uint64_t>& live);

  const std::vector<CachedKeys>& entries() const { return entries_; }
  // The text of a sort key (Subject, From, To, Cc); empty for the others.
  std::string_view key_text(const CachedKeys& e, SortKey key) const;
  std::string_view lines(const CachedKeys& e) const {
    return std::string_view(arena_).substr(e.text + e.len[0] + e.len[1] + e.len[2] + e.len[3], e.len[4]);
  }
  // The rank of each entry's key text (Subject, From, To or Cc) among the
  // chunk's entries in byte order, equal texts equal ranks: made on first
  // use of the key and kept, so sorting on it compares numbers.
  const std::vector<std::uint32_t>& text_ranks(SortKey key) const;
  // Counted with room for the ranks of every key.
  std::size_t bytes() const {
    return arena_.capacity() + entries_.capacity() * (sizeof(CachedKeys) + 4 * sizeof(std::uint32_t));
  }

 private:
  struct Ranks {
    std::once_flag made[4];
    std::vector<std::uint32_t> rank[4];
  };
  std::vector<CachedKeys> entries_;
  std::string arena_;
  std::unique_ptr<Ranks> ranks_ = std::make_unique<Ranks>();
};

class KeyCache {
 public:
  using Chunks = std::vector<std::shared_ptr<const KeyChunk>>;
  // At most `max_bytes` held over all mailboxes; 0 holds nothing.
  explicit KeyCache(std::size_t max_bytes) : held_(max_bytes) {}

  std::size_t max_bytes() const { return held_.max_bytes(); }
  // The chunks held for the mailbox (none when it is not held); the
  // mailbox becomes the one used last.
  Chunks get(const std::string& mailbox);
  // Adds a chunk of the mailbox's entries. `live` lists the mailbox's UIDs
  // now (ascending): when the mailbox has gathered several chunks, or
  // entries of UIDs that are gone, they are merged into one without those.
  // Mailboxes used longest ago are then dropped until the budget holds
  // (the mailbox itself too when it alone passes it).
  void add(const std::string& mailbox, std::shared_ptr<const KeyChunk> chunk, const std::vector<std::uint64_t>& live);

  // The mailbox's UID list as last kept, when it was listed after reading
  // the same account mail state (the counter every append, copy, move,
  // expunge and flag change of the account raises in its own transaction)
  // as given now; none otherwise. An equal state means no change since the
  // reading that came before the listing, so the list is still the
  // mailbox's.
  std::shared_ptr<const std::vector<std::uint64_t>> uid_list(const std::string& mailbox, std::uint64_t state);
  void keep_uid_list(const std::string& mailbox, std::uint64_t state,
                     std::shared_ptr<const std::vector<std::uint64_t>> uids);

  // Bytes held and mailboxes held, for tests and metrics.
  std::size_t bytes() const;
  std::size_t mailboxes() const;

 private:
  struct Held {
    Chunks chunks;
    std::shared_ptr<const std::vector<std::uint64_t>> uids;
    std::uint64_t state = 0;
  };
  // A mailbox costs its chunks and its UID list.
  struct HeldSize {
    std::size_t operator()(const std::string&, const Held& h) const;
  };

  core::LruCache<Held, HeldSize> held_;
};

// The entry of each UID of `uids` (ascending) found in the chunks, nullptr
// for the others; with the chunk holding it. With `texts`, numbers-only
// entries count as not found.
struct KeyLookup {
  const KeyChunk* chunk = nullptr;
  const CachedKeys* keys = nullptr;
};
std::vector<KeyLookup> lookup_keys(const KeyCache::Chunks& chunks, const std::vector<std::uint64_t>& uids,
                                   bool texts = true);

}  // namespace mirvak::imap
