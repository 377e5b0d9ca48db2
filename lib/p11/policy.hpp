// Whether an account's mail must be encrypted at rest, and by whose demand:
// the account's hosted domain (its record's atRest "required") and the
// account holder (the key ring's opt-in), combined by the registry entry
// "security.at_rest_encryption_required". Nothing is cached: every
// resolution reads the store afresh.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "msa/hooks.hpp"
#include "p11/keys.hpp"
#include "store/store.hpp"

namespace mirvak::p11 {

// 2 x (the domain requires it) + (the holder opted in).
enum class RequiredBy : std::uint8_t { None = 0, Account = 1, Domain = 2, DomainAndAccount = 3 };
// "none", "account", "domain", "domain+account".
std::string_view required_by_word(RequiredBy r);

struct AtRestDecision {
  bool has_usable_key = false;  // an active key; looked up only when required
  RequiredBy required_by = RequiredBy::None;
  friend bool operator==(const AtRestDecision&, const AtRestDecision&) = default;
};

// The account's domain, lower-cased A-Z: the text after the last "@" when
// something follows it, else the tenant identifier when not empty, else none.
std::optional<std::string> domain_of(std::string_view tenant, std::string_view account);
RequiredBy source_of(bool domain_requires, bool opted_in);

class AtRestPolicy {
 public:
  explicit AtRestPolicy(const store::Store& store);

  // KeyError::Store for the ring, KeyError::DomainPolicy for the domain.
  boost::asio::awaitable<std::expected<AtRestDecision, KeyError>> resolve(std::string tenant,
                                                                          std::string account) const;
  // The decision with the ring's active keys (empty when not required),
  // both from one read of the ring: the keys a copy is sealed to are those
  // the decision saw.
  struct WithKeys {
    AtRestDecision decision;
    std::vector<UserKey> active;
  };
  boost::asio::awaitable<std::expected<WithKeys, KeyError>> resolve_with_keys(std::string tenant,
                                                                              std::string account) const;
  boost::asio::awaitable<std::expected<bool, KeyError>> domain_policy(std::string tenant, std::string account) const;

 private:
  kv::Database db_;
  KeyRing ring_;
};

// The policy as the SMTP recipient gate and the assistant's status source
// ask it (msa/hooks.hpp): mode = the RequiredBy value.
class PolicySource : public msa::AtRestPolicy {
 public:
  explicit PolicySource(const store::Store& store) : policy_(store) {}
  boost::asio::awaitable<std::expected<msa::AtRestResolution, std::string>> resolve(std::string tenant,
                                                                                   std::string account) override;

 private:
  p11::AtRestPolicy policy_;
};

}  // namespace mirvak::p11
