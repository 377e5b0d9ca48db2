// lib/admin, the directory model: tenants, accounts, groups and the address
// index (registry/, this file), account tokens and invitations (account/),
// hosted domains (domains/), DKIM keys (dkimkeys/), webhooks, the records
// and store of admin jobs (jobs/), the plan catalogue (plans/), the usage
// figures (usage/), password hashing and the secret shapes (credentials/),
// grants and scopes (grants/) and the admin token records (tokens/), as
// plain values and store transactions. It includes core, kv, store,
// settings and net, and nothing of http/, auth/, cells/ or adminapi/ (the
// `layering` test and the configure step hold it to that).
//
// ProvisionRegistry: the shared handle through which every part of the server
// reaches tenants, accounts, groups, the address index, per-account Sieve
// scripts and admin idempotency keys.
//
// The handle is cheap to copy: copies share one database handle and the
// optional collaborators attached with the with_... builders at start-up.
// It is never changed after start-up. Every operation is a coroutine that
// runs its store transactions in the database's retry loop and reports
// failures as AdminError values; none of them blocks the calling thread
// (password hashing runs on the hashing pool).
#pragma once

#include "admin/error.hpp"
#include "admin/registry/records.hpp"
#include "admin/webhooks/registry.hpp"
#include "kv/database.hpp"
#include "settings/setting.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirvak::store {
class WriteFence;
}

namespace mirvak::admin {

template <class T>
using Async = boost::asio::awaitable<std::expected<T, AdminError>>;

// An external directory that owns the passwords of some addresses.
class ExternalDirectory {
 public:
  virtual ~ExternalDirectory() = default;
  // True when the directory authenticates this (lower-cased) address.
  virtual bool owns(std::string_view address) const = 0;
};

// The layer-cache key of an account's settings layer: "a", 0x00, the address
// with its ASCII letters lower-cased.
std::string account_key(std::string_view address);

enum class SieveDeleteOutcome { NotFound, Deleted, IsActive };
enum class SieveRenameOutcome { NotFound, Renamed, TargetExists };
struct SieveScriptEntry {
  std::string name;
  bool active = false;
  friend bool operator==(const SieveScriptEntry&, const SieveScriptEntry&) = default;
};

// Mailbox coordinates of an account: where the store keeps its mail.
struct MailboxCoords {
  std::string tenant_id;
  std::string address;  // the primary address
  friend bool operator==(const MailboxCoords&, const MailboxCoords&) = default;
};

// What an idempotency key holds.
struct IdemEntry {
  std::string kind;
  std::string resource_id;  // "?" while the claiming request has not finished
  // The digest of the claiming request's body (empty: an entry written
  // before keys were bound to bodies).
  std::string body_digest;
  friend bool operator==(const IdemEntry&, const IdemEntry&) = default;
};

// An address is short enough for every store key built from it: the
// account's keys with the longest mailbox path and a row suffix below them
// fit the store's key limit.
bool address_fits_store_keys(std::string_view tenant_id, std::string_view address);

// The shortest password an account takes, in bytes, and the refusal of a
// shorter one.
inline constexpr std::size_t kMinPasswordBytes = 8;
inline constexpr std::string_view kPasswordTooShort = "password too short (min 8 chars)";

// The pending marker of an idempotency entry.
inline constexpr std::string_view kIdemPending = "?";
// How long a pending claim holds its key: a request that ran that long
// without finishing has ended without giving the key up.
inline constexpr std::uint64_t kIdemPendingSecs = 60;

// What a domain is to a tenant: Held (hosted for the tenant, its ownership
// proved, vouched for by the platform, or stored before proofs), Unproved
// (hosted for the tenant, its proof pending), Elsewhere (another tenant holds
// it: the tenant's claim gave way to a proof) or Absent (not hosted here).
// Only a Held domain is one the tenant's accounts send as; an account in an
// Elsewhere domain no longer signs in.
enum class DomainStanding { Held, Unproved, Elsewhere, Absent };
std::string_view to_string(DomainStanding s);
// The standing from the domain index entry of the domain (none: no entry).
DomainStanding domain_standing_of(const std::optional<std::string>& stored, std::string_view tenant_id);

class ProvisionRegistry {
 public:
  explicit ProvisionRegistry(kv::Database db);

