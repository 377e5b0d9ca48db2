// What the mail-operations routes know about this node, built once by the
// daemon at start-up and carried inside AdminState (`ops`). Every shared
// service is a handle; a copy shares them.
#pragma once

#include "settings/switches.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace mirvak::queue {
class OutboundQueue;
}
namespace mirvak::store {
class Store;
}

namespace mirvak::adminapi {

// Where this node's operators receive aggregate DMARC reports, and the
// domain those reports are about.
struct OpsDmarcSource {
  std::string address;
  std::string domain;
};

struct OpsState {
  // The configuration summary (a JSON object, keys in ascending byte order).
  std::string features = "{}";
  // MIRVAK_ALERTMANAGER_URL when set and not empty.
  std::optional<std::string> alertmanager_url;
  // The node's outbound queue.
  std::shared_ptr<const queue::OutboundQueue> queue;
  // The mailbox store, for the sender's notification of a forced bounce.
  std::shared_ptr<const store::Store> store;
  // Setting key -> why that setting cannot take effect on this node.
  std::map<std::string, std::string, std::less<>> unavailable_settings;
  // The process switches.
  std::optional<settings::Switches> switches;
  // MIRVAK_HELO as the daemon resolved it.
  std::string host_name;
  std::optional<OpsDmarcSource> dmarc_source;
};

// Whole seconds since the epoch as "YYYY-MM-DDTHH:MM:SSZ" (UTC, proleptic
// Gregorian; the year has at least four digits).
std::string utc_stamp(std::uint64_t secs);

}  // namespace mirvak::adminapi
