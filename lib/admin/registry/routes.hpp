// Handlers of the registry's admin routes. The admin router serves them under
// "/admin/api" behind the bearer and authorization layers (admin/api/router.hpp),
// which decide who may call them; they are never mounted on their own.
//
//   POST /tenants/{tenant_id}/groups   GroupCreate body -> 201 with the stored
//                                      group record, or a problem document
#pragma once

#include "admin/registry/registry.hpp"
#include "http/message.hpp"

#include <boost/asio/awaitable.hpp>

namespace mirvak::admin::groups_api {

// The registry outlives the call.
boost::asio::awaitable<http::Response> create_group(const ProvisionRegistry& registry, http::Request& req);

}  // namespace mirvak::admin::groups_api
