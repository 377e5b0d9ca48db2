/*
 * Decides whether an IPv4 address is listed in the configured DNS blocklist zones. check drops
 * addresses that need no lookup, tries the cache, then asks the zones in order through query,
 * which hands the answers to classify. The first listing ends the walk, and the combined verdict
 * for the address is cached and counted in the metrics. The cache is shared by concurrent checks
 * under a mutex that is not held while a DNS query is awaited.
 */
#include "hygiene/rbl.hpp"

#include "core/log.hpp"
#include "core/metrics.hpp"
#include "hygiene/limits.hpp"
#include "net/resolver.hpp"

#include <mutex>
#include <unordered_map>

namespace mirvak::hygiene {

// Keyed by address text. The Instant is when the outcome was stored, not when it expires; the age
// limit is worked out from the outcome's kind at each read.
struct Rbl::Cache {
  std::mutex mu;
  std::unordered_map<std::string, std::pair<Instant, RblOutcome>> map;
};

namespace {

// Unknown gets the shortest life, one minute, so a passing DNS failure is soon tried again.
std::chrono::seconds lifetime(const RblOutcome& o) {
  switch (o.kind) {
    case RblOutcome::Kind::Clean: return std::chrono::seconds(600);
    case RblOutcome::Kind::Listed: return std::chrono::seconds(3600);
    default: return std::chrono::seconds(60);
  }
}

// The address as an IPv4 key text (IPv4-mapped IPv6 unmapped), or none for IPv6.
std::optional<std::array<unsigned char, 4>> ipv4_of(std::string_view text) {
  auto key = IpKey::parse(text);
  if (!key || !key->v4) return std::nullopt;
  return std::array<unsigned char, 4>{key->bytes[0], key->bytes[1], key->bytes[2], key->bytes[3]};
}

bool never_checked(const std::array<unsigned char, 4>& a, bool loopback) {
  auto in = [&](unsigned b0, unsigned b1, unsigned bits) {
    std::uint32_t v = (std::uint32_t{a[0]} << 24) | (std::uint32_t{a[1]} << 16) | (std::uint32_t{a[2]} << 8) | a[3];
    std::uint32_t net = (b0 << 24) | (b1 << 16);
    // Shifting a 32-bit value by 32 is undefined, hence the separate case for 0 bits.
    std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    return (v & mask) == (net & mask);
  };
  auto in24 = [&](unsigned x, unsigned y, unsigned z) { return a[0] == x && a[1] == y && a[2] == z; };
  if (a == std::array<unsigned char, 4>{0, 0, 0, 0} || a == std::array<unsigned char, 4>{255, 255, 255, 255}) return true;
  if (in(10, 0, 8) || in(100, 64, 10) || in(169, 254, 16) || in(172, 16, 12) || in(192, 168, 16)) return true;
  if (in24(192, 0, 2) || in24(198, 51, 100) || in24(203, 0, 113)) return true;
  if (a[0] == 127 && !loopback) return true;
  return false;
}

std::string text_of(const std::array<unsigned char, 4>& a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
}

}  // namespace

Rbl::Rbl(RblConfig config) : config_(std::move(config)), cache_(std::make_unique<Cache>()) {
  net::ResolverConfig rc;
  rc.upstreams = {config_.resolver};
  rc.timeout = config_.timeout;
  if (auto r = net::Resolver::create(rc)) resolver_ = std::move(*r);
  else MIRVAK_WARN("mirvak_hygiene", "rbl: resolver could not be set up; every check fails open", {"error", r.error().message()});
}

Rbl::~Rbl() = default;

std::string Rbl::query_name(std::string_view ipv4, std::string_view zone) {
  auto a = ipv4_of(ipv4);
  if (!a) return {};
  return std::to_string((*a)[3]) + "." + std::to_string((*a)[2]) + "." + std::to_string((*a)[1]) + "." +
         std::to_string((*a)[0]) + "." + std::string(zone) + ".";
}

RblOutcome Rbl::classify(const std::vector<std::string>& answers, std::string_view zone) {
  if (answers.empty()) return {RblOutcome::Kind::Clean, {}, {}};
  for (const auto& ans : answers) {
    auto a = ipv4_of(ans);
    if (!a || (*a)[0] != 127) {
      MIRVAK_WARN("mirvak_hygiene", "rbl: non-127/8 answer; zone is wildcarded or dead — treating as unknown",
                  {"zone", zone}, {"answer", ans});
      return {RblOutcome::Kind::Unknown, {}, {}};
    }
    if ((*a)[1] == 255) {
      MIRVAK_WARN("mirvak_hygiene",
                  "rbl: provider refused the query (check the resolver is a LOCAL recursive, not a public one)",
                  {"zone", zone}, {"answer", ans});
      return {RblOutcome::Kind::Unknown, {}, {}};
    }
  }
  return {RblOutcome::Kind::Listed, std::string(zone), answers.front()};
}

boost::asio::awaitable<RblOutcome> Rbl::query(std::string ipv4, std::string zone) const {
  std::string name = query_name(ipv4, zone);
  if (name.empty() || !resolver_) {
    MIRVAK_WARN("mirvak_hygiene", "rbl: lookup failed; failing open", {"zone", zone}, {"error", "no resolver"});
    co_return RblOutcome{RblOutcome::Kind::Unknown, {}, {}};
  }
  auto got = co_await resolver_->a(name);
  if (!got) {
    MIRVAK_WARN("mirvak_hygiene", "rbl: lookup failed; failing open", {"zone", zone}, {"error", got.error().message()});
    co_return RblOutcome{RblOutcome::Kind::Unknown, {}, {}};
  }
  co_return classify(*got, zone);
}

std::optional<RblOutcome> Rbl::cached(std::string_view ip, Instant now) const {
  auto a = ipv4_of(ip);
  std::string key = a ? text_of(*a) : std::string(ip);
  std::lock_guard lock(cache_->mu);
  auto it = cache_->map.find(key);
  // An entry whose age equals its lifetime is already expired. It stays in the map until it is
  // overwritten or store purges it.
  if (it == cache_->map.end() || now - it->second.first >= lifetime(it->second.second)) return std::nullopt;
  return it->second.second;
}

void Rbl::store(std::string_view ip, const RblOutcome& outcome, Instant now) const {
  auto a = ipv4_of(ip);
  std::string key = a ? text_of(*a) : std::string(ip);
  std::lock_guard lock(cache_->mu);
  auto& map = cache_->map;
  // Keeps the map at 65536 entries or fewer. Expired entries go first; if that frees nothing, the
  // whole cache is dropped, which costs only new lookups.
  if (map.size() > 65535) {
    std::erase_if(map, [&](const auto& kv) { return now - kv.second.first >= lifetime(kv.second.second); });
    if (map.size() > 65535) map.clear();
  }
  map[key] = {now, outcome};
}

std::size_t Rbl::cache_size() const {
  std::lock_guard lock(cache_->mu);
  return cache_->map.size();
}

boost::asio::awaitable<RblOutcome> Rbl::check(std::string ip) const {
  auto a = ipv4_of(ip);
  // Returns the default NotChecked, with no cache entry and no metric.
  if (!a || never_checked(*a, config_.check_loopback)) co_return RblOutcome{};
  std::string key = text_of(*a);
  auto now = std::chrono::steady_clock::now();
  if (auto hit = cached(key, now)) co_return *hit;
  bool unknown = false;
  RblOutcome result{RblOutcome::Kind::Clean, {}, {}};
  for (const auto& zone : config_.zones) {
    auto one = co_await query(key, zone);
    if (one.kind == RblOutcome::Kind::Listed) {
      result = one;
      break;
    }
    // The walk goes on, since a later zone may still list the address. Without a listing, a single
    // Unknown keeps the result from being Clean.
    if (one.kind == RblOutcome::Kind::Unknown) unknown = true;
  }
  if (result.kind != RblOutcome::Kind::Listed && unknown) result = RblOutcome{RblOutcome::Kind::Unknown, {}, {}};
  // Reads the clock again because the queries may have taken seconds; the lifetime starts when the
  // result is known.
  store(key, result, std::chrono::steady_clock::now());
  namespace m = core::metrics;
  if (result.kind == RblOutcome::Kind::Listed) m::RBL_LISTED.inc();
  else if (result.kind == RblOutcome::Kind::Clean) m::RBL_CLEAN.inc();
  else m::RBL_ERRORS.inc();
  co_return result;
}

}  // namespace mirvak::hygiene
