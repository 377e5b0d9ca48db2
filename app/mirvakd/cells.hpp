// The cell pieces of mirvakd's start-up: the cell-map feed listener, the
// map puller, the recipient-digest publisher, the fencing audit and the
// write fence.
#pragma once

#include "cells/feed.hpp"
#include "cells/registry.hpp"
#include "core/env.hpp"
#include "http/server.hpp"
#include "store/store.hpp"
#include "store/writefence.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mirvak::daemon {

// A peer cell: connected to at host:port, its certificate checked against
// server_name.
using CellPeer = cells::cellfeed_client::Peer;

// MIRVAK_CELL_PEERS: "host:port:server_name" items separated by ","; the
// text of the first bad item's refusal otherwise.
std::expected<std::vector<CellPeer>, std::string> parse_cell_peers(std::string_view text);

// The tenant of a hosted domain (the name index's record), none when not
// hosted here.
boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> hosted_domain_tenant(
    kv::Database db, std::string domain);

// Binds the cell-map feed and starts the puller when configured. The
// returned server (or none) must live as long as the feed is served.
boost::asio::awaitable<std::expected<std::unique_ptr<http::Server>, std::string>> start_cell_feeds(
    const core::env::Source& env, cells::CellRegistry registry);

// The digest publisher, one fencing audit pass then its loop, and the write
// fence with one refresh pass then its loop. `pauses` becomes the store's
// write fence (the registries already consult it); the refresh keeps it
// current.
boost::asio::awaitable<void> start_cell_tasks(const core::env::Source& env, cells::CellRegistry registry,
                                              store::Store store, std::shared_ptr<store::PauseSet> pauses);

}  // namespace mirvak::daemon
