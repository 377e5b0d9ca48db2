// Admin authorization: the table of protected routes with the rule of each
// (the scopes any one of which admits a caller, and what the caller's grants
// must reach), the resolution of the resource a route addresses, and the
// authorization layer that applies the rules.
//
// Adding a route: fill the handler column of its row in admin_routes()
// (routes.cpp), or add a row with its method, path, operation, scopes and
// subject rule. A registered path whose row has no handler yet answers 501
// after both layers; a method a path has no row for is refused 403.
#pragma once

#include "admin/grants/grants.hpp"
#include "adminapi/auth.hpp"
#include "adminapi/frame.hpp"
#include "http/router.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstddef>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace mirvak::adminapi::authz {

// What the caller's grants must reach.
enum class SubjectRule : std::uint8_t {
  PlatformWide,   // the platform itself: only a grant over the platform admits
  Unaddressed,    // nothing beyond the scope
  HandlerScoped,  // the handler narrows to the caller's grants (CallerGrants)
  TenantParam,    // the tenant named by {tenant_id}
  DomainParam,    // the domain named by {domain_id}
  AccountParam,   // the owner of the account named by {account_id}
  DelegationParam // the owner of the delegation named by {delegation_id}
};

struct RouteSubject {
  SubjectRule rule = SubjectRule::PlatformWide;
  std::string_view param;  // the path parameter of the four parameter rules

  // "resource", "tenant", "domain", "account", "delegation".
  std::string_view resource_name() const noexcept;
};

// An ordered, non-empty list of scopes (at most four).
struct ScopeList {
  std::array<admin::Scope, 4> items{};
  std::size_t count = 0;
  constexpr ScopeList(std::initializer_list<admin::Scope> scopes) {
    for (admin::Scope s : scopes) items[count++] = s;
  }
  std::span<const admin::Scope> view() const noexcept { return {items.data(), count}; }
  std::vector<admin::Scope> vector() const { return {items.begin(), items.begin() + static_cast<std::ptrdiff_t>(count)}; }
};

// A handler of a protected route. The state outlives the call.
using AdminHandler = boost::asio::awaitable<http::Response> (*)(const AdminState& state, http::Request& request);

struct RouteRule {
  RouteSubject subject;
  ScopeList scopes;
  std::string_view method;     // "GET", "POST", "PUT", "PATCH", "DELETE"
  std::string_view path;       // relative to the mount point, "/accounts/{account_id}"
  std::string_view operation;  // "getAccount"
  AdminHandler handler = nullptr;  // none: not served by this build yet (501)
};

// Every protected route, in rule order (the first matching row wins).
std::span<const RouteRule> admin_routes();

// The rule of a request: HEAD is looked up as GET; `matched` is the router's
// template with its mount prefix. None when no row matches.
const RouteRule* route_for(std::string_view method, std::string_view matched);

// The owner of the resource a rule addresses.
struct Absent {};
using Resolution = std::expected<std::variant<admin::ResourceRef, Absent>, admin::AdminError>;
boost::asio::awaitable<Resolution> resolve_for(const AdminState& state, RouteSubject subject, std::string id);

// The live delegated grants of a principal (at most 512 stored delegations
// are read); nothing is read for an empty principal.
boost::asio::awaitable<std::expected<std::vector<admin::Grant>, admin::AdminError>> live_grants(const admin::ProvisionRegistry& registry,
                                                                                  std::string principal);

// The grants a request was admitted with, stored by the authorization layer.
struct CallerGrants {
  admin::GrantSet grants;
  // The stored grants, or the 500 problem when the layer did not run.
  static std::expected<CallerGrants, http::Response> from_request(const http::Request& request);
};

// A grant a sign-in of an account holds, with the tenant that filed it (for
// a delegation over a domain: the domain's tenant).
struct HeldGrant {
  admin::Grant grant;
  std::string tenant;
  std::string delegation_id;  // empty: not a delegation
  std::optional<std::int64_t> expires_at;
};
// What a sign-in of the account at `address` holds: platform:admin for a
// platform account, and its live delegations.
boost::asio::awaitable<std::expected<std::vector<HeldGrant>, admin::AdminError>> grants_of_address(const AdminState& state,
                                                                                          std::string address);

// The guards of the handlers that change an account or add an address.
// Each gives nothing when the change may go ahead, else the answer (logged).
// The authorization layer applies refuse_wider_holder to every write route
// of an {account_id} (its record, status, password, Sieve script, mailbox
// rights, restores, its removal) before the handler runs; handlers call it
// only for accounts about to be created.
//
// The account at `address` of `tenant` (or the one about to be created
// there) holds nothing the caller does not hold itself: one whose sign-in
// holds a platform grant, or any grant over `tenant` wider than the
// caller's, is changed only by a caller that holds at least that grant.
// Grants filed by another tenant are not compared (and never named).
boost::asio::awaitable<std::optional<http::Response>> refuse_wider_holder(const AdminState& state,
                                                                          const http::Request& request,
                                                                          std::string address,
                                                                          std::string_view tenant);
// The caller's grants reach the domain of each address with one of the
// route's scopes (an address of a domain the tenant does not own is left to
// the registry, which refuses it).
boost::asio::awaitable<std::optional<http::Response>> refuse_unreached_addresses(const AdminState& state,
                                                                                 const http::Request& request,
                                                                                 std::vector<std::string> addresses);

// The caller's grants reach `resource` with one of the scopes of the
// request's route. A handler of a tenant route that a domain grant admitted
// narrows what it reads and changes with it.
std::expected<bool, http::Response> reaches(const http::Request& request, const admin::ResourceRef& resource);
// The same for the domain of an address: true when the domain is unknown
// (left to the registry, which refuses addresses outside the tenant).
boost::asio::awaitable<std::expected<bool, http::Response>> reaches_address(const AdminState& state,
                                                                            const http::Request& request,
                                                                            std::string_view address);

// 403 "insufficient scope" naming the scopes, with its www-authenticate challenge.
http::Response insufficient_scope(std::span<const admin::Scope> scopes);

// The authorization layer, bound to the state.
http::Layer authorize(std::shared_ptr<const AdminState> state);

}  // namespace mirvak::adminapi::authz
