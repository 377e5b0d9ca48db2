// DomainRegistry: the handle through which hosted domains are read from and
// written to the store. Reads: one domain by name (global name index), one by
// id (global id index), and the walk over every hosted domain. Writes: the
// upsert of a record under its three keys, the DKIM published-key evidence,
// and the removal of a domain with its DNS data.
//
// Names are used byte for byte: the caller passes the form in which the
// domain was stored, the A-label form of names.hpp; `upsert` refuses any
// other form, so one domain never has two records. A stored value that does
// not decode reads as a domain that is not hosted (and is counted by `scan`).
// The handle is cheap to copy and holds no cache.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/domains/record.hpp"
#include "admin/error.hpp"
#include "admin/webhooks/registry.hpp"
#include "kv/database.hpp"

namespace mirvak::admin {


struct DomainScan {
  std::vector<DomainRecord> domains;  // in byte order of the stored names
  std::size_t undecodable = 0;        // rows whose value did not decode
  bool truncated = false;             // the limit was reached with rows left unread
};

template <class T>
using DomainAsync = boost::asio::awaitable<std::expected<T, AdminError>>;

// How much DNS data the store holds for one domain of one tenant.
struct ZoneFootprint {
  std::uint64_t records = 0;        // operator-defined record sets
  std::uint64_t audit_entries = 0;  // DNS change audit entries
  bool has_dnssec_key = false;
  bool has_dkim_key = false;
  // {"auditEntries":..,"hasDkimKey":..,"hasDnssecKey":..,"records":..}
  std::string to_json() const;
  friend bool operator==(const ZoneFootprint&, const ZoneFootprint&) = default;
};

// One entry of a domain's DNS change audit trail.
struct ZoneChange {
  std::uint64_t at_millis = 0;
  std::string actor;
  std::string action;
  std::string name;
  std::string rtype;
  std::vector<std::string> before;
  std::vector<std::string> after;
  std::string encode() const;
};

// Accounts whose addresses still lie in a domain that is to be removed.
struct MailboxesRemain {
  bool too_many = false;             // more accounts than one removal examines
  std::size_t count = 0;             // matching accounts
  std::vector<std::string> sample;   // the first matching addresses, in address order
  std::string title() const;         // "too many accounts to check" / "domain still has mailboxes"
  std::string detail(std::string_view domain) const;
};

// What a guarded removal did: the footprint taken before anything was
// cleared, or the accounts that kept it from clearing anything.
struct DomainRemoval {
  std::optional<ZoneFootprint> footprint;
  std::optional<MailboxesRemain> refused;
  bool deleted = false;  // a record was found and deleted
};

class DomainRegistry {
 public:
  explicit DomainRegistry(kv::Database db) : db_(std::move(db)) {}

  // Replaces the webhook sink the registry's writes enqueue into.
  DomainRegistry with_webhooks(std::optional<webhooks::WebhookRegistry> webhooks) && {
    webhooks_ = std::move(webhooks);
    return std::move(*this);
  }

  // The record under the name index, or none (not hosted, or undecodable).
  boost::asio::awaitable<std::expected<std::optional<DomainRecord>, AdminError>> get_by_name(
      std::string name) const;
  // The record under the id index, or none.
  boost::asio::awaitable<std::expected<std::optional<DomainRecord>, AdminError>> get_by_id(
      std::string domain_id) const;
  // Every hosted domain, at most `limit` decoded records, in one transaction.
  boost::asio::awaitable<std::expected<DomainScan, AdminError>> scan(std::size_t limit) const;

