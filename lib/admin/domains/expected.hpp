// The DNS records a hosted domain must publish, as GET
// "/domains/{domain_id}/dns-records" lists them: the domain's default zone
// (built from the platform's DNS plane, the values the platform's own zone
// build uses) restricted to the domain's names, with the zone's DKIM records
// replaced by the domain's own keys, each entry marked with what the live
// check found.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "admin/dkimkeys/dkimkeys.hpp"
#include "admin/domains/listing.hpp"
#include "dns/generate.hpp"

namespace mirvak::admin {

// The default zone and the DNS plane come from the DNS library: the same
// generator the zone build and mirvak-dnsd use.
using dns::MailPlane;
using dns::Zone;
using dns::dnsplane::plane_for;
using dns::generate::generate_zone;

struct ExpectedRecord {
  std::string record_type;
  std::string name;
  std::string value;
  std::string purpose;  // mx, spf, dkim, dmarc, mta_sts, tls_rpt, autodiscover, tlsa
  bool verified = false;
  bool checked = false;
  std::optional<std::string> note;
  // {"recordType","name","value","purpose","verified","checked"[,"note"]}
  std::string to_json() const;
};

// The domain's own DKIM keys, or why none can be shown.
struct OwnDkimUnavailable {
  std::string note;
};
using OwnDkim = std::variant<std::vector<dkimkeys::DkimPublic>, OwnDkimUnavailable>;

// The zone's records that belong to the domain, classified, then the DKIM entries.
std::vector<ExpectedRecord> records_for(const Zone& zone, std::string_view domain, const AuthStatus& status,
                                        const OwnDkim& own);

// The entry of the domain's ownership record: TXT kOwnershipPrefix + token at
// kOwnershipLabel below the domain, purpose "ownership", checked, verified
// when `published`.
ExpectedRecord ownership_record(std::string_view domain, std::string_view token, bool published);

// The list as a JSON array.
std::string expected_records_json(const std::vector<ExpectedRecord>& records);

}  // namespace mirvak::admin
