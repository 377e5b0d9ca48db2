// The platform seed: the tenant "Platform", the platform mail domain and
// its two mailboxes, written once. A start-up that finds them writes nothing.
#pragma once

#include "admin/registry/registry.hpp"
#include "kv/database.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace mirvak::daemon {

// A stored hosted-domain record, as far as the seed reads it.
struct StoredDomain {
  std::string id;
  std::string tenant;
};

struct SeedResult {
  std::string tenant_id;                  // empty when the tenant step failed
  std::optional<StoredDomain> existing;   // the platform domain found before this start
  std::string domain_id;                  // empty when its creation failed
};

// The record JSON of a new hosted domain: members in the stored order, with
// the empty active selector and the empty settings map left out.
std::string domain_record_json(const std::string& id, const std::string& domain,
                               const std::string& tenant, const std::string& selector,
                               std::uint64_t created_at);

// Runs the three seed steps; logs as it goes and never fails.
boost::asio::awaitable<SeedResult> seed_platform(kv::Database db, admin::ProvisionRegistry registry,
                                                 std::string domain, std::string selector);

}  // namespace mirvak::daemon