  // ---- Builders (start-up only; each returns a changed copy) ---------------
  // The webhook registry account changes stage their events with (none:
  // webhooks are off and no event is emitted).
  ProvisionRegistry with_webhooks(std::optional<webhooks::WebhookRegistry> webhooks) const;
  ProvisionRegistry with_ldap(std::shared_ptr<const ExternalDirectory> directory) const;
  // The write fence: writes for a paused tenant are refused.
  ProvisionRegistry with_write_fence(std::shared_ptr<const store::WriteFence> fence) const;
  // Called after a committed settings change with the layer-cache key of
  // each address of the account.
  ProvisionRegistry with_layer_invalidator(std::function<void(const std::string&)> invalidate) const;
  // How long an idempotency key is remembered (default 24 hours).
  ProvisionRegistry with_idempotency_ttl(std::chrono::seconds ttl) const;

  const kv::Database& database() const { return db_; }
  bool has_webhooks() const { return webhooks_.has_value(); }
  bool has_directory() const { return directory_ != nullptr; }
  // The external directory attached with with_ldap (none when there is no
  // directory); the credential checks take theirs from here.
  const std::shared_ptr<const ExternalDirectory>& directory() const { return directory_; }

  // ---- Address resolution and lookups ---------------------------------------
  // The owner of an address (lower-cased, nothing else): one key read.
  Async<std::optional<AddressEntry>> resolve_address(std::string address) const;
  // Only accounts: a group's address gives none.
  Async<std::optional<AccountRecord>> account_by_address(std::string address) const;
  // The account a person names (a login name, an ACL identifier): as
  // account_by_address, but an alias in another domain than the account's
  // own names it only while that domain is held by the account's tenant,
  // proved; at an unproved claim, or at a name that moved to another
  // tenant, it names nobody. (The account's own address names it whatever
  // its domain's standing: may an account in a moved domain sign in is
  // asked of the account.)
  Async<std::optional<AccountRecord>> account_by_name(std::string address) const;
  Async<std::optional<MailboxCoords>> mailbox_coords(std::string address) const;
  Async<std::optional<AccountRecord>> account_by_id(std::string id) const;
  // One page of a tenant's accounts in address order; limit 0 reads as 1,
  // above 200 as 200; `after` is the previous page's "nextCursor".
  Async<Page<AccountRecord>> list_accounts(std::string tenant_id, std::uint64_t limit,
                                           std::optional<std::string> after) const;
  Async<std::optional<TenantRecord>> get_tenant(std::string id) const;
  // The id the tenant-name index holds for exactly this name; none when
  // there is no entry.
  Async<std::optional<std::string>> tenant_id_by_name(std::string name) const;

  // What a domain is to a tenant (domain_standing_of), from one read of the
  // domain index.
  Async<DomainStanding> domain_standing(std::string tenant_id, std::string domain) const;

  // ---- Tenant creation (tenants.cpp) ---------------------------------------------
  // A new active tenant under the trimmed name with a fresh random id, the
  // plan id and the home cell "cell-dev-1". Refuses an empty name (Invalid
  // "tenant name must not be empty") and a name the index already holds
  // (Conflict "tenant name already exists: " + name, with the holder's id);
  // the check and both writes share one transaction.
  Async<TenantRecord> create_tenant(std::string name, std::string plan_id) const;
  // One page of the tenants of this store in id order; limit 0 reads as 1,
  // above 200 as 200; `after` is the previous page's "nextCursor" (an empty
  // one starts at the first tenant).
  Async<Page<TenantRecord>> list_tenants(std::uint64_t limit, std::optional<std::string> after) const;

