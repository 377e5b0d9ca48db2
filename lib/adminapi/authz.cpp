/*
 * Decides for an admin request whether its caller may reach the handler. The layer made by
 * authorize() takes the Authority that authentication left on the request, checks an account
 * token's standing, finds the route's rule, adds the caller's stored delegations to the token's
 * grants, and compares the result with the tenant and domain owning the addressed resource. An
 * admitted request carries CallerGrants from then on; the checks offered to handlers read them
 * back, so they depend on the layer having run. A store read that fails ends in an error answer,
 * not in admission.
 */
#include "adminapi/authz.hpp"

#include "adminapi/problem.hpp"
#include "admin/domains/names.hpp"
#include "admin/domains/record.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "kv/error.hpp"
#include "kv/transaction.hpp"
#include "store/keys/keyspace.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace mirvak::adminapi::authz {

using store::Keyspace;

namespace {

constexpr std::string_view kTarget = "mirvak_admin";
// Most stored delegations of one principal that are considered.
constexpr std::size_t kDelegationScanLimit = 512;

// What a delegation is over. With kind "domain" the id is a domain id, which resolve_for reports
// as the owning domain.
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
  // The tenant the delegation belongs to: resolve_for reports it as the owner, and
  // live_delegations compares it with the present holder of the principal's domain.
  std::string tenant_id;
  // Seconds since the epoch; without a value the delegation does not run out.
  std::optional<std::int64_t> expires_at;
  std::string note;
  std::int64_t created_at = 0;
};
// A record lacking one of the required fields does not decode. It then grants nothing in
// live_delegations and counts as Absent in resolve_for.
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

// Seconds since the epoch, with a clock set before 1970 read as 0, so that the result is not
// negative.
std::int64_t now_secs_i64() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

