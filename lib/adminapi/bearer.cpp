/*
 * Turns the bearer header into an Authority on the request, or ends the request before the next
 * layer sees it. bearer_one decides in a fixed order: the node's auth mode, the header's shape,
 * the token store's answer, then the authority for the record found. Handlers further in can
 * therefore rely on an Authority being attached.
 */
#include "adminapi/bearer.hpp"

#include "admin/registry/records.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace mirvak::adminapi {

namespace {

constexpr std::string_view kBearerLog = "mirvak_admin";

// Accepts tab and printable ASCII alone, so one byte of 0x80 or above makes the whole header count
// as absent.
bool header_text(std::string_view v) {
  for (unsigned char c : v)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

http::Response unauthorized(const http::Request& req) {
  MIRVAK_WARN(kBearerLog, "admin api request refused: missing or invalid bearer token", {"path", req.path()});
  http::Response r = http::Response::problem(401, "unauthorized", "a valid bearer token is required");
  r.headers.set("www-authenticate", "Bearer realm=\"mirvak-admin\"");
  return r;
}

http::Response unavailable(const http::Request& req) {
  MIRVAK_ERROR(kBearerLog, "admin api request refused: no admin credential configured (fail-closed)",
               {"path", req.path()});
  return not_configured_problem();
}

// `auth` and `req` are held by reference across suspensions, so both must outlive the coroutine.
boost::asio::awaitable<http::Response> bearer_one(const AdminAuth& auth, http::Request& req, http::Next next) {
  using Mode = AdminAuth::Mode;
  std::optional<std::string_view> header = req.headers.get("authorization");
  if (header && !header_text(*header)) header.reset();
  switch (auth.mode()) {
    // The mode is checked before the header, so an unconfigured node answers 503 even to a request
    // without a token.
    case Mode::NotConfigured: co_return unavailable(req);
    case Mode::Off:
      req.insert(Authority{"", std::make_shared<const admin::GrantSet>(admin::GrantSet::platform_admin()), std::nullopt});
      co_return co_await next(req);
    case Mode::Enabled: break;
  }
  if (!header) co_return unauthorized(req);
  const auto space = header->find(' ');
  // "Bearer abc" has its first space at 6; with no space `find` gives npos, which also fails here.
  if (space != 6 || !http::iequals(header->substr(0, 6), "bearer")) co_return unauthorized(req);
  const std::string_view token = core::trim_white_space(header->substr(7));
  auto found = co_await auth.store().get(admin::tokens::token_hash(token), admin::now_secs(), auth.client_id());
  // The outer test is a failed lookup, the inner one a token the store does not know.
  if (!found) co_return unavailable(req);
  if (!*found) co_return unauthorized(req);
  auto authority = auth.authority_for(**found);
  if (!authority) co_return unauthorized(req);
  req.insert(std::move(*authority));
  // An operator's token: the connection is authenticated, under no tenant.
  (void)http::admit_principal(req, {}, {});
  co_return co_await next(req);
}

}  // namespace

http::Response not_configured_problem() {
  return http::Response::problem(503, "admin authentication not configured",
                                 "set MIRVAK_ADMIN_CLIENT_ID + MIRVAK_ADMIN_CLIENT_SECRET (or MIRVAK_ADMIN_AUTH=off for "
                                 "dev/standalone) and restart");
}

http::Layer require_bearer(std::shared_ptr<const AdminAuth> auth) {
  // The closure shares ownership of `auth`, since bearer_one itself keeps just a reference.
  return [auth](http::Request& req, http::Next next) { return bearer_one(*auth, req, std::move(next)); };
}

}  // namespace mirvak::adminapi
