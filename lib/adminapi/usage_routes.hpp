// The usage report route, served under "/admin/api" behind the bearer and
// authorization layers:
//
//   GET /usage/tenants/{tenant_id}?period=YYYY-MM     (default: this month)
//
// The figures come from the month's frozen record when one is stored (the
// report is then final), else they are computed from the daily counters
// and daily stock samples (never final). The notes say how far the figures
// may be trusted. The route only reads.
#pragma once

#include "admin/usage/usage.hpp"
#include "adminapi/frame.hpp"
#include "http/message.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>

namespace mirvak::adminapi::usage {

// The entitlement of the tenant's plan in force at `instant` (seconds), or
// "null": without a catalogue, a subscription or a readable version, and
// when a read fails (logged). Never fails.
boost::asio::awaitable<std::string> plan_entitlement(const AdminState& s, std::string tenant_id,
                                                     std::uint64_t instant, store::meter::PeriodUsage usage,
                                                     bool final);

boost::asio::awaitable<http::Response> get_tenant_usage(const AdminState& s, http::Request& r);

}  // namespace mirvak::adminapi::usage