// A key that is not there is a success holding nullopt, kept apart from a failed read: resolve_for
// turns the first into Absent and the second into an error. The key is taken by value, so it lives
// in this coroutine's frame while the transaction body refers to it.
boost::asio::awaitable<std::expected<std::optional<std::string>, admin::AdminError>> read_key(const kv::Database& db,
                                                                                       std::string key) {
  auto got = co_await db.run(
      [&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<std::optional<std::string>>> {
        co_return co_await tr.get(key);
      });
  if (!got) co_return std::unexpected(admin::AdminError(got.error()));
  co_return std::move(*got);
}

// The body gives no reason, so a caller learns nothing about which rule or parameter did not fit.
http::Response forbidden() { return http::Response::problem(403, "forbidden", "this operation is not available"); }
http::Response internal() {
  return http::Response::problem(500, "internal error", "the request could not be processed");
}

std::string_view method_of(const http::Request& r) { return r.method; }

// The first request of this method on this route without a rule. Methods
// are the caller's to choose: after this many distinct pairs nothing more
// is remembered (nor logged).
constexpr std::size_t kMissesRemembered = 256;
bool first_miss(std::string_view method, std::string_view matched) {
  static std::mutex mu;
  static std::set<std::string, std::less<>> seen;
  std::string key(method);
  key.push_back(' ');
  key += matched;
  // The size test and the insertion share one lock, so two requests missing on the same pair at
  // the same moment get one true and one false, and the set cannot grow past its limit.
  std::lock_guard lock(mu);
  if (seen.size() >= kMissesRemembered) return false;
  return seen.insert(std::move(key)).second;
}

// 405 with the methods the table has rows for on this route.
http::Response not_allowed(std::string_view matched) {
  std::string allow;
  for (std::string_view method : {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE"}) {
    // route_for treats HEAD as GET, so a route with rows for GET and DELETE answers
    // "GET,HEAD,DELETE" without a HEAD row in the table.
    if (!route_for(method, matched)) continue;
    if (!allow.empty()) allow += ",";
    allow += method;
  }
  http::Response r = http::Response::problem(405, "method not allowed", "this route does not serve this method");
  r.headers.set("allow", allow);
  return r;
}

// An account token proves a sign-in: it holds while the account it names
// exists (the same account: not one created at that address since), may
// still sign in, and its tenant is active. None: the store could not be read.
// `tenant` and `address` are the account's, once found.
boost::asio::awaitable<std::optional<bool>> account_in_standing(const AdminState& state, const Authority& authority,
                                                                std::string& tenant, std::string& address) {
  auto account = co_await state.registry.account_by_address(authority.principal);
  // A failed read must stay distinct from a missing account: the caller answers the first with 500
  // and the second with 401.
  if (!account) co_return std::nullopt;
  if (!*account) co_return false;
  const admin::AccountRecord& rec = **account;
  // Filled before the checks below, so both are set even when the answer is false; authorize_one
  // uses them only after a true answer, to count the connection.
  tenant = rec.tenant_id;
  address = rec.address;
  if (rec.status != admin::AccountStatus::Active && rec.status != admin::AccountStatus::Maintenance) co_return false;
  // Guards against an address that was removed and given out again. For a token issued at second
  // 100, an account created at 100 still passes and one created at 101 is refused.
  if (rec.created_at_secs > authority.issued_at_secs) co_return false;
  // As at sign-in: an account left in a domain that moved to another
  // tenant is refused.
  if (!rec.domain.empty()) {
    // Only Elsewhere refuses; the other standings let the check go on to the tenant.
    auto standing = co_await state.registry.domain_standing(rec.tenant_id, rec.domain);
    if (!standing) co_return std::nullopt;
    if (*standing == admin::DomainStanding::Elsewhere) co_return false;
  }
  // As at sign-in: an account of a tenant that is not active is refused.
  if (rec.tenant_id.empty()) co_return true;
  auto held = co_await state.registry.get_tenant(rec.tenant_id);
  if (!held) co_return std::nullopt;
  co_return !*held || (*held)->status == admin::TenantStatus::Active;
}

// Some grant of a listed scope is over a domain of `tenant`. None: a
// domain could not be read (logged).
boost::asio::awaitable<std::optional<bool>> domain_grant_in_tenant(const AdminState& state, const admin::GrantSet& grants,
                                                                   const std::vector<admin::Scope>& scopes,
                                                                   const std::string& tenant) {
  // Grants are tried in order with one domain read for each that qualifies, and the first match
  // ends the search. A failed read ends it too, even if a later grant would have matched.
  for (const admin::Grant& g : grants.grants()) {
    if (g.subject.kind != admin::Subject::Kind::Domain) continue;
    if (std::find(scopes.begin(), scopes.end(), g.scope) == scopes.end()) continue;
    auto d = co_await state.domains.get_by_id(g.subject.id);
    if (!d) {
      MIRVAK_ERROR(kTarget, "admin api request refused: could not read the domain of a grant",
                   {"error", d.error().to_string()}, {"domain_id", g.subject.id});
      co_return std::nullopt;
    }
    // What counts is the tenant in the domain's record now, not the one it had when the grant was
    // made. A domain that no longer exists is passed over.
    if (*d && (*d)->tenant == tenant) co_return true;
  }
  co_return false;
}

// The answer is the same for an account that is gone, suspended or in an inactive tenant, so the
// client cannot tell which of these applies.
http::Response token_no_longer_valid() {
  http::Response r = http::Response::problem(401, "unauthorized", "a valid bearer token is required");
  r.headers.set("www-authenticate", "Bearer realm=\"mirvak-admin\"");
  return r;
}

}  // namespace

// The word used for the resource in not-found answers and log lines; rules that address no single
// resource get the general one.
std::string_view RouteSubject::resource_name() const noexcept {
  switch (rule) {
    case SubjectRule::TenantParam: return "tenant";
    case SubjectRule::DomainParam: return "domain";
    case SubjectRule::AccountParam: return "account";
    case SubjectRule::DelegationParam: return "delegation";
    default: return "resource";
  }
}

// Finds the table row for a method and route pattern, or null. Rows are tried in table order and
// the first fit wins, whether it fits whole or as a suffix, so the order of rows matters where one
// path is the ending of another.
const RouteRule* route_for(std::string_view method, std::string_view matched) {
  // HEAD is served under the GET row. Code that looks at the row's method, such as
  // guard_account_write, therefore sees "GET" for it.
  if (method == "HEAD") method = "GET";
  for (const RouteRule& row : admin_routes()) {
    if (row.method != method) continue;
    if (row.path == matched) return &row;
    // Lets a row match below a fixed mount prefix. A row "/tenants/{id}" fits "/v1/tenants/{id}",
    // since the part in front, "/v1", holds no parameter. A row "/domains" does not fit
    // "/tenants/{id}/domains", because that route is a different one nested under a parameter. The
    // leading slash keeps the match on whole path segments.
    if (!row.path.empty() && row.path.front() == '/' && row.path.size() < matched.size() &&
        matched.ends_with(row.path) &&
        matched.substr(0, matched.size() - row.path.size()).find('{') == std::string_view::npos)
      return &row;
  }
  return nullptr;
}

// Finds who owns the addressed resource. There are three outcomes: an error when the store could
// not be read, Absent when nothing has this id, or a tenant and domain pair, whose domain is empty
// when the resource belongs to the tenant as a whole.
boost::asio::awaitable<Resolution> resolve_for(const AdminState& state, RouteSubject subject, std::string id) {
  using Owner = std::variant<admin::ResourceRef, Absent>;
  switch (subject.rule) {
    case SubjectRule::TenantParam: {
      auto t = co_await state.registry.get_tenant(id);
      if (!t) co_return std::unexpected(std::move(t).error());
      if (!*t) co_return Owner{Absent{}};
      co_return Owner{admin::ResourceRef{(*t)->id, ""}};
    }
    case SubjectRule::DomainParam: {
      auto d = co_await state.domains.get_by_id(id);
      if (!d) co_return std::unexpected(std::move(d).error());
      if (!*d) co_return Owner{Absent{}};
      co_return Owner{admin::ResourceRef{(*d)->tenant, (*d)->domain_id}};
    }
    case SubjectRule::AccountParam: {
      auto a = co_await state.registry.account_by_id(id);
      if (!a) co_return std::unexpected(std::move(a).error());
      if (!*a) co_return Owner{Absent{}};
      admin::ResourceRef owner{(*a)->tenant_id, (*a)->domain_id};
      // An account record without a domain id is placed by its domain's name. The id is taken only
      // if that domain still belongs to the account's tenant; otherwise a domain that moved to
      // another tenant would be reported as the owner of an account that did not move with it. The
      // field then stays empty.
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
      // A record that does not decode is treated as not there, which matches live_delegations,
      // where it grants nothing.
      if (!rec) co_return Owner{Absent{}};
      co_return Owner{admin::ResourceRef{rec->tenant_id, rec->subject.kind == "domain" ? rec->subject.id : ""}};
    }
    // These rules name no path parameter to look up, and authorize_one decides them without
    // calling this function.
    case SubjectRule::PlatformWide:
    case SubjectRule::Unaddressed:
    case SubjectRule::HandlerScoped: break;
  }
  co_return Owner{Absent{}};
}

namespace {

// The domain of an address principal as the name index holds it: its
// holder and since when (the record's first write); none when the principal
// is no address or its domain is not hosted.
struct PrincipalDomain {
  std::string tenant;
  std::uint64_t since = 0;
};

// The unexpired delegations filed under `principal`, in key order; one that
// does not decode grants nothing (logged). Nor does one made before the
// principal's domain came to another tenant than the delegation's: it was
// filed under an address of an earlier holder (an unproved claim that gave
// way), and the name's next holder inherits none of it. A delegation the
// platform made to an address of a tenant that held it already stands.
boost::asio::awaitable<std::expected<std::vector<DelegationJson>, admin::AdminError>> live_delegations(
    const admin::ProvisionRegistry& registry, const std::string& principal) {
  std::vector<DelegationJson> out;
  // The range from begin up to, but not including, end holds the keys that start with this
  // principal's prefix. The principal goes into the key exactly as given, so a caller has to trim
  // it first, as grants_of_address does.
  const std::string begin = Keyspace::prov_delegation_client_prefix(principal);
  const std::string end = Keyspace::prefix_end(begin);
  // No delegation can be filed under a key longer than the store allows.
  if (begin.size() > kv::kMaxKeyBytes) co_return out;
  // Stays empty when the principal has no "@", nothing follows it, or the domain does not
  // normalize. A client id such as "cid" therefore skips the comparison with a domain's holder.
  std::string domain_key;
  {
    const std::string_view address = core::trim_white_space(principal);
    // The last "@" is the one that counts, since a quoted local part may itself contain one.
    const auto at = address.rfind('@');
    if (at != std::string_view::npos && at + 1 < address.size())
      if (auto name = admin::normalize_domain(address.substr(at + 1))) domain_key = Keyspace::domain_index(name->ascii);
  }
  struct Read {
    kv::RangeResult rows;
    std::optional<PrincipalDomain> domain;
  };
  // The delegations and the domain's record are read in one transaction, so the holder they are
  // judged by belongs to the same state of the store as the rows themselves.
  auto read = co_await registry.database().run([&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<Read>> {
    Read r;
    auto rows = co_await tr.get_range(begin, end, kDelegationScanLimit);
    if (!rows) co_return std::unexpected(rows.error());
    r.rows = std::move(*rows);
    // With no rows there is nothing to judge, and the second read is saved for a caller without
    // delegations.
    if (!domain_key.empty() && !r.rows.rows.empty()) {
      auto stored = co_await tr.get(domain_key);
      if (!stored) co_return std::unexpected(stored.error());
      if (*stored)
        if (auto d = admin::DomainRecord::decode(**stored)) r.domain = PrincipalDomain{d->tenant, d->created_at};
    }
    co_return r;
  });
  if (!read) co_return std::unexpected(admin::AdminError(read.error()));
  const std::int64_t now = now_secs_i64();
  for (const auto& row : read->rows.rows) {
    auto rec = core::from_json<DelegationJson>(row.value);
    if (!rec) {
      MIRVAK_WARN(kTarget, "a stored delegation did not decode and grants nothing", {"error", rec.error().message()},
                  {"principal", principal});
      continue;
    }
    // The expiry second is already outside: at now = 1000 a delegation expiring at 1000 is dropped
    // and one expiring at 1001 still counts.
    if (rec->expires_at && !(now < *rec->expires_at)) continue;
    // Say the domain came to tenant B at second 200. A delegation of tenant A made at 150 is
    // dropped, while one made at 200 or later stands, because A then gave it to an address already
    // under B. The sign test comes before the cast, which would turn a negative time into a huge
    // one.
    if (read->domain && read->domain->tenant != rec->tenant_id && rec->created_at >= 0 &&
        read->domain->since > static_cast<std::uint64_t>(rec->created_at)) {
      MIRVAK_INFO(kTarget, "a delegation filed under an earlier holder of its principal's domain grants nothing",
                  {"delegation", rec->id}, {"principal", principal});
      continue;
    }
    out.push_back(std::move(*rec));
  }
  co_return out;
}

}  // namespace

// Reduces the live delegations to bare grants for the authorization decision. An empty principal
// (authentication off) has none, and a record for which delegation_grant gives no grant is left
// out without an error.
boost::asio::awaitable<std::expected<std::vector<admin::Grant>, admin::AdminError>> live_grants(const admin::ProvisionRegistry& registry,
                                                                                  std::string principal) {
  std::vector<admin::Grant> out;
  if (principal.empty()) co_return out;
  auto delegations = co_await live_delegations(registry, principal);
  if (!delegations) co_return std::unexpected(std::move(delegations).error());
  for (const auto& rec : *delegations)
    if (auto g = admin::delegation_grant(rec.scope, rec.subject.kind, rec.subject.id)) out.push_back(std::move(*g));
  co_return out;
}

// What a sign-in at this address would hold. Unlike live_grants it adds the platform account's own
// grant and keeps each delegation's tenant, id and expiry, which refuse_wider_holder needs to tell
// whose grant it is.
boost::asio::awaitable<std::expected<std::vector<HeldGrant>, admin::AdminError>> grants_of_address(const AdminState& state,
                                                                                          std::string address) {
  std::vector<HeldGrant> out;
  address = std::string(core::trim_white_space(address));
  if (address.empty()) co_return out;
  // The platform grant carries an empty tenant. refuse_wider_holder does not skip such an entry,
  // so it counts whichever tenant the account is in.
  if (state.auth && state.auth->is_platform_account(address))
    out.push_back(HeldGrant{admin::Grant{admin::Scope::PlatformAdmin, admin::Subject::platform()}, "", "", std::nullopt});
  auto delegations = co_await live_delegations(state.registry, address);
  if (!delegations) co_return std::unexpected(std::move(delegations).error());
  for (const auto& rec : *delegations)
    if (auto g = admin::delegation_grant(rec.scope, rec.subject.kind, rec.subject.id))
      out.push_back(HeldGrant{std::move(*g), rec.tenant_id, rec.id, rec.expires_at});
  co_return out;
}

// Compares the account at `address` with the caller. nullopt means go on; a response is the
// finished refusal for the handler or guard to return. It reads CallerGrants, so it has to run
// after they were put on the request.
boost::asio::awaitable<std::optional<http::Response>> refuse_wider_holder(const AdminState& state,
                                                                          const http::Request& request,
                                                                          std::string address,
                                                                          std::string_view tenant) {
  auto caller = CallerGrants::from_request(request);
  if (!caller) co_return std::move(caller).error();
  auto held = co_await grants_of_address(state, address);
  if (!held) {
    MIRVAK_ERROR(kTarget, "admin api request refused: could not read the grants of the account being changed",
                 {"error", held.error().to_string()}, {"address", address});
    co_return internal();
  }
  for (const HeldGrant& h : *held) {
    // What another tenant filed is that tenant's business: it grants
    // nothing here and shields nothing from this tenant's administrators.
    if (!h.tenant.empty() && h.tenant != tenant) continue;
    // One grant that the caller lacks is enough to refuse. For an account of t1, a delegation
    // filed by t1 must be matched by the caller, while one filed by t2 was skipped above.
    if (caller->grants.holds(h.grant, h.tenant)) continue;
    const Authority* authority = request.get<Authority>();
    MIRVAK_WARN(kTarget, "admin api request refused: the account holds authority the caller does not",
                {"path", request.path()}, {"method", request.method},
                {"principal", authority ? authority->principal : std::string()}, {"address", address},
                {"held", h.grant.to_string()}, {"granted", caller->grants.to_grant_string()});
    co_return http::Response::problem(403, "insufficient scope",
                                      "this account holds " + h.grant.to_string() +
                                          ", which the caller does not hold; only a caller holding at least the same "
                                          "grants may change it");
  }
  co_return std::nullopt;
}

// Lets a handler ask about a further resource, such as one named in the body. It tests the scopes
// of the route being served, so the same caller can get different answers on different routes.
// False is a plain "no"; the error is a response ready to be returned.
std::expected<bool, http::Response> reaches(const http::Request& request, const admin::ResourceRef& resource) {
  auto caller = CallerGrants::from_request(request);
  if (!caller) return std::unexpected(std::move(caller).error());
  const RouteRule* rule = route_for(request.method, request.matched);
  if (!rule) return std::unexpected(forbidden());
  return caller->grants.covers(rule->scopes.vector(), resource);
}

// True also when there is no domain record to protect: the text has no "@", the part after it is
// too long, or no record has that name. Only a domain that is found is held against the caller's
// grants.
boost::asio::awaitable<std::expected<bool, http::Response>> reaches_address(const AdminState& state,
                                                                            const http::Request& request,
                                                                            std::string_view address) {
  const auto at = address.rfind('@');
  if (at == std::string_view::npos) co_return true;
  // Trimmed and lowercased before the lookup, so "ann@ X.Example" is looked up as "x.example".
  const std::string domain = core::to_lower_full(core::trim_white_space(address.substr(at + 1)));
  // Longer than any domain name: no domain record has it.
  if (domain.size() > 255) co_return true;
  auto d = co_await state.domains.get_by_name(domain);
  if (!d) {
    MIRVAK_ERROR(kTarget, "admin api request refused: could not read the domain of an address",
                 {"error", d.error().to_string()}, {"domain", domain});
    co_return std::unexpected(internal());
  }
  if (!*d) co_return true;
  co_return reaches(request, admin::ResourceRef{(*d)->tenant, (*d)->domain_id});
}

// Checks the addresses in the order given and refuses the whole request at the first one out of
// reach, so a handler should call it before it writes anything.
boost::asio::awaitable<std::optional<http::Response>> refuse_unreached_addresses(const AdminState& state,
                                                                                 const http::Request& request,
                                                                                 std::vector<std::string> addresses) {
  auto caller = CallerGrants::from_request(request);
  if (!caller) co_return std::move(caller).error();
  for (const std::string& address : addresses) {
    auto reached = co_await reaches_address(state, request, address);
    if (!reached) co_return std::move(reached).error();
    if (*reached) continue;
    // An "@" is certain to be found here: reaches_address answers true for an address without one,
    // and the loop has then moved on.
    const auto at = address.rfind('@');
    const std::string domain = core::to_lower_full(core::trim_white_space(std::string_view(address).substr(at + 1)));
    const Authority* authority = request.get<Authority>();
    MIRVAK_WARN(kTarget, "admin api request refused: an address lies in a domain the caller's grants do not reach",
                {"path", request.path()}, {"method", request.method},
                {"principal", authority ? authority->principal : std::string()}, {"domain", domain},
                {"granted", caller->grants.to_grant_string()}, {"denied", "cross_subject"});
    co_return http::Response::problem(403, "insufficient scope",
                                      "adding an address needs authority over its domain; the caller's grants do not "
                                      "reach " + domain);
  }
  co_return std::nullopt;
}

// Absent grants mean that the route was set up without the layer. That is logged and answered with
// 500 and not taken as an empty set, which would look like an ordinary refusal. The caller gets a
// copy of its own.
std::expected<CallerGrants, http::Response> CallerGrants::from_request(const http::Request& request) {
  if (const auto* g = request.get<CallerGrants>()) return *g;
  MIRVAK_ERROR(kTarget,
               "a handler asked for the caller's grants on a request that did not                      go through "
               "authorize()",
               {"path", request.path()});
  return std::unexpected(internal());
}

// The names are joined with spaces because the same text also fills the scope attribute of the
// WWW-Authenticate header, where a space separates scopes.
http::Response insufficient_scope(std::span<const admin::Scope> scopes) {
  std::string joined;
  for (admin::Scope s : scopes) {
    if (!joined.empty()) joined += ' ';
    joined += admin::scope_name(s);
  }
  http::Response r = http::Response::problem(403, "insufficient scope", "this operation requires one of: " + joined);
  r.headers.set("www-authenticate",
                "Bearer realm=\"mirvak-admin\", error=\"insufficient_scope\", scope=\"" + joined + "\"");
  return r;
}

namespace {

// Every write to an account (its record, status, password, Sieve script,
// mailbox rights, restores, its removal) passes this one guard, after the
// caller was admitted: an account whose sign-in holds more than the caller
// is changed only by a caller holding at least as much. Reads are not
// guarded; an account that does not exist is left to the handler's 404.
boost::asio::awaitable<std::optional<http::Response>> guard_account_write(const AdminState& state,
                                                                          const http::Request& req,
                                                                          const RouteRule& rule) {
  // The method tested is the table row's, not the request's, so HEAD counts as a read here as
  // well.
  if (rule.subject.rule != SubjectRule::AccountParam || rule.method == "GET") co_return std::nullopt;
  // Checked here although authorize_one checks the parameter too, because its platform-wide path
  // comes here without passing that check.
  auto param = req.param(rule.subject.param);
  if (!param || param->empty()) co_return forbidden();
  auto account = co_await state.registry.account_by_id(std::string(*param));
  if (!account) {
    MIRVAK_ERROR(kTarget, "admin api request refused: could not read the account being changed",
                 {"error", account.error().to_string()}, {"path", req.path()});
    co_return internal();
  }
  if (!*account) co_return std::nullopt;
  // The comparison uses the address and tenant of the stored record, not anything the request says
  // about the account.
  co_return co_await refuse_wider_holder(state, req, (*account)->address, (*account)->tenant_id);
}

// The handler is reached from two places, the platform-wide path and the end. Both put
// CallerGrants on the request first and then run guard_account_write, which reads them back; a new
// way to next() has to keep that order.
boost::asio::awaitable<http::Response> authorize_one(const AdminState& state, http::Request& req, http::Next next) {
  const Authority* authority = req.get<Authority>();
  if (!authority) {
    MIRVAK_ERROR(kTarget,
                 "admin api request refused: authorization ran without authentication (the bearer layer did not run "
                 "for this route)",
                 {"path", req.path()});
    co_return forbidden();
  }
  // A client token has no account behind it and skips both the standing check and the connection
  // count.
  if (authority->account) {
    std::string tenant, address;
    auto standing = co_await account_in_standing(state, *authority, tenant, address);
    if (!standing) {
      MIRVAK_ERROR(kTarget, "admin api request refused: could not read the token's account",
                   {"principal", authority->principal});
      co_return internal();
    }
    if (!*standing) {
      MIRVAK_WARN(kTarget,
                  "admin api request refused: the token's account is gone, suspended, or its tenant is not active",
                  {"path", req.path()}, {"principal", authority->principal});
      co_return token_no_longer_valid();
    }
    // An account's token: its connection is one of the account's tenant's,
    // under the tenant's share of the connections (an operator's client
    // token stays under no tenant).
    // The admin API answers it as a problem document, Retry-After kept.
    if (auto refused = http::admit_principal(req, tenant, address)) {
      // The refusal is rebuilt with a new body, so the headers describing the old one, its type
      // and length, are left behind and the rest are carried over.
      http::Response p = http::Response::problem(refused->status, "too many connections", refused->body);
      for (const auto& [name, value] : refused->headers)
        if (!http::iequals(name, "content-type") && !http::iequals(name, "content-length")) p.headers.add(name, value);
      co_return p;
    }
  }
  // Looked up after the account check, so a token whose account lost its standing gets 401 even on
  // a route without a rule.
  const RouteRule* rule = route_for(method_of(req), req.matched);
  if (!rule) {
    // Any caller can send any method: the line is written once per method
    // and route, and the answer names the methods the path does serve.
    if (first_miss(req.method, req.matched))
      MIRVAK_ERROR(kTarget,
                   "admin api request refused: route has no authorization rule \xE2\x80\x94 add it to "
                   "mirvak_admin::authz::ADMIN_ROUTES",
                   {"method", req.method}, {"matched", req.matched}, {"path", req.path()});
    co_return not_allowed(req.matched);
  }
  const std::vector<admin::Scope> scopes = rule->scopes.vector();
  // Null grants count as an empty set. Since one arm is a temporary, the expression yields a copy,
  // and the reference keeps that copy alive to the end of the function.
  const admin::GrantSet& held = authority->grants ? *authority->grants : admin::GrantSet{};
  admin::GrantSet token_grants = authority->mask ? held.narrowed_to(*authority->mask) : held;

  // Fast path: a platform-wide grant of a listed scope (or platform:admin).
  if (token_grants.covers_platform(scopes)) {
    // On this path neither the addressed resource nor the stored delegations are read, so
    // CallerGrants holds just the token's own grants, already narrowed by its mask.
    req.insert(CallerGrants{std::move(token_grants)});
    if (auto refused = co_await guard_account_write(state, req, *rule)) co_return std::move(*refused);
    co_return co_await next(req);
  }

  admin::GrantSet effective = token_grants;
  // With authentication off the principal is empty, and no delegation can be looked up for it.
  if (!authority->principal.empty()) {
    auto delegated = co_await live_grants(state.registry, authority->principal);
    if (!delegated) {
      MIRVAK_ERROR(kTarget, "admin api request refused: could not read the caller's delegations",
                   {"error", delegated.error().to_string()}, {"principal", authority->principal});
      co_return internal();
    }
    for (auto& g : *delegated) effective.push(std::move(g));
    // The delegations were added after the first narrowing, so the mask is applied again. Without
    // this, a token issued for fewer scopes would regain the others through a delegation to its
    // principal.
    if (authority->mask) effective = effective.narrowed_to(*authority->mask);
  }

  // First asks only whether the caller holds a fitting scope over anything at all. Failing that
  // gives a 403 naming the scopes; holding the scope over the wrong resource is decided below and
  // answered differently.
  const admin::ScopeSet held_scopes = effective.scopes();
  const bool scope_ok = held_scopes.contains(admin::Scope::PlatformAdmin) ||
                        std::any_of(scopes.begin(), scopes.end(), [&](admin::Scope s) { return held_scopes.contains(s); });
  if (!scope_ok) {
    MIRVAK_WARN(kTarget, "admin api request refused: insufficient scope", {"path", req.path()},
                {"method", req.method}, {"principal", authority->principal}, {"granted", effective.to_grant_string()});
    co_return insufficient_scope(rule->scopes.view());
  }

  switch (rule->subject.rule) {
    // Nothing is looked up for these rules. The scope check above is the whole decision here, and
    // narrowing to a tenant or domain is left to the handler.
    case SubjectRule::Unaddressed:
    case SubjectRule::HandlerScoped: break;
    case SubjectRule::PlatformWide:
      // Not a repeat of the platform-wide path: that one tested the token's grants alone, while
      // this set includes the delegations, so a delegated platform-wide grant is admitted here.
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
      // Runs before the coverage test because the owner comes from the stored record; the path
      // supplies only the id.
      auto owner = co_await resolve_for(state, rule->subject, id);
      if (!owner) {
        MIRVAK_ERROR(kTarget, "admin api request refused: could not resolve the resource being addressed",
                     {"error", owner.error().to_string()}, {"resource", rule->subject.resource_name()}, {"id", id});
        co_return internal();
      }
      if (std::holds_alternative<Absent>(*owner)) {
        MIRVAK_INFO(kTarget, "admin api request: resource does not exist", {"path", req.path()},
                    {"principal", authority->principal}, {"resource", rule->subject.resource_name()},
                    {"resource_id", id});
        co_return not_found(rule->subject.resource_name(), id);
      }
      const admin::ResourceRef& ref = std::get<admin::ResourceRef>(*owner);
      bool admitted = effective.covers(scopes, ref);
      // A tenant route is open to a grant over one of the tenant's domains;
      // its handler narrows to the domains the caller reaches.
      if (!admitted && rule->subject.rule == SubjectRule::TenantParam) {
        // For example, a grant of a listed scope over a domain whose record names this tenant
        // admits the caller even when the tenant itself is not covered. The domains are read only
        // if the cheaper test has failed.
        auto by_domain = co_await domain_grant_in_tenant(state, effective, scopes, ref.tenant);
        if (!by_domain) co_return internal();
        admitted = *by_domain;
      }
      if (!admitted) {
        MIRVAK_WARN(kTarget,
                    "admin api request refused: the caller's grants do not cover this resource (answered as "
                    "not-found)",
                    {"path", req.path()}, {"method", req.method}, {"principal", authority->principal},
                    {"granted", effective.to_grant_string()}, {"resource", rule->subject.resource_name()},
                    {"resource_id", id}, {"owner_tenant", ref.tenant}, {"owner_domain", ref.domain},
                    {"denied", "cross_subject"});
        // The same answer as for an id that does not exist, so a caller cannot find out which ids
        // are in use outside its grants. The difference shows only in the log.
        co_return not_found(rule->subject.resource_name(), id);
      }
      break;
    }
  }
  // The set is moved onto the request, so whatever needs `effective`, such as the log lines above,
  // has to come before this.
  req.insert(CallerGrants{std::move(effective)});
  if (auto refused = co_await guard_account_write(state, req, *rule)) co_return std::move(*refused);
  co_return co_await next(req);
}

}  // namespace

// The layer shares ownership of the state, but the coroutine it starts holds only a reference to
// it. The layer object therefore has to outlive the requests it has started.
http::Layer authorize(std::shared_ptr<const AdminState> state) {
  return [state](http::Request& req, http::Next next) { return authorize_one(*state, req, std::move(next)); };
}

}  // namespace mirvak::adminapi::authz
