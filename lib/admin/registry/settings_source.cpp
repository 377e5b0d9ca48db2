/*
 * Looks up an account by address in the registry and passes on only its domain and its settings.
 */
#include "admin/registry/settings_source.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace mirvak::admin {

boost::asio::awaitable<std::expected<std::optional<settings::AccountLayer>, std::string>>
RegistryAccountSource::account(std::string address) const {
  auto found = co_await registry_.account_by_address(std::move(address));
  if (!found) co_return std::unexpected(found.error().to_string());
  // An unknown address is a success that holds nothing, kept apart from a failed lookup above.
  if (!*found) co_return std::optional<settings::AccountLayer>{};
  co_return std::optional<settings::AccountLayer>(
      settings::AccountLayer{std::move((*found)->domain), std::move((*found)->settings)});
}

}  // namespace mirvak::admin
