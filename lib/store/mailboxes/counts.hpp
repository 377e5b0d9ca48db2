// Account and mailbox counts read for the JMAP views: the account's quota
// usage, the sum of its mailbox message counters, and what a mailbox's
// thread counts need (its messages' threads and the UIDs holding a flag).
// Reads only; each is one read-only transaction.
#pragma once

#include "store/store.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mirvak::store {

// Octets stored in the account's mailboxes: its usage counter (kept by the
// message write path with atomic adds); 0 when absent. A record shorter
// than 8 bytes is reported as corruption.
boost::asio::awaitable<std::expected<std::uint64_t, StoreError>> quota_used(const Store& store, std::string tenant,
                                                                            std::string account);

// The sum of the message counters of the account's first kMaxMailboxes
// mailboxes, read in one transaction; none unless counters are trusted.
boost::asio::awaitable<std::expected<std::optional<std::uint64_t>, StoreError>> account_message_count_hint(
    const Store& store, std::string tenant, std::string account);

// The (UID, thread id) pair of every message of the mailbox, from one range
// read of at most limit + 1 records (a limit of 0 counts as 1); none when
// threading is not On or the mailbox holds more than `limit` messages.
using ThreadPointers = std::vector<std::pair<std::uint64_t, std::string>>;
boost::asio::awaitable<std::expected<std::optional<ThreadPointers>, StoreError>> mailbox_thread_pointers(
    const Store& store, std::string tenant, std::string account, std::string mailbox, std::uint64_t limit);

// The UIDs of the messages whose stored flags hold `flag` (a byte-exact
// word), among the mailbox's first `limit` flag records in UID order.
boost::asio::awaitable<std::expected<std::vector<std::uint64_t>, StoreError>> flagged_uids(
    const Store& store, std::string tenant, std::string account, std::string mailbox, std::string flag,
    std::uint64_t limit);

}  // namespace mirvak::store
