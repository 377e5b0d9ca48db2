// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "sender_accounts.hpp"

#include "core/mailbox.hpp"

namespace mirvak::daemon {

boost::asio::awaitable<queue::Result<std::optional<queue::SenderMailbox>>> RegistrySenderAccounts::account_of(
    std::string /*tenant*/, std::string sender) {
  if (sender.find('\0') != std::string::npos) co_return std::optional<queue::SenderMailbox>{};
  auto coords = co_await registry_.mailbox_coords(sender);
  if (!coords) co_return std::unexpected(store::StoreError::fdb(coords.error().to_string()));
  // The return path of mail sent on for an account: its notices go to that
  // account, never back out to the address itself.
  if (!*coords)
    if (auto back = core::forward_return_owner(sender)) {
      coords = co_await registry_.mailbox_coords(std::move(*back));
      if (!coords) co_return std::unexpected(store::StoreError::fdb(coords.error().to_string()));
    }
  if (!*coords) co_return std::optional<queue::SenderMailbox>{};
  co_return std::optional<queue::SenderMailbox>(
      queue::SenderMailbox{std::move((*coords)->tenant_id), std::move((*coords)->address)});
}

}  // namespace mirvak::daemon
