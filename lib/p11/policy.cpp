// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "p11/policy.hpp"

#include "admin/domains/registry.hpp"
#include "core/text.hpp"
#include "settings/registry.hpp"

namespace mirvak::p11 {

namespace asio = boost::asio;

std::string_view required_by_word(RequiredBy r) {
  switch (r) {
    case RequiredBy::None: return "none";
    case RequiredBy::Account: return "account";
    case RequiredBy::Domain: return "domain";
    case RequiredBy::DomainAndAccount: return "domain+account";
  }
  return "none";
}

std::optional<std::string> domain_of(std::string_view tenant, std::string_view account) {
  const auto at = account.rfind('@');
  std::string_view domain;
  if (at != std::string_view::npos && at + 1 < account.size())
    domain = account.substr(at + 1);
  else if (!tenant.empty())
    domain = tenant;
  else
    return std::nullopt;
  return core::ascii_lower(domain);
}

RequiredBy source_of(bool domain_requires, bool opted_in) {
  const settings::Resolved r = settings::registry::AT_REST_REQUIRED.resolve(
      std::nullopt, settings::Layer{settings::Value::Bool(domain_requires), false}, settings::Value::Bool(opted_in));
  // The cast relies on the numbering of RequiredBy: the domain counts 2 and the account 1, so both
  // together give 3, DomainAndAccount. Renumbering the enum would silently change the answer.
  return static_cast<RequiredBy>((r.on_domain ? 2 : 0) + (r.on_account ? 1 : 0));
}

AtRestPolicy::AtRestPolicy(const store::Store& store) : db_(store.db()), ring_(store.db()) {}

asio::awaitable<std::expected<bool, KeyError>> AtRestPolicy::domain_policy(std::string tenant,
                                                                         std::string account) const {
  auto domain = domain_of(tenant, account);
  // With neither an account domain nor a tenant there is no domain to demand anything; the
  // holder's opt-in still counts in resolve_with_keys.
  if (!domain) co_return false;
  auto record = co_await admin::DomainRegistry(db_).get_by_name(*domain);
  // A failed read goes back as an error and is not taken as false, which would make a demanding
  // domain look optional. A domain without a record does give false.
  if (!record) co_return std::unexpected(KeyError::domain_policy(*domain, record.error().to_string()));
  co_return *record && (*record)->at_rest == admin::DomainAtRest::Required;
}

asio::awaitable<std::expected<AtRestPolicy::WithKeys, KeyError>> AtRestPolicy::resolve_with_keys(
    std::string tenant, std::string account) const {
  auto ring = co_await ring_.load(tenant, account);
  if (!ring) co_return std::unexpected(KeyError::store(std::move(ring).error()));
  auto domain = co_await domain_policy(tenant, account);
  if (!domain) co_return std::unexpected(std::move(domain).error());
  WithKeys out;
  out.decision.required_by = source_of(*domain, ring->opted_in);
  // A false has_usable_key therefore means a lack of keys only when required_by is not None.
  if (out.decision.required_by == RequiredBy::None) co_return out;
  // The active keys are moved out of the ring loaded above, so ring->keys must not be read after
  // this loop.
  for (UserKey& k : ring->keys)
    if (k.active) out.active.push_back(std::move(k));
  out.decision.has_usable_key = !out.active.empty();
  co_return out;
}

asio::awaitable<std::expected<AtRestDecision, KeyError>> AtRestPolicy::resolve(std::string tenant,
                                                                              std::string account) const {
  auto r = co_await resolve_with_keys(std::move(tenant), std::move(account));
  if (!r) co_return std::unexpected(std::move(r).error());
  co_return r->decision;
}

asio::awaitable<std::expected<msa::AtRestResolution, std::string>> PolicySource::resolve(std::string tenant,
                                                                                        std::string account) {
  auto d = co_await policy_.resolve(std::move(tenant), std::move(account));
  if (!d) co_return std::unexpected(d.error().to_string());
  // The number carries the RequiredBy values 0 to 3 over to msa, so they are part of that
  // interface.
  co_return msa::AtRestResolution{static_cast<std::uint8_t>(d->required_by), d->has_usable_key};
}

}  // namespace mirvak::p11