  // ---- Writes ------------------------------------------------------------------
  // Stores a new or changed record under its three keys in one transaction
  // and answers it as written (domainId and created_at filled in, the
  // stored at-rest mandate, settings, DNS mode, override and DKIM evidence
  // carried over for the same tenant). Refuses a name held by another
  // tenant, a name not in its stored form, and a new name below a domain
  // another tenant holds (sub.their.example). `dkim_key`, when given, is a
  // DKIM key record stored in the same transaction unless the domain has one.
  DomainAsync<DomainRecord> upsert(DomainRecord record,
                                   std::optional<std::string> dkim_key = std::nullopt) const;
  // Records (or, with none, withdraws) the published-key evidence of a
  // hosted domain; a name without a readable record is left alone.
  DomainAsync<void> set_dkim_published(std::string name, std::optional<DkimPublished> evidence) const;
  // Stores (or, with none, clears) one key of the domain's settings layer,
  // rewrites the record under its three keys, and then drops the domain's
  // layer from this process's settings layer cache. None when no readable
  // record has that id (nothing written, cache untouched).
  DomainAsync<std::optional<DomainRecord>> set_setting(std::string domain_id, std::string key,
                                                       std::optional<settings::Layer> layer) const;
  // Sets or lifts the operator's status override; none when no such id.
  DomainAsync<std::optional<DomainRecord>> set_status(std::string domain_id,
                                                      std::optional<OperatorStatus> status) const;
  // Marks the domain's ownership proved. With `dns_token` (a proof seen in
  // DNS) only a pending proof of that very token is marked; without one (the
  // platform operator vouching) any record is, keeping its token. None when
  // no such id; the record as stored otherwise.
  DomainAsync<std::optional<DomainRecord>> prove_ownership(std::string domain_id, OwnershipProof proof,
                                                           std::optional<std::string> dns_token) const;
  // Sets the DNS mode of the domain with that id, rewriting the record
  // under its three keys; a real change also writes its audit entry
  // (action "mode") in the same transaction. False when no readable record
  // has that id (nothing written).
  DomainAsync<bool> set_dns_mode(std::string domain_id, DnsMode mode, std::string actor) const;
  // Records the selector as the domain's active DKIM selector (adding it to
  // the selector list); nothing when the name has no readable record or
  // the record already says so.
  DomainAsync<void> set_active_selector(std::string name, std::string selector) const;
  // Sets the at-rest encryption mandate; none when no such id.
  DomainAsync<std::optional<DomainRecord>> set_at_rest(std::string domain_id, DomainAtRest policy) const;

  // ---- Zone footprint and removal ----------------------------------------------
  DomainAsync<ZoneFootprint> zone_footprint(std::string tenant, std::string name) const;
  // Everything the store holds for the domain apart from its audit trail:
  // record sets, zone serial state, (with `purge_keys`) its DNSSEC and DKIM
  // key records, and the record with its indexes; answers the footprint
  // taken first. Refuses (Conflict, nothing cleared) while accounts of the
  // tenant have addresses (primary or alias) in the domain; distribution
  // groups with an address in the domain go with it.
  DomainAsync<ZoneFootprint> remove(std::string tenant, std::string name, bool purge_keys) const;
  // The same in one transaction that first checks the accounts, then writes
  // `audit` (when given) and clears; a refusal is answered, not an error.
  DomainAsync<DomainRemoval> remove_guarded(std::string tenant, std::string name, bool purge_keys,
                                            std::optional<ZoneChange> audit) const;
  // Deletes the record under its three keys and enqueues "domain.deleted";
  // false when the name has no record. Invalid when the stored record is
  // unreadable or belongs to another tenant.
  DomainAsync<bool> delete_record(std::string tenant, std::string name) const;

  const kv::Database& database() const { return db_; }

 private:
  boost::asio::awaitable<std::expected<std::optional<DomainRecord>, AdminError>> read_key(std::string key) const;
  // One read-modify-write of the record under the id index.
  template <class F>
  DomainAsync<std::optional<DomainRecord>> change_by_id(std::string domain_id, F change) const;

  kv::Database db_;
  std::optional<webhooks::WebhookRegistry> webhooks_;
};

}  // namespace mirvak::admin
