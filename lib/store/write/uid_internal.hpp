// The next UID of a mailbox inside a write transaction, shared by every
// writer that hands out UIDs.
//
// UIDs never repeat in a mailbox: UIDVALIDITY is always 1, so a client that
// cached a mailbox must never see a UID come back. The mailbox's counter
// (Keyspace::uid_counter, be64 next UID, absent = 1) is therefore carried
// over when the mailbox is cleared (deleted or renamed away) into
// Keyspace::retired_uid_counter, and a mailbox of that name that starts
// again continues from there.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kv/transaction.hpp"
#include "store/error.hpp"

namespace mirvak::store::detail {

// Given the mailbox counter's value as read (plain read) in `tr`: the UID
// to hand out next. Without a counter the retired counter of the name is
// read (plain read) and, when present, used and cleared. Writes nothing
// else: the caller sets the counter to the result + (UIDs it takes).
boost::asio::awaitable<std::expected<std::uint64_t, StoreError>> first_uid_in_txn(
    kv::Transaction& tr, std::optional<std::string> counter, std::string tenant,
    std::string account, std::string mailbox);

}  // namespace mirvak::store::detail
