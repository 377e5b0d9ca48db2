/*
 * Turns a token request into a bearer token answer or an OAuth problem document. Control enters at
 * token_route, which decodes the form and takes the peer address, and oauth_token then branches on
 * grant_type. The client branch asks state.auth for a token directly; the password and assertion
 * branches first prove an account through state.credentials and then meet in issue_admin_session.
 * Both account branches ask whether the source is blocked before they check a credential and
 * report failures under that same source, so this order has to be kept.
 */
#include "adminapi/token_endpoint.hpp"

#include "admin/registry/records.hpp"
#include "adminapi/authz.hpp"
#include "adminapi/bearer.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "http/extract.hpp"

#include <algorithm>
#include <vector>

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace mirvak::adminapi {

void form_fields(http::FormFields& f, TokenRequestBody& b) {
  f.optional("grant_type", b.grant_type);
  f.optional("client_id", b.client_id);
  f.optional("client_secret", b.client_secret);
  f.optional("username", b.username);
  f.optional("password", b.password);
  f.optional("assertion", b.assertion);
  f.optional("scope", b.scope);
}

namespace {

constexpr std::string_view kTokenLog = "mirvak_admin";
constexpr std::string_view kJwtBearer = "urn:ietf:params:oauth:grant-type:jwt-bearer";

std::string source_field(const std::optional<std::string>& source) { return source ? *source : "none"; }

// principal is given for account sessions and left out for client tokens. no-store keeps caches
// from holding on to the token in the body.
http::Response token_response(const Grant& grant, const std::optional<std::string>& principal,
                              std::string_view scope) {
  core::JsonWriter w;
  w.begin_object().member("access_token", grant.access_token).member("expires_in", grant.expires_in);
  if (principal) w.member("principal", *principal);
  w.member("scope", scope).member("token_type", "Bearer").end_object();
  http::Response r = http::Response::json(200, w.take());
  r.headers.set("cache-control", "no-store");
  return r;
}

// One answer for a blocked source, a failed password lookup, a wrong credential and a locked
// account, so the caller can't tell them apart; the log lines carry the difference.
http::Response invalid_grant() { return oauth_problem(401, "invalid_grant", "authentication failed"); }

}  // namespace

http::Response oauth_problem(unsigned status, std::string_view error, std::string_view description) {
  core::JsonWriter w;
  w.begin_object()
      .member("detail", description)
      .member("error", error)
      .member("status", status)
      .member("title", error)
      .member("type", "about:blank")
      .end_object();
  http::Response r(status);
  r.body = w.take();
  r.headers.set("content-type", "application/problem+json");
  return r;
}

// The grant type is matched exactly, and a missing, empty or unknown one ends in
// unsupported_grant_type. body is taken by value, so it lives in this coroutine's frame while the
// grant functions, which hold it by reference, are awaited.
boost::asio::awaitable<http::Response> oauth_token(const AdminState& state, std::optional<std::string> source,
                                                   TokenRequestBody body) {
  const std::string grant_type = body.grant_type.value_or("");
  if (body.grant_type && grant_type == "password") co_return co_await password_grant(state, source, body);
  if (body.grant_type && grant_type == kJwtBearer) co_return co_await assertion_grant(state, source, body);
  if (!body.grant_type || grant_type != "client_credentials")
    co_return oauth_problem(400, "unsupported_grant_type",
                            "supported grants: client_credentials, password, urn:ietf:params:oauth:grant-type:jwt-bearer");
  // A missing id or secret is passed as an empty string, while a missing scope stays nullopt and
  // so differs from one that was given.
  auto issued = co_await state.auth->issue(body.client_id.value_or(""), body.client_secret.value_or(""),
                                           body.scope, source);
  if (!issued) {
    // Each case has to co_return: leaving the switch reaches the dereference of issued below,
    // which holds no value here. A rate-limited client gets the same answer as one with a wrong
    // secret.
    switch (issued.error()) {
      case IssueError::AuthOff:
        co_return oauth_problem(400, "invalid_request",
                                "admin authentication is disabled on this node (MIRVAK_ADMIN_AUTH=off); no tokens are "
                                "issued and none are required");
      case IssueError::NotConfigured: co_return not_configured_problem();
      case IssueError::BadCredentials:
      case IssueError::RateLimited: co_return oauth_problem(401, "invalid_client", "client authentication failed");
      case IssueError::ScopeRefused:
        co_return oauth_problem(400, "invalid_scope", "the requested scope is unknown or exceeds this client's grant");
      case IssueError::StoreFailed:
        co_return oauth_problem(503, "temporarily_unavailable", "this node could not record the token; retry shortly");
    }
  }
  co_return token_response(*issued, std::nullopt, issued->scope);
}

// A missing username or password is refused before the block check and isn't counted as a failure.
boost::asio::awaitable<http::Response> password_grant(const AdminState& state, std::optional<std::string> source,
                                                      const TokenRequestBody& body) {
  if (!body.username || !body.password)
    co_return oauth_problem(400, "invalid_request", "grant_type=password requires username and password");
  if (state.auth->token_source_blocked(source)) {
    MIRVAK_WARN(kTokenLog, "admin password grant refused: source braked", {"username", *body.username},
                {"source", source_field(source)});
    co_return invalid_grant();
  }
  // A sign-in: the password itself proves it (never a portal session token),
  // and failures count under the name and the client's network, so a
  // stranger's guesses do not lock the holder out from elsewhere.
  auth::CheckOptions check;
  check.source = source.value_or("");
  check.password_only = true;
  auto outcome =
      co_await state.credentials.verify_credential(*body.username, *body.password, auth::AuthSurface::Interactive, check);
  // A lookup that could not be done says nothing about the password, so the source isn't charged
  // with a failure.
  if (!outcome) {
    MIRVAK_ERROR(kTokenLog, "admin password grant: account lookup failed", {"error", outcome.error().to_string()});
    co_return invalid_grant();
  }
  if (outcome->kind == auth::AuthOutcome::Kind::Ok && outcome->account)
    co_return co_await issue_admin_session(state, outcome->account->address, source);
  // Attempts on a locked account or password are logged but not added to the source's failures;
  // the other refusals are.
  const bool locked = outcome->kind == auth::AuthOutcome::Kind::Locked ||
                      outcome->kind == auth::AuthOutcome::Kind::PasswordLocked;
  if (!locked) state.auth->note_token_failure(source);
  MIRVAK_WARN(kTokenLog, "admin password grant refused", {"username", *body.username}, {"source", source_field(source)},
              {"locked", locked});
  co_return invalid_grant();
}

boost::asio::awaitable<http::Response> assertion_grant(const AdminState& state, std::optional<std::string> source,
                                                       const TokenRequestBody& body) {
  if (!state.credentials.has_oauth())
    co_return oauth_problem(400, "unsupported_grant_type",
                            "this deployment has no identity provider configured; set MIRVAK_OAUTH_ISSUER, "
                            "MIRVAK_OAUTH_AUDIENCE and MIRVAK_OAUTH_JWKS_URI to enable assertion sign-in");
  // An assertion of white space alone trims to empty and is answered like a missing one. The view
  // points into body, so body has to outlive it.
  const std::string_view assertion = body.assertion ? core::trim_white_space(*body.assertion) : std::string_view{};
  if (assertion.empty())
    co_return oauth_problem(400, "invalid_request",
                            "grant_type=urn:ietf:params:oauth:grant-type:jwt-bearer requires an assertion");
  if (state.auth->token_source_blocked(source)) {
    MIRVAK_WARN(kTokenLog, "admin assertion grant refused: source braked", {"source", source_field(source)});
    co_return invalid_grant();
  }
  auto outcome = co_await state.credentials.authenticate_bearer(std::string(assertion), auth::AuthSurface::Interactive);
  // An error here means the assertion was not judged, so the answer is 503 and nothing is counted
  // against the source.
  if (!outcome) {
    MIRVAK_ERROR(kTokenLog, "admin assertion grant: identity backend unavailable", {"error", outcome.error().to_string()});
    co_return oauth_problem(503, "temporarily_unavailable",
                            "the identity provider or directory could not be reached; retry shortly");
  }
  if (outcome->kind == auth::AuthOutcome::Kind::Ok && outcome->account) {
    MIRVAK_INFO(kTokenLog, "admin session issued from a provider assertion", {"principal", outcome->account->address});
    co_return co_await issue_admin_session(state, outcome->account->address, source);
  }
  // A locked account counts as a failure here, unlike in password_grant.
  state.auth->note_token_failure(source);
  const bool locked = outcome->kind == auth::AuthOutcome::Kind::Locked;
  MIRVAK_WARN(kTokenLog, "admin assertion grant refused", {"source", source_field(source)},
              {"outcome", locked ? "Locked" : "BadCredentials"});
  co_return invalid_grant();
}

// Issues the token first, then lists the account's present authority as the scope text of the
// answer. That text isn't handed to issue_for_account, so it informs the client and doesn't set
// what the token may do.
boost::asio::awaitable<http::Response> issue_admin_session(const AdminState& state, std::string principal,
                                                           std::optional<std::string> source) {
  auto issued = co_await state.auth->issue_for_account(principal, source);
  if (!issued) {
    switch (issued.error()) {
      case IssueError::AuthOff:
        co_return oauth_problem(400, "invalid_request",
                                "admin authentication is disabled on this node (MIRVAK_ADMIN_AUTH=off)");
      case IssueError::NotConfigured: co_return not_configured_problem();
      default:
        co_return oauth_problem(503, "temporarily_unavailable",
                                "this node could not record the session; retry shortly");
    }
  }
  std::vector<std::string> list;
  if (state.auth->is_platform_account(principal)) list.emplace_back("platform:admin");
  if (!principal.empty()) {
    // A failed read of the grants leaves the delegations out of the scope text; the token is
    // already issued and is still returned.
    if (auto delegated = co_await authz::live_grants(state.registry, principal)) {
      std::vector<std::string> texts;
      for (const auto& g : *delegated) texts.push_back(g.to_string());
      // unique drops only equal neighbours, so the sort has to come first: b, a, a becomes a, a, b
      // and then a, b.
      std::sort(texts.begin(), texts.end());
      texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
      list.insert(list.end(), texts.begin(), texts.end());
    }
  }
  list.erase(std::unique(list.begin(), list.end()), list.end());
  // Joined with single spaces, platform:admin in front: a platform account with the grants a and b
  // gets "platform:admin a b". No entries give an empty scope.
  std::string scope;
  for (const auto& s : list) {
    if (!scope.empty()) scope += ' ';
    scope += s;
  }
  co_return token_response(*issued, principal, scope);
}

// Refusals of the form extractor are returned as they are. Without connection data, or with an
// empty peer address, source stays nullopt.
boost::asio::awaitable<http::Response> token_route(const AdminState& state, http::Request& request) {
  auto body = co_await http::form<TokenRequestBody>(request);
  if (!body) co_return std::move(body).error();
  std::optional<std::string> source;
  if (request.connection && !request.connection->peer_address.empty()) source = request.connection->peer_address;
  co_return co_await oauth_token(state, std::move(source), std::move(*body));
}

}  // namespace mirvak::adminapi
