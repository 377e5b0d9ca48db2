// The analyser message writes index with.
//
// With the full-text mode of a store not Off, every message write (a single
// append or delivery, and group-commit delivery) writes the message's
// forward entry and a pending marker in the transaction that stores the
// message, so a stored message is always searchable (pending messages are
// candidates of every search) and nothing outlives the write that failed;
// the background indexer (write/fts_indexer.hpp) writes its postings. The terms come from the store's analyser (raw message -> terms,
// Store::with_fts_analyser), set once at start-up; without one nothing is
// indexed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::store::fts {

// A message's distinct terms in byte order (a list that is not is sorted
// and made distinct by the store): a flat list, where a std::set would take
// an allocation and a tree walk per term on every delivered message.
using Analyser = std::function<std::vector<std::string>(std::string_view raw_message)>;

// The term of a message whose index entry does not hold all its terms (its
// text outgrew what one entry may hold, or could not be read): a control
// byte, which no analysed text gives. Searches that narrow by the index
// always take such a message and scan it. An analyser that could not read
// a message whole adds it to the message's terms; the store adds it when it
// keeps fewer terms than the analyser gave.
inline constexpr std::string_view kPartialTerm = "\x01";

// What one message's index entry holds at most: the bytes of its forward
// entry (the store's values stay below 100,000 bytes), and the bytes of its
// posting keys (so that one message's postings stay a small part of one
// transaction).
inline constexpr std::size_t kMaxForwardBytes = 90000;
inline constexpr std::size_t kMaxPostingBytes = 2u << 20;

// The version of what the analyser makes of a message. Raise it when that
// changes: the backfill then indexes every stored message again, and
// searches read every message of an account until it has been re-indexed.
inline constexpr std::uint8_t kAnalysisVersion = 2;

}  // namespace mirvak::store::fts

namespace mirvak::store {

// What one step of the full-text backfill did.
struct FtsBackfillStep {
  bool done = false;           // every message has been looked at
  std::uint64_t messages = 0;  // message records looked at
  std::uint64_t written = 0;   // messages indexed
};

// What one batch of the background indexer did.
struct FtsIndexStep {
  std::uint64_t indexed = 0;  // messages whose postings were written
  std::uint64_t cleared = 0;  // markers cleared (indexed ones and those of messages gone)
  bool more = false;          // markers are left behind the batch
};

}  // namespace mirvak::store
