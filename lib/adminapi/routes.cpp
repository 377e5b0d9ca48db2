// The table of protected admin routes. One row per route and method; the
// first matching row wins, so a row whose path is the tail of another row's
// path for the same method comes after it (GET /usage/tenants/{tenant_id}
// before GET /tenants/{tenant_id}).
//
// To serve a route: put its handler in the last column of its row (the
// handler's header goes in the include list below). A row without a handler
// is still registered and guarded by both layers; it answers 501.
#include "adminapi/accounts.hpp"
#include "adminapi/authz.hpp"
#include "adminapi/dns_routes.hpp"
#include "adminapi/domain_routes.hpp"
#include "adminapi/group_routes.hpp"
#include "adminapi/job_routes.hpp"
#include "adminapi/lifecycle_routes.hpp"
#include "adminapi/ops/ops.hpp"
#include "adminapi/ops/queue_routes.hpp"
#include "adminapi/plan_routes.hpp"
#include "adminapi/problem.hpp"
#include "adminapi/settings_routes.hpp"
#include "adminapi/sharing.hpp"
#include "adminapi/usage_routes.hpp"
#include "adminapi/webhook_routes.hpp"
#include "core/json.hpp"
#include "core/unicode.hpp"

#include <limits>
#include <map>

namespace mirvak::adminapi::authz {

namespace {

using enum admin::Scope;
// A subject pairs the rule for finding what a request acts on with the name of the path parameter
// that holds its id. This one and the next two have no parameter. Here it marks rows that act on
// the installation as a whole, such as the queue, the platform settings and the list of all
// domains.
constexpr RouteSubject platform_wide{SubjectRule::PlatformWide, {}};
// Used by the plan reads and by POST /domains/verify, whose paths name no tenant, domain or
// account. Changing a plan is platform_wide instead, so two rows with the same path can have
// different subjects.
constexpr RouteSubject unaddressed{SubjectRule::Unaddressed, {}};
// Used by the job and webhook rows. A path such as /jobs/{job_id} does not tell which tenant the
// job belongs to, so the owner cannot be read from the request path.
constexpr RouteSubject handler_scoped{SubjectRule::HandlerScoped, {}};
// The name is written without braces and must match the placeholder in the row's path exactly:
// "tenant_id" goes with "{tenant_id}". The table test fails for a row that uses this subject on a
// path without that placeholder.
constexpr RouteSubject tenant_param{SubjectRule::TenantParam, "tenant_id"};
constexpr RouteSubject domain_param{SubjectRule::DomainParam, "domain_id"};
constexpr RouteSubject account_param{SubjectRule::AccountParam, "account_id"};
// Serves the single row DELETE /delegations/{delegation_id}, where the path carries neither a
// tenant nor an account id.
constexpr RouteSubject delegation_param{SubjectRule::DelegationParam, "delegation_id"};

// The group routes are tenant routes that a domain administrator reaches
// too: it creates, reads and changes the groups of its own domains only.
boost::asio::awaitable<http::Response> create_group(const AdminState& s, http::Request& r) {
  // The body is read here ahead of the real handler, because the address of the new group stands
  // only in the body and not in the path. The handler later receives the same request.
  auto body = co_await r.read_body();
  if (!body) co_return std::move(body).error();
  std::vector<std::string> addresses;
  // The document borrows the bytes of body, so body has to outlive it. The document itself ends
  // with this if statement, which is why the address is copied into a string of its own.
  if (auto doc = core::JsonDocument::parse_borrowed(*body); doc && doc->root().is_object())
    if (auto address = doc->root().find("address"); address && address->is_string())
      addresses.emplace_back(address->as_string());
  // This check has to finish before the handler runs, since the handler creates the group. An
  // empty result means go on; a response in it is the final answer. The list is moved away and
  // must not be used afterwards.
  if (auto refused = co_await refuse_unreached_addresses(s, r, std::move(addresses))) co_return std::move(*refused);
  co_return co_await groups_api::create_group(s.registry, r);
}
// Lists groups through a filter that decides for a record whether the caller reaches it. The reach
// check works with domain ids, so the domains are scanned once up front and indexed by name, which
// spares a lookup per group.
boost::asio::awaitable<http::Response> list_groups(const AdminState& s, http::Request& r) {
  // A group record may carry its domain by name only.
  auto scan = co_await s.domains.scan(std::numeric_limits<std::size_t>::max());
  // A failed scan ends the request. Going on with an empty index would judge groups that lack a
  // domain id as if they belonged to no domain.
  if (!scan) co_return problem_of(scan.error());
  // The tenant is part of the key on purpose. Say a group of t1 lies in a.test, and that domain
  // now belongs to t2: the index holds "t2 a.test", the lookup asks for "t1 a.test" and finds
  // nothing, so the group is not credited with a domain of another tenant.
  std::map<std::string, std::string, std::less<>> ids;  // "<tenant> <domain>" -> domain id
  for (const auto& d : scan->domains) ids.emplace(d.tenant + " " + d.domain, d.domain_id);
  // The filter holds references to the request and the index. Both live in this coroutine or its
  // caller, and awaiting the listing here keeps them alive until the last call of the filter.
  co_return co_await groups_api::list_groups(s.registry, r, [&r, &ids](const admin::GroupRecord& g) {
    // An id stored in the record takes precedence; the index is consulted only when it is empty.
    std::string domain_id = g.domain_id;
    if (domain_id.empty())
      if (auto found = ids.find(g.tenant_id + " " + g.domain); found != ids.end()) domain_id = found->second;
    // The id may still be empty here, when the domain is gone or has moved to another tenant. The
    // group is then judged by its tenant alone, the same treatment group_out_of_reach gives it.
    return reaches(r, admin::ResourceRef{g.tenant_id, domain_id});
  });
}
// The group named by the path lies in a domain the caller reaches; answered
// like a missing group otherwise. A group of the path's tenant left in a
// domain that moved to another tenant is reached as the tenant's own (by its
// tenant administrators), as the group list shows it.
boost::asio::awaitable<std::optional<http::Response>> group_out_of_reach(const AdminState& s, http::Request& r) {
  // An empty result of this function means the group may be handled. Without the parameter there
  // is nothing to check, so the request passes on to the handler.
  auto address = r.param("address");
  if (!address) co_return std::nullopt;
  auto tenant = r.param("tenant_id");
  // Only the registry lookup uses the lower-case form. The reach check and the not-found answer
  // below take the address as the path spelled it.
  auto entry = co_await s.registry.resolve_address(core::to_lower_full(*address));
  // A registry failure is reported as such, so that an outage does not look like a missing group.
  if (!entry) co_return problem_of(entry.error());
  // The pointer is null when the address is unknown or belongs to something other than a group. It
  // points into entry, which therefore has to stay in scope while g is used. Comparing the tenants
  // keeps the special case below to groups of the tenant in the path; the rest fall through to the
  // general check.
  if (const admin::GroupRecord* g = *entry ? (*entry)->group() : nullptr; g && tenant && g->tenant_id == *tenant) {
    // The domain is looked up by its name to learn who owns it now, which the group record cannot
    // tell.
    auto d = co_await s.domains.get_by_name(g->domain);
    if (!d) co_return problem_of(d.error());
    if (!*d || (*d)->tenant != g->tenant_id) {
      // The empty domain id makes this a question about the tenant only. The result can be an
      // error response, true or false, and the three are handled in turn.
      auto left = reaches(r, admin::ResourceRef{g->tenant_id, std::string()});
      if (!left) co_return std::move(left).error();
      if (*left) co_return std::nullopt;
      co_return groups_api::not_found(*address);
    }
  }
  // The ordinary path: the domain still belongs to the group's tenant, the address is no group, or
  // the path names a different tenant.
  auto reached = co_await reaches_address(s, r, *address);
  if (!reached) co_return std::move(reached).error();
  if (*reached) co_return std::nullopt;
  co_return groups_api::not_found(*address);
}
boost::asio::awaitable<http::Response> get_group(const AdminState& s, http::Request& r) {
  // Reading, changing and deleting a group share this guard. Any new route on a single group needs
  // it too, because the handlers in groups_api are given only the registry and the request, not
  // the state that the reach check uses.
  if (auto refused = co_await group_out_of_reach(s, r)) co_return std::move(*refused);
  co_return co_await groups_api::get_group(s.registry, r);
}
boost::asio::awaitable<http::Response> patch_group(const AdminState& s, http::Request& r) {
  // The guard must come before the handler: once the patch has run, a refusal could no longer undo
  // it.
  if (auto refused = co_await group_out_of_reach(s, r)) co_return std::move(*refused);
  co_return co_await groups_api::patch_group(s.registry, r);
}
boost::asio::awaitable<http::Response> delete_group(const AdminState& s, http::Request& r) {
  // As with the patch, nothing is deleted unless the guard lets the request through.
  if (auto refused = co_await group_out_of_reach(s, r)) co_return std::move(*refused);
  co_return co_await groups_api::delete_group(s.registry, r);
}

// A row holds the subject, the accepted scopes, the method, the path, the operation name and the
// handler. One of the scopes is enough, and their order is the order in which a 403 answer lists
// them. Paths leave out the prefix /admin/api. The group rows must name the wrappers above and not
// the groups_api functions, or the domain reach check would be skipped. A new row also changes the
// totals that the table test expects.
const RouteRule kAdminRoutes[] = {
    {account_param, {TenantAdmin}, "DELETE", "/accounts/{account_id}", "deleteAccount", jobs::delete_account},
    {tenant_param, {PlatformAdmin, ResellerAdmin, TenantAdmin}, "GET", "/usage/tenants/{tenant_id}", "getTenantUsage", usage::get_tenant_usage},
    {tenant_param, {TenantAdmin}, "POST", "/tenants/{tenant_id}/accounts/bulk", "bulkProvisionAccounts", jobs::bulk_provision_accounts},
    {handler_scoped, {PlatformAdmin, TenantAdmin}, "GET", "/jobs", "listJobs", jobs::list_jobs},
    {handler_scoped, {PlatformAdmin, TenantAdmin, HelpdeskRead}, "GET", "/jobs/{job_id}", "getJob", jobs::get_job},
    {platform_wide, {MailopsRead}, "GET", "/ops/overview", "getOpsOverview", ops::get_overview},
    {platform_wide, {MailopsRead}, "GET", "/ops/alerts", "getOpsAlerts", ops::get_alerts},
    {platform_wide, {MailopsRead, PlatformAdmin}, "GET", "/mailops/queue/messages", "searchOutboundQueue", ops::search_queue},
    {platform_wide, {MailopsRead, PlatformAdmin}, "GET", "/mailops/queue/messages/{queue_id}", "getQueueMessage", ops::get_queue_message},
    {platform_wide, {MailopsWrite, PlatformAdmin}, "DELETE", "/mailops/queue/messages/{queue_id}", "cancelQueueMessage", ops::cancel_queue_message},
    {platform_wide, {MailopsWrite, PlatformAdmin}, "POST", "/mailops/queue/messages/{queue_id}/retry", "retryQueueMessage", ops::retry_queue_message},
    {platform_wide, {MailopsRead, PlatformAdmin}, "GET", "/mailops/queue/status", "getQueueStatus", ops::get_queue_pause},
    {platform_wide, {MailopsWrite, PlatformAdmin}, "PUT", "/mailops/queue/status", "setQueueStatus", ops::set_queue_pause},
    {platform_wide, {MailopsRead, HelpdeskRead, PlatformAdmin}, "GET", "/mailops/trace/{message_id}", "traceMessage", ops::trace_message},
    {platform_wide, {MailopsRead}, "GET", "/ops/deliverability", "getOpsDeliverability", ops::get_deliverability},
    {platform_wide, {PlatformAdmin}, "GET", "/settings", "listPlatformSettings", settings_api::get_platform_settings},
    {platform_wide, {PlatformAdmin}, "PUT", "/settings/{key}", "setPlatformSetting", settings_api::set_platform_setting},
    {platform_wide, {PlatformAdmin}, "DELETE", "/settings/{key}", "clearPlatformSetting", settings_api::clear_platform_setting},
    {platform_wide, {PlatformAdmin}, "GET", "/domains", "listAllDomains", domains_api::list_all_domains},
    {platform_wide, {PlatformAdmin}, "POST", "/domains", "createAnyDomain", domains_api::create_any_domain},
    {tenant_param, {TenantAdmin, DomainAdmin, HelpdeskRead}, "GET", "/tenants/{tenant_id}/domains", "listDomains", domains_api::list_tenant_domains},
    {tenant_param, {TenantAdmin}, "POST", "/tenants/{tenant_id}/domains", "createDomain", domains_api::create_tenant_domain},
    {domain_param, {TenantAdmin}, "DELETE", "/domains/{domain_id}", "removeDomain", domains_api::remove_domain},
    {domain_param, {TenantAdmin, DomainAdmin, HelpdeskRead}, "GET", "/domains/{domain_id}", "getDomain", domains_api::get_domain},
    {domain_param, {TenantAdmin, DomainAdmin}, "PATCH", "/domains/{domain_id}", "updateDomain", domains_api::update_domain},
    {domain_param, {TenantAdmin, DomainAdmin, HelpdeskRead}, "GET", "/domains/{domain_id}/dns-records", "getExpectedDnsRecords", domains_api::expected_dns_records},
    {domain_param, {TenantAdmin, PlatformAdmin}, "POST", "/domains/{domain_id}/dkim/rotate", "rotateDkimKey", domains_api::rotate_dkim},
    {domain_param, {TenantAdmin, DomainAdmin}, "POST", "/domains/{domain_id}/ownership", "verifyDomainOwnership", domains_api::verify_ownership},
    {unaddressed, {TenantAdmin, DomainAdmin}, "POST", "/domains/verify", "verifyDomain", domains_api::verify_domain},
    {domain_param, {TenantAdmin, DomainAdmin}, "GET", "/domains/{domain_id}/dns/audit", "getDomainDnsAudit", dns_api::get_domain_dns_audit},
    {domain_param, {TenantAdmin, DomainAdmin}, "GET", "/domains/{domain_id}/dns", "getDomainDns", dns_api::get_domain_dns},
    {domain_param, {TenantAdmin, DomainAdmin}, "PUT", "/domains/{domain_id}/dns", "setDomainDns", dns_api::set_domain_dns},
    {domain_param, {TenantAdmin, DomainAdmin}, "PUT", "/domains/{domain_id}/dns/records", "putDomainDnsRecord", dns_api::put_domain_dns_record},
    {domain_param, {TenantAdmin, DomainAdmin}, "PUT", "/domains/{domain_id}/dns/ds", "setDomainDsPublished", dns_api::set_domain_ds_published},
    {domain_param, {TenantAdmin, DomainAdmin}, "DELETE", "/domains/{domain_id}/dns/records/{record_id}", "deleteDomainDnsRecord", dns_api::delete_domain_dns_record},
    {domain_param, {TenantAdmin, DomainAdmin}, "GET", "/domains/{domain_id}/encryption", "getDomainAtRestPolicy", domains_api::get_domain_encryption},
    {domain_param, {TenantAdmin, DomainAdmin}, "PUT", "/domains/{domain_id}/encryption", "setDomainAtRestPolicy", domains_api::set_domain_encryption},
    {domain_param, {TenantAdmin, DomainAdmin}, "GET", "/domains/{domain_id}/settings", "getDomainSettings", settings_api::get_domain_settings},
    {domain_param, {TenantAdmin, DomainAdmin}, "PUT", "/domains/{domain_id}/settings/{key}", "setDomainSetting", settings_api::set_domain_setting},
    {domain_param, {TenantAdmin, DomainAdmin}, "DELETE", "/domains/{domain_id}/settings/{key}", "clearDomainSetting", settings_api::clear_domain_setting},
    {unaddressed, {PlatformAdmin, ResellerAdmin, TenantAdmin}, "GET", "/plans", "listPlans", plans::list_plans},
    {platform_wide, {PlatformAdmin}, "POST", "/plans", "createPlan", plans::create_plan},
    {unaddressed, {PlatformAdmin, ResellerAdmin, TenantAdmin}, "GET", "/plans/{plan_id}", "getPlan", plans::get_plan},
    {platform_wide, {PlatformAdmin}, "PATCH", "/plans/{plan_id}", "updatePlan", plans::update_plan},
    {platform_wide, {PlatformAdmin}, "DELETE", "/plans/{plan_id}", "deletePlan", plans::delete_plan},
    {platform_wide, {PlatformAdmin, ResellerAdmin}, "GET", "/tenants", "listTenants", accounts_api::list_tenants},
    {platform_wide, {PlatformAdmin, ResellerAdmin}, "POST", "/tenants", "createTenant", accounts_api::create_tenant},
    {tenant_param, {PlatformAdmin, ResellerAdmin, TenantAdmin, HelpdeskRead}, "GET", "/tenants/{tenant_id}", "getTenant", accounts_api::get_tenant},
    {tenant_param, {PlatformAdmin, ResellerAdmin}, "PATCH", "/tenants/{tenant_id}", "updateTenant", lifecycle_api::patch_tenant},
    {tenant_param, {PlatformAdmin}, "DELETE", "/tenants/{tenant_id}", "deprovisionTenant", lifecycle_api::deprovision_tenant},
    {tenant_param, {TenantAdmin, DomainAdmin, HelpdeskRead}, "GET", "/tenants/{tenant_id}/accounts", "listAccounts", accounts_api::list_accounts},
    {tenant_param, {TenantAdmin, DomainAdmin}, "POST", "/tenants/{tenant_id}/accounts", "createAccount", accounts_api::create_account},
    {tenant_param, {TenantAdmin, DomainAdmin, HelpdeskRead}, "GET", "/tenants/{tenant_id}/groups", "listGroups", list_groups},
    {tenant_param, {TenantAdmin, DomainAdmin}, "POST", "/tenants/{tenant_id}/groups", "createGroup", create_group},
    {tenant_param, {TenantAdmin, DomainAdmin, HelpdeskRead}, "GET", "/tenants/{tenant_id}/groups/{address}", "getGroup", get_group},
    {tenant_param, {TenantAdmin, DomainAdmin}, "PATCH", "/tenants/{tenant_id}/groups/{address}", "updateGroup", patch_group},
    {tenant_param, {TenantAdmin, DomainAdmin}, "DELETE", "/tenants/{tenant_id}/groups/{address}", "deleteGroup", delete_group},
    {tenant_param, {TenantAdmin, PlatformAdmin}, "GET", "/tenants/{tenant_id}/delegations", "listDelegations", lifecycle_api::list_tenant_delegations},
    {tenant_param, {TenantAdmin, PlatformAdmin}, "POST", "/tenants/{tenant_id}/delegations", "createDelegation", lifecycle_api::create_tenant_delegation},
    {delegation_param, {TenantAdmin, PlatformAdmin}, "DELETE", "/delegations/{delegation_id}", "revokeDelegation", lifecycle_api::revoke_one_delegation},
    {account_param, {TenantAdmin, DomainAdmin, HelpdeskRead}, "GET", "/accounts/{account_id}", "getAccount", accounts_api::get_account},
    {account_param, {TenantAdmin, DomainAdmin}, "PATCH", "/accounts/{account_id}", "updateAccount", accounts_api::patch_account},
    {account_param, {TenantAdmin, ComplianceWrite}, "POST", "/accounts/{account_id}/restores", "restoreMailbox", jobs::restore_mailbox},
    {account_param, {TenantAdmin, DomainAdmin, HelpdeskRead}, "GET", "/accounts/{account_id}/acl", "getMailboxAcl", sharing_api::get_account_acl},
    {account_param, {TenantAdmin, DomainAdmin}, "PUT", "/accounts/{account_id}/acl", "setMailboxAcl", sharing_api::set_account_acl},
    {account_param, {TenantAdmin, DomainAdmin}, "DELETE", "/accounts/{account_id}/acl", "deleteMailboxAcl", sharing_api::delete_account_acl},
    {account_param, {TenantAdmin, DomainAdmin, PlatformAdmin}, "PUT", "/accounts/{account_id}/status", "setAccountStatus", accounts_api::set_account_status},
    {account_param, {TenantAdmin, HelpdeskWrite}, "PUT", "/accounts/{account_id}/password", "setAccountPassword", accounts_api::set_account_password},
    {account_param, {TenantAdmin, DomainAdmin, HelpdeskRead}, "GET", "/accounts/{account_id}/sieve", "getAccountSieve", accounts_api::get_account_sieve},
    {account_param, {TenantAdmin, DomainAdmin}, "PUT", "/accounts/{account_id}/sieve", "setAccountSieve", accounts_api::set_account_sieve},
    {handler_scoped, {PlatformAdmin, TenantAdmin, DomainAdmin}, "GET", "/webhooks", "listWebhookEndpoints",
     webhooks_api::list_webhook_endpoints},
    {handler_scoped, {PlatformAdmin, TenantAdmin, DomainAdmin}, "POST", "/webhooks", "createWebhookEndpoint",
     webhooks_api::create_webhook_endpoint},
    {handler_scoped, {PlatformAdmin, TenantAdmin, DomainAdmin}, "DELETE", "/webhooks/{webhook_id}", "deleteWebhookEndpoint",
     webhooks_api::delete_webhook_endpoint},
    {handler_scoped, {PlatformAdmin, TenantAdmin, DomainAdmin}, "GET", "/webhooks/{webhook_id}/deliveries", "listWebhookDeliveries",
     webhooks_api::list_webhook_deliveries},
};

}  // namespace

// The span refers to a static array, so it and the rows in it stay valid for the life of the
// program. The router registers its routes from this same list, so a route cannot be served
// without having its rule.
std::span<const RouteRule> admin_routes() { return kAdminRoutes; }

}  // namespace mirvak::adminapi::authz
