// Handlers of the webhook admin routes, served under "/admin/api" behind the
// bearer and authorization layers. The authorization layer admits a caller
// holding platform:admin, tenant:admin or domain:admin over any subject; the
// handlers narrow to the subjects those grants cover:
//
//   POST   /webhooks                          register an endpoint (201, the secret once)
//   GET    /webhooks                          the endpoints the caller administers
//   DELETE /webhooks/{webhook_id}             remove one with its queued deliveries (204)
//   GET    /webhooks/{webhook_id}/deliveries  its queued deliveries [?limit=1..200, default 50]
//
// An endpoint the caller's grants do not cover answers 404 like one that does
// not exist. Every route answers 501 when webhooks are off on this node.
#pragma once

#include "admin/grants/grants.hpp"
#include "admin/webhooks/records.hpp"
#include "adminapi/frame.hpp"
#include "http/message.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::core {
class JsonFields;
}

namespace mirvak::adminapi::webhooks_api {

// The body of POST /webhooks: every member required; the URL, subject and
// events are checked by the route (check_url, parse_subject, parse_event).
struct CreateEndpointBody {
  std::string url;
  std::string subject;
  std::vector<std::string> events;
};
void json_fields(core::JsonFields& f, CreateEndpointBody& b);

using Handler = boost::asio::awaitable<http::Response>;

Handler create_webhook_endpoint(const AdminState& s, http::Request& r);
Handler list_webhook_endpoints(const AdminState& s, http::Request& r);
Handler delete_webhook_endpoint(const AdminState& s, http::Request& r);
Handler list_webhook_deliveries(const AdminState& s, http::Request& r);

// "platform", "tenant:<id>" or "domain:<id>", trimmed of Unicode white space
// at both ends (the id after the colon is not trimmed again).
std::optional<admin::Subject> parse_subject(std::string_view text);

// The endpoint's view: members in byte order of their names, no secret.
std::string redacted(const admin::webhooks::Endpoint& e);
// One queued delivery's view.
std::string delivery_view(const admin::webhooks::Delivery& d);
// The history limit of a query string: the last "limit", a decimal number
// with an optional "+", clamped to 1..200; 50 when absent or unreadable.
std::uint64_t history_limit(std::string_view query);

}  // namespace mirvak::adminapi::webhooks_api
