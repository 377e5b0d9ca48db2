/*
 * Builds the admin API router from the route table and wraps it in its layers. Each row becomes a
 * route bound to one shared, immutable state. Requests to those routes pass the bearer check, then
 * authorization, then the handler, while the token endpoint is merged in afterwards and skips both
 * checks. A final layer around everything turns plain-text failures into problem documents.
 */
#include "adminapi/router.hpp"

#include "adminapi/authz.hpp"
#include "adminapi/bearer.hpp"
#include "adminapi/token_endpoint.hpp"
#include "core/log.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace mirvak::adminapi {

namespace {

constexpr std::string_view kRouterLog = "mirvak_admin";

// Has the signature of a real handler, so a row with a null handler can be registered like the
// others.
boost::asio::awaitable<http::Response> not_built(const AdminState&, http::Request&) {
  co_return http::Response::problem(501, "not implemented", "this operation is not available on this node yet");
}

std::string_view title_of(unsigned status) {
  switch (status) {
    case 400: return "invalid request";
    case 413: return "payload too large";
    case 415: return "unsupported media type";
    case 422: return "unprocessable request";
    default: return "bad request";
  }
}

// The framework's extractors answer refusals as plain text; the admin API
// answers every failure as a problem document: the same status, the text as
// the detail. Server failures keep their text out of the answer.
boost::asio::awaitable<http::Response> problem_bodies(http::Request& req, http::Next next) {
  http::Response r = co_await next(req);
  // An empty body offers no text for the detail, and a streamed one is not held in r.body.
  if (r.status < 400 || r.body.empty() || r.stream) co_return r;
  const auto type = r.headers.get("content-type");
  // A prefix test, because the type may carry a parameter such as a charset.
  if (!type || !type->starts_with("text/plain")) co_return r;
  // Any server failure, a 503 for instance, leaves as 500; its text goes only to the log.
  if (r.status >= 500) {
    MIRVAK_ERROR(kRouterLog, "admin api internal error", {"error", r.body}, {"path", req.path()});
    co_return http::Response::problem(500, "internal error", "the request could not be processed");
  }
  http::Response p = http::Response::problem(r.status, title_of(r.status), r.body);
  // Other headers, such as a challenge, must survive. The two skipped ones describe the old text
  // body and would be wrong for the new one.
  for (const auto& [name, value] : r.headers)
    if (!http::iequals(name, "content-type") && !http::iequals(name, "content-length")) p.headers.add(name, value);
  co_return p;
}

}  // namespace

http::Router protected_routes(std::shared_ptr<const AdminState> state) {
  http::Router r;
  for (const authz::RouteRule& row : authz::admin_routes()) {
    authz::AdminHandler h = row.handler ? row.handler : not_built;
    // Capturing the shared pointer by value keeps the state alive as long as the route, so the
    // reference given to the handler stays valid while it is suspended.
    r.route(row.path, row.method, [state, h](http::Request& req) { return h(*state, req); });
  }
  return r;
}

http::Router router(AdminState state) {
  auto shared = std::make_shared<const AdminState>(std::move(state));
  http::Router api = protected_routes(shared);
  api.route_layer(authz::authorize(shared));
  api.layer(require_bearer(shared->auth));
  // The order matters from here on: merged before the two layers above, the token route would
  // demand a token to get a token; merged after problem_bodies, it would answer refusals as plain
  // text.
  http::Router token;
  token.post("/oauth/token", [shared](http::Request& req) { return token_route(*shared, req); });
  api.merge(std::move(token));
  api.layer(problem_bodies);
  return api;
}

}  // namespace mirvak::adminapi
