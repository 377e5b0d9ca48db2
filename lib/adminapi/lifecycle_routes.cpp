/*
 * Handles changes and removal of a tenant and the delegations it hands out, each handler checking
 * its request in full before it writes. Failures of the registry, the domain store and the plan
 * catalogue come back as errors that problem_of() turns into responses, while an empty result
 * inside a success means "not found" and becomes a 404. Creating a delegation is the longest path:
 * the body is checked without store access, the subject is resolved to its owner, the caller's
 * grants are gathered and tested, and the record is stored last. The order of those steps decides
 * which refusal a caller sees.
 */
#include "adminapi/lifecycle_routes.hpp"

#include "admin/domains/names.hpp"
#include "admin/plans/registry.hpp"
#include "admin/registry/bodies.hpp"
#include "admin/registry/delegation.hpp"
#include "adminapi/auth.hpp"
#include "adminapi/authz.hpp"
#include "adminapi/problem.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "http/extract.hpp"
#include "store/keys/keyspace.hpp"

#include <limits>

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace mirvak::adminapi::lifecycle_api {

namespace {

using store::Keyspace;
constexpr std::string_view kTarget = "mirvak_admin";
// The size of a page asked from the registry, not the number of accounts reported: the first page
// that holds an account already ends the walk in deprovision_tenant().
constexpr std::uint64_t kAccountPage = 500;
// Bounds the examples in both refusals of deprovision_tenant(), the domain names as well as the
// account addresses.
constexpr std::size_t kShownDomains = 5;
// Caps the count in the mailbox refusal, which is why its text says "at least": a tenant with 3
// accounts reads "at least 3", one with 300 reads "at least 20".
constexpr std::size_t kTakenAccounts = 20;
constexpr std::string_view kDash = " \xE2\x80\x94 ";

// Joins the first `most` items in the order given and drops the rest without a mark: {"a", "b",
// "c"} with most = 2 gives "a, b". An empty list gives an empty string.
std::string joined(const std::vector<std::string>& items, std::size_t most) {
  std::string out;
  for (std::size_t i = 0; i < items.size() && i < most; ++i) {
    if (i) out += ", ";
    out += items[i];
  }
  return out;
}

// Empty when the request carries no Authority. The view points into that Authority's own string,
// so it must not be kept longer than the request's Authority.
std::string_view principal_of(const http::Request& r) {
  const Authority* a = r.get<Authority>();
  return a ? std::string_view(a->principal) : std::string_view();
}

http::Response invalid(std::string detail) { return http::Response::problem(400, "invalid request", detail); }

}  // namespace

// ---- Tenant change ----------------------------------------------------------------

Handler patch_tenant(const AdminState& s, http::Request& r) {
  auto id = http::path_param<std::string>(r, "tenant_id");
  if (!id) co_return std::move(id).error();
  auto body = co_await http::json<admin::TenantPatchBody>(r);
  if (!body) co_return std::move(body).error();
  // A body without planId skips this block, so a change of status alone works on a node that has
  // no plan catalogue.
  if (body->plan_id) {
    if (!s.plans) {
      co_return http::Response::problem(
          501, "no plan registry",
          "this node is not configured with a plan catalogue, so it cannot check that                  planId names "
          "a plan. Refused rather than stored unchecked: a tenant                  pointing at a plan that does not "
          "exist has entitlements nothing can                  resolve.");
    }
    auto plan = co_await s.plans->get(*body->plan_id);
    // Two layers: the outer error is a failed read, the inner empty value a plan that does not
    // exist. Both must be ruled out before (*plan)-> is used below.
    if (!plan) co_return problem_of(plan.error());
    if (!*plan) co_return http::Response::problem(400, "unknown planId", "no plan " + *body->plan_id);
    if ((*plan)->status == admin::plans::PlanStatus::Retired)
      co_return http::Response::problem(
          409, "plan retired",
          "that plan has been retired and takes no new subscribers. The tenants                      already on it "
          "are unaffected.");
    const std::string actor = caller_actor(r);
    // Taken from the same read that passed the checks above, so the subscription and the log line
    // name one and the same version.
    const std::uint32_t version = (*plan)->current_version;
    // Runs before the tenant record is written: when the subscription fails, the handler returns
    // here and the record does not come to name a plan the tenant was never subscribed to.
    auto sub = co_await s.plans->subscribe(*id, *body->plan_id, version, actor);
    if (!sub) co_return problem_of(sub.error());
    MIRVAK_WARN(kTarget, "a tenant was subscribed to a plan through the admin api", {"actor", actor}, {"tenant", *id},
                {"plan", *body->plan_id}, {"version", version});
  }
  auto rec = co_await s.registry.patch_tenant(*id, body->status, body->plan_id);
  if (!rec) co_return problem_of(rec.error());
  if (!*rec) co_return not_found("tenant", *id);
  co_return http::Response::json(200, (*rec)->encode());
}

// ---- Deprovisioning ------------------------------------------------------------------

Handler deprovision_tenant(const AdminState& s, http::Request& r) {
  auto id = http::path_param<std::string>(r, "tenant_id");
  if (!id) co_return std::move(id).error();
  auto tenant = co_await s.registry.get_tenant(*id);
  if (!tenant) co_return problem_of(tenant.error());
  if (!*tenant) co_return not_found("tenant", *id);

  // The scan has no effective limit on purpose. With a cap, a domain of this tenant could lie
  // beyond it, the check would pass and the tenant would be deleted while it still owns that
  // domain. It also makes the count in the refusal exact.
  auto scan = co_await s.domains.scan(std::numeric_limits<std::size_t>::max());
  if (!scan) co_return problem_of(scan.error());
  std::vector<std::string> domains;
  // The scan returns domains of any tenant, hence the filter. The names keep the scan's order,
  // which is the order of the examples in the refusal.
  for (const auto& d : scan->domains)
    if (d.tenant == *id) domains.push_back(d.domain);
  if (!domains.empty())
    co_return http::Response::problem(409, "tenant still has domains",
                                      "this tenant still owns " + std::to_string(domains.size()) + " domain(s)" +
                                          std::string(kDash) + "remove them first. For example: " +
                                          joined(domains, kShownDomains));

  std::optional<std::string> cursor;
  while (true) {
    // Reads pages until one holds an account, which refuses, or until no cursor is left. A page
    // that is empty but has a cursor is not the end, so the loop goes on with it.
    auto page = co_await s.registry.list_accounts(*id, kAccountPage, cursor);
    if (!page) co_return problem_of(page.error());
    std::vector<std::string> addresses;
    for (std::size_t i = 0; i < page->items.size() && i < kTakenAccounts; ++i)
      addresses.push_back(page->items[i].address);
    if (!addresses.empty())
      co_return http::Response::problem(
          409, "tenant still has mailboxes",
          "this tenant still has at least " + std::to_string(addresses.size()) + " account(s)" + std::string(kDash) +
              "delete them first, one at a time, through DELETE /accounts/{accountId}. That path purges each "
              "mailbox in the ordering that settles blob refcounts and quota; removing the tenant around them "
              "would strand every address they hold in the global index. For example: " +
              joined(addresses, kShownDomains));
    if (!page->next_cursor) break;
    cursor = page->next_cursor;
  }

  // Reached only when neither a domain nor an account was found. A false result means the record
  // was no longer there to delete, so the caller gets the same 404 as for an unknown tenant.
  auto removed = co_await s.registry.delete_tenant(*id);
  if (!removed) co_return problem_of(removed.error());
  if (!*removed) co_return not_found("tenant", *id);
  MIRVAK_INFO(kTarget, "tenant deprovisioned", {"tenant", *id});
  // The members are written in ascending order of their names, and the test compares the body as a
  // whole, so a new member or a reworded note has to be changed there too.
  core::JsonWriter w;
  w.begin_object()
      .member("note",
              "the tenant row and its name index are gone. No retention grace applies: this server stores no "
              "deprovisioning deadline, so nothing would reap it.")
      .member("ok", true)
      .member("tenantId", *id)
      .end_object();
  co_return http::Response::json(200, w.take());
}

// ---- Delegations ------------------------------------------------------------------------

Handler list_tenant_delegations(const AdminState& s, http::Request& r) {
  auto id = http::path_param<std::string>(r, "tenant_id");
  if (!id) co_return std::move(id).error();
  // The key prefix of one tenant bounds the scan, so delegations of other tenants are not read and
  // need no filter below.
  const std::string begin = Keyspace::prov_delegation_tenant_prefix(*id);
  auto values = co_await s.registry.scan_values(begin, Keyspace::prefix_end(begin));
  if (!values) co_return problem_of(values.error());
  std::string out = "{\"items\":[";
  bool first = true;
  for (const auto& v : *values) {
    auto rec = admin::DelegationRecord::decode(v);
    // A value that does not decode is left out instead of failing the whole list. `first` is
    // cleared only after a successful decode, so a skipped leading record leaves no stray comma.
    if (!rec) continue;
    if (!first) out += ',';
    first = false;
    out += admin::delegation_view(*rec, admin::now_secs_i64());
  }
  out += "]}";
  co_return http::Response::json(200, std::move(out));
}

// Looks at nothing but the body and the path's tenant, so it runs before any store read. The order
// of the checks decides which message a body with several mistakes gets: scope, subject form,
// platform subject, zero byte.
std::expected<DelegationAsked, std::string> check_delegation_body(const admin::CreateDelegationBody& body,
                                                                 std::string_view tenant_id) {
  auto scope = admin::parse_scope(core::trim_white_space(body.scope));
  if (!scope) return std::unexpected("unknown scope: " + body.scope);
  // Each half has its own default. With path tenant "t1", an empty pair means tenant "t1", and a
  // body with just subjectId "t2" means tenant "t2"; whether the caller may name that one is
  // decided later by authorize().
  const std::string kind = body.subject_kind.value_or("tenant");
  const std::string subject_id = body.subject_id.value_or(std::string(tenant_id));
  auto subject = admin::Subject::from_parts(kind, subject_id);
  if (!subject)
    return std::unexpected(std::string("subjectKind must be \"tenant\" or \"domain\" and subjectId must not be empty"));
  if (subject->kind == admin::Subject::Kind::Platform)
    return std::unexpected(std::string(
        "a delegation cannot have the platform as its subject;                  platform-wide authority is "
        "configured on the client, not delegated"));
  // Key segments never hold a zero byte.
  if (body.principal_client_id.find('\0') != std::string::npos || subject->id.find('\0') != std::string::npos)
    return std::unexpected(std::string("principalClientId and subjectId must not contain a zero byte"));
  return DelegationAsked{*scope, std::move(*subject)};
}

constexpr std::string_view kPrincipalOutside =
    "principalClientId must be an address in one of this tenant's domains; only the platform delegates to others";
constexpr std::string_view kPrincipalUnproved =
    "principalClientId must be an address in a domain whose ownership this tenant has proved; an unproved claim "
    "may pass to another tenant, and the delegation with it";

// Where `principal` lies for `tenant`: outside its domains, in one of its
// unproved claims, or in a domain it holds with its ownership proved.
enum class PrincipalPlace { Outside, Unproved, Proved };
// Answers where the principal lies by looking up the domain of its address. A failed store read is
// returned as an error and is not folded into one of the places, so the caller answers with a
// problem and not with a refusal.
boost::asio::awaitable<std::expected<PrincipalPlace, admin::AdminError>> principal_in_tenant(const AdminState& s,
                                                                                           std::string_view principal,
                                                                                           std::string_view tenant) {
  const std::string_view address = core::trim_white_space(principal);
  // The last "@" splits the address, so an "@" inside a quoted local part does no harm. "x.test",
  // "@x.test" and "ann@" have no usable domain or local part and count as Outside.
  const auto at = address.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == address.size()) co_return PrincipalPlace::Outside;
  auto name = admin::normalize_domain(address.substr(at + 1));
  if (!name) co_return PrincipalPlace::Outside;
  auto d = co_await s.domains.get_by_name(name->ascii);
  if (!d) co_return std::unexpected(std::move(d).error());
  // An unknown domain and one held by another tenant give the same answer, so the refusal does not
  // reveal that someone else holds it.
  if (!*d || (*d)->tenant != tenant) co_return PrincipalPlace::Outside;
  co_return (*d)->ownership_verified() ? PrincipalPlace::Proved : PrincipalPlace::Unproved;
}

