// The domain listing: every hosted domain, each checked against live DNS
// while the listing runs (eight checks side by side, each within the
// verifier's bound), with the status derived from that check and the
// operator's override. The same pass keeps each domain's DKIM published-key
// evidence current. The listing route (GET "/domains") calls `list_domains`
// after its cell scope check and answers its JSON.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/dkimkeys/dkimkeys.hpp"
#include "admin/domains/registry.hpp"

namespace mirvak::admin {

// What a DKIM probe found under a selector.
enum class DkimMatch { NotChecked, Ours, Foreign, Absent, Unreachable };
std::string_view to_string(DkimMatch m);

struct DkimProbe {
  std::string selector;
  DkimMatch outcome = DkimMatch::NotChecked;
};

// The result of the live DNS check of a domain, compared with what the
// domain's expected records (expected.hpp) say it must publish: `mx` when an
// MX names the platform's exchanger, `spf` when the domain's one SPF record
// admits the platform by a mechanism the expected record gives; `dkim` when
// any probed selector carries a DKIM key record, `dkim_match` whether it is
// the domain's own key; `dmarc` and `mta_sts` when those records exist.
struct AuthStatus {
  bool mx = false, spf = false, dkim = false, dmarc = false, mta_sts = false;
  std::optional<std::string> dmarc_policy;
  std::optional<std::string> dkim_selector;
  std::optional<std::string> dkim_ours_selector;
  DkimMatch dkim_match = DkimMatch::NotChecked;
  std::vector<DkimProbe> probes;  // not written out
  // Members sorted by name; absent texts as null.
  std::string to_json() const;
};

// The live DNS check as the listing uses it (the resolver-backed verifier
// implements it). Never fails: DNS trouble shows in the flags.
class DomainDnsCheck {
 public:
  virtual ~DomainDnsCheck() = default;
  virtual boost::asio::awaitable<AuthStatus> verify_against(std::string domain, std::vector<std::string> selectors,
                                                            std::vector<dkimkeys::DkimPublic> own_keys) const = 0;
  // Whether the domain's ownership record (kOwnershipLabel, record.hpp)
  // holds the text kOwnershipPrefix + token. A check without DNS, and any
  // failed lookup, finds nothing.
  virtual boost::asio::awaitable<bool> ownership_published(std::string domain, std::string token) const;
  // The platform DKIM key (MIRVAK_DKIM_KEY under MIRVAK_DKIM_SELECTOR) when
  // `domain` is the platform domain it signs for: that domain's own key while
  // it has none in the key store. None otherwise.
  virtual std::optional<dkimkeys::DkimPublic> platform_key(std::string_view domain) const;
};

// The active selector first, then the other selectors in stored order.
std::vector<std::string> signing_first(const DomainRecord& record);

struct EvidenceAction {
  enum class Kind { Record, Withdraw, Keep };
  Kind kind = Kind::Keep;
  std::optional<DkimPublished> evidence;  // Record
  std::string reason;                     // Keep
};
EvidenceAction evidence_action(const AuthStatus& status, std::uint64_t now_secs,
                               const std::optional<DkimPublished>& stored);

// ("status", "statusSource") of a domain.
std::pair<std::string, std::string> derive_status(const DomainRecord& record, const AuthStatus& status);

// One listed domain: the record as scanned with its status and check.
std::string domain_view_json(const DomainRecord& record, const AuthStatus& status);

struct DomainListing {
  std::string cell;
  std::optional<std::string> error;  // the scan failed: no items
  std::vector<std::string> items;    // JSON objects, in name order
  // {"cell":..,"items":[..]} or {"cell":..,"error":..,"items":[]}
  std::string to_json() const;
};

// `cell`: the scope the route settled on.
boost::asio::awaitable<DomainListing> list_domains(DomainRegistry domains,
                                                   std::shared_ptr<const DomainDnsCheck> dns, std::string cell);

}  // namespace mirvak::admin
