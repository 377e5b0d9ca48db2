// The daemon's outbound-queue and operations state, read from the
// environment once at start-up.
//
// mirvakd calls, in this order (after the settings and switches exist):
//   1. read_ops_config(env): the HELO name, the scanner address, the
//      settings this node cannot honour, the DMARC report source, the
//      configuration summary, the alerting endpoint and the admin-state
//      inputs read from the environment;
//   2. make_outbound_queue(db, config.helo) over a database handle of its
//      own (a failure to open one ends start-up), shared with the
//      submission pipeline, the relay sink, the operations endpoints and
//      the runner;
//   3. QueueRunner(queue, store, transport, {.worker = runner_name(helo)})
//      and run() on the runtime.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "core/env.hpp"
#include "kv/database.hpp"
#include "queue/queue.hpp"

namespace mirvak::queue {

// Where aggregate DMARC reports for this node's operators arrive.
struct DmarcSource {
  std::string address;
  std::string domain;
  friend bool operator==(const DmarcSource&, const DmarcSource&) = default;
};

struct OpsConfig {
  // MIRVAK_HELO, default default_helo().
  std::string helo;
  // MIRVAK_AV_CLAMD when not empty, else MIRVAK_LINK_AV_CLAMD (may be empty).
  std::string av_address;
  // Setting key -> why this node cannot honour it ("rbl.enabled", "av.enabled").
  std::map<std::string, std::string> unavailable;
  std::optional<DmarcSource> dmarc;
  // The configuration summary, keys in ascending byte order at every level.
  std::string summary_json;
  // MIRVAK_ALERTMANAGER_URL when not empty.
  std::optional<std::string> alert_url;
  // MIRVAK_JOBS exactly "on".
  bool jobs_on = false;
  // MIRVAK_DNS_MASTER_KEY_FILE (empty: no master key).
  std::string dns_master_key_file;
  // MIRVAK_CELL_ID when not empty.
  std::optional<std::string> cell_id;
  // MIRVAK_RESTORE_COMMAND set to a non-empty text.
  bool restore_command = false;
};

inline constexpr std::string_view kRblUnavailable =
    "no MIRVAK_RBL_RESOLVER is configured on this node, so no blocklist query can be made; the "
    "major blocklists refuse public resolvers, which is why this cannot be defaulted";
inline constexpr std::string_view kAvUnavailable =
    "no clamd address is configured on this node (MIRVAK_AV_CLAMD or MIRVAK_LINK_AV_CLAMD), so "
    "nothing would be scanned";
inline constexpr std::string_view kDefaultRblZones = "zen.spamhaus.org";

// The HELO name when MIRVAK_HELO is unset: this machine's host name when it
// is a dotted name, else "localhost.localdomain".
std::string default_helo();

std::optional<DmarcSource> dmarc_source(const core::env::Source& env);
std::string config_summary(const core::env::Source& env);
OpsConfig read_ops_config(const core::env::Source& env);

// The shared queue handle with its host name set to the HELO name.
OutboundQueue make_outbound_queue(kv::Database db, std::string helo);

}  // namespace mirvak::queue

namespace mirvak::queue {

// The start-up check of the blob-collection grace (MIRVAK_BLOB_GC_GRACE_SECS)
// against the retry window, so that a queued message keeps its body until
// its last attempt: a non-zero grace below max_retry_window_secs() ends
// start-up; none or 0 deserves a warning.
enum class GraceCheck { Ok, Warn, Fail };
GraceCheck check_blob_gc_grace(std::optional<std::uint64_t> grace_secs);

}  // namespace mirvak::queue
