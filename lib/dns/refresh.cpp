/*
 * Merges the outcome of a zone build or of a feed fetch into the zone cache. Both paths sort the
 * cached zones by origin: those brought anew are put, those that could not be refreshed are
 * renewed, and an origin missing from a full listing is only logged. apply_build does this for a
 * build; FeedRefresh does it for a feed, with first_load filling the cache and pass comparing each
 * later fetch with the origins held before it. When a fetch fails, pass renews everything held and
 * asks signatures_expiring which signed zones are close to expiry.
 */
#include "dns/refresh.hpp"

#include <algorithm>
#include <ctime>
#include <limits>
#include <string_view>
#include <unordered_set>

namespace mirvak::dns {

// Built wins over Kept when an origin is in both lists. When it is in neither, `complete` decides
// whether the absence means the zone is gone or only that the read may have missed it.
ZoneAbsence BuiltZones::absent(std::string_view origin) const {
  for (const auto& z : zones)
    if (z.origin.text == origin) return ZoneAbsence::Built;
  for (const auto& k : kept)
    if (k == origin) return ZoneAbsence::Kept;
  return complete ? ZoneAbsence::NotListedComplete : ZoneAbsence::NotListedPartial;
}

std::size_t apply_build(ZoneCache& cache, const BuiltZones& built, ZoneGauges& gauges, const LogLine& error,
                        const LogLine& warning) {
  // Hashed views of the two lists, so that a cached origin costs a lookup or two instead of the
  // scans in BuiltZones::absent; the order of the tests must stay the same as there. The views
  // point into `built`, which outlives them.
  std::unordered_set<std::string_view> zones, kept;
  zones.reserve(built.zones.size());
  for (const auto& z : built.zones) zones.insert(z.origin.text);
  kept.insert(built.kept.begin(), built.kept.end());
  const auto absent = [&](std::string_view origin) {
    if (zones.contains(origin)) return ZoneAbsence::Built;
    if (kept.contains(origin)) return ZoneAbsence::Kept;
    return built.complete ? ZoneAbsence::NotListedComplete : ZoneAbsence::NotListedPartial;
  };
  std::vector<std::string> renewing;
  for (const auto& origin : cache.origins()) {
    switch (absent(origin)) {
      case ZoneAbsence::Built: break;
      case ZoneAbsence::Kept: renewing.push_back(origin); break;
      case ZoneAbsence::NotListedPartial:
        renewing.push_back(origin);
        error("dns: " + origin +
              ": not rebuilt and the registry read was INCOMPLETE; continuing to serve the previous zone rather "
              "than letting it lapse. Until the read succeeds this zone also cannot be retired");
        break;
      // Neither renewed nor removed here. With a, b and c cached, a and d built, b kept and the
      // listing complete, b is renewed and c ends in this case; if renew_all then gives 1, served
      // is 2 + 1 = 3 and stale is 1.
      case ZoneAbsence::NotListedComplete:
        warning("dns: " + origin +
                ": NO LONGER SERVED \u2014 the registry no longer lists it as a zone this platform is authoritative "
                "for. Expected after setting the domain's DNS mode to external or deleting it; if neither was "
                "intended, the zone goes dark within 300s and every record in it, nameserver glue included, stops "
                "answering. MIRVAK_DNS_ALSO_SERVE restores service while the cause is found");
        break;
    }
  }
  const std::size_t held = cache.renew_all(renewing);
  cache.put_all(built.zones);
  gauges.served = built.zones.size() + held;
  gauges.stale = held;
  return held;
}

SignatureRisk signatures_expiring(const std::vector<std::shared_ptr<const Zone>>& zones, std::int64_t now,
                                  std::int64_t within) {
  SignatureRisk risk;
  for (const auto& z : zones) {
    // Stays empty for a zone without RRSIG records, which is then skipped as unsigned.
    std::optional<std::uint32_t> earliest;
    for (const auto& r : z->records)
      if (auto* s = r.rdata.get<Rdata::Rrsig>()) earliest = std::min(earliest.value_or(UINT32_MAX), s->expiration);
    if (!earliest) continue;
    // Widened to 64 bits so that an expiry already past gives a negative difference and counts as
    // at risk instead of wrapping. With now 1000000 and within 259200, an expiry at 1259200 is
    // counted and one at 1259201 is not.
    if (static_cast<std::int64_t>(*earliest) - now > within) continue;
    ++risk.zones;
    // Equal times go to the smaller origin, so the zone named does not depend on the order of the
    // list.
    if (risk.earliest_origin.empty() || *earliest < risk.earliest ||
        (*earliest == risk.earliest && z->origin.text < risk.earliest_origin)) {
      risk.earliest = *earliest;
      risk.earliest_origin = z->origin.text;
    }
  }
  return risk;
}

namespace {
std::string utc(std::uint32_t t) {
  // Unsigned 32-bit seconds end in the year 2106, so the year has four digits and the 20
  // characters fit the buffer.
  const std::time_t tt = t;
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}
}  // namespace

std::expected<std::size_t, std::string> FeedRefresh::first_load() {
  auto pulled = fetch(cache.origins());
  if (!pulled) {
    log("dns: WARNING first feed fetch failed (" + pulled.error() + "); serving nothing until it succeeds");
    return std::unexpected(pulled.error());
  }
  cache.put_all(pulled->zones);
  cache.renew_all(pulled->same);
  log("dns: " + std::to_string(pulled->zones.size() + pulled->same.size()) + " zone(s) from the feed at " + host + ":" +
      std::to_string(port) + " (mTLS)");
  if (pulled->requests > 1)
    log("dns: feed: took " + std::to_string(pulled->zones.size()) + " zone(s) in " +
        std::to_string(pulled->requests) + " request(s), " + std::to_string(pulled->received) + " octets");
  // A partial refusal is still a success to the caller: the count returned covers the zones put
  // and those unchanged.
  if (!pulled->refused.empty())
    log("dns: WARNING the feed was refused in part (" + pulled->refused +
        "); the zones it did not deliver whole are not served until a fetch brings them");
  return pulled->zones.size() + pulled->same.size();
}

void FeedRefresh::pass() {
  // Read before put_all can add origins, so that the loop below compares the feed with what was
  // held when the pass began.
  const std::vector<std::string> earlier = cache.origins();
  auto pulled = fetch(earlier);
  if (!pulled) {
    const std::size_t held = cache.renew_all(earlier);
    log("dns: feed refresh failed (" + pulled.error() + "); holding " + std::to_string(held) +
        " zone(s) from the last good fetch. They are being served from data that is no longer tracking the control "
        "plane \u2014 an edit made there will NOT take effect until this clears");
    const std::int64_t now = wall_now ? wall_now() : static_cast<std::int64_t>(std::time(nullptr));
    const SignatureRisk risk = signatures_expiring(cache.zones(), now, sig_warn.count());
    // Set even when no zone is at risk, so that a count from an earlier failed pass does not
    // linger.
    if (gauges) gauges->signatures_expiring = risk.zones;
    if (risk.zones > 0) {
      const bool lapsed = static_cast<std::int64_t>(risk.earliest) <= now;
      log("dns: WARNING " + std::to_string(risk.zones) + " signed zone(s) held through this outage have DNSSEC "
          "signatures that " + (lapsed ? "have EXPIRED" : "expire") + " (earliest " + risk.earliest_origin + " at " +
          utc(risk.earliest) + "); once they lapse validating resolvers refuse every answer from those zones. "
          "Restore the zone feed, or re-sign on the control plane, before then");
    }
    return;
  }
  if (gauges) gauges->signatures_expiring = 0;
  if (pulled->unchanged) {  // the feed last taken: every zone of it stays
    cache.renew_all(earlier);
    return;
  }
  const std::vector<Zone>& zones = pulled->zones;
  cache.put_all(zones);
  if (!zones.empty())
    log("dns: feed: took " + std::to_string(zones.size()) + " changed zone(s)" +
        (pulled->same.empty() ? std::string() : ", " + std::to_string(pulled->same.size()) + " unchanged") + " in " +
        std::to_string(pulled->requests) + " request(s), " + std::to_string(pulled->received) + " octets");
  const bool partial = !pulled->refused.empty();
  // The views point into `pulled`, which lives to the end of the pass; `zones` is const, so
  // put_all cannot move the names out from under them.
  std::unordered_set<std::string_view> present;
  present.reserve(zones.size() + pulled->same.size());
  for (const auto& z : zones) present.insert(z.origin.text);
  // Listed by the feed and current as held: renewed as they are.
  cache.renew_all(pulled->same);
  for (const auto& o : pulled->same) present.insert(o);
  const std::unordered_set<std::string_view> kept_set(pulled->held.begin(), pulled->held.end());
  std::vector<std::string> renewing;
  std::vector<std::string> kept_whole;
  for (const auto& o : earlier) {
    // With a, b, c and d held, a sent anew, b unchanged and c held by the control plane, a full
    // feed renews c and reports d as gone. If the feed was refused in part, d is renewed too,
    // because its absence then proves nothing.
    if (present.contains(o)) continue;
    const bool kept = kept_set.contains(o);
    if (partial || kept) {
      renewing.push_back(o);
      // Named one by one only after a full feed; after a partial one the summary at the end speaks
      // for all held zones.
      if (kept && !partial) kept_whole.push_back(o);
      continue;
    }
    log("dns: " + o +
        ": NO LONGER IN THE FEED \u2014 the control plane has stopped serving this zone. Expected after setting its "
        "DNS mode to external or deleting it; if neither was intended, every record in it stops answering within "
        "300s");
  }
  const std::size_t held = cache.renew_all(renewing);
  for (const auto& o : kept_whole)
    log("dns: " + o + ": the control plane could not rebuild this zone and holds it; serving the last good copy");
  if (partial)
    log("dns: feed refused in part (" + pulled->refused + "); took " + std::to_string(zones.size()) +
        " zone(s) and holding " + std::to_string(held) +
        " other(s) from the last good fetch. An edit to a held zone will NOT take effect until this clears");
}

}  // namespace mirvak::dns
