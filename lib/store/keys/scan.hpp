// Range scans: inside a caller's transaction (every key, or every key and
// value up to a limit, of [begin, end), read to completion), or in pages of
// their own transactions.
//
// The first two run in the transaction the caller holds (normally a Database::run
// body); they neither commit nor retry. Without `snapshot` every key read
// joins the transaction's read conflict set; with it, none does. The whole
// result is held in memory: the caller bounds it by its choice of range or
// limit, and the transaction's own limits still apply. An inverted range
// reads nothing.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "kv/database.hpp"
#include "kv/transaction.hpp"

namespace mirvak::store {

// Every key of [begin, end), ascending.
boost::asio::awaitable<kv::Result<std::vector<std::string>>> range_keys(kv::Transaction& tr,
                                                                       std::string begin,
                                                                       std::string end,
                                                                       bool snapshot);

// The first `limit` (at least 1) key/value pairs of [begin, end), ascending.
boost::asio::awaitable<kv::Result<std::vector<kv::KeyValue>>> range_kv(kv::Transaction& tr,
                                                                      std::string begin,
                                                                      std::string end,
                                                                      std::size_t limit,
                                                                      bool snapshot);

// Rows per transaction of `scan_pages` in the store's listings.
inline constexpr std::size_t kScanPageRows = 10'000;

// Reads every row of [begin, end), ascending, in pages of at most
// `page_rows` rows, each page in a transaction of its own, and hands each
// page to `take` in key order (on the calling coroutine's thread, between
// transactions). For listings whose callers do not need one state of the
// whole range: every row handed over was present when its page was read,
// and rows written or cleared meanwhile may or may not be seen. A listing
// of any length then never outgrows one transaction's time limit.
boost::asio::awaitable<kv::Result<void>> scan_pages(
    const kv::Database& db, std::string begin, std::string end, std::size_t page_rows,
    std::function<void(std::vector<kv::KeyValue>&)> take);

}  // namespace mirvak::store
