// The account registry as the settings resolver reads it: an account's own
// settings layer and the domain whose layer applies to it (the domains' own
// layers: admin/domains/settings_source.hpp).
#pragma once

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

}  // namespace mirvak::admin
