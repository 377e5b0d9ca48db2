// HTTP routes of the registry, to be nested under "/admin/api" behind the
// admin bearer and authorization layers (which decide who may call them).
//
//   POST /tenants/{tenant_id}/groups   GroupCreate body -> 201 with the stored
//                                      group record, or a problem document
#pragma once

#include "admin/registry/registry.hpp"
#include "http/router.hpp"

namespace mirvak::admin {

http::Router registry_routes(ProvisionRegistry registry);

}  // namespace mirvak::admin
