// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "cells/tasks.hpp"

#include "core/log.hpp"
#include "core/metrics.hpp"

namespace mirvak::cells {

namespace {
constexpr std::string_view kLog = "mirvak_admin::cells";
}

boost::asio::awaitable<std::optional<FenceReport>> fencing_audit_pass(
    const CellRegistry& registry, std::expected<std::vector<std::string>, admin::AdminError> local_domains) {
  namespace metrics = core::metrics;
  // Returns before any gauge is set, so the gauges keep the values of the last good pass. Auditing
  // an empty list instead would report zero fenced domains.
  if (!local_domains) {
    MIRVAK_WARN(kLog, "fencing audit: cannot list local domains", {"error", local_domains.error().to_string()});
    metrics::CELL_AUDIT_ERRORS.inc();
    co_return std::nullopt;
  }
  auto audited = co_await registry.audit_local_ownership(std::move(*local_domains));
  if (!audited) {
    MIRVAK_WARN(kLog, "fencing audit failed", {"error", audited.error().to_string()});
    metrics::CELL_AUDIT_ERRORS.inc();
    co_return std::nullopt;
  }
  // Refers into audited, which is moved from only at the final co_return, after the last use of r.
  const FenceReport& r = *audited;
  metrics::set(metrics::CELL_PEERS, r.peers);
  metrics::set(metrics::CELL_FENCED_DOMAINS, r.fenced.size());
  metrics::set(metrics::CELL_MAP_NEVER_SYNCED, r.never_synced ? 1 : 0);
  // Whole seconds, so 4999 ms gives 4. The value is 0 with no peers and also when no sync time is
  // known; the never-synced gauge tells these apart from a fresh map.
  metrics::set(metrics::CELL_MAP_AGE_SECONDS, r.peers == 0 || !r.map_age_ms ? 0 : *r.map_age_ms / 1000);
  for (const auto& f : r.fenced)
    MIRVAK_WARN(kLog, "FENCED: this cell holds data for a domain the map binds elsewhere", {"domain", f.domain},
                {"owner", f.owner}, {"epoch", f.epoch});
  co_return std::move(*audited);
}

boost::asio::awaitable<std::optional<RecipientDigest>> publish_digest_pass(const CellRegistry& registry) {
  auto built = co_await registry.rebuild_recipient_digest();
  // The warning is the only trace of the cause, as the caller just gets an empty optional.
  if (!built) {
    MIRVAK_WARN(kLog, "could not rebuild the recipient digest; peers will use the previous one until it ages out",
                {"error", built.error().to_string()});
    co_return std::nullopt;
  }
  // Logged before the move below empties built; bytes is the raw filter size, not its encoded
  // length.
  MIRVAK_DEBUG(kLog, "published recipient digest", {"entries", built->entries},
               {"bytes", static_cast<std::uint64_t>(built->bits.size())});
  co_return std::move(*built);
}

}  // namespace mirvak::cells
