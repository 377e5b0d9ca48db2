// Handlers of the registry's admin routes. The admin router serves them under
// "/admin/api" behind the bearer and authorization layers (adminapi/router.hpp),
// which decide who may call them; they are never mounted on their own.
//
//   POST   /tenants/{tenant_id}/groups   GroupCreate body -> 201 with the new
//                                        group's view, or a problem document
//   GET    /tenants/{tenant_id}/groups   one page of the tenant's groups as views
//   GET    /tenants/{tenant_id}/groups/{address}
//                                        one group as a view, or 404 "no such group"
//   PATCH  /tenants/{tenant_id}/groups/{address}
//                                        GroupPatch body -> 200 with the changed view
//   DELETE /tenants/{tenant_id}/groups/{address}
//                                        204, or 404 "no such group"
//
// A member list never leads back to its own group, directly or through
// nested groups (400 "a group cannot be its own member").
//
// A group leaves the reads as its view: id, address, domain, displayName,
// owner, posting, members, memberCount, createdAt.
#pragma once

#include <functional>

#include "admin/registry/registry.hpp"
#include "core/json.hpp"
#include "http/message.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace mirvak::adminapi::groups_api {

// The body of a group change: a member left out or null keeps its value.
struct GroupPatch {
  std::optional<std::vector<std::string>> members;
  std::optional<admin::Posting> posting;
  std::optional<std::string> display_name;
};
void json_fields(core::JsonFields& f, GroupPatch& r);

// The registry outlives the call.
boost::asio::awaitable<http::Response> create_group(const admin::ProvisionRegistry& registry, http::Request& req);
boost::asio::awaitable<http::Response> list_groups(const admin::ProvisionRegistry& registry, http::Request& req);
// The same, listing only the groups `keep` gives true for (an error answer
// stops the listing and is the answer).
boost::asio::awaitable<http::Response> list_groups(
    const admin::ProvisionRegistry& registry, http::Request& req,
    std::function<std::expected<bool, http::Response>(const admin::GroupRecord&)> keep);
boost::asio::awaitable<http::Response> get_group(const admin::ProvisionRegistry& registry, http::Request& req);
boost::asio::awaitable<http::Response> patch_group(const admin::ProvisionRegistry& registry, http::Request& req);
boost::asio::awaitable<http::Response> delete_group(const admin::ProvisionRegistry& registry, http::Request& req);

// The view of a group as the reads answer it.
void write_group_view(core::JsonWriter& w, const admin::GroupRecord& g);
// 404 with the plain JSON content type, detail "no such group: <address>".
http::Response not_found(std::string_view address);

}  // namespace mirvak::adminapi::groups_api