  // ---- Tenant lifecycle and delegations (lifecycle.cpp) --------------------------
  // Sets the given fields of the tenant record and writes it back (also when
  // neither is given), in one transaction; none when the record is absent
  // or does not decode (nothing written).
  Async<std::optional<TenantRecord>> patch_tenant(std::string id, std::optional<TenantStatus> status,
                                                  std::optional<std::string> plan_id) const;
  // Removes the tenant record and, when it decodes, its name index entry,
  // in one transaction; false when there was no record.
  Async<bool> delete_tenant(std::string id) const;
  // The values of the first 512 rows of [begin, end), in key order.
  Async<std::vector<std::string>> scan_values(std::string begin, std::string end) const;
  // Writes the delegation's JSON under its primary key and both indexes.
  Async<void> create_delegation(std::string id, std::string principal_client_id, std::string tenant_id,
                                std::string json) const;
  // Removes the delegation: the primary key and, when it decodes, both index
  // entries; gives the record's JSON, none when there was nothing (or it did
  // not decode: only its primary key is cleared).
  Async<std::optional<std::string>> revoke_delegation(std::string id) const;
  // Removes, with both index entries, every delegation whose principal is one
  // of `principals` (compared without regard to letter case) or whose
  // subject is the domain `domain_id` (when not empty); gives how many went.
  // Runs in batches of one transaction each until none is left.
  Async<std::uint64_t> revoke_delegations_of(std::vector<std::string> principals, std::string principal_domain,
                                             std::string domain_id) const;

  // ---- Account creation and changes ------------------------------------------
  Async<AccountRecord> create_account_full(std::string tenant_id, std::string local_part,
                                           std::string domain, std::string domain_id,
                                           std::string display_name, std::vector<std::string> aliases,
                                           std::uint64_t quota_bytes) const;
  // The same for a hosted domain named by its id: the domain's record must
  // exist and belong to the tenant, else Invalid "unknown domainId: <id>".
  Async<AccountRecord> create_account_by_domain_id(std::string tenant_id, std::string local_part,
                                                   std::string domain_id, std::string display_name,
                                                   std::vector<std::string> aliases,
                                                   std::uint64_t quota_bytes) const;
  Async<std::optional<AccountRecord>> set_account_status(std::string account_id,
                                                         AccountStatus status) const;
  // False when no account has this id. The password is hashed on the
  // hashing pool and never logged.
  Async<bool> set_password(std::string account_id, std::string password) const;
  // Changes the display name, the quota and the aliases of an account (each
  // only when given) in one transaction that rewrites the record and the
  // address-index entry of every address. `aliases` is the complete new list,
  // already trimmed, lower-cased and free of repeats; the account's own
  // address is dropped from it. A new alias must be free in the address
  // index (Conflict "address already exists: <alias>") and lie in one of the
  // tenant's domains (Invalid); an alias given up loses its index entry and
  // its failed-login counter. None when no account has this id; Conflict
  // "account record is unreadable" for a stored record that does not decode.
  Async<std::optional<AccountRecord>> patch_account(std::string account_id,
                                                    std::optional<std::string> display_name,
                                                    std::optional<std::uint64_t> quota_bytes,
                                                    std::optional<std::vector<std::string>> aliases) const;
  // ---- Account changes of the job worker (account_jobs.cpp) -------------------
  // The account that owns local_part@<the domain named by domain_id>, both
  // lower-cased; Invalid "unknown domainId: <id>" when the tenant has no
  // domain of that id.
  Async<std::optional<AccountRecord>> account_by_address_for_bulk(std::string tenant_id, std::string domain_id,
                                                                  std::string local_part) const;
  // Removes an account's provisioning rows in one transaction: the index
  // entries, failure counters, migration records and Sieve scripts of each
  // address, the record, id index, credential, recovery data, application
  // passwords, sessions, second factor and spam overlay; the account count
  // falls by one and "account.deleted" is queued when webhooks are on. Done
  // also when no account has the id (nothing is written).
  Async<void> delete_account(std::string account_id) const;

  // Sets (layer present) or removes the account layer of one setting.
  Async<std::optional<AccountRecord>> set_account_setting(std::string address,
                                                          const settings::Setting& setting,
                                                          std::optional<settings::Layer> layer) const;

  // ---- The lookalike check -------------------------------------------------------
  // Refuses an address outside ASCII that looks like one the tenant already
  // has in the same domain: the same skeleton (core::address_skeleton of the
  // local part, or core::address_capital_skeleton: its capitals) as an
  // account's address or alias there, or a group's
  // (Conflict "<what> looks like an existing address: <address>"). ASCII
  // addresses are not compared, and the same address is no lookalike of
  // itself. Reads the tenant's accounts and groups. Every address the
  // registry stores (accounts, aliases, groups) passes it, and the
  // invisible-character check (invisible_character) before.
  Async<void> refuse_lookalike(std::string tenant_id, std::string address, std::string what) const;

