// lib/adminapi, every HTTP face of the directory: the admin frame
// (frame.hpp), AdminAuth and the token endpoint, the bearer and
// authorization layers, the one route table (routes.cpp) with every admin
// route and the ops routes (ops/), and the self-service routers (account/).
// It builds on admin/, auth/ and http/. Only app/mirvakd mounts it; the
// protocol servers and lib/msa never include it, lib/assist only for the
// self-service sign-in (account/auth.hpp).
//
// The admin API router, mounted by the daemon under "/admin/api":
//
//   POST /oauth/token       the token endpoint (no layer)
//   every protected route   bearer layer -> authorization layer -> handler
//
// An unknown path passes the bearer layer, then answers 404; a method a
// protected path does not serve is refused 403 by the authorization layer.
// Bodies the handlers' extractors refuse (wrong content type, malformed or
// ill-shaped JSON or form, oversized body) and unparseable path parameters
// are answered as problem documents with the extractor's status and text.
#pragma once

#include "adminapi/frame.hpp"
#include "http/router.hpp"

#include <memory>

namespace mirvak::adminapi {

// Every route of the authorization table, without layers.
http::Router protected_routes(std::shared_ptr<const AdminState> state);

// The whole admin API.
http::Router router(AdminState state);

}  // namespace mirvak::adminapi
