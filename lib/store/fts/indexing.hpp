// The analyser message writes index with.
//
// With the full-text mode of a store not Off, every message write (a single
// append or delivery, and group-commit delivery) writes the message's
// forward entry and postings in the transaction that stores the message, so
// a stored message is always indexed and no posting outlives the write that
// failed. The terms come from the process's installed analyser (raw message
// -> terms), set once at start-up; without one nothing is indexed.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

namespace mirvak::store::fts {

using Analyser = std::function<std::set<std::string>(std::string_view raw_message)>;

// Replaces the installed analyser (nullptr removes it). Thread-safe.
void install_analyser(std::shared_ptr<const Analyser> analyser);
// The installed analyser, or null.
std::shared_ptr<const Analyser> installed_analyser();

}  // namespace mirvak::store::fts
