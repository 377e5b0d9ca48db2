// The full purge of a deleted account, run by the admin job worker for an
// "account_purge" job: fence the account (status "deleted"), purge every
// message through the store (so that each blob reference is released),
// recount, remove its file links (records and body references), clear the
// account's whole key range in one transaction, and
// remove its provisioning rows. Every step tolerates having been done
// before, so an interrupted purge is repaired by running it again.
#pragma once

#include "admin/registry/registry.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <variant>

namespace mirvak::store {
class Store;
}

namespace mirvak::daemon::purge {

struct PurgeReport {
  std::uint64_t purged = 0;
  std::uint64_t already_gone = 0;
  std::uint64_t dav_collections = 0;
  std::uint64_t links = 0;  // file links removed with their records
  friend bool operator==(const PurgeReport&, const PurgeReport&) = default;
};

struct PurgeError {
  enum class Kind { Lookup, Fence, Purge, Dav, RangeClearRefused, RangeClear, Provisioning, Links };
  Kind kind = Kind::Lookup;
  std::string detail;  // the error text (Purge: the store's error)
  std::string mailbox;  // Purge only
  std::uint64_t uid = 0;  // Purge only
  std::uint64_t messages = 0;  // RangeClearRefused only
  std::uint64_t quota_bytes = 0;  // RangeClearRefused only

  // "lookup failed: ...", "purge INBOX:7 failed: ...", ...
  std::string to_string() const;
};

// Purges the account (tenant id, primary address, account id).
boost::asio::awaitable<std::expected<PurgeReport, PurgeError>> delete_account_fully(
    const store::Store& store, const admin::ProvisionRegistry& registry, std::string tenant_id, std::string address,
    std::string account_id);

}  // namespace mirvak::daemon::purge
