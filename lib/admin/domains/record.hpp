// DomainRecord: the stored form of one hosted mail domain, one compact JSON
// document kept under the tenant's domain key, the global name index and the
// global id index (the same bytes under all three).
//
// Every component that reads or writes a hosted domain uses this one reader
// and writer. The reader is strict: a repeated key, a wrong JSON type, a word
// outside an enumeration or anything but white space after the object makes
// the record undecodable; unknown keys are skipped (and lost on the next
// write). Only `domain` and `tenant` are required.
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

constexpr std::array<std::pair<DomainAtRest, std::string_view>, 2> json_enum_names(DomainAtRest) {
  return {{{DomainAtRest::Optional, "optional"}, {DomainAtRest::Required, "required"}}};
}
constexpr std::array<std::pair<DnsMode, std::string_view>, 2> json_enum_names(DnsMode) {
  return {{{DnsMode::External, "external"}, {DnsMode::Internal, "internal"}}};
}
constexpr std::array<std::pair<OperatorStatus, std::string_view>, 1> json_enum_names(OperatorStatus) {
  return {{{OperatorStatus::Disabled, "disabled"}}};
}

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
void json_fields(core::JsonFields& f, DomainRecord& r);
void write_json(core::JsonWriter& w, const DomainRecord& r);

}  // namespace mirvak::admin
