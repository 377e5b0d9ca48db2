// The account changes the admin job worker makes through the registry: the
// bulk import's lookup and update, and the removal of an account's
// provisioning rows at the end of its purge.
#include "admin/registry/registry.hpp"
#include "admin/registry/authfail_internal.hpp"

#include "admin/tokens/token_keys.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "core/unicode.hpp"
#include "store/keys/keyspace.hpp"
#include "store/writefence.hpp"

#include <algorithm>

namespace mirvak::admin {

using store::Keyspace;

namespace {

std::string lower(std::string_view s) { return core::to_lower_full(s); }

}  // namespace

Async<std::optional<AccountRecord>> ProvisionRegistry::account_by_address_for_bulk(std::string tenant_id,
                                                                                   std::string domain_id,
                                                                                   std::string local_part) const {
  const std::string key = Keyspace::domain_by_id(domain_id);
  auto stored = co_await db_.run([&](kv::Transaction& tr) -> Async<std::optional<std::string>> {
    auto v = co_await tr.get(key);
    if (!v) co_return std::unexpected(AdminError(v.error()));
    co_return std::move(*v);
  });
  if (!stored) co_return std::unexpected(std::move(stored).error());
  std::optional<std::string> domain;
  if (*stored)
    if (auto doc = core::JsonDocument::parse_borrowed(**stored); doc && doc->root().is_object()) {
      auto t = doc->root().find("tenant");
      auto d = doc->root().find("domain");
      // The row must name the caller's tenant. Another tenant's domain, a row that does not parse
      // and a missing row all leave `domain` unset and give the same refusal, so the answer does
      // not show that the id exists elsewhere.
      if (t && t->is_string() && t->as_string() == tenant_id && d && d->is_string())
        domain = std::string(d->as_string());
    }
  if (!domain) co_return std::unexpected(AdminError::invalid("unknown domainId: " + domain_id));
  co_return co_await account_by_address(lower(local_part) + "@" + lower(*domain));
}

// Works in three steps: read the account, revoke its delegations, then clear its rows in one
// transaction. An account that is already gone counts as success, so the purge can run again after
// it has finished.
Async<void> ProvisionRegistry::delete_account(std::string account_id) const {
  auto found = co_await account_by_id(account_id);
  if (!found) co_return std::unexpected(std::move(found).error());
  if (!*found) co_return std::expected<void, AdminError>{};
  const AccountRecord rec = std::move(**found);
  // Delegations are filed by address: the next holder of one of these
  // addresses must not inherit them. Removed first, so a failure leaves the
  // account for a rerun of the purge.
  std::vector<std::string> principals{rec.address};
  // The list is the account's own address followed by its aliases, because a delegation may be
  // filed under either. An error in the revocation ends the removal before the transaction below
  // starts.
  principals.insert(principals.end(), rec.aliases.begin(), rec.aliases.end());
  auto revoked = co_await revoke_delegations_of(std::move(principals), "", "");
  if (!revoked) co_return std::unexpected(std::move(revoked).error());
  // Time and event text are fixed once, before the retry loop, so every attempt enqueues the same
  // event. The time has whole seconds only: 1700000000 becomes 1700000000000.
  const std::uint64_t ms = now_secs() * 1000;
  std::string event;
  if (webhooks_) {
    core::JsonWriter d;
    d.begin_object();
    d.member("accountId", rec.id);
    d.member("address", rec.address);
    d.member("domain", rec.domain);
    d.member("domainId", rec.domain_id);
    d.member("tenantId", rec.tenant_id);
    d.end_object();
    event = webhooks::envelope(webhooks::EventKind::AccountDeleted, "tenant", rec.tenant_id, ms, d.view());
  }
  co_return co_await db_.run([&](kv::Transaction& tr) -> Async<void> {
    // The id row is read again inside the transaction. If another run, or an earlier attempt that
    // did commit, has removed it, nothing more is written and the account count is not lowered
    // twice.
    auto index = co_await tr.get(Keyspace::prov_account_id(rec.id));
    if (!index) co_return std::unexpected(AdminError(index.error()));
    if (!*index) co_return std::expected<void, AdminError>{};
    std::vector<std::string> addresses{rec.address};
    addresses.insert(addresses.end(), rec.aliases.begin(), rec.aliases.end());
    for (const auto& a : addresses) {
      tr.clear(Keyspace::prov_addr(a));
      detail::clear_authfail_of(tr, a);
      tr.clear(Keyspace::prov_migration(a));
      tr.clear(Keyspace::prov_sieve(a));
      tr.clear(Keyspace::prov_sieve_active(a));
      const std::string scripts = Keyspace::prov_sieve_script_prefix(a);
      // The range covers every key that continues the prefix with a byte below 0xff, which takes
      // in all UTF-8 script names.
      tr.clear_range(scripts, scripts + "\xff");
    }
    tr.clear(Keyspace::prov_account(rec.tenant_id, rec.address));
    tr.clear(Keyspace::prov_account_id(rec.id));
    tr.clear(Keyspace::prov_cred(rec.id));
    tr.clear(Keyspace::prov_recovery(rec.id));
    for (const std::string& prefix : {Keyspace::app_password_prefix(rec.id), Keyspace::prov_session_prefix(rec.id),
                                      Keyspace::prov_totp_recovery_prefix(rec.id)})
      tr.clear_range(prefix, Keyspace::prefix_end(prefix));
    tr.clear(Keyspace::spam_overlay_account(rec.tenant_id, rec.address));
    tr.clear(Keyspace::prov_totp(rec.id));
    auto ended = co_await tokens::clear_holder_tokens(tr, tokens::account_token_holder(rec.address));
    if (!ended) co_return std::unexpected(AdminError(ended.error()));
    // The counter is changed without being read. It relies on the id row check above: one removal,
    // one decrement.
    tr.atomic_add(Keyspace::prov_stats_accounts(), std::int64_t{-1});
    // Enqueued in the same transaction, so the event is stored only if the removal commits.
    if (webhooks_) webhooks_->enqueue_in_txn(tr, webhooks::EventKind::AccountDeleted, "tenant", rec.tenant_id, event, ms);
    co_return std::expected<void, AdminError>{};
  });
}

}  // namespace mirvak::admin
