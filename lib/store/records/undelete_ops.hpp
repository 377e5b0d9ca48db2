// Listing and restoring recoverable-deletion records (records/undelete.hpp)
// on a Store: the operations behind the account holder's "recently deleted".
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store/error.hpp"
#include "store/records/undelete.hpp"

namespace mirvak::store {

class Store;

namespace undelete {

// The account's recovery records, newest purge first (then by former UID,
// descending), read once as a snapshot with at most `limit` rows (0: no
// limit); rows whose key or value does not decode are skipped, so fewer
// than `limit` may come back although more exist.
boost::asio::awaitable<std::expected<std::vector<Deleted>, StoreError>> list_deleted(const Store& store,
                                                                                     std::string tenant,
                                                                                     std::string account,
                                                                                     std::size_t limit);

// Puts the message of one recovery record back into the mailbox it was
// purged from (by name), under a new UID from that mailbox's counter (a
// retired counter included, so no UID is given twice), with its stored
// metadata and flags; raises the Email state, logs a "created" change, adds
// its size to quota and 1 to the mailbox count and removes the record, all
// in one transaction, after the write-fence check; the change notice and
// mirvak_undelete_restored_total follow the commit. Gives (mailbox, new
// UID), or none when no decodable record is stored under (deleted_at, uid).
boost::asio::awaitable<std::expected<std::optional<std::pair<std::string, std::uint64_t>>, StoreError>> undelete(
    const Store& store, std::string tenant, std::string account, std::uint64_t deleted_at, std::uint64_t uid);

}  // namespace undelete
}  // namespace mirvak::store
