// Conversation threading as the message write path calls it.
//
// The write path (single appends and batched deliveries) calls two things
// here: extract_ids while the raw message is at hand, before its write
// transaction, and link_in_txn inside the write transaction, once per
// account with every message of that account that the transaction stores,
// whenever the store's ThreadMode is not Off. link_in_txn only adds writes
// (and reads) to the caller's transaction; it commits nothing. An error it
// returns fails the caller's attempt, and the caller's retry loop decides
// whether to run again.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "kv/error.hpp"
#include "store/atrest.hpp"

namespace mirvak::kv {
class Transaction;
}

namespace mirvak::store::thread {

// One stored message to file into its thread.
struct LinkItem {
  std::string mailbox;          // mailbox the message was stored in
  MessageIds ids;               // its identifiers (extract_ids)
  std::uint64_t uid = 0;        // its UID there
  std::int64_t received = 0;    // the received time stored in its message record
  std::uint64_t change_seq = 0; // the change-log sequence of its own entry
};

// The message's own identifier and the identifiers it refers to, from its
// header section. Never fails.
MessageIds extract_ids(std::string_view raw);

// Files the items, in order, into threads inside `tr`; gives the thread
// identifier of each item, in item order.
boost::asio::awaitable<kv::Result<std::vector<std::string>>> link_in_txn(
    kv::Transaction& tr, std::string tenant, std::string account, std::vector<LinkItem> items);

}  // namespace mirvak::store::thread
