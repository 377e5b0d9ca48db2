// Handlers of the tenant lifecycle and delegation routes (under
// "/admin/api", behind the bearer and authorization layers):
//
//   PATCH  /tenants/{tenant_id}              {"status"?, "planId"?} -> the stored record
//   DELETE /tenants/{tenant_id}              removes an empty tenant (409 while it
//                                            owns a domain or an account)
//   GET    /tenants/{tenant_id}/delegations  {"items": [...]}, at most 512
//   POST   /tenants/{tenant_id}/delegations  CreateDelegationBody -> 201
//   DELETE /delegations/{delegation_id}      204
#pragma once

#include "adminapi/frame.hpp"
#include "http/message.hpp"

#include <boost/asio/awaitable.hpp>

namespace mirvak::adminapi::lifecycle_api {

using Handler = boost::asio::awaitable<http::Response>;

Handler patch_tenant(const AdminState& s, http::Request& r);
Handler deprovision_tenant(const AdminState& s, http::Request& r);
Handler list_tenant_delegations(const AdminState& s, http::Request& r);
Handler create_tenant_delegation(const AdminState& s, http::Request& r);
Handler revoke_one_delegation(const AdminState& s, http::Request& r);

}  // namespace mirvak::adminapi::lifecycle_api
