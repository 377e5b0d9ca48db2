// A domain source over the stored hosted-domain records, for tests of the
// resolver that run on a real store without the admin registries.
#pragma once

#include "settings/resolver.hpp"

namespace mirvak::settings::testing {

// The "settings" member of a stored domain record: none when the record has
// no such member; an error when the record is not a JSON object with text
// members "domain" and "tenant", or the member is not a settings map.
std::expected<std::optional<SettingsMap>, std::string> domain_record_settings(std::string_view json);

// Domain records read from the hosted-domain name index of the store.
class StoredDomainSource : public DomainSource {
 public:
  explicit StoredDomainSource(kv::Database db) : db_(std::move(db)) {}
  boost::asio::awaitable<std::expected<std::optional<SettingsMap>, std::string>> domain_settings(
      std::string domain) const override;

 private:
  kv::Database db_;
};

}  // namespace mirvak::settings::testing
