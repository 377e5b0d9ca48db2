// The published cell map: the snapshot document, the GET "/cellmap" router
// that serves it on the mutual-TLS cell-feed listener, the merge of a peer's
// snapshot into this cell's store, and the client that pulls peers' maps.
#pragma once

#include "cells/digest.hpp"
#include "cells/records.hpp"
#include "cells/registry.hpp"
#include "cells/snapshot.hpp"
#include "admin/error.hpp"
#include "core/json.hpp"
#include "http/router.hpp"
#include "kv/database.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>


namespace mirvak::cells::cellfeed {

// The decodable records of one family (prefix) in key order, at most 100000.
template <class T>
Async<std::vector<T>> scan(const kv::Database& db, std::string prefix);

// Builds a snapshot of this cell's stored map.
Async<MapSnapshot> snapshot(const kv::Database& db, std::string local_cell_id);

// One route: GET "/cellmap".
http::Router router(kv::Database db, std::shared_ptr<const std::string> local_cell_id);

struct ApplySummary {
  std::uint64_t cells = 0;
  std::uint64_t tenants = 0;
  std::uint64_t domains = 0;
  std::uint64_t refused = 0;
  std::uint64_t digests = 0;
  friend bool operator==(const ApplySummary&, const ApplySummary&) = default;
};

// Merges a peer's snapshot record by record; the first error ends it.
Async<ApplySummary> apply_snapshot(const CellRegistry& registry, const MapSnapshot& snapshot);

}  // namespace mirvak::cells::cellfeed

namespace mirvak::cells::cellfeed_client {

// The most bytes of a peer's map document this cell takes.
inline constexpr std::uint64_t kMaxMapBytes = 67'108'864;

// A peer cell to pull from: the host (name or address) and port to connect
// to, and the name its certificate must carry, which is also the Host of the
// request and the peer's name in log events.
struct Peer {
  std::string host;
  std::uint16_t port = 0;
  std::string server_name;
  friend bool operator==(const Peer&, const Peer&) = default;
};

// The mutual-TLS client of the cell feed: it trusts only the given CA and
// presents the given certificate.
class CellFeedClient {
 public:
  // Errors: "<path>: <system error>", "<path>: no certificates — nothing
  // would be trusted", "<path>: no certificate", "<path>: no private key",
  // "client certificate and key do not match: <TLS error>".
  static std::expected<std::shared_ptr<CellFeedClient>, std::string> create(const std::string& ca_path,
                                                                            const std::string& cert_path,
                                                                            const std::string& key_path);
  // Fetches and decodes a peer's map: connects to the peer's host and port
  // and checks its certificate against its server name. Errors are display
  // texts.
  boost::asio::awaitable<std::expected<cellfeed::MapSnapshot, std::string>> fetch(const Peer& peer) const;

  struct Impl;
  explicit CellFeedClient(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<const Impl> impl_;
};

struct PassReport {
  std::uint64_t peers_ok = 0;
  std::uint64_t peers_failed = 0;
  std::uint64_t cells = 0;
  std::uint64_t tenants = 0;
  std::uint64_t domains = 0;
  std::uint64_t refused = 0;
};

// One pull pass over the peers, one at a time: fetch, merge, and when at
// least one peer merged, record the sync time and refresh the fence state.
boost::asio::awaitable<PassReport> pull_pass(const CellFeedClient& client, const CellRegistry& registry,
                                             const std::vector<Peer>& peers);

// Runs a pass every interval, forever (the caller spawns it; nothing to do
// without peers).
boost::asio::awaitable<void> pull_loop(std::shared_ptr<const CellFeedClient> client, CellRegistry registry,
                                       std::vector<Peer> peers, std::chrono::milliseconds interval);

}  // namespace mirvak::cells::cellfeed_client
