// The usage recorder: writes what the usage report reads besides the daily
// counters. Once a day it takes a stock sample of every tenant (its
// accounts, active accounts, mailboxes, stored mail and hosted domains,
// StockSample under Keyspace::meter_stock), and once a month has ended it
// freezes the month's figures of every tenant (PeriodUsage under
// Keyspace::usage_period), after which the report of that month is final.
//
// A tenant's sample of a day is taken by the first pass of that day that
// can see every account; a pass finds a complete sample of today and leaves
// it alone, and retakes an incomplete one. The figures of a sample:
//   accounts               every account record of the tenant
//   active_accounts        those whose status is active
//   mailboxes              those not deleted (a deleted account's mailbox is
//                          on its way out and no longer billed)
//   storage_logical_bytes  the sum of every account's stored octets (its
//                          quota usage counter)
//   domains                the tenant's hosted domains
//   complete               every account was listed and its storage read,
//                          and every hosted domain was counted
//
// A month is frozen once its last day has been over for kFreezeGraceSecs:
// its figures are computed from its counters and samples exactly as the
// report computes an open month, and written only when no record of the
// month exists, in the transaction that checks it, so a frozen month never
// changes. A tenant under a write pause (a move) is left alone until a pass
// after the pause. Only the month before the current one is frozen (also for a
// tenant created after it ended, whose record then holds no usage).
#pragma once

#include "admin/domains/registry.hpp"
#include "admin/registry/registry.hpp"
#include "store/records/meter.hpp"
#include "store/store.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace mirvak::admin::usage {

// Pause between two recorder passes; the first runs at start-up.
inline constexpr std::chrono::seconds kRecorderInterval{3600};
// How long after a month's end it is frozen: counter additions of
// transactions begun before midnight are in by then.
inline constexpr std::uint64_t kFreezeGraceSecs = 600;
// Most hosted domains one pass reads to count each tenant's; beyond it the
// pass's samples say they are incomplete.
inline constexpr std::size_t kRecorderDomainScanLimit = 100000;

// What one pass did.
struct RecorderPass {
  std::uint64_t tenants = 0;   // tenants looked at
  std::uint64_t sampled = 0;   // stock samples written
  std::uint64_t frozen = 0;    // months frozen
  std::uint64_t paused = 0;    // tenants under a write pause, left to a later pass
  std::uint64_t failures = 0;  // tenants whose sample or freeze failed (logged)
  friend bool operator==(const RecorderPass&, const RecorderPass&) = default;
};

class UsageRecorder {
 public:
  UsageRecorder(ProvisionRegistry registry, DomainRegistry domains, store::Store store)
      : registry_(std::move(registry)), domains_(std::move(domains)), store_(std::move(store)) {}

  // The tenant's stock now, given its number of hosted domains and whether
  // that number is exact. Failed reads make the sample incomplete (logged),
  // never an error.
  boost::asio::awaitable<store::meter::StockSample> take_sample(const std::string& tenant, std::uint64_t domains,
                                                               bool domains_complete) const;

  // One pass over every tenant at `now` (Unix seconds). The error text when
  // the tenants could not be listed; a tenant's own failure is counted in
  // `failures` and logged, and the pass goes on with the next tenant.
  boost::asio::awaitable<std::expected<RecorderPass, std::string>> run_once(std::uint64_t now) const;

 private:
  ProvisionRegistry registry_;
  DomainRegistry domains_;
  store::Store store_;
};

// A pass at once and then every `interval`, until the runtime stops. A pass
// that wrote something is logged at info level, a failed one at warn level.
boost::asio::awaitable<void> run_usage_recorder(std::shared_ptr<const UsageRecorder> recorder,
                                                std::chrono::seconds interval);

}  // namespace mirvak::admin::usage
