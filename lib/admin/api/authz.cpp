/*
 * Decides whether the caller of an admin request may reach its handler. The layer takes the
 * Authority that authentication left in the request, finds the rule of the matched route, and
 * compares the caller's grants, both the token's own and those delegated in the database, with the
 * rule's scopes and with the tenant and domain that own the addressed resource. A request that
 * passes carries the resulting grants on as CallerGrants, where handlers fetch them.
 * Authentication must therefore run before this layer, and this layer before a handler that asks
 * for the grants. A failed database read ends in a 500 answer, not in access.
 */
#include "admin/api/authz.hpp"

#include "admin/problem.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "kv/error.hpp"
#include "store/keys/keyspace.hpp"

#include <algorithm>
#include <chrono>

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace mirvak::admin::authz {

using store::Keyspace;

namespace {

constexpr std::string_view kTarget = "mirvak_admin";
// Most stored delegations of one principal that are considered.
constexpr std::size_t kDelegationScanLimit = 512;

// What a delegation is bound to. The pair goes to delegation_grant() together with the scope, and
// resolve_for() treats the kind "domain" specially.
struct StoredSubjectJson {
  std::string kind;
  std::string id;
};
void json_fields(core::JsonFields& f, StoredSubjectJson& s) {
  f.required("kind", s.kind);
  f.required("id", s.id);
}

// The stored delegation record, as far as authorization reads it.
struct DelegationJson {
  std::string id;
  std::string principal_client_id;
  std::string scope;
  StoredSubjectJson subject;
  // Read only when the delegation itself is the addressed resource: resolve_for() reports it as
  // the owner. The grant that live_grants() builds does not use it.
  std::string tenant_id;
  // Seconds since the Unix epoch, compared with now_secs_i64(); without a value the delegation
  // does not expire.
  std::optional<std::int64_t> expires_at;
  std::string note;
  std::int64_t created_at = 0;
};
// These names are the stored format. Renaming a required one makes existing records fail to
// decode, and such a record grants nothing in live_grants() and counts as absent in resolve_for().
void json_fields(core::JsonFields& f, DelegationJson& d) {
  f.required("id", d.id);
  f.required("principalClientId", d.principal_client_id);
  f.required("scope", d.scope);
  f.required("subject", d.subject);
  f.required("tenantId", d.tenant_id);
  f.optional("expiresAt", d.expires_at);
  f.optional("note", d.note);
  f.required("createdAt", d.created_at);
}

std::int64_t now_secs_i64() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  // A clock set before 1970 reads as 0 instead of a negative time.
  return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

// Reads one key in its own transaction. A missing key is a success holding nullopt, so callers can
// tell it from a failed read. The key is taken by value and thus lives in this coroutine's frame
// while the lambda, which captures it by reference, is awaited.
boost::asio::awaitable<std::expected<std::optional<std::string>, AdminError>> read_key(const kv::Database& db,
                                                                                       std::string key) {
  auto got = co_await db.run(
      [&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<std::optional<std::string>>> {
        co_return co_await tr.get(key);
      });
  if (!got) co_return std::unexpected(AdminError(got.error()));
  co_return std::move(*got);
}

// The answer gives no reason; the callers below log the actual cause before they return it.
http::Response forbidden() { return http::Response::problem(403, "forbidden", "this operation is not available"); }
http::Response internal() {
  return http::Response::problem(500, "internal error", "the request could not be processed");
}

std::string_view method_of(const http::Request& r) { return r.method; }

}  // namespace

// The word used for the resource in log fields and not-found answers. Rules that address no single
// resource fall to the default.
std::string_view RouteSubject::resource_name() const noexcept {
  switch (rule) {
    case SubjectRule::TenantParam: return "tenant";
    case SubjectRule::DomainParam: return "domain";
    case SubjectRule::AccountParam: return "account";
    case SubjectRule::DelegationParam: return "delegation";
    default: return "resource";
  }
}

// Finds the rule by the route's pattern, with its placeholders, not by the concrete path. The
// first row that fits wins, so the order of the table matters where two rows could fit.
const RouteRule* route_for(std::string_view method, std::string_view matched) {
  // A HEAD request is held to the rule of the GET route it mirrors.
  if (method == "HEAD") method = "GET";
  for (const RouteRule& row : admin_routes()) {
    if (row.method != method) continue;
    if (row.path == matched) return &row;
    // Accepts a route mounted under a fixed prefix: "/v1/tenants/{id}" fits the row
    // "/tenants/{id}", since the rest, "/v1", has no placeholder. "/tenants/{id}/accounts" does
    // not fit a row "/accounts", because the rest contains '{' and the route is a nested one. The
    // leading slash makes the match start at a path segment.
    if (!row.path.empty() && row.path.front() == '/' && row.path.size() < matched.size() &&
        matched.ends_with(row.path) &&
        matched.substr(0, matched.size() - row.path.size()).find('{') == std::string_view::npos)
      return &row;
  }
  return nullptr;
}

// Turns the id from the path into the tenant and domain that own it. There are three outcomes: an
// owner, Absent when nothing has that id, and an error when the lookup failed; the caller answers
// each differently.
boost::asio::awaitable<Resolution> resolve_for(const AdminState& state, RouteSubject subject, std::string id) {
  using Owner = std::variant<ResourceRef, Absent>;
  switch (subject.rule) {
    case SubjectRule::TenantParam: {
      auto t = co_await state.registry.get_tenant(id);
      if (!t) co_return std::unexpected(std::move(t).error());
      if (!*t) co_return Owner{Absent{}};
      // An empty domain marks a resource that belongs to the tenant as a whole.
      co_return Owner{ResourceRef{(*t)->id, ""}};
    }
    case SubjectRule::DomainParam: {
      auto d = co_await state.domains.get_by_id(id);
      if (!d) co_return std::unexpected(std::move(d).error());
      if (!*d) co_return Owner{Absent{}};
      co_return Owner{ResourceRef{(*d)->tenant, (*d)->domain_id}};
    }
    case SubjectRule::AccountParam: {
      auto a = co_await state.registry.account_by_id(id);
      if (!a) co_return std::unexpected(std::move(a).error());
      if (!*a) co_return Owner{Absent{}};
      ResourceRef owner{(*a)->tenant_id, (*a)->domain_id};
      // An account record may lack the domain's id and hold only its name. The domain found by
      // that name counts only if the same tenant owns it; otherwise the domain stays empty and the
      // account is judged at tenant level.
      if (owner.domain.empty()) {
        auto d = co_await state.domains.get_by_name((*a)->domain);
        if (!d) co_return std::unexpected(std::move(d).error());
        if (*d && (*d)->tenant == owner.tenant) owner.domain = (*d)->domain_id;
      }
      co_return Owner{std::move(owner)};
    }
    case SubjectRule::DelegationParam: {
      auto v = co_await read_key(state.registry.database(), Keyspace::prov_delegation(id));
      if (!v) co_return std::unexpected(std::move(v).error());
      if (!*v) co_return Owner{Absent{}};
      auto rec = core::from_json<DelegationJson>(**v);
      // An undecodable record is treated as missing, so the caller gets not-found instead of a
      // server error.
      if (!rec) co_return Owner{Absent{}};
      // A delegation bound to a domain is owned at domain level; with another kind of subject it
      // belongs to the tenant alone.
      co_return Owner{ResourceRef{rec->tenant_id, rec->subject.kind == "domain" ? rec->subject.id : ""}};
    }
    case SubjectRule::PlatformWide:
    case SubjectRule::Unaddressed:
    case SubjectRule::HandlerScoped: break;
  }
  co_return Owner{Absent{}};
}

// Collects the grants delegated to one principal by scanning the keys under its prefix, at most
// kDelegationScanLimit of them. Undecodable and expired records, and those for which
// delegation_grant() yields nothing, are skipped; only a failed read is an error.
boost::asio::awaitable<std::expected<std::vector<Grant>, AdminError>> live_grants(const ProvisionRegistry& registry,
                                                                                  std::string principal) {
  std::vector<Grant> out;
  if (principal.empty()) co_return out;
  const std::string begin = Keyspace::prov_delegation_client_prefix(principal);
  const std::string end = Keyspace::prefix_end(begin);
  auto rows = co_await registry.database().run(
      [&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<kv::RangeResult>> {
        co_return co_await tr.get_range(begin, end, kDelegationScanLimit);
      });
  if (!rows) co_return std::unexpected(AdminError(rows.error()));
  const std::int64_t now = now_secs_i64();
  for (const auto& row : rows->rows) {
    auto rec = core::from_json<DelegationJson>(row.value);
    if (!rec) {
      MIRVAK_WARN(kTarget, "a stored delegation did not decode and grants nothing", {"error", rec.error().message()},
                  {"principal", principal});
      // One bad record costs only its own grant; the others still count.
      continue;
    }
    // Expiry is exclusive: a delegation with expiresAt 100 still counts at 99 and no longer at
    // 100.
    if (rec->expires_at && !(now < *rec->expires_at)) continue;
    if (auto g = delegation_grant(rec->scope, rec->subject.kind, rec->subject.id)) out.push_back(std::move(*g));
  }
  co_return out;
}

// Hands the handler a copy of the grants that authorize_one() inserted. Their absence is a wiring
// mistake on the server's side, hence a 500 and not a 403.
std::expected<CallerGrants, http::Response> CallerGrants::from_request(const http::Request& request) {
  if (const auto* g = request.get<CallerGrants>()) return *g;
  MIRVAK_ERROR(kTarget,
               "a handler asked for the caller's grants on a request that did not                      go through "
               "authorize()",
               {"path", request.path()});
  return std::unexpected(internal());
}

// Lists the accepted scopes, separated by spaces, both in the problem text and in the Bearer
// challenge, for example "tenant:admin mailops:read". A client can read from the header which
// scope to ask for.
http::Response insufficient_scope(std::span<const Scope> scopes) {
  std::string joined;
  for (Scope s : scopes) {
    if (!joined.empty()) joined += ' ';
    joined += scope_name(s);
  }
  http::Response r = http::Response::problem(403, "insufficient scope", "this operation requires one of: " + joined);
  r.headers.set("www-authenticate",
                "Bearer realm=\"mirvak-admin\", error=\"insufficient_scope\", scope=\"" + joined + "\"");
  return r;
}

namespace {

// Runs the checks from cheap to costly: rule and token grants in memory, then the delegations,
// then the owner of the resource. A refusal returns before next() is called, so the handler has
// not run.
boost::asio::awaitable<http::Response> authorize_one(const AdminState& state, http::Request& req, http::Next next) {
  const auth::Authority* authority = req.get<auth::Authority>();
  if (!authority) {
    MIRVAK_ERROR(kTarget,
                 "admin api request refused: authorization ran without authentication (the bearer layer did not run "
                 "for this route)",
                 {"path", req.path()});
    co_return forbidden();
  }
  const RouteRule* rule = route_for(method_of(req), req.matched);
  // A route without a rule is refused, so a newly added one stays closed until it has a row in the
  // table.
  if (!rule) {
    MIRVAK_ERROR(kTarget,
                 "admin api request refused: route has no authorization rule \xE2\x80\x94 add it to "
                 "mirvak_admin::authz::ADMIN_ROUTES",
                 {"method", req.method}, {"matched", req.matched}, {"path", req.path()});
    co_return forbidden();
  }
  const std::vector<Scope> scopes = rule->scopes.vector();
  // An authority without grants starts from the empty set and can still pass through its
  // delegations.
  const GrantSet& held = authority->grants ? *authority->grants : GrantSet{};
  GrantSet token_grants = authority->mask ? held.narrowed_to(*authority->mask) : held;

  // Fast path: a platform-wide grant of a listed scope (or platform:admin).
  if (token_grants.covers_platform(scopes)) {
    // This path skips the delegations, so the CallerGrants seen by the handler then hold the
    // token's own grants only.
    req.insert(CallerGrants{std::move(token_grants)});
    co_return co_await next(req);
  }

  GrantSet effective = token_grants;
  if (!authority->principal.empty()) {
    // Read anew for each request that gets this far, so a removed or expired delegation stops
    // counting without a new token.
    auto delegated = co_await live_grants(state.registry, authority->principal);
    if (!delegated) {
      MIRVAK_ERROR(kTarget, "admin api request refused: could not read the caller's delegations",
                   {"error", delegated.error().to_string()}, {"principal", authority->principal});
      co_return internal();
    }
    for (auto& g : *delegated) effective.push(std::move(g));
    // The delegated grants have not passed the mask yet. Without this second narrowing, a token
    // limited to mailops:read would gain whatever was delegated to its principal.
    if (authority->mask) effective = effective.narrowed_to(*authority->mask);
  }

  // Asks only whether one of the listed scopes is held at all, for whatever subject; the subject
  // is compared further down. No owner has been looked up yet, so this refusal says nothing about
  // whether the resource exists.
  const ScopeSet held_scopes = effective.scopes();
  const bool scope_ok = held_scopes.contains(Scope::PlatformAdmin) ||
                        std::any_of(scopes.begin(), scopes.end(), [&](Scope s) { return held_scopes.contains(s); });
  if (!scope_ok) {
    MIRVAK_WARN(kTarget, "admin api request refused: insufficient scope", {"path", req.path()},
                {"method", req.method}, {"principal", authority->principal}, {"granted", effective.to_grant_string()});
    co_return insufficient_scope(rule->scopes.view());
  }

  switch (rule->subject.rule) {
    // For these two rules the scope test above is all that is checked here.
    case SubjectRule::Unaddressed:
    case SubjectRule::HandlerScoped: break;
    case SubjectRule::PlatformWide:
      // Where the rule lists tenant:admin, a grant tenant:admin@tenant:t1 passes the scope test
      // above but stops here, because it is bound to one tenant.
      if (!effective.covers_platform(scopes)) {
        MIRVAK_WARN(kTarget, "admin api request refused: a platform-wide grant is required for a cross-tenant operation",
                    {"path", req.path()}, {"method", req.method}, {"principal", authority->principal},
                    {"granted", effective.to_grant_string()}, {"denied", "cross_subject"});
        co_return http::Response::problem(403, "insufficient scope",
                                          "this operation spans tenants and requires a platform-wide grant; a grant "
                                          "bound to a tenant or a domain cannot reach it");
      }
      break;
    case SubjectRule::TenantParam:
    case SubjectRule::DomainParam:
    case SubjectRule::AccountParam:
    case SubjectRule::DelegationParam: {
      auto param = req.param(rule->subject.param);
      // A missing parameter means that rule and route disagree, which is no fault of the caller's
      // input, so it is logged as an error and refused.
      if (!param || param->empty()) {
        MIRVAK_ERROR(kTarget,
                     "admin api request refused: the authorization rule names a path parameter this route does not "
                     "have",
                     {"matched", req.matched}, {"param", rule->subject.param});
        co_return forbidden();
      }
      // An id that is not text, or holds the byte 0x00, names nothing a key
      // could hold: refused as bad input, the same whether or not anything exists.
      if (!core::is_valid_utf8(*param) || param->find('\0') != std::string_view::npos)
        co_return http::Response::problem(400, "invalid request",
                                          "the path parameter `" + std::string(rule->subject.param) +
                                              "` is not a valid id");
      const std::string id(*param);
      auto owner = co_await resolve_for(state, rule->subject, id);
      if (!owner) {
        MIRVAK_ERROR(kTarget, "admin api request refused: could not resolve the resource being addressed",
                     {"error", owner.error().to_string()}, {"resource", rule->subject.resource_name()}, {"id", id});
        // After a failed lookup it is unknown whether the resource exists, so the answer must not
        // be not-found.
        co_return internal();
      }
      if (std::holds_alternative<Absent>(*owner)) {
        MIRVAK_INFO(kTarget, "admin api request: resource does not exist", {"path", req.path()},
                    {"principal", authority->principal}, {"resource", rule->subject.resource_name()},
                    {"resource_id", id});
        co_return not_found(rule->subject.resource_name(), id);
      }
      const ResourceRef& ref = std::get<ResourceRef>(*owner);
      if (!effective.covers(scopes, ref)) {
        MIRVAK_WARN(kTarget,
                    "admin api request refused: the caller's grants do not cover this resource (answered as "
                    "not-found)",
                    {"path", req.path()}, {"method", req.method}, {"principal", authority->principal},
                    {"granted", effective.to_grant_string()}, {"resource", rule->subject.resource_name()},
                    {"resource_id", id}, {"owner_tenant", ref.tenant}, {"owner_domain", ref.domain},
                    {"denied", "cross_subject"});
        // The same answer as for a missing resource, so a caller cannot find out which ids exist
        // in other tenants. Keep the two in step; only the log tells them apart.
        co_return not_found(rule->subject.resource_name(), id);
      }
      break;
    }
  }
  // Includes the delegated grants, already narrowed by the mask, so a handler can filter by them.
  // The set is moved from, so nothing after this may read it.
  req.insert(CallerGrants{std::move(effective)});
  co_return co_await next(req);
}

}  // namespace

// The layer shares ownership of the state, but the coroutine it starts holds only references to
// the state and the request. Both must outlive the awaited call.
http::Layer authorize(std::shared_ptr<const AdminState> state) {
  return [state](http::Request& req, http::Next next) { return authorize_one(*state, req, std::move(next)); };
}

}  // namespace mirvak::admin::authz
