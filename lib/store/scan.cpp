/*
 * Reads a key range batch by batch, moving the start past the last key seen until the store
 * reports no more. One loop keeps only keys and runs to the end of the range; the other keeps
 * values too and stops at a limit. An error in a later batch drops what was gathered before it.
 */
#include "store/scan.hpp"

#include "core/expected.hpp"

namespace mirvak::store {

using boost::asio::awaitable;

awaitable<kv::Result<std::vector<std::string>>> range_keys(kv::Transaction& tr, std::string begin,
                                                          std::string end, bool snapshot) {
  std::vector<std::string> keys;
  for (;;) {
    auto got = co_await tr.get_range(begin, end, 0, false, snapshot);
    auto batch = MIRVAK_CO_TRY(std::move(got));
    for (auto& row : batch.rows) keys.push_back(std::move(row.key));
    if (!batch.more || batch.rows.empty()) co_return keys;
    // Continue strictly after the last key.
    begin = keys.back();
    // A key plus a NUL is the smallest string after that key: following "ab" comes "ab\0", so
    // nothing is repeated or skipped.
    begin.push_back('\0');
  }
}

awaitable<kv::Result<std::vector<kv::KeyValue>>> range_kv(kv::Transaction& tr, std::string begin,
                                                         std::string end, std::size_t limit,
                                                         bool snapshot) {
  std::vector<kv::KeyValue> rows;
  // get_range takes 0 as no limit, so a 0 must not reach it.
  if (limit == 0) limit = 1;
  for (;;) {
    // Asks only for what is still missing: with a limit of 10 and 4 rows held, 6. The return
    // inside the loop keeps this above 0.
    auto got = co_await tr.get_range(begin, end, limit - rows.size(), false, snapshot);
    auto batch = MIRVAK_CO_TRY(std::move(got));
    for (auto& row : batch.rows) {
      rows.push_back(std::move(row));
      if (rows.size() >= limit) co_return rows;
    }
    if (!batch.more || batch.rows.empty()) co_return rows;
    begin = rows.back().key;
    begin.push_back('\0');
  }
}

}  // namespace mirvak::store
