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

namespace mirvak::admin {

// One record of a zone: owner (dots as given), type mnemonic, TTL and the
// record data in zone-file presentation form.
struct ZoneRecord {
  std::string owner;
  std::string type;
  std::uint32_t ttl = 0;
  std::string data;
};

struct Zone {
  std::string origin;
  std::vector<ZoneRecord> records;
};

// The platform values a default zone is built from.
struct MailPlane {
  std::string mail_host;
  std::string mail_ipv4 = "127.0.0.1";
  std::vector<std::string> name_servers;
  std::vector<dkimkeys::DkimPublic> dkim;
  std::string dmarc_rua;
  std::string dmarc_policy = "none";
  std::string mta_sts_id = "1";
  std::optional<std::string> tlsrpt_rua;
  std::string hostmaster;
  std::uint32_t serial = 0;
};

// The plane of a hosted domain from the environment (MIRVAK_DNS_MAIL_HOST,
// MIRVAK_DNS_MAIL_IPV4, MIRVAK_DNS_NS, MIRVAK_DNS_DKIM_*, MIRVAK_DNS_DMARC_*,
// MIRVAK_DNS_MTA_STS_ID, MIRVAK_DNS_TLSRPT_RUA, MIRVAK_DNS_HOSTMASTER), with
// per-domain defaults for every unset or empty value.
MailPlane plane_for(std::string_view domain);
// The domain's default zone: SOA, NS, the mail host's A, MX, SPF, DMARC,
// DKIM, the service SRV records, MTA-STS, TLS-RPT when configured.
Zone generate_zone(std::string_view domain, const MailPlane& plane);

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
