// Routing: path templates, methods, nested routers and layers.
//
//   http::Router admin;
//   admin.get("/tenants/{tenant_id}", get_tenant)
//        .route("/tenants/{tenant_id}", "DELETE", delete_tenant)
//        .route_layer(authorize)          // every route so far, its 405 answer included
//        .layer(require_bearer);          // routes, nested routers and the fallback
//   http::Router app;
//   app.merge(jmap_router()).nest("/admin/api", std::move(admin)).layer(cors);
//
// Templates: literal segments, "{name}" (one segment, percent-decoded into
// Request::params) and a last "{*name}" (the rest of the path, one segment at
// least). A literal segment beats a parameter, which beats a wildcard.
// Any method word routes, DAV's included; HEAD falls back to the GET route
// (the server sends no body). A path that matches with a method it does not
// serve is answered 405 with an empty body and "allow" listing its methods.
// No match: the fallback (404 with an empty body unless replaced); a path
// under a nested router's prefix goes to that router's fallback, through that
// router's layers.
//
// Layers are coroutines that see the request before the handler and its
// response after it, and may answer themselves instead of calling next.
// layer() wraps what the router holds when it is called (routes, nested
// routers, fallback); later calls wrap earlier ones, so the last layer added
// runs first. route_layer() wraps the matched routes only.
//
// Request::matched holds the matched template with every mount prefix
// ("/admin/api/tenants/{tenant_id}") before any layer runs.
//
// Building (route, nest, merge, layer) is single-threaded; a built router
// is immutable and is shared by every connection. Two routes for the same
// method and template, or two custom fallbacks in a merge, are programming
// errors: std::logic_error.
#pragma once

#include "http/message.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::http {

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;

// The rest of the chain, handed to a layer.
class Next {
 public:
  explicit Next(std::shared_ptr<const Handler> inner) : inner_(std::move(inner)) {}
  boost::asio::awaitable<Response> operator()(Request& request) const;

 private:
  std::shared_ptr<const Handler> inner_;
};

using Layer = std::function<boost::asio::awaitable<Response>(Request&, Next)>;

// A body limit that switches the limit off (the handler applies its own).
inline constexpr std::size_t kNoBodyLimit = static_cast<std::size_t>(-1);

// A check a route makes before any of its body is read: an answer refuses
// the request (the handler does not run), none lets it go on. It may insert
// values for the handler (Request::insert), such as the principal.
using Guard = std::function<boost::asio::awaitable<std::optional<Response>>(Request&)>;

struct RouteOptions {
  // The most request body bytes the handler may read (413 beyond); none: the
  // router's default (2 MiB unless default_body_limit says otherwise).
  std::optional<std::size_t> body_limit{};
  // Credentials checked before the body: runs inside the router's layers,
  // right before the handler. While it runs no body byte has been read, so
  // a client that asked "Expect: 100-continue" gets its refusal instead of
  // "100 Continue", and a refused body is never read into memory.
  Guard authenticate{};
};

// Move-only: nest and merge take the routes out of the router given to them.
class Router {
 public:
  Router();
  Router(Router&&) noexcept = default;
  Router& operator=(Router&&) noexcept = default;
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  Router& route(std::string_view path, std::string_view method, Handler handler, RouteOptions options = {});
  // Every method the path has no own route for.
  Router& any(std::string_view path, Handler handler, RouteOptions options = {});
  Router& get(std::string_view path, Handler h, RouteOptions o = {}) { return route(path, "GET", std::move(h), o); }
  Router& post(std::string_view path, Handler h, RouteOptions o = {}) { return route(path, "POST", std::move(h), o); }
  Router& put(std::string_view path, Handler h, RouteOptions o = {}) { return route(path, "PUT", std::move(h), o); }
  Router& patch(std::string_view path, Handler h, RouteOptions o = {}) { return route(path, "PATCH", std::move(h), o); }
  Router& del(std::string_view path, Handler h, RouteOptions o = {}) { return route(path, "DELETE", std::move(h), o); }

  Router& fallback(Handler handler);
  Router& nest(std::string_view prefix, Router inner);
  Router& merge(Router other);
  Router& layer(Layer layer);
  Router& route_layer(Layer layer);
  // The body limit of routes that set none (default 2 MiB).
  Router& default_body_limit(std::size_t bytes);

  // Routes one request: fills matched, params and body_limit, then runs the
  // chain. Safe to call from many threads at once.
  boost::asio::awaitable<Response> handle(Request& request) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace mirvak::http
