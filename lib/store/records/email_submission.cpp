// JMAP EmailSubmission records: one compact JSON text per submission under
// the account, written once by EmailSubmission/set and read back by
// EmailSubmission/get.
#include "core/expected.hpp"
#include "store/keys/keyspace.hpp"
#include "store/store.hpp"

#include <algorithm>

namespace mirvak::store {

using boost::asio::awaitable;

awaitable<std::expected<void, StoreError>> Store::put_email_submission(std::string tenant, std::string account,
                                                                       std::string id, std::string value) const {
  MIRVAK_CO_TRY(check_key_texts({{"tenant", tenant}, {"account", account}}));
  const std::string key = Keyspace::email_submission(tenant, account, id);
  co_return co_await s_->db.run([&](kv::Transaction& tr) -> awaitable<std::expected<void, StoreError>> {
    tr.set(key, value);
    co_return std::expected<void, StoreError>{};
  });
}

awaitable<std::expected<std::optional<std::string>, StoreError>> Store::get_email_submission(
    std::string tenant, std::string account, std::string id) const {
  using Out = std::optional<std::string>;
  MIRVAK_CO_TRY(check_key_texts({{"tenant", tenant}, {"account", account}}));
  const std::string key = Keyspace::email_submission(tenant, account, id);
  co_return co_await s_->db.run([&](kv::Transaction& tr) -> awaitable<std::expected<Out, StoreError>> {
    auto got = co_await tr.get(key, true);
    auto value = MIRVAK_CO_TRY(std::move(got));
    co_return Out(std::move(value));
  });
}

awaitable<std::expected<std::vector<std::pair<std::string, std::string>>, StoreError>>
Store::list_email_submissions(std::string tenant, std::string account, std::size_t limit) const {
  using Rows = std::vector<std::pair<std::string, std::string>>;
  MIRVAK_CO_TRY(check_key_texts({{"tenant", tenant}, {"account", account}}));
  if (limit == 0) co_return Rows{};
  const std::string begin = Keyspace::email_submission_prefix(tenant, account);
  const std::string end = Keyspace::prefix_end(begin);
  co_return co_await s_->db.run([&](kv::Transaction& tr) -> awaitable<std::expected<Rows, StoreError>> {
    auto got = co_await tr.get_range(begin, end, limit, true, true);
    auto range = MIRVAK_CO_TRY(std::move(got));
    Rows out;
    out.reserve(range.rows.size());
    for (auto& row : range.rows) out.emplace_back(std::move(row.key), std::move(row.value));
    std::reverse(out.begin(), out.end());
    co_return out;
  });
}

}  // namespace mirvak::store
