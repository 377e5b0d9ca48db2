// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "sender_accounts.hpp"

namespace mirvak::daemon {

boost::asio::awaitable<queue::Result<std::optional<queue::SenderMailbox>>> RegistrySenderAccounts::account_of(
    std::string /*tenant*/, std::string sender) {
  if (sender.find('\0') != std::string::npos) co_return std::optional<queue::SenderMailbox>{};
  auto coords = co_await registry_.mailbox_coords(std::move(sender));
  if (!coords) co_return std::unexpected(store::StoreError::fdb(coords.error().to_string()));
  if (!*coords) co_return std::optional<queue::SenderMailbox>{};
  co_return std::optional<queue::SenderMailbox>(
      queue::SenderMailbox{std::move((*coords)->tenant_id), std::move((*coords)->address)});
}

}  // namespace mirvak::daemon
