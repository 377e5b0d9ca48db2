// Usage reporting: one tenant's metered use over one calendar month (UTC),
// set against the plan the tenant was subscribed to at the month's last
// second. Quantities and rates only: no amount of money is ever computed.
// The figures, their notes and the report object; the route that serves
// them is adminapi/usage_routes.hpp.
#pragma once

#include "admin/plans/model.hpp"
#include "store/records/meter.hpp"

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

// The whole report object, members in sorted order.
std::string report_json(std::string_view tenant_id, const store::meter::PeriodUsage& usage, std::string_view source,
                        const std::string& entitlement);

}  // namespace mirvak::admin::usage