// Checks in a fixed order: body shape (400), existence of the subject (404), the caller's
// authority over it, the place of the principal (both 403), then the limit a delegated caller
// passes on. Nothing is stored until the last of them has passed.
Handler create_tenant_delegation(const AdminState& s, http::Request& r) {
  auto id = http::path_param<std::string>(r, "tenant_id");
  if (!id) co_return std::move(id).error();
  auto body = co_await http::json<admin::CreateDelegationBody>(r);
  if (!body) co_return std::move(body).error();
  const std::string tenant_id = *id;

  auto asked = check_delegation_body(*body, tenant_id);
  if (!asked) co_return invalid(std::move(asked).error());
  const std::optional<admin::Scope> scope = asked->scope;
  const std::optional<admin::Subject> subject = asked->subject;

  const bool domain_subject = subject->kind == admin::Subject::Kind::Domain;
  const authz::RouteSubject rule{domain_subject ? authz::SubjectRule::DomainParam : authz::SubjectRule::TenantParam,
                                 {}};
  auto owner = co_await authz::resolve_for(s, rule, subject->id);
  if (!owner) co_return problem_of(owner.error());
  const std::string_view kind_word = domain_subject ? "domain" : "tenant";
  if (std::holds_alternative<authz::Absent>(*owner)) co_return not_found(kind_word, subject->id);
  // Refers into `owner`, and is still used after several awaits below, so `owner` must stay alive
  // and unchanged to the end of the handler.
  const admin::ResourceRef& ref = std::get<admin::ResourceRef>(*owner);

  // The caller's effective grants: configured (narrowed to the token's
  // scopes) plus live delegated ones, narrowed again.
  const Authority* authority = r.get<Authority>();
  // Both sets start empty and stay so when the request carries no Authority; authorize() then
  // judges an empty set of grants.
  admin::GrantSet effective;
  admin::GrantSet configured;
  std::string principal;
  if (authority) {
    principal = authority->principal;
    effective = authority->grants ? *authority->grants : admin::GrantSet{};
    if (authority->mask) effective = effective.narrowed_to(*authority->mask);
    // The copy has to be made here, before delegated grants are pushed into `effective`. Made any
    // later, a borrowed grant would look like the caller's own, and the limits on expiry and
    // revocation further down would be skipped.
    configured = effective;
    if (!principal.empty()) {
      auto delegated = co_await authz::live_grants(s.registry, principal);
      if (!delegated) co_return problem_of(delegated.error());
      for (auto& g : *delegated) effective.push(std::move(g));
      // Narrowed a second time because the grants just pushed come from the store and have not met
      // the token's mask yet.
      if (authority->mask) effective = effective.narrowed_to(*authority->mask);
    }
  }

  admin::DelegationRequest request{body->expires_at, *subject, body->principal_client_id, body->note, *scope};
  if (auto ok = request.authorize(effective, tenant_id, ref); !ok) {
    // The same 404 as for a subject that does not exist, so a caller cannot tell an outside
    // subject from a missing one.
    if (ok.error() == admin::DelegationRefusal::OutsideTenant) co_return not_found(kind_word, subject->id);
    MIRVAK_WARN(kTarget, "admin api request refused: delegation would exceed the caller's own authority",
                {"principal", principal}, {"target", body->principal_client_id}, {"scope", admin::scope_name(*scope)},
                {"subject", subject->to_string()}, {"denied", "cross_subject"});
    co_return http::Response::problem(403, "insufficient scope", admin::refusal_text(ok.error()));
  }

  // A tenant hands its authority only to addresses in its own domains: a
  // principal of another tenant would carry this tenant's grants onto that
  // tenant's own routes. The platform delegates to anyone.
  if (!effective.covers_platform({*scope})) {
    auto own = co_await principal_in_tenant(s, body->principal_client_id, tenant_id);
    if (!own) co_return problem_of(own.error());
    if (*own == PrincipalPlace::Outside) {
      MIRVAK_WARN(kTarget, "admin api request refused: a delegation names a principal outside the tenant's domains",
                  {"principal", principal}, {"target", body->principal_client_id}, {"tenant_id", tenant_id},
                  {"denied", "cross_tenant"});
      co_return http::Response::problem(403, "insufficient scope", std::string(kPrincipalOutside));
    }
    if (*own == PrincipalPlace::Unproved) {
      MIRVAK_WARN(kTarget, "admin api request refused: a delegation names a principal in an unproved domain",
                  {"principal", principal}, {"target", body->principal_client_id}, {"tenant_id", tenant_id},
                  {"denied", "unproved_domain"});
      co_return http::Response::problem(403, "insufficient scope", std::string(kPrincipalUnproved));
    }
  }

  // A caller whose authority here is itself delegated hands on no more
  // than it holds: the new delegation lasts no longer than the one it rests
  // on (the longest-lived that covers it) and ends when that one is revoked.
  std::string granted_by;
  // When the caller's own grants suffice, the block is skipped: granted_by stays empty and the
  // expiry stays as asked for.
  if (!configured.covers(admin::scopes_implying(*scope), ref)) {
    auto held = co_await authz::grants_of_address(s, principal);
    if (!held) co_return problem_of(held.error());
    // Points into `held`, so the id and expiry it leads to are copied out below while `held` is
    // still alive.
    const authz::HeldGrant* basis = nullptr;
    for (const authz::HeldGrant& h : *held) {
      // Grants without a delegation id are the configured ones, already found insufficient. The
      // others are tested one by one, since the new delegation must rest on a single one that
      // covers the scope by itself.
      if (h.delegation_id.empty() || !admin::GrantSet::from({h.grant}).covers(admin::scopes_implying(*scope), ref)) continue;
      if (authority && authority->mask && !authority->mask->contains(h.grant.scope)) continue;
      // No expiry counts as the longest. With expiries 100, 300 and none, in that order, the basis
      // moves from the first to the second to the third, and then nothing replaces it.
      if (!basis || (basis->expires_at && (!h.expires_at || *h.expires_at > *basis->expires_at))) basis = &h;
    }
    // Can happen although authorize() passed: the grants were read a second time here, and a
    // delegation may have ended in between.
    if (!basis) {
      MIRVAK_WARN(kTarget, "admin api request refused: delegation would exceed the caller's own authority",
                  {"principal", principal}, {"target", body->principal_client_id}, {"scope", admin::scope_name(*scope)},
                  {"subject", subject->to_string()}, {"denied", "cross_subject"});
      co_return http::Response::problem(403, "insufficient scope", admin::refusal_text(admin::DelegationRefusal::LacksAuthority));
    }
    granted_by = basis->delegation_id;
    // Lowers the expiry, never raises it. With a basis ending at 300, a request for 500 or for no
    // end becomes 300, and one for 200 stays. A basis without an end changes nothing.
    if (basis->expires_at && (!request.expires_at || *request.expires_at > *basis->expires_at))
      request.expires_at = basis->expires_at;
  }

  admin::DelegationRecord rec = std::move(request).into_record(tenant_id, admin::now_secs_i64());
  // Set before encode() below, or the stored bytes would lack the link to the delegation this one
  // rests on.
  rec.granted_by = std::move(granted_by);
  auto stored = co_await s.registry.create_delegation(rec.id, rec.principal_client_id, rec.tenant_id, rec.encode());
  if (!stored) co_return problem_of(stored.error());
  MIRVAK_INFO(kTarget, "admin delegation created", {"delegation_id", rec.id}, {"by", principal},
              {"to", rec.principal_client_id}, {"scope", rec.scope}, {"subject_kind", rec.subject.kind},
              {"subject_id", rec.subject.id}, {"tenant_id", rec.tenant_id},
              {"expires_at", rec.expires_at ? std::to_string(*rec.expires_at) : std::string("none")});
  co_return http::Response::json(201, admin::delegation_view(rec, admin::now_secs_i64()));
}

Handler revoke_one_delegation(const AdminState& s, http::Request& r) {
  auto id = http::path_param<std::string>(r, "delegation_id");
  if (!id) co_return std::move(id).error();
  auto removed = co_await s.registry.revoke_delegation(*id);
  if (!removed) co_return problem_of(removed.error());
  if (!*removed) co_return not_found("delegation", *id);
  // The removal hands back the stored bytes, which are decoded for the log line alone. If they do
  // not decode, the delegation is gone all the same: the log fields are empty and the answer is
  // still 204.
  auto rec = admin::DelegationRecord::decode(**removed);
  MIRVAK_INFO(kTarget, "admin delegation revoked", {"delegation_id", *id}, {"by", principal_of(r)},
              {"from", rec ? rec->principal_client_id : std::string()}, {"scope", rec ? rec->scope : std::string()},
              {"subject_kind", rec ? rec->subject.kind : std::string()},
              {"subject_id", rec ? rec->subject.id : std::string()});
  co_return http::Response::empty(204);
}

}  // namespace mirvak::adminapi::lifecycle_api
