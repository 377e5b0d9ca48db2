// The JMAP Quota methods (all bind the call's account). An account has at
// most one Quota object, "octets-account": the octets stored in its
// mailboxes against the account record's quotaBytes, computed on every call
// and never stored. An account without a limit (quotaBytes 0), a request
// that does not use the mail capability, or a failed read gives no object.
//
//   Quota/get           the object, by id or all
//   Quota/query         its id when the filter accepts it
//   Quota/changes       the object updated whenever the mail state moved
//   Quota/queryChanges  always cannotCalculateChanges
#pragma once

#include "jmap/dispatch.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string_view>

namespace mirvak::jmap {

inline constexpr std::string_view kQuotaCapability = "urn:ietf:params:jmap:quota";
inline constexpr std::string_view kQuotaId = "octets-account";

// The account's Quota object, or none (see above); never an error.
boost::asio::awaitable<std::optional<boost::json::object>> quota_object(const CallContext& ctx);
// Whether a Quota/query filter accepts the object: a missing or non-object
// filter and {} accept; otherwise every member must be a string and match.
bool quota_matches_filter(const boost::json::object& quota, const boost::json::value* filter);

boost::asio::awaitable<boost::json::value> quota_get(const CallContext& ctx, boost::json::value arguments);
boost::asio::awaitable<boost::json::value> quota_query(const CallContext& ctx, boost::json::value arguments);
boost::asio::awaitable<boost::json::value> quota_changes(const CallContext& ctx, boost::json::value arguments);
boost::asio::awaitable<boost::json::value> quota_query_changes(const CallContext& ctx, boost::json::value arguments);

}  // namespace mirvak::jmap
