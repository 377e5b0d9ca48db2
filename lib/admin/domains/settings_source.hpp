// The domain registry as the settings resolver reads it: a hosted domain's
// settings layer.
#pragma once

#include "admin/domains/registry.hpp"
#include "settings/resolver.hpp"

namespace mirvak::admin {

// A domain's layer is the "settings" member of its record; a record that does
// not decode reads as a domain that is not hosted.
class RegistryDomainSource : public settings::DomainSource {
 public:
  explicit RegistryDomainSource(DomainRegistry domains) : domains_(std::move(domains)) {}

  // ---- settings::DomainSource ----
  boost::asio::awaitable<std::expected<std::optional<settings::SettingsMap>, std::string>> domain_settings(
      std::string domain) const override;

 private:
  DomainRegistry domains_;
};

}  // namespace mirvak::admin
