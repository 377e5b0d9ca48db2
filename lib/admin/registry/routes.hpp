// Handlers of the registry's admin routes. The admin router serves them under
// "/admin/api" behind the bearer and authorization layers (admin/api/router.hpp),
// which decide who may call them; they are never mounted on their own.
//
//   POST /tenants/{tenant_id}/groups   GroupCreate body -> 201 with the stored
//                                      group record, or a problem document
//   GET  /tenants/{tenant_id}/groups   one page of the tenant's groups as views
//   GET  /tenants/{tenant_id}/groups/{address}
//                                      one group as a view, or 404 "no such group"
//
// A group leaves the reads as its view: id, address, domain, displayName,
// owner, posting, members, memberCount, createdAt.
#pragma once

#include "admin/registry/registry.hpp"
#include "core/json.hpp"
#include "http/message.hpp"

#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace mirvak::admin::groups_api {

// The registry outlives the call.
boost::asio::awaitable<http::Response> create_group(const ProvisionRegistry& registry, http::Request& req);
boost::asio::awaitable<http::Response> list_groups(const ProvisionRegistry& registry, http::Request& req);
boost::asio::awaitable<http::Response> get_group(const ProvisionRegistry& registry, http::Request& req);

// The view of a group as the reads answer it.
void write_group_view(core::JsonWriter& w, const GroupRecord& g);
// 404 with the plain JSON content type, detail "no such group: <address>".
http::Response not_found(std::string_view address);

}  // namespace mirvak::admin::groups_api
