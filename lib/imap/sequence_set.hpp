// Sequence sets and UID sets of the message commands, the UID lists of
// response codes, and the PERMANENTFLAGS list.
//
// Free functions without state or input/output. A parsed set keeps its
// ranges in the order the client wrote them, unsorted and unmerged; a range
// never expands into numbers, so "1:*" costs one range in any mailbox.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/mailboxes/acl.hpp"

namespace mirvak::imap {

// One inclusive range (low, high); low > high matches nothing.
using SeqRange = std::pair<std::uint64_t, std::uint64_t>;
using SeqSet = std::vector<SeqRange>;

// The ranges of a sequence-set argument, with "*" standing for `highest`
// (the message count, or the highest UID). Nothing when the text is not a
// valid set; any text gives the empty set when `highest` is 0.
std::optional<SeqSet> parse_seq_set(std::string_view text, std::uint64_t highest);

// Whether some range of the set holds n.
bool in_set(const SeqSet& ranges, std::uint64_t n);

// The numbers in decimal, in the given order, joined by commas ("4,5,6").
std::string uid_set_string(const std::vector<std::uint64_t>& uids);

// The flags between the parentheses of PERMANENTFLAGS for a user holding
// `rights` on a mailbox opened for writing (empty when not writable).
std::string permanent_flags(store::Rights rights, bool writable);

}  // namespace mirvak::imap
