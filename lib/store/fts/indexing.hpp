// The analyser message writes index with.
//
// With the full-text mode of a store not Off, every message write (a single
// append or delivery, and group-commit delivery) writes the message's
// forward entry and postings in the transaction that stores the message, so
// a stored message is always indexed and no posting outlives the write that
// failed. The terms come from the store's analyser (raw message -> terms,
// Store::with_fts_analyser), set once at start-up; without one nothing is
// indexed.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>

namespace mirvak::store::fts {

using Analyser = std::function<std::set<std::string>(std::string_view raw_message)>;

// The version of what the analyser makes of a message. Raise it when that
// changes: the backfill then indexes every stored message again, and
// searches read every message of an account until it has been re-indexed.
inline constexpr std::uint8_t kAnalysisVersion = 1;

}  // namespace mirvak::store::fts

namespace mirvak::store {

// What one step of the full-text backfill did.
struct FtsBackfillStep {
  bool done = false;           // every message has been looked at
  std::uint64_t messages = 0;  // message records looked at
  std::uint64_t written = 0;   // messages indexed
};

}  // namespace mirvak::store
