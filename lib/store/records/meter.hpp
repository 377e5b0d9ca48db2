// Usage meters: per-tenant daily flow counters that writers bump inside
// their own transactions, and the day/month arithmetic of the usage report.
//
// A counter record lives under Keyspace::meter(tenant, name, day): a signed
// 64-bit sum, 8 bytes little-endian, changed only by atomic add, so any
// number of writers update it without conflicts; absent means 0.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json.hpp"

namespace mirvak::kv {
class Transaction;
}

namespace mirvak::store::meter {

enum class Counter { MsgsIn, BytesIn, MsgsOut, RcptsOut, BytesOut };

// In report order.
inline constexpr std::array<Counter, 5> kCounters{Counter::MsgsIn, Counter::BytesIn,
                                                   Counter::MsgsOut, Counter::RcptsOut,
                                                   Counter::BytesOut};

// "msgs_in", "bytes_in", "msgs_out", "rcpts_out", "bytes_out".
std::string_view counter_name(Counter c);

// Whole days since 1970-01-01 UTC of a time in seconds (negative -> 0).
std::uint64_t day_of_secs(std::int64_t secs);
// Today's day number on the wall clock.
std::uint64_t today();

// "YYYY-MM" (year at least four digits) of a day number.
std::string month_of(std::uint64_t day);
// First and last day number of a "YYYY-MM" text (year 1970 to 9999, month
// 01 to 12, exactly seven bytes with "-" at index 4); nullopt otherwise.
std::optional<std::pair<std::uint64_t, std::uint64_t>> month_range(std::string_view text);

// A tenant's daily stock sample (JSON under Keyspace::meter_stock).
struct StockSample {
  std::uint64_t accounts = 0;
  std::uint64_t active_accounts = 0;
  std::uint64_t mailboxes = 0;
  std::uint64_t storage_logical_bytes = 0;
  std::uint64_t domains = 0;
  bool complete = false;
  friend bool operator==(const StockSample&, const StockSample&) = default;
};

// A frozen month of usage (JSON under Keyspace::usage_period).
struct PeriodUsage {
  std::string period;
  std::uint64_t from_day = 0;
  std::uint64_t to_day = 0;
  std::int64_t msgs_in = 0;
  std::int64_t bytes_in = 0;
  std::int64_t msgs_out = 0;
  std::int64_t rcpts_out = 0;
  std::int64_t bytes_out = 0;
  std::uint64_t mailboxes_peak = 0;
  std::uint64_t mailboxes_mean = 0;
  std::uint64_t active_mailboxes_peak = 0;
  std::uint64_t storage_bytes_peak = 0;
  std::uint64_t storage_bytes_mean = 0;
  std::uint64_t domains_peak = 0;
  std::uint64_t stock_samples = 0;
  std::uint64_t period_days = 0;
  bool complete = false;
  std::uint64_t frozen_ms = 0;
  friend bool operator==(const PeriodUsage&, const PeriodUsage&) = default;
};

// JSON forms, members in the order above. Readers require every member
// (missing, duplicated or wrongly typed -> nullopt) and ignore unknown ones.
void json_fields(core::JsonFields& f, StockSample& s);
void write_json(core::JsonWriter& w, const StockSample& s);
void json_fields(core::JsonFields& f, PeriodUsage& p);
void write_json(core::JsonWriter& w, const PeriodUsage& p);
std::string encode_stock_sample(const StockSample& s);
std::optional<StockSample> decode_stock_sample(std::string_view json);
std::string encode_period_usage(const PeriodUsage& p);
std::optional<PeriodUsage> decode_period_usage(std::string_view json);

// Registers an atomic add of `amount` to the tenant's counter of that day in
// the caller's transaction; an amount of 0 registers nothing. Reads nothing,
// cannot fail; takes effect only if the transaction commits. The tenant is
// the caller's, already checked (check_key_text) where it entered.
void add_in_txn(kv::Transaction& tr, std::string_view tenant, Counter counter, std::uint64_t day,
                std::uint64_t amount);

}  // namespace mirvak::store::meter
