// The zone feed: GET "/zones" on a listener of its own that admits only
// clients presenting a certificate under the feed's CA (the DNS servers in
// feed mode). Every request runs the whole zone build over the store and
// answers the zone feed document; nothing is cached.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "admin/dkimkeys/master_key.hpp"
#include "admin/domains/registry.hpp"
#include "admin/zonebuild/zonebuild.hpp"
#include "core/env.hpp"
#include "http/router.hpp"
#include "http/server.hpp"

namespace mirvak::daemon {

struct FeedState {
  admin::DomainRegistry registry;
  std::shared_ptr<const std::vector<std::string>> also_serve;
  std::optional<admin::MasterKey> master;
  admin::zonebuild::BuildPolicy policy;
};

// The router with its one route, GET "/zones".
http::Router zone_feed_router(FeedState state);

// MIRVAK_DNS_ALSO_SERVE: split at commas, trimmed, empty pieces dropped,
// ASCII lower-cased, in order.
std::vector<std::string> also_serve_names(const core::env::Source& env);

// Binds the zone feed when MIRVAK_ZONE_FEED_ADDR is set (none otherwise);
// the returned server must live as long as the feed is served. Refuses a
// partial TLS configuration and a master key file that does not load.
boost::asio::awaitable<std::expected<std::unique_ptr<http::Server>, std::string>> start_zone_feed(
    const core::env::Source& env, kv::Database db);

}  // namespace mirvak::daemon
