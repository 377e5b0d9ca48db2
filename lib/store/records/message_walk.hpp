// A walk over every stored message record in key order, a bounded piece at a
// time, for the background passes that visit every message (the summary and
// full-text backfills). Internal to the store library.
//
// The walk reads only message records: a key of any other family tells it
// where the next message records can start, and it jumps there (past a
// tenant's other records, an account's records outside its mailboxes, a
// mailbox's records other than its messages). Its caller keeps the position
// (the next key to look at) between pieces.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "store/error.hpp"

namespace mirvak::kv {
class Transaction;
}

namespace mirvak::store::detail {

// Where a walk starts and where it ends: every tenant-rooted key lies between.
const std::string& message_walk_begin();
const std::string& message_walk_end();

struct WalkedMessage {
  std::string tenant, account, mailbox;
  std::uint64_t uid = 0;
};

struct WalkPiece {
  std::vector<WalkedMessage> found;  // in key order
  std::string next;                  // where the next piece starts
  bool exhausted = false;            // no message record lies at or after `next`
};

// Up to `max_messages` message records from `from` on, read with snapshot
// reads in at most `max_reads` range reads.
boost::asio::awaitable<std::expected<WalkPiece, StoreError>> walk_messages(kv::Transaction& tr, std::string from,
                                                                           std::size_t max_messages,
                                                                           std::size_t max_reads);

}  // namespace mirvak::store::detail
