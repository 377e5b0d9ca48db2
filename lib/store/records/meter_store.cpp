// Usage meters in the store: the daily flow counters, the monthly period
// usage and the daily stock samples of a tenant. Reads only; writers bump the
// counters inside their own transactions (meter.hpp).
#include <charconv>

#include "core/bytes.hpp"
#include "core/expected.hpp"
#include "store/keys/keyspace.hpp"
#include "store/store.hpp"

namespace mirvak::store {

using boost::asio::awaitable;

namespace {

// The decimal day after the key's last zero byte.
std::optional<std::uint64_t> day_of_key(std::string_view key) {
  // A key without a zero byte is parsed whole, since rfind then finds nothing. Leading zeros do no
  // harm: "0000000100" gives 100.
  std::size_t z = key.rfind('\0');
  std::string_view digits = z == std::string_view::npos ? key : key.substr(z + 1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t day = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), day);
  // from_chars stops at the first non-digit and still reports success, so the end pointer is
  // checked too: "000000010x" would otherwise read as day 10. A day too large for 64 bits fails
  // through ec.
  if (ec != std::errc{} || ptr != digits.data() + digits.size()) return std::nullopt;
  return day;
}

}  // namespace

awaitable<std::expected<std::vector<std::pair<std::uint64_t, std::int64_t>>, StoreError>>
Store::list_meters(std::string tenant, meter::Counter counter, std::uint64_t first_day,
                   std::uint64_t last_day) const {
  using Days = std::vector<std::pair<std::uint64_t, std::int64_t>>;
  MIRVAK_CO_TRY(check_key_text("tenant", tenant));
  // Both bounds are inclusive, so equal days read one day. A reversed range is an empty success
  // and starts no transaction.
  if (first_day > last_day) co_return Days{};
  const std::string_view name = meter::counter_name(counter);
  const std::string begin = Keyspace::meter(tenant, name, first_day);
  // Appending a zero byte gives the smallest key above the last day's, so that day stays inside
  // the range without computing last_day + 1, which would wrap at the maximum.
  std::string end = Keyspace::meter(tenant, name, last_day);
  end.push_back('\0');  // just after the last day's key
  co_return co_await s_->db.run([&](kv::Transaction& tr) -> awaitable<std::expected<Days, StoreError>> {
    auto got = co_await tr.get_range(begin, end, 0, false, true);
    auto range = MIRVAK_CO_TRY(std::move(got));
    // Filled inside the lambda, so a rerun of the transaction starts from an empty list.
    Days out;
    for (const auto& row : range.rows) {
      auto day = day_of_key(row.key);
      // The size test must come before the dereference of get_le64 below. A malformed row is
      // skipped and does not fail the whole listing.
      if (!day || *day < first_day || *day > last_day || row.value.size() < 8) continue;
      // The eight little-endian bytes are read as signed, so eight 0xff bytes give -1.
      out.emplace_back(*day, static_cast<std::int64_t>(*core::get_le64(row.value)));
    }
    co_return out;
  });
}

awaitable<std::expected<std::optional<meter::PeriodUsage>, StoreError>> Store::get_period(
    std::string tenant, std::string period) const {
  using Out = std::optional<meter::PeriodUsage>;
  MIRVAK_CO_TRY(check_key_text("tenant", tenant));
  const std::string key = Keyspace::usage_period(tenant, period);
  co_return co_await s_->db.run([&](kv::Transaction& tr) -> awaitable<std::expected<Out, StoreError>> {
    auto got = co_await tr.get(key, true);
    auto value = MIRVAK_CO_TRY(std::move(got));
    if (!value) co_return Out{};
    // A record that does not decode, such as "{}", comes back as an empty optional, just like an
    // absent one; only a failed read is an error.
    co_return meter::decode_period_usage(*value);
  });
}

awaitable<std::expected<std::vector<std::pair<std::uint64_t, meter::StockSample>>, StoreError>>
Store::list_stock_samples(std::string tenant, std::uint64_t first_day,
                          std::uint64_t last_day) const {
  using Samples = std::vector<std::pair<std::uint64_t, meter::StockSample>>;
  MIRVAK_CO_TRY(check_key_text("tenant", tenant));
  if (first_day > last_day) co_return Samples{};
  const std::string begin = Keyspace::meter_stock(tenant, first_day);
  std::string end = Keyspace::meter_stock(tenant, last_day);
  end.push_back('\0');  // just after the last day's key
  co_return co_await s_->db.run(
      [&](kv::Transaction& tr) -> awaitable<std::expected<Samples, StoreError>> {
        auto try_4 = co_await tr.get_range(begin, end, 0, false, true);
        auto range = MIRVAK_CO_TRY(std::move(try_4));
        Samples out;
        for (const auto& row : range.rows) {
          auto day = day_of_key(row.key);
          // Key order is by bytes, so the parsed day is checked again: "00000001005" sorts between
          // days 100 and 102 but parses as 1005.
          if (!day || *day < first_day || *day > last_day) continue;
          auto sample = meter::decode_stock_sample(row.value);
          if (!sample) continue;
          out.emplace_back(*day, *sample);
        }
        co_return out;
      });
}

}  // namespace mirvak::store
