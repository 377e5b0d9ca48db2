/*
 * Looks a domain up in the registry and passes its settings on to the resolver, keeping a failed
 * read, an unhosted domain and a found layer apart.
 */
#include "admin/domains/settings_source.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace mirvak::admin {

boost::asio::awaitable<std::expected<std::optional<settings::SettingsMap>, std::string>>
RegistryDomainSource::domain_settings(std::string domain) const {
  auto found = co_await domains_.get_by_name(std::move(domain));
  if (!found) co_return std::unexpected(found.error().to_string());
  // An unhosted domain is a success without a layer, not an error.
  if (!*found) co_return std::optional<settings::SettingsMap>{};
  co_return std::optional<settings::SettingsMap>(std::move((*found)->settings));
}

}  // namespace mirvak::admin
