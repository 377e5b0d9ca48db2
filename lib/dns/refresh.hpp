// Keeping the zone cache of mirvak-dnsd current: the first load and the
// passes of the refresh task, in feed mode (the control plane's zone feed)
// and direct mode (a zone build over the store). A pass never deletes: it
// puts what it has, renews what it holds but could not refresh, and leaves a
// zone that is really gone to lapse by itself, saying so.
//
// A feed refused in part (a zone that does not decode, a document over the
// size cap) still delivers the zones read whole: those are put, and every
// other zone held is renewed, as are the zones the control plane says it
// holds. While the feed is down, signed zones keep being answered from their last
// good copy; each failed pass also says when their signatures expire, and
// from `sig_warn` before the earliest expiry on it warns and counts the
// zones at risk (validators will refuse them once the signatures lapse).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dns/cache.hpp"
#include "dns/feed.hpp"

namespace mirvak::dns {

using LogLine = std::function<void(const std::string&)>;

enum class ZoneAbsence { Built, Kept, NotListedPartial, NotListedComplete };

struct BuiltZones {
  std::vector<Zone> zones;
  std::vector<std::string> kept;
  bool complete = true;
  ZoneAbsence absent(std::string_view origin) const;
};

struct ZoneGauges {
  std::atomic<std::uint64_t> served{0};
  std::atomic<std::uint64_t> stale{0};
  // Feed mode: signed zones whose signatures expire within the warning window.
  std::atomic<std::uint64_t> signatures_expiring{0};
};

// Applies a build to the cache and sets the gauges; gives the held-over count.
std::size_t apply_build(ZoneCache& cache, const BuiltZones& built, ZoneGauges& gauges, const LogLine& error,
                        const LogLine& warning);

// A feed fetch, given the origins answerable now: the zones taken and held
// (FeedClient::pull_changed), or why none could be.
using FeedFetch = std::function<std::expected<FeedPull, std::string>(const std::vector<std::string>&)>;

struct FeedRefresh {
  FeedFetch fetch;
  ZoneCache cache;
  std::string host;
  std::uint16_t port = 0;
  LogLine log;                                  // one "dns: ..." line on standard error
  std::chrono::seconds sig_warn{259200};        // warn this long before signatures expire
  std::function<std::int64_t()> wall_now;       // seconds since the epoch
  ZoneGauges* gauges = nullptr;

  // The first load: the number of zones put (the feed's count), or the error.
  std::expected<std::size_t, std::string> first_load();
  // One refresh pass (the task sleeps 60 s between passes).
  void pass();
};

// Of the given zones, those holding RRSIG records whose earliest expiration
// lies within `within` of now: their count and the earliest (origin, time).
struct SignatureRisk {
  std::size_t zones = 0;
  std::string earliest_origin;
  std::uint32_t earliest = 0;
};
SignatureRisk signatures_expiring(const std::vector<std::shared_ptr<const Zone>>& zones, std::int64_t now,
                                  std::int64_t within);

}  // namespace mirvak::dns
