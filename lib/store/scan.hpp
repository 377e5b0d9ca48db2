// Range scans inside a caller's transaction: every key, or every key and
// value up to a limit, of [begin, end), read to completion.
//
// They run in the transaction the caller holds (normally a Database::run
// body); they neither commit nor retry. Without `snapshot` every key read
// joins the transaction's read conflict set; with it, none does. The whole
// result is held in memory: the caller bounds it by its choice of range or
// limit, and the transaction's own limits still apply. An inverted range
// reads nothing.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <string>
#include <vector>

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

}  // namespace mirvak::store
