// The registries as the settings resolver reads them: an account's own
// settings layer and the domain whose layer applies to it, and a hosted
// domain's layer.
#pragma once

#include "admin/domains/registry.hpp"
#include "admin/registry/registry.hpp"
#include "settings/resolver.hpp"

namespace mirvak::admin {

class RegistryAccountSource : public settings::AccountSource {
 public:
  explicit RegistryAccountSource(ProvisionRegistry registry) : registry_(std::move(registry)) {}

  // ---- settings::AccountSource ----
  boost::asio::awaitable<std::expected<std::optional<settings::AccountLayer>, std::string>> account(
      std::string address) const override;

 private:
  ProvisionRegistry registry_;
};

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
