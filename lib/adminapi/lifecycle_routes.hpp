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

#include "admin/grants/grants.hpp"
#include "admin/registry/delegation.hpp"
#include "adminapi/frame.hpp"
#include "http/message.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace mirvak::adminapi::lifecycle_api {

// What a delegation body asks for, before the caller's authority is looked
// at: the scope (its name trimmed of Unicode white space), and the subject
// (the path's tenant unless subjectKind/subjectId name one), never the
// platform; no zero byte in the principal or the subject id. The refusal is
// the 400 problem's detail.
struct DelegationAsked {
  admin::Scope scope;
  admin::Subject subject;
};
std::expected<DelegationAsked, std::string> check_delegation_body(const admin::CreateDelegationBody& body,
                                                                 std::string_view tenant_id);

using Handler = boost::asio::awaitable<http::Response>;

Handler patch_tenant(const AdminState& s, http::Request& r);
Handler deprovision_tenant(const AdminState& s, http::Request& r);
Handler list_tenant_delegations(const AdminState& s, http::Request& r);
Handler create_tenant_delegation(const AdminState& s, http::Request& r);
Handler revoke_one_delegation(const AdminState& s, http::Request& r);

}  // namespace mirvak::adminapi::lifecycle_api
