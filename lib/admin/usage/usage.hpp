// Usage reporting: one tenant's metered use over one calendar month (UTC),
// set against the plan the tenant was subscribed to at the month's last
// second. Quantities and rates only: no amount of money is ever computed.
//
//   GET /usage/tenants/{tenant_id}?period=YYYY-MM     (default: this month)
//
// The figures come from the month's frozen record when one is stored (the
// report is then final), else they are computed from the daily counters
// and daily stock samples (never final). The notes say how far the figures
// may be trusted. The route only reads.
#pragma once

#include "admin/api/frame.hpp"
#include "admin/plans/model.hpp"
#include "http/message.hpp"
#include "store/records/meter.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirvak::admin::usage {

inline constexpr std::string_view kFrozen = "frozen";
inline constexpr std::string_view kOpen = "computed (period is open)";
inline constexpr std::string_view kNotFrozen = "computed (not yet frozen)";

// The figures of a period computed from its rows: the five counter sums (in
// the order of store::meter::kCounters) and the stock samples read.
store::meter::PeriodUsage compute_figures(std::string period, std::uint64_t from_day, std::uint64_t to_day,
                                          const std::array<std::int64_t, 5>& sums,
                                          const std::vector<store::meter::StockSample>& samples);

// The report's notes, in order.
std::vector<std::string> report_notes(const store::meter::PeriodUsage& usage, bool final, std::string_view source);

// One entitlement line: {"aggregation","excess","included","metric",
// "unitRateMicros","used"}; excess is used - included (0 when not above,
// null without an included amount).
std::string line(std::string_view metric, std::uint64_t used, std::optional<std::uint64_t> included,
                 std::optional<std::uint64_t> unit_rate, std::string_view aggregation);

// The entitlement object of a subscription's spec for the figures.
std::string entitlement_json(const plans::Subscription& sub, const plans::PlanSpec& spec,
                             const store::meter::PeriodUsage& usage, bool final);

// The entitlement of the tenant's plan in force at `instant` (seconds), or
// "null": without a catalogue, a subscription or a readable version, and
// when a read fails (logged). Never fails.
boost::asio::awaitable<std::string> plan_entitlement(const AdminState& s, std::string tenant_id,
                                                     std::uint64_t instant, store::meter::PeriodUsage usage,
                                                     bool final);

// The whole report object, members in sorted order.
std::string report_json(std::string_view tenant_id, const store::meter::PeriodUsage& usage, std::string_view source,
                        const std::string& entitlement);

boost::asio::awaitable<http::Response> get_tenant_usage(const AdminState& s, http::Request& r);

}  // namespace mirvak::admin::usage
