// Adding and removing hosted domains: the operations behind the admin API's
// POST "/domains" and DELETE "/domains/{domain_id}", as a library the routes
// call. Neither builds HTTP answers; each answers a value the route turns
// into its status and JSON body. Handles and arguments are taken by value,
// so a call may outlive what its caller held.
//
// Adding normalises the name (names.hpp: A-label form, lower case; invalid
// names refused), resolves the tenant, and stores the record together with a
// first DKIM key minted through the key store, in one transaction. A new
// domain awaits the proof of its ownership (a fresh token to publish in DNS)
// unless the operator vouches for it; re-adding keeps the stored proof. Removing
// refuses while accounts of the tenant have addresses in the domain; the
// check, the audit entry, the clearing of the domain's DNS data and the
// deletion of its record share one transaction, so an account created
// meanwhile either stops the removal or is refused for want of its domain.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "admin/dkimkeys/master_key.hpp"
#include "admin/domains/registry.hpp"
#include "admin/domains/listing.hpp"
#include "admin/domains/public_suffix.hpp"
#include "admin/error.hpp"
#include "admin/registry/registry.hpp"

namespace mirvak::admin {


// The request body of POST "/domains".
struct AddDomain {
  std::string domain;
  std::string tenant;                  // a tenant id or a tenant name
  std::vector<std::string> selectors;  // empty: the selectors of the domain's DKIM keys
  // The platform operator vouches for the domain's ownership (POST "/domains"
  // only): it routes mail at once, without the DNS proof.
  bool verified = false;
};

// Always answered with status 200: {"domain","domainId","ok":true} or
// {"error","ok":false}.
struct AddDomainAnswer {
  bool ok = false;
  std::string domain;     // the stored (A-label) name
  std::string domain_id;
  std::string error;
  std::string to_json() const;
};

// The selector recorded when no DKIM key store is at hand and none is asked for.
inline constexpr std::string_view kDefaultSelector = "qvl1";

// `master`: the DKIM master key; when present the domain gets its first key
// ("qk1") unless it has one, in the transaction that stores the record.
boost::asio::awaitable<AddDomainAnswer> add_domain(DomainRegistry domains, ProvisionRegistry provision,
                                                   std::optional<MasterKey> master, AddDomain request);

// The request's tenant holds the domain as asked, or the answer is a
// refusal: a name another tenant has proved is refused (nothing is
// re-keyed); a name another tenant claims without a proof passes to this
// tenant when the operator vouches for it (`verified`), and is refused
// otherwise. The claim that gives way is dropped; its accounts stay.
//
// The same for one tenant's route (never `verified`): single-label names and
// public suffixes are refused, and a name another tenant claims without a
// proof passes to this tenant when `dns` finds this tenant's record
// (contested_claim_token) published; the refusal says what to publish.
boost::asio::awaitable<AddDomainAnswer> add_domain_for_tenant(DomainRegistry domains, ProvisionRegistry provision,
                                                              std::optional<MasterKey> master, AddDomain request,
                                                              std::shared_ptr<const DomainDnsCheck> dns);

// The ownership token a tenant publishes to take a name another tenant
// claims without a proof: the same for the same tenant and name, so that a
// record published once stays valid whoever claims the name meanwhile.
std::string contested_claim_token(std::string_view tenant, std::string_view ascii);

// The tenant id for a trimmed tenant text: the text itself when it is a
// tenant id, else the id the tenant-name index holds for it; the refusal
// text otherwise.
boost::asio::awaitable<std::expected<std::string, std::string>> resolve_tenant_id(
    ProvisionRegistry provision, std::string tenant);

struct RemoveDomainAnswer {
  enum class Kind { Removed, Refused, Failed };
  Kind kind = Kind::Failed;
  // Removed: status 200 with to_json().
  std::string domain;
  std::string domain_id;
  bool keys_purged = false;
  ZoneFootprint removed;
  // Refused: a problem document (404 "not found", 409 ...).
  int status = 0;
  std::string title;
  std::string detail;
  // Failed: answered through the admin frame's problem mapping.
  AdminError error;

  std::string note() const;
  // {"domain","domainId","keysPurged","note","ok":true,"removed":{...}}
  std::string to_json() const;
};

// `actor`: the caller as the audit trail names it ("client:<id>", ...).
boost::asio::awaitable<RemoveDomainAnswer> remove_domain(DomainRegistry domains, std::string domain_id,
                                                         std::string actor, bool purge_keys);

}  // namespace mirvak::admin
