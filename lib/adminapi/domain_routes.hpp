// Handlers of the hosted-domain admin routes. The admin router serves them
// under "/admin/api" behind the bearer and authorization layers, which decide
// who may call them; the handlers check no grant themselves.
//
//   GET    /domains                            every domain of this cell, checked live
//   POST   /domains                            add a domain (tenant by id or name)
//   GET    /tenants/{tenant_id}/domains        one tenant's domains (no DNS check)
//   POST   /tenants/{tenant_id}/domains        add a domain to that tenant
//   GET    /domains/{domain_id}                detail with live status
//   DELETE /domains/{domain_id}[?purgeKeys=]   removal (refused while accounts remain)
//   PATCH  /domains/{domain_id}                the operator's status override
//   POST   /domains/verify                     check any name in DNS (a hosted one against its own
//                                              DKIM keys), stores nothing
//   GET    /domains/{domain_id}/dns-records    the records to publish, with their live state
//   POST   /domains/{domain_id}/ownership      prove the domain's ownership by its DNS record
//   POST   /domains/{domain_id}/dkim/rotate    one DKIM rollover step
//   GET    /domains/{domain_id}/encryption     at-rest policy and readiness
//   PUT    /domains/{domain_id}/encryption     set the at-rest policy
//
// The add routes and the tenant listing answer 200 with {"ok":..} or
// {"error":..} objects; the others answer problem documents on failure.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "admin/domains/record.hpp"
#include "adminapi/frame.hpp"
#include "core/json.hpp"
#include "http/message.hpp"

#include <string>
#include <vector>

namespace mirvak::adminapi::domains_api {

// POST /domains and POST /tenants/{tenant_id}/domains; the registry checks
// the name and the selectors.
struct AddDomainBody {
  std::string domain;
  std::string tenant;
  std::vector<std::string> selectors;
  bool verified = false;  // POST "/domains" only: the operator vouches for the domain's ownership
};
inline void json_fields(core::JsonFields& f, AddDomainBody& b) {
  f.required("domain", b.domain);
  f.optional("tenant", b.tenant);
  f.optional("selectors", b.selectors);
  f.optional("verified", b.verified);
}

// PUT /domains/{domain_id}/encryption.
struct SetDomainEncryption {
  admin::DomainAtRest policy = admin::DomainAtRest::Optional;
  bool acknowledge = false;
};
inline void json_fields(core::JsonFields& f, SetDomainEncryption& b) {
  f.required("policy", b.policy);
  f.optional("acknowledgeMailWillBeRefused", b.acknowledge);
}

using Handler = boost::asio::awaitable<http::Response>;

Handler list_all_domains(const AdminState& s, http::Request& r);
Handler create_any_domain(const AdminState& s, http::Request& r);
Handler list_tenant_domains(const AdminState& s, http::Request& r);
Handler create_tenant_domain(const AdminState& s, http::Request& r);
Handler get_domain(const AdminState& s, http::Request& r);
Handler remove_domain(const AdminState& s, http::Request& r);
Handler update_domain(const AdminState& s, http::Request& r);
Handler verify_domain(const AdminState& s, http::Request& r);
Handler expected_dns_records(const AdminState& s, http::Request& r);
Handler rotate_dkim(const AdminState& s, http::Request& r);
Handler verify_ownership(const AdminState& s, http::Request& r);
Handler get_domain_encryption(const AdminState& s, http::Request& r);
Handler set_domain_encryption(const AdminState& s, http::Request& r);

}  // namespace mirvak::adminapi::domains_api
