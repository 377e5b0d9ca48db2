/*
 * Reads ordered key ranges in batches, resuming each read just past the last key received. Two
 * scans gather their whole result in the caller's transaction; the paged one gives each page its
 * own transaction and hands it on before reading the next. A failed read therefore discards what
 * the first two gathered, but not the pages already handed over.
 */
#include "store/keys/scan.hpp"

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
    // The empty test also keeps `keys.back()` below from reading an empty vector.
    if (!batch.more || batch.rows.empty()) co_return keys;
    // Continue strictly after the last key.
    begin = keys.back();
    begin.push_back('\0');
  }
}

awaitable<kv::Result<std::vector<kv::KeyValue>>> range_kv(kv::Transaction& tr, std::string begin,
                                                         std::string end, std::size_t limit,
                                                         bool snapshot) {
  std::vector<kv::KeyValue> rows;
  if (limit == 0) limit = 1;
  for (;;) {
    // Never asks for 0 rows, since the loop returns once `limit` is reached: with a limit of 3 and
    // 2 rows held it asks for 1.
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

awaitable<kv::Result<void>> scan_pages(const kv::Database& db, std::string begin,
                                       std::string end, std::size_t page_rows,
                                       std::function<void(std::vector<kv::KeyValue>&)> take) {
  if (page_rows == 0) page_rows = 1;
  while (begin < end) {
    auto got = co_await db.run([&](kv::Transaction& tr) -> awaitable<kv::Result<kv::RangeResult>> {
      co_return co_await tr.get_range(begin, end, page_rows, false, /*snapshot=*/true);
    });
    auto page = MIRVAK_CO_TRY(std::move(got));
    if (page.rows.empty()) break;
    // The next page starts strictly after this one's last key.
    begin = page.rows.back().key;
    begin.push_back('\0');
    // `begin` is advanced first because `take` gets the rows by mutable reference and may move
    // them out.
    take(page.rows);
    if (!page.more) break;
  }
  co_return kv::Result<void>{};
}

}  // namespace mirvak::store
