#include "adminapi/accounts.hpp"

#include "adminapi/authz.hpp"

#include "admin/registry/bodies.hpp"
#include "adminapi/plan_routes.hpp"
#include "adminapi/problem.hpp"
#include "core/env.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "http/extract.hpp"
#include "sieve/script.hpp"

#include <algorithm>
#include <map>

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace mirvak::adminapi {

void form_fields(http::FormFields& f, ListParams& p) {
  f.optional("limit", p.limit);
  f.optional("cursor", p.cursor);
  f.optional("cell", p.cell);
}

void json_fields(core::JsonFields& f, AccountCreateBody& r) {
  f.required("localPart", r.local_part);
  f.optional("domainId", r.domain_id);
  f.optional("domain", r.domain);
  f.optional("displayName", r.display_name);
  f.optional("quotaBytes", r.quota_bytes);
  f.optional("aliases", r.aliases);
  f.optional("password", r.password);
}

void json_fields(core::JsonFields& f, AccountPatchBody& r) {
  f.optional("displayName", r.display_name);
  f.optional("quotaBytes", r.quota_bytes);
  f.optional("aliases", r.aliases);
  f.optional("planOverrideId", r.plan_override, [](core::JsonValue v, bool& out) -> std::expected<void, core::JsonError> {
    out = !v.is_null();
    return {};
  });
}

void json_fields(core::JsonFields& f, StatusBody& r) {
  f.required("status", r.status);
  f.optional("reason", r.reason);
}

void json_fields(core::JsonFields& f, PasswordSetBody& r) {
  f.optional("password", r.password);
  f.optional("ticketRef", r.ticket_ref);
}

void json_fields(core::JsonFields& f, SieveBody& r) { f.required("script", r.script); }

namespace accounts_api {

namespace {

constexpr std::string_view kTarget = "mirvak_admin";
constexpr std::string_view kGone = "idempotency key was used but its resource is gone";
constexpr std::uint64_t kDefaultPage = 50;

// An account left at a name that moved to another tenant keeps what it was
// given, but is given nothing more: no alias and no Sieve script (the one
// would speak, the other reply or forward, for a name its tenant lost). The
// refusal, or none.
boost::asio::awaitable<std::optional<http::Response>> refuse_left_behind(const AdminState& s,
                                                                         const admin::AccountRecord& account,
                                                                         std::string_view what) {
  if (account.domain.empty()) co_return std::nullopt;
  auto standing = co_await s.registry.domain_standing(account.tenant_id, account.domain);
  if (!standing) co_return problem_of(standing.error());
  if (*standing != admin::DomainStanding::Elsewhere) co_return std::nullopt;
  MIRVAK_INFO(kTarget, "account change refused: its domain moved to another tenant", {"account", account.address},
              {"change", what});
  co_return http::Response::problem(
      409, "domain held by another tenant",
      account.domain + " is now held by another tenant: the account " + account.address +
          " left there takes no new " + std::string(what) + "; remove the account, or its aliases, instead");
}

http::Response missing_param() { return http::Response::text(500, "No paths parameters found for matched route"); }

std::optional<std::string> cursor_of(const ListParams& p) {
  if (!p.cursor || p.cursor->empty()) return std::nullopt;
  return p.cursor;
}

// A tenant as a listing item: a plain JSON value, members in name order.
void write_tenant_item(core::JsonWriter& w, const admin::TenantRecord& t) {
  w.begin_object()
      .member("createdAt", t.created_at)
      .member("createdAtSecs", t.created_at_secs)
      .member("homeCell", t.home_cell)
      .member("id", t.id)
      .member("name", t.name)
      .member("planId", t.plan_id)
      .member("status", to_string(t.status))
      .end_object();
}

// The status as log events write it.
std::string_view variant_name(admin::AccountStatus s) {
  switch (s) {
    case admin::AccountStatus::Active: return "Active";
    case admin::AccountStatus::Suspended: return "Suspended";
    case admin::AccountStatus::Locked: return "Locked";
    case admin::AccountStatus::Maintenance: return "Maintenance";
    case admin::AccountStatus::Deleted: return "Deleted";
  }
  return "Active";
}

http::Response account_not_found(std::string_view id) { return not_found("account", id); }

// Any code point in U+0000..U+001F or U+007F..U+009F.
bool has_control(std::string_view s) {
  while (!s.empty()) {
    const auto d = core::decode_utf8_one(s);
    if (d.valid && core::is_control(d.code_point)) return true;
    s.remove_prefix(d.length);
  }
  return false;
}

}  // namespace

// ---- Tenants ---------------------------------------------------------------------

Handler list_tenants(const AdminState& s, http::Request& r) {
  auto params = http::query<ListParams>(r);
  if (!params) co_return std::move(params).error();
  std::optional<std::string> local;
  if (s.cell_id) local = *s.cell_id;
  auto scope = list_scope(local, params->cell);
  if (auto* foreign = std::get_if<ForeignCell>(&scope)) co_return foreign_cell_problem(foreign->requested, foreign->local);
  auto page = co_await s.registry.list_tenants(params->limit.value_or(kDefaultPage), cursor_of(*params));
  if (!page) co_return problem_of(page.error());
  core::JsonWriter w;
  w.begin_object().member("cell", std::get<std::string>(scope));
  w.key("items").begin_array();
  for (const auto& t : page->items) write_tenant_item(w, t);
  w.end_array();
  w.member("nextCursor", page->next_cursor).end_object();
  co_return http::Response::json(200, w.take());
}

Handler create_tenant(const AdminState& s, http::Request& r) {
  auto body = co_await http::json<admin::TenantCreateBody>(r);
  if (!body) co_return std::move(body).error();
  std::string digest;
  if (auto key = idem_key(r)) {
    digest = co_await idem_body_digest(r);
    auto held = co_await s.registry.idem_check_or_store("", *key, "tenant", std::string(admin::kIdemPending), digest);
    if (!held) co_return problem_of(held.error());
    if (*held)
      if (auto refused = idem_refusal(**held, digest)) co_return std::move(*refused);
    if (*held && (*held)->resource_id != admin::kIdemPending) {
      auto t = co_await s.registry.get_tenant((*held)->resource_id);
      if (!t || !*t) co_return http::Response::problem(409, "conflict", kGone);
      co_return http::Response::json(200, (*t)->encode());
    }
  }
  auto created = co_await s.registry.create_tenant(std::move(body->name), body->plan_id.value_or("default"));
  if (!created) {
    if (auto key = idem_key(r)) (void)co_await s.registry.idem_release("", *key, "tenant");
    co_return problem_of(created.error());
  }
  if (auto key = idem_key(r)) (void)co_await s.registry.idem_bind("", *key, "tenant", created->id, digest);
  co_return http::Response::json(201, created->encode());
}

Handler get_tenant(const AdminState& s, http::Request& r) {
  auto id = r.param("tenant_id");
  if (!id) co_return missing_param();
  auto t = co_await s.registry.get_tenant(std::string(*id));
  if (!t) co_return problem_of(t.error());
  if (!*t) co_return not_found("tenant", *id);
  co_return http::Response::json(200, (*t)->encode());
}

// ---- Accounts --------------------------------------------------------------------

Handler list_accounts(const AdminState& s, http::Request& r) {
  auto tenant = r.param("tenant_id");
  if (!tenant) co_return missing_param();
  auto params = http::query<ListParams>(r);
  if (!params) co_return std::move(params).error();
  // A tenant that does not exist has no listing (a caller without a
  // platform grant was answered so before the handler).
  auto owner = co_await s.registry.get_tenant(std::string(*tenant));
  if (!owner) co_return problem_of(owner.error());
  if (!*owner) co_return not_found("tenant", *tenant);
  auto page = co_await s.registry.list_accounts(std::string(*tenant), params->limit.value_or(kDefaultPage),
                                                cursor_of(*params));
  if (!page) co_return problem_of(page.error());
  // A domain administrator sees the accounts of the domains it administers
  // (the cursor still walks the whole tenant).
  std::vector<admin::AccountRecord> kept;
  std::map<std::string, std::string, std::less<>> domain_ids;  // name -> id, for records without one
  for (auto& a : page->items) {
    std::string domain_id = a.domain_id;
    if (domain_id.empty()) {
      auto known = domain_ids.find(a.domain);
      if (known == domain_ids.end()) {
        auto d = co_await s.domains.get_by_name(a.domain);
        if (!d) co_return problem_of(d.error());
        known = domain_ids.emplace(a.domain, *d && (*d)->tenant == a.tenant_id ? (*d)->domain_id : "").first;
      }
      domain_id = known->second;
    }
    auto reached = authz::reaches(r, admin::ResourceRef{a.tenant_id, domain_id});
    if (!reached) co_return std::move(reached).error();
    if (*reached) kept.push_back(std::move(a));
  }
  page->items = std::move(kept);
  core::JsonWriter w;
  admin::write_json(w, *page);
  co_return http::Response::json(200, w.take());
}

Handler create_account(const AdminState& s, http::Request& r) {
  auto tenant_param = r.param("tenant_id");
  if (!tenant_param) co_return missing_param();
  const std::string tenant(*tenant_param);
  auto body = co_await http::json<AccountCreateBody>(r);
  if (!body) co_return std::move(body).error();
  // 1. Password length, before anything is read or written.
  if (body->password && body->password->size() < 8)
    co_return http::Response::problem(400, "invalid request", "password too short (min 8 chars)");
  // The caller must reach the domain of every address it creates, and may
  // not create an account whose sign-in would hold more than its own.
  {
    std::optional<std::string> domain_name = body->domain;
    if (body->domain_id) {
      auto d = co_await s.domains.get_by_id(*body->domain_id);
      if (!d) co_return problem_of(d.error());
      domain_name = *d && (*d)->tenant == tenant ? std::optional((*d)->domain) : std::nullopt;
    }
    std::vector<std::string> addresses = body->aliases;
    if (domain_name) {
      const std::string primary =
          core::to_lower_full(core::trim_white_space(body->local_part)) + "@" + core::to_lower_full(*domain_name);
      if (auto refused = co_await authz::refuse_wider_holder(s, r, primary, tenant)) co_return std::move(*refused);
      addresses.push_back(primary);
    }
    if (auto refused = co_await authz::refuse_unreached_addresses(s, r, std::move(addresses)))
      co_return std::move(*refused);
  }
  // 2. Idempotency key, scoped by the tenant of the path.
  std::string digest;
  if (auto key = idem_key(r)) {
    digest = co_await idem_body_digest(r);
    auto held = co_await s.registry.idem_check_or_store(tenant, *key, "account", std::string(admin::kIdemPending), digest);
    if (!held) co_return problem_of(held.error());
    if (*held)
      if (auto refused = idem_refusal(**held, digest)) co_return std::move(*refused);
    if (*held && (*held)->resource_id != admin::kIdemPending) {
      auto a = co_await s.registry.account_by_id((*held)->resource_id);
      if (!a || !*a || (*a)->tenant_id != tenant) co_return http::Response::problem(409, "conflict", kGone);
      co_return http::Response::json(200, (*a)->encode());
    }
  }
  // 3. Quota: the request's own, else the quota of the tenant's plan, else none.
  std::uint64_t quota = 0;
  if (body->quota_bytes) quota = *body->quota_bytes;
  else if (auto from_plan = co_await plans::plan_quota_default(s, tenant)) quota = *from_plan;
  // 4-5. Domain and creation.
  std::expected<admin::AccountRecord, admin::AdminError> created;
  if (body->domain_id) {
    created = co_await s.registry.create_account_by_domain_id(tenant, std::move(body->local_part), *body->domain_id,
                                                              std::move(body->display_name),
                                                              std::move(body->aliases), quota);
  } else if (body->domain) {
    created = co_await s.registry.create_account_full(tenant, std::move(body->local_part), std::move(*body->domain),
                                                      "", std::move(body->display_name), std::move(body->aliases),
                                                      quota);
  } else {
    created = std::unexpected(admin::AdminError::invalid("domainId is required (a bare domain name is accepted for back-compat)"));
  }
  if (!created) {
    if (auto key = idem_key(r)) (void)co_await s.registry.idem_release(tenant, *key, "account");
    co_return problem_of(created.error());
  }
  // 6. Initial password: a failure leaves the account without one.
  if (body->password) {
    auto set = co_await s.registry.set_password(created->id, std::move(*body->password));
    if (!set)
      MIRVAK_ERROR(kTarget, "initial password set failed", {"error", set.error().to_string()},
                   {"account", created->address});
  }
  // 7. Binding; its outcome does not change the answer.
  if (auto key = idem_key(r)) (void)co_await s.registry.idem_bind(tenant, *key, "account", created->id, digest);
  co_return http::Response::json(201, created->encode());
}

Handler get_account(const AdminState& s, http::Request& r) {
  auto id = r.param("account_id");
  if (!id) co_return missing_param();
  auto a = co_await s.registry.account_by_id(std::string(*id));
  if (!a) co_return problem_of(a.error());
  if (!*a) co_return account_not_found(*id);
  co_return http::Response::json(200, (*a)->encode());
}

Handler patch_account(const AdminState& s, http::Request& r) {
  auto id = r.param("account_id");
  if (!id) co_return missing_param();
  auto body = co_await http::json<AccountPatchBody>(r);
  if (!body) co_return std::move(body).error();
  // 1. This node has no plan engine: a per-account plan cannot be applied.
  if (body->plan_override)
    co_return http::Response::problem(
        501, "planOverrideId is not implemented",
        "this server has no plan or class-of-service engine, so a per-account plan override cannot be applied. "
        "Quota is set directly with quotaBytes.");
  // 2. Aliases: trimmed, lower-cased, repeats dropped.
  std::optional<std::vector<std::string>> aliases;
  if (body->aliases) {
    aliases.emplace();
    for (const auto& a : *body->aliases) {
      std::string n = core::to_lower_full(core::trim_white_space(a));
      if (n.find('@') == std::string::npos || has_control(n))
        co_return http::Response::problem(400, "invalid request", "bad alias: " + core::env::debug_quote(n));
      if (std::find(aliases->begin(), aliases->end(), n) == aliases->end()) aliases->push_back(std::move(n));
    }
  }
  // 3. Display name, taken as given.
  if (body->display_name && has_control(*body->display_name))
    co_return http::Response::problem(400, "invalid request", "displayName may not contain control characters");
  // 4. The account.
  auto found = co_await s.registry.account_by_id(std::string(*id));
  if (!found) co_return problem_of(found.error());
  if (!*found) co_return account_not_found(*id);
  if (aliases) {
    std::vector<std::string> added;
    for (const auto& a : *aliases)
      if (std::find((*found)->aliases.begin(), (*found)->aliases.end(), a) == (*found)->aliases.end())
        added.push_back(a);
    if (!added.empty())
      if (auto refused = co_await refuse_left_behind(s, **found, "aliases")) co_return std::move(*refused);
    if (auto refused = co_await authz::refuse_unreached_addresses(s, r, std::move(added)))
      co_return std::move(*refused);
  }
  // 5. One transaction changes the record and every index entry.
  auto changed = co_await s.registry.patch_account(std::string(*id), std::move(body->display_name),
                                                   body->quota_bytes, std::move(aliases));
  if (!changed) co_return problem_of(changed.error());
  if (!*changed) co_return account_not_found(*id);
  MIRVAK_INFO(kTarget, "account attributes changed", {"account", (*changed)->address},
              {"aliases", static_cast<std::uint64_t>((*changed)->aliases.size())}, {"quota", (*changed)->quota_bytes});
  co_return http::Response::json(200, (*changed)->encode());
}

Handler set_account_status(const AdminState& s, http::Request& r) {
  auto id = r.param("account_id");
  if (!id) co_return missing_param();
  auto body = co_await http::json<StatusBody>(r);
  if (!body) co_return std::move(body).error();
  auto changed = co_await s.registry.set_account_status(std::string(*id), body->status);
  if (!changed) co_return problem_of(changed.error());
  if (!*changed) co_return account_not_found(*id);
  // A status that may not sign in ends the admin tokens its sign-ins gave:
  // they do not come back with the account.
  if (body->status != admin::AccountStatus::Active && body->status != admin::AccountStatus::Maintenance) {
    auto revoked = co_await s.auth->revoke_account_tokens((*changed)->address);
    if (!revoked)
      MIRVAK_ERROR(kTarget, "the account's admin tokens could not be revoked; they are refused while the status holds",
                   {"account", (*changed)->address});
  }
  MIRVAK_INFO(kTarget, "account status changed", {"account", (*changed)->address},
              {"status", variant_name(body->status)}, {"reason", body->reason});
  co_return http::Response::json(200, (*changed)->encode());
}

Handler set_account_password(const AdminState& s, http::Request& r) {
  auto id = r.param("account_id");
  if (!id) co_return missing_param();
  auto body = co_await http::json<PasswordSetBody>(r);
  if (!body) co_return std::move(body).error();
  if (!body->ticket_ref || body->ticket_ref->empty())
    co_return http::Response::problem(400, "invalid request", "ticketRef is required (audit requirement)");
  if (!body->password)
    co_return http::Response::problem(501, "reset flow not available",
                                      "omit-password reset links arrive with the portal; supply a password");
  auto set = co_await s.registry.set_password(std::string(*id), std::move(*body->password));
  if (!set) co_return problem_of(set.error());
  if (!*set) co_return account_not_found(*id);
  // A reset ends every admin token the account signed in for.
  if (auto account = co_await s.registry.account_by_id(std::string(*id)); account && *account) {
    auto revoked = co_await s.auth->revoke_account_tokens((*account)->address);
    if (!revoked)
      co_return http::Response::problem(503, "tokens not revoked",
                                        "the password was set, but the account's admin tokens could not be revoked; "
                                        "set it again");
  }
  MIRVAK_INFO(kTarget, "admin password set", {"account_id", *id}, {"ticket", *body->ticket_ref});
  co_return http::Response::empty(204);
}

Handler get_account_sieve(const AdminState& s, http::Request& r) {
  auto id = r.param("account_id");
  if (!id) co_return missing_param();
  auto a = co_await s.registry.account_by_id(std::string(*id));
  if (!a) co_return problem_of(a.error());
  if (!*a) co_return account_not_found(*id);
  auto script = co_await s.registry.get_sieve((*a)->address);
  if (!script) co_return problem_of(script.error());
  if (!*script) co_return not_found("sieve script for account", *id);
  core::JsonWriter w;
  w.begin_object().member("script", **script).end_object();
  co_return http::Response::json(200, w.take());
}

Handler set_account_sieve(const AdminState& s, http::Request& r) {
  auto id = r.param("account_id");
  if (!id) co_return missing_param();
  auto body = co_await http::json<SieveBody>(r);
  if (!body) co_return std::move(body).error();
  // One store value holds the script: a larger one is refused here rather
  // than failing at commit.
  if (body->script.size() > kMaxSieveBytes)
    co_return http::Response::problem(400, "invalid request",
                                      "sieve script too large (max " + std::to_string(kMaxSieveBytes) + " bytes)");
  if (!core::trim_white_space(body->script).empty()) {
    auto parsed = sieve::parse(body->script);
    if (!parsed) co_return http::Response::problem(400, "sieve script does not parse", parsed.error());
    // An empty script (which stops the old one) is taken from anyone.
    auto account = co_await s.registry.account_by_id(std::string(*id));
    if (!account) co_return problem_of(account.error());
    if (!*account) co_return account_not_found(*id);
    if (auto refused = co_await refuse_left_behind(s, **account, "Sieve script")) co_return std::move(*refused);
  }
  auto set = co_await s.registry.set_sieve(std::string(*id), std::move(body->script));
  if (!set) co_return problem_of(set.error());
  if (!*set) co_return account_not_found(*id);
  co_return http::Response::empty(204);
}

}  // namespace accounts_api

}  // namespace mirvak::adminapi
