// The JMAP mail methods on Email and Thread objects: each is one row of the
// dispatcher's method table (all bind the call's account).
//
//   Email/get      projection of stored messages (properties, header forms,
//                  body parts, body values, preview)
//   Email/set      create (composed by the message builder), update (keywords
//                  and mailboxIds, whole or as patch pointers), destroy
//   Email/changes  the account's email change log after a state
//   Email/import   stored octets (an upload or a stored message) as new Emails
//   Thread/get     the Email ids of conversations
#pragma once

#include "jmap/dispatch.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

namespace mirvak::jmap {

// The mail capability the session announces beside the core one.
inline constexpr std::string_view kMailCapability = "urn:ietf:params:jmap:mail";

boost::asio::awaitable<boost::json::value> email_get(const CallContext& ctx, boost::json::value arguments);
boost::asio::awaitable<boost::json::value> thread_get(const CallContext& ctx, boost::json::value arguments);
boost::asio::awaitable<boost::json::value> email_set(const CallContext& ctx, boost::json::value arguments);
boost::asio::awaitable<boost::json::value> email_changes(const CallContext& ctx, boost::json::value arguments);
boost::asio::awaitable<boost::json::value> email_import(const CallContext& ctx, boost::json::value arguments);

}  // namespace mirvak::jmap
