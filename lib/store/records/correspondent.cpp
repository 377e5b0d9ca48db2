// Correspondent records: noting that an account has written to an address,
// and the reads of whether it has.
#include "core/bytes.hpp"
#include "core/expected.hpp"
#include "core/log.hpp"
#include "store/keys/keyspace.hpp"
#include "store/keys/values.hpp"
#include "store/store.hpp"

namespace mirvak::store {

using boost::asio::awaitable;

// Keeps one record per tenant, account and address, and answers from its presence alone.
// note_correspondent writes the record without reading it first, so noting an address again, or
// rerunning the transaction, only replaces the time in the value. is_correspondent looks up the
// same key, and correspondent_or_unknown wraps that lookup for callers that want a plain bool.
awaitable<std::expected<void, StoreError>> Store::note_correspondent(std::string tenant,
                                                                     std::string account,
                                                                     std::string address) const {
  MIRVAK_CO_TRY(check_key_texts({{"tenant", tenant}, {"account", account}}));
  const std::string key = Keyspace::correspondent(tenant, account, address);
  const std::string value = core::be64(now_secs());
  co_return co_await s_->db.run([&](kv::Transaction& tr) -> awaitable<std::expected<void, StoreError>> {
    tr.set(key, value);
    co_return std::expected<void, StoreError>{};
  });
}

awaitable<std::expected<bool, StoreError>> Store::is_correspondent(std::string tenant,
                                                                   std::string account,
                                                                   std::string address) const {
  MIRVAK_CO_TRY(check_key_texts({{"tenant", tenant}, {"account", account}}));
  const std::string key = Keyspace::correspondent(tenant, account, address);
  co_return co_await db().run([&](kv::Transaction& tr) -> awaitable<std::expected<bool, StoreError>> {
    auto got = co_await tr.get(key);
    auto value = MIRVAK_CO_TRY(std::move(got));
    // The stored time is not looked at, so an old note counts as much as a fresh one.
    co_return value.has_value();
  });
}

awaitable<bool> Store::correspondent_or_unknown(std::string tenant, std::string account,
                                                std::string address) const {
  auto known = co_await is_correspondent(std::move(tenant), std::move(account), std::move(address));
  if (!known) {
    MIRVAK_WARN("mirvak_store", "correspondent lookup failed; not suppressing",
                {"error", known.error().to_string()});
    // A failed lookup gives the same answer as an address with no record. A caller that must tell
    // the two apart uses is_correspondent.
    co_return false;
  }
  co_return *known;
}

}  // namespace mirvak::store
