// The plan catalogue routes of the admin API (served under "/admin/api"
// behind the bearer and authorization layers, which decide who may call
// them; the handlers check no grant themselves):
//
//   GET    /plans               ?includeRetired=true|false&limit=N  the catalogue
//   POST   /plans               PlanCreateBody -> 201 (200 on a replayed idempotency key)
//   GET    /plans/{plan_id}     ?version=N  one plan at its current or a chosen version
//   PATCH  /plans/{plan_id}     PlanPatchBody -> a new version, or a status change
//   DELETE /plans/{plan_id}     204, unless a tenant was ever subscribed (409)
//
// Every answer but 204 carries the plan view (plans/registry.hpp) or a
// problem document. A node whose admin state holds no plan catalogue
// answers every plan route with 501 "no plan registry".
#pragma once

#include "adminapi/frame.hpp"
#include "http/message.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mirvak::adminapi::plans {

using Handler = boost::asio::awaitable<http::Response>;

Handler list_plans(const AdminState& s, http::Request& r);
Handler get_plan(const AdminState& s, http::Request& r);
Handler create_plan(const AdminState& s, http::Request& r);
Handler update_plan(const AdminState& s, http::Request& r);
Handler delete_plan(const AdminState& s, http::Request& r);

// The quota a new account of the tenant gets when its creation names none:
// the quotaBytes of the plan version of the tenant's newest subscription.
// None without a catalogue, a subscription or a readable version; a store
// failure is logged and gives none.
boost::asio::awaitable<std::optional<std::uint64_t>> plan_quota_default(const AdminState& s, std::string tenant_id);

// The caller as log events name it: "client:<principal>", "unauthenticated"
// for a caller without a principal, "unattributed" when the request carries
// no caller at all (logged as an error).
std::string caller_actor(const http::Request& r);

// The listing's page size from its query text: an unsigned decimal number
// with an optional leading "+"; 0 counts as 1, above 500 as 500; empty or
// unreadable text (a sign "-", other characters, overflow) as 100.
std::uint64_t list_limit(std::optional<std::string_view> text);

// A version number from its query text: an optional leading "+", then one
// or more digits, at most 4294967295; none otherwise.
std::optional<std::uint32_t> parse_version(std::string_view text);

}  // namespace mirvak::adminapi::plans
