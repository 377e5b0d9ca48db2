// Vacation replies in the store: the per-sender record of the last reply and
// its claim.
#include <limits>

#include "core/bytes.hpp"
#include "core/expected.hpp"
#include "store/keys/keyspace.hpp"
#include "store/store.hpp"

namespace mirvak::store {

using boost::asio::awaitable;

namespace {

// Signed subtraction that stops at the ends of the range.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_sub_overflow(a, b, &out))
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return out;
}

}  // namespace

awaitable<std::expected<bool, StoreError>> Store::claim_vacation_reply(
    std::string tenant, std::string account, std::array<std::uint8_t, 32> sender_digest,
    std::int64_t now, std::int64_t interval) const {
  MIRVAK_CO_TRY(check_key_texts({{"tenant", tenant}, {"account", account}}));
  const std::string key = Keyspace::vacation_sent(
      tenant, account,
      std::string_view(reinterpret_cast<const char*>(sender_digest.data()), sender_digest.size()));
  co_return co_await s_->db.run([&](kv::Transaction& tr) -> awaitable<std::expected<bool, StoreError>> {
    auto got = co_await tr.get(key);
    auto value = MIRVAK_CO_TRY(std::move(got));
    if (value && value->size() >= 8) {
      const auto last = static_cast<std::int64_t>(*core::get_le64(*value));
      if (saturating_sub(now, last) < interval) co_return false;
    }
    tr.set(key, core::le64(static_cast<std::uint64_t>(now)));
    co_return true;
  });
}

}  // namespace mirvak::store
