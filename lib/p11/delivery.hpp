// The store's at-rest transform: every copy the store is about to keep for
// an account whose mail must be encrypted is sealed to the account's active
// keys, kept as it came when its sender already encrypted it to one of those
// keys, or refused (permanently when the account has no usable key,
// temporarily when the policy, the keys or the encryption failed). A plain
// copy is never kept for such an account. Holds only a weak reference to the
// store, which owns it.
#pragma once

#include "p11/policy.hpp"
#include "store/atrest.hpp"
#include "store/store.hpp"

namespace mirvak::p11 {

class P11AtRest : public store::AtRest {
 public:
  explicit P11AtRest(const store::Store& store) : store_(store.weak()) {}

  boost::asio::awaitable<std::expected<std::optional<std::string>, store::AtRestError>> transform(
      std::string tenant, std::string account, std::string_view raw, store::MessageIds ids) override;
  boost::asio::awaitable<bool> opaque_for(std::string tenant, std::string account) override;

  // Whether encryption is required for the account, or why that is unknown.
  boost::asio::awaitable<std::expected<bool, std::string>> required_for(std::string tenant, std::string account);

 private:
  store::Store::Weak store_;
};

}  // namespace mirvak::p11
