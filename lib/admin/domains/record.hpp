// DomainRecord: the stored form of one hosted mail domain, one compact JSON
// document kept under the tenant's domain key, the global name index and the
// global id index (the same bytes under all three).
//
// Every component that reads or writes a hosted domain uses this one reader
// and writer. The reader is strict: a repeated key, a wrong JSON type, a word
// outside an enumeration or anything but white space after the object makes
// the record undecodable; unknown keys are skipped (and lost on the next
// write). Only `domain` and `tenant` are required.
//
// Ownership: a domain a tenant adds carries an `ownership` member holding the
// token the tenant publishes in DNS to prove the domain is theirs; until
// that proof is seen (or the platform operator vouches for the domain) the
// domain routes no mail. A record without the member was written before
// ownership was proved this way, or by the platform's own seeding, and
// counts as proved: those domains already received mail here.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "settings/settings_map.hpp"

namespace mirvak::admin {

// Evidence that the domain's DKIM public key was seen published in DNS.
struct DkimPublished {
  std::string selector;
  std::uint64_t verified_at = 0;  // Unix seconds
  friend bool operator==(const DkimPublished&, const DkimPublished&) = default;
};

// The domain's at-rest encryption mandate.
enum class DomainAtRest { Optional, Required };
// Whether the platform's own DNS servers serve the domain's zone.
enum class DnsMode { External, Internal };
// An operator's override of the derived status.
enum class OperatorStatus { Disabled };
// How a domain's ownership was proved.
enum class OwnershipProof { Dns, Operator };

constexpr std::array<std::pair<DomainAtRest, std::string_view>, 2> json_enum_names(DomainAtRest) {
  return {{{DomainAtRest::Optional, "optional"}, {DomainAtRest::Required, "required"}}};
}
constexpr std::array<std::pair<DnsMode, std::string_view>, 2> json_enum_names(DnsMode) {
  return {{{DnsMode::External, "external"}, {DnsMode::Internal, "internal"}}};
}
constexpr std::array<std::pair<OperatorStatus, std::string_view>, 1> json_enum_names(OperatorStatus) {
  return {{{OperatorStatus::Disabled, "disabled"}}};
}
constexpr std::array<std::pair<OwnershipProof, std::string_view>, 2> json_enum_names(OwnershipProof) {
  return {{{OwnershipProof::Dns, "dns"}, {OwnershipProof::Operator, "operator"}}};
}

// The TXT record that proves ownership: at kOwnershipLabel + "." + domain, the
// text kOwnershipPrefix + token.
inline constexpr std::string_view kOwnershipLabel = "_mirvak-verification";
inline constexpr std::string_view kOwnershipPrefix = "mirvak-verification=";

// The proof of a domain's ownership, or the token still awaiting it.
struct DomainOwnership {
  std::string token;                         // "token"; empty when the operator vouched without one
  std::optional<OwnershipProof> verified_by;  // "verifiedBy"; none while the proof is pending
  std::uint64_t verified_at = 0;             // "verifiedAt", Unix seconds; written once proved
  bool verified() const { return verified_by.has_value(); }
  friend bool operator==(const DomainOwnership&, const DomainOwnership&) = default;
};

struct DomainRecord {
  std::string domain_id;                        // "domainId"; empty until the first write fills it
  std::string domain;                           // "domain"; required
  std::string tenant;                           // "tenant"; required
  std::vector<std::string> selectors;           // "selectors"; always written
  std::string active_selector;                  // written only when not empty
  std::optional<DkimPublished> dkim_published;  // written only when present
  std::uint64_t created_at = 0;                 // Unix seconds of the first write
  DomainAtRest at_rest = DomainAtRest::Optional;
  settings::SettingsMap settings;               // written only when not empty
  DnsMode dns_mode = DnsMode::External;         // written only when Internal
  std::optional<OperatorStatus> status_override;
  std::optional<DomainOwnership> ownership;     // written only when present; none: proved (see above)

  // Whether mail for the domain is routed to its tenant's mailboxes: its
  // ownership is proved (or predates the proof).
  bool ownership_verified() const { return !ownership || ownership->verified(); }

  // The compact JSON text, members in their fixed order.
  std::string encode() const;
  // The record, or nothing for any input the reader refuses.
  static std::optional<DomainRecord> decode(std::string_view bytes);
  // The same reader with its refusal: the first problem met and its line and column.
  static std::expected<DomainRecord, core::JsonError> read(std::string_view bytes);

  friend bool operator==(const DomainRecord&, const DomainRecord&) = default;
};

void json_fields(core::JsonFields& f, DkimPublished& p);
void write_json(core::JsonWriter& w, const DkimPublished& p);
void json_fields(core::JsonFields& f, DomainOwnership& o);
void write_json(core::JsonWriter& w, const DomainOwnership& o);
void json_fields(core::JsonFields& f, DomainRecord& r);
void write_json(core::JsonWriter& w, const DomainRecord& r);

// What the mail paths need of a stored record, read without requiring the
// whole record to decode (a record the strict reader refuses still routes as
// it did): its tenant, whether an operator disabled it, and whether its
// ownership is proved.
struct StoredDomainRouting {
  std::string tenant;
  bool disabled = false;
  bool ownership_verified = true;
};
StoredDomainRouting stored_domain_routing(std::string_view bytes);

// A fresh ownership token: 32 lower-case hex digits from the system's random source.
std::string new_ownership_token();

}  // namespace mirvak::admin
