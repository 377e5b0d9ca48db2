// The platform seed: the tenant "Platform", the platform mail domain and
// its two mailboxes, written once. A start-up that finds them writes nothing.
#pragma once

#include "admin/registry/registry.hpp"
#include "core/env.hpp"
#include "kv/database.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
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

// The time limit start-up puts on every store call before the daemon is up
// (Database::limit_runs): MIRVAK_STORE_STARTUP_TIMEOUT_SECS, 30 s by default,
// 1 to 3600, 0 for none; another value keeps the default, with a warning.
std::chrono::milliseconds startup_store_limit(const core::env::Source& env);

// The start-up error once a store call ran out of that limit: "<step>: the
// store did not answer within N s (MIRVAK_STORE_STARTUP_TIMEOUT_SECS)";
// nothing while every call was answered.
std::optional<std::string> startup_store_unanswered(const kv::Database& db, std::string_view step);

// Runs the three seed steps; logs as it goes and never fails (a store that
// does not answer shows in startup_store_unanswered afterwards).
boost::asio::awaitable<SeedResult> seed_platform(kv::Database db, admin::ProvisionRegistry registry,
                                                 std::string domain, std::string selector);

}  // namespace mirvak::daemon