  // ---- Groups ------------------------------------------------------------------
  Async<GroupRecord> create_group(std::string tenant_id, std::string address, std::string owner,
                                  std::string display_name, std::vector<std::string> members,
                                  Posting posting) const;
  // Replaces the members (normalised by the caller), the posting policy and
  // the display name, each only when given, of the tenant's group at this
  // (normalised) address; both stored copies change together. None when the
  // tenant has no group there. Members that lead back to the group through
  // nested groups are refused (Invalid "a group cannot be its own member").
  Async<std::optional<GroupRecord>> update_group(std::string tenant_id, std::string address,
                                                 std::optional<std::vector<std::string>> members,
                                                 std::optional<Posting> posting,
                                                 std::optional<std::string> display_name) const;
  // Removes the tenant's group at this (normalised) address and its
  // address-index entry; false when there was none.
  Async<bool> delete_group(std::string tenant_id, std::string address) const;
  // One page of a tenant's groups in address order; limit 0 reads as 1,
  // above 200 as 200; `after` is the previous page's "nextCursor".
  Async<Page<GroupRecord>> list_groups(std::string tenant_id, std::uint64_t limit,
                                       std::optional<std::string> after) const;

  // ---- Sieve scripts -----------------------------------------------------------
  // The delivery copy: the text of the active script of an address.
  Async<std::optional<std::string>> get_sieve(std::string address) const;
  // Replaces the active script of an account (by id) with `text`, stored as
  // the named script kManagedSieveName and made the active one, so that
  // ManageSieve lists and gives the script delivery runs; a blank `text`
  // leaves no script active (the named scripts stay). False when no account
  // has this id.
  static constexpr std::string_view kManagedSieveName = "managed";
  Async<bool> set_sieve(std::string account_id, std::string text) const;
  Async<std::optional<std::string>> sieve_get_script(std::string account, std::string name) const;
  Async<void> sieve_put_script(std::string account, std::string name, std::string text) const;
  Async<bool> sieve_set_active(std::string account, std::optional<std::string> name) const;
  Async<std::vector<SieveScriptEntry>> sieve_list_scripts(std::string account) const;
  Async<SieveDeleteOutcome> sieve_delete_script(std::string account, std::string name) const;
  Async<SieveRenameOutcome> sieve_rename_script(std::string account, std::string old_name,
                                                std::string new_name) const;

  // ---- Admin idempotency keys --------------------------------------------------
  // Keys are scoped by `scope` (the tenant the route acts on, empty for
  // platform-wide routes) and by kind, and are forgotten after the TTL.
  // Looks the key up and claims it with `resource_id` when new (or expired,
  // or pending for kIdemPendingSecs): none when it was claimed now, else
  // what it held. `body_digest` binds the key to the claiming request's body.
  Async<std::optional<IdemEntry>> idem_check_or_store(std::string scope, std::string key,
                                                      std::string kind,
                                                      std::string resource_id,
                                                      std::string body_digest = {}) const;
  // Gives the key up again: the claiming request failed and created nothing.
  Async<void> idem_release(std::string scope, std::string key, std::string kind) const;
  // Records the resource the request created, replacing what the key held.
  Async<void> idem_bind(std::string scope, std::string key, std::string kind,
                        std::string resource_id, std::string body_digest = {}) const;
  // Looks at up to `max_rows` idempotency entries, in batches of their own
  // transactions, and clears the expired ones; gives how many it cleared.
  Async<std::size_t> idem_purge_expired(std::size_t max_rows) const;

 private:
  std::expected<void, AdminError> fence_check(std::string_view tenant) const;

  kv::Database db_;
  std::optional<webhooks::WebhookRegistry> webhooks_;
  std::shared_ptr<const ExternalDirectory> directory_;
  std::shared_ptr<const store::WriteFence> fence_;
  std::shared_ptr<const std::function<void(const std::string&)>> invalidate_;
  std::chrono::seconds idem_ttl_{24 * 3600};
};

// The idempotency key as the routes take it from the "idempotency-key"
// header: the value when not empty and every byte is a tab or 0x20..0x7E.
std::optional<std::string> idem_key(std::optional<std::string_view> header);

}  // namespace mirvak::admin
