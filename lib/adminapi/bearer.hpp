// The bearer layer: who is calling the admin API. It reads the first
// "authorization" header ("Bearer <token>", scheme in any letter case), looks
// the token's digest up in the token store and attaches the caller's
// auth::Authority to the request for the authorization layer and handlers.
//
//   no usable token                 401 "unauthorized", www-authenticate: Bearer realm="mirvak-admin"
//   no admin credential configured  503 "admin authentication not configured" (fail closed)
//   token store unreadable          503, the same answer
//   authentication off              every request passes as platform:admin
#pragma once

#include "adminapi/auth.hpp"
#include "http/router.hpp"

#include <memory>

namespace mirvak::adminapi {

http::Layer require_bearer(std::shared_ptr<const AdminAuth> auth);

// The 503 answer of a node without an admin credential.
http::Response not_configured_problem();

}  // namespace mirvak::adminapi
