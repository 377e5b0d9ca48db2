// Reads of the account's email change log (written by the message write path).

#include "core/bytes.hpp"
#include "core/expected.hpp"
#include "store/keys/keyspace.hpp"
#include "store/keys/values.hpp"
#include "store/store.hpp"
#include "store/store_ops_internal.hpp"
#include "store/text_internal.hpp"

namespace mirvak::store {

namespace asio = boost::asio;

// Returns the entries numbered above `since`, read in one range request. Rows that cannot be
// decoded are skipped, so a result shorter than `limit` does not prove that the log is exhausted.
asio::awaitable<std::expected<std::vector<LoggedEmailChange>, StoreError>> Store::email_changes_since(
    std::string tenant, std::string account, std::uint64_t since, std::size_t limit) const {
  MIRVAK_CO_TRY(check_key_texts({{"tenant", tenant}, {"account", account}}));
  if (limit == 0) limit = 1;
  // The range starts one past `since`, as the caller already has that entry. At the largest value
  // the addition would wrap to 0 and reread the log from its start.
  const std::uint64_t first = since == UINT64_MAX ? since : since + 1;
  const std::string begin = Keyspace::email_change(tenant, account, first, 0);
  const std::string end = detail::bump_last(Keyspace::email_change_prefix(tenant, account));
  auto rows = co_await db().run(
      [&](kv::Transaction& tr) -> asio::awaitable<std::expected<kv::RangeResult, StoreError>> {
        co_return detail::lift(co_await tr.get_range(begin, end, limit));
      });
  if (!rows) co_return std::unexpected(std::move(rows).error());
  std::vector<LoggedEmailChange> out;
  out.reserve(rows->rows.size());
  for (const auto& row : rows->rows) {
    if (row.key.size() < 9) continue;
    auto decoded = decode_email_change(row.value);
    if (!decoded) continue;
    const std::string_view key(row.key);
    // The sequence is the 8 big-endian octets before the key's final octet; the size check above
    // keeps this offset from underflowing.
    const std::uint64_t number = *core::get_be64(key.substr(key.size() - 9, 8));
    out.push_back(LoggedEmailChange{number, decoded->kind, std::move(decoded->mailbox), decoded->uid});
  }
  co_return out;
}

}  // namespace mirvak::store
