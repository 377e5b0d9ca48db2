// The notification pass's view of who has a mailbox here: an envelope sender
// is looked up in the provisioning directory, so a sender written in another
// letter case, or an alias of an account, gets its bounces in that account's
// INBOX, and a sender without an account here (the original sender of a copy
// sent on for nobody, say) gets them as outbound mail with the null sender.
#pragma once

#include "admin/registry/registry.hpp"
#include "queue/queue.hpp"

namespace mirvak::daemon {

class RegistrySenderAccounts final : public queue::SenderAccounts {
 public:
  explicit RegistrySenderAccounts(admin::ProvisionRegistry registry) : registry_(std::move(registry)) {}

  // The account that owns `sender` (primary address or alias, any letter
  // case), with its own tenant: the directory's address index is
  // platform-wide, so that is where the sender's mail lives whatever tenant
  // the entry was queued under. None for a group address or an address
  // nobody holds here. A forward return address (core/mailbox.hpp) is the
  // account it leads back to.
  boost::asio::awaitable<queue::Result<std::optional<queue::SenderMailbox>>> account_of(std::string tenant,
                                                                                         std::string sender) override;

 private:
  admin::ProvisionRegistry registry_;
};

}  // namespace mirvak::daemon
