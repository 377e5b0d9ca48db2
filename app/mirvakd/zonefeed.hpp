// The zone feed: GET "/zones" on a listener of its own that admits only
// clients presenting a certificate under the feed's CA (the DNS servers in
// feed mode). Three forms:
// - GET /zones: the whole zone build as one feed document (ETag, 304 to a
//   pull naming the tag of an unchanged document, gzip when asked);
// - GET /zones?index: a build, answered as an index of every zone's origin
//   and digest (ETag and 304 the same way); the build's zones are kept as
//   the published zones that pages are cut from;
// - GET /zones?names=a.test,b.test: a page, a feed document of the named
//   zones of the last index (digests beside them), at most
//   MIRVAK_ZONE_FEED_PAGE_MIB of zones and at least one; a page never builds
//   the whole document.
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
  // The most plain JSON octets of zones one page answer carries (it always
  // carries at least one zone): MIRVAK_ZONE_FEED_PAGE_MIB.
  std::size_t page_bytes = std::size_t{8} << 20;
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
