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

// Registers an atomic add of `amount` to the tenant's counter of that day in
// the caller's transaction; an amount of 0 registers nothing. Reads nothing,
// cannot fail; takes effect only if the transaction commits.
void add_in_txn(kv::Transaction& tr, std::string_view tenant, Counter counter, std::uint64_t day,
                std::uint64_t amount);

}  // namespace mirvak::store::meter
