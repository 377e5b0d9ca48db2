// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "admin/zonebuild/zonebuild.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <limits>
#include <unordered_map>

#include "admin/dkimkeys/dkimkeys.hpp"
#include "admin/dnskeys/dnskeys.hpp"
#include "admin/dnsrecords/dnsrecords.hpp"
#include "admin/dnsserial/dnsserial.hpp"
#include "core/cores.hpp"
#include "core/env.hpp"
#include "core/log.hpp"
#include "core/wait_all.hpp"
#include "dns/answer.hpp"
#include "dns/dnssec.hpp"
#include "dns/generate.hpp"
#include "net/blocking.hpp"

namespace mirvak::admin::zonebuild {

namespace {

constexpr std::string_view kTarget = "mirvak_admin::zonebuild";
constexpr std::uint32_t kDelegationTtl = 3600;

struct BuildEntry {
  std::string domain;
  std::string tenant;
  bool internal = false;
};

std::string_view dkim_step_name(dkimkeys::RotateStep::Kind k) {
  switch (k) {
    case dkimkeys::RotateStep::Kind::PrePublish: return "PrePublish";
    case dkimkeys::RotateStep::Kind::Switch: return "Switch";
    case dkimkeys::RotateStep::Kind::Retire: return "Retire";
    case dkimkeys::RotateStep::Kind::Nothing: break;
  }
  return "Nothing";
}

// A hosted child of `parent` that the parent's zone delegates to: internal,
// of the same tenant, below the parent at any depth.
bool delegates_to(const BuildEntry& parent, const BuildEntry& child) {
  return child.internal && !child.tenant.empty() && child.tenant == parent.tenant && child.domain != parent.domain &&
         child.domain.size() > parent.domain.size() + 1 && child.domain.ends_with("." + parent.domain);
}

}  // namespace

std::uint32_t fallback_serial() { return dnsserial::now_secs(); }

std::optional<dns::Zone> SignCache::find(const std::string& origin, const std::string& digest,
                                         std::uint32_t now) const {
  std::shared_ptr<const dns::Zone> zone;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(origin);
    if (it == entries_.end() || it->second.digest != digest) return std::nullopt;
    // Each zone keeps its copy for one to two days, by its name, so that
    // zones signed in one build are not all signed again in another.
    std::uint64_t spread = 0xcbf29ce484222325ull;
    for (unsigned char c : origin) spread = (spread ^ c) * 0x100000001b3ull;
    const std::uint32_t reuse = kReuseSecs + static_cast<std::uint32_t>(spread % kReuseSecs);
    if (now < it->second.signed_at || now - it->second.signed_at >= reuse) return std::nullopt;
    zone = it->second.zone;
  }
  return *zone;
}

std::optional<dns::Zone> SignCache::last(const std::string& origin) const {
  std::shared_ptr<const dns::Zone> zone;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(origin);
    if (it == entries_.end()) return std::nullopt;
    zone = it->second.zone;
  }
  return *zone;
}

std::shared_ptr<const dns::Zone> SignCache::shared(const std::string& origin) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(origin);
  return it == entries_.end() ? nullptr : it->second.zone;
}

void SignCache::store(const std::string& origin, std::string digest, dns::Zone signed_zone, std::uint32_t signed_at) {
  auto zone = std::make_shared<const dns::Zone>(std::move(signed_zone));
  std::lock_guard lock(mu_);
  entries_[origin] = Entry{std::move(digest), signed_at, std::move(zone)};
}

void SignCache::keep_only(const std::vector<std::string>& origins) {
  std::vector<std::string_view> keep(origins.begin(), origins.end());
  std::sort(keep.begin(), keep.end());
  std::lock_guard lock(mu_);
  std::erase_if(entries_, [&](const auto& e) { return !std::binary_search(keep.begin(), keep.end(), e.first); });
}

std::size_t SignCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

BuildPolicy policy_from_env() {
  BuildPolicy p;
  const auto number = [](const char* name) -> std::optional<std::uint64_t> {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return core::env::parse_u64(v);
  };
  if (auto v = number("MIRVAK_DNS_ZSK_LIFETIME_SECS")) p.zsk_lifetime_secs = *v;
  if (auto v = number("MIRVAK_DNS_ZSK_HOLD_SECS"); v && *v > 0) p.zsk_hold_secs = *v;
  p.threads = core::usable_cores();
  if (auto v = number("MIRVAK_DNS_BUILD_THREADS"); v && *v > 0) p.threads = std::min<std::uint64_t>(*v, 256);
  return p;
}

namespace {

// What a build shares with the building of each zone; read-only while the
// zones are built.
struct BuildContext {
  DomainRegistry& registry;
  kv::Database& db;
  const std::vector<BuildEntry>& entries;
  std::unordered_map<std::string, std::vector<std::size_t>> below;  // the entries below each name
  const std::optional<MasterKey>& master;
  const BuildPolicy& policy;
  std::uint32_t now = 0, inception = 0, expiration = 0;

  const std::vector<std::size_t>& children_of(const std::string& name) const {
    static const std::vector<std::size_t> kNone;
    auto it = below.find(name);
    return it == below.end() ? kNone : it->second;
  }
};

// One entry's result: its zone, or the mark that the consumer keeps its
// previous copy, or neither (nothing to serve from this build).
struct Outcome {
  std::optional<dns::Zone> zone;
  bool kept = false;
};

boost::asio::awaitable<Outcome> build_one(const BuildContext& cx, std::size_t index) {
  const BuildEntry& e = cx.entries[index];
  const std::string& d = e.domain;
  kv::Database db = cx.db;
  const std::optional<MasterKey>& master = cx.master;
  const BuildPolicy& policy = cx.policy;
  Outcome kept;
  kept.kept = true;
  dns::Zone zone = dns::dnsplane::managed_zone(d);

  if (!e.tenant.empty()) {
    auto sets = co_await dnsrecords::load(db, e.tenant, d);
    if (!sets)
      MIRVAK_WARN(kTarget, "dns: " + d + ": custom records unavailable (" + sets.error().to_string() +
                               "); serving mail records only");
    else
      zone = dns::custom::merge(zone, *sets);
  }

  for (const std::size_t ci : cx.children_of(d)) {
    const BuildEntry& c = cx.entries[ci];
    if (!delegates_to(e, c)) continue;
    const dns::Name child = dns::Name::make(c.domain);
    for (const auto& ns : dns::dnsplane::plane_for(c.domain).name_servers)
      zone.push(child, kDelegationTtl, dns::Rdata::Ns{ns});
    auto ds = co_await dnskeys::delegation_ds(db, c.tenant, c.domain);
    // A child built later in this run mints its keys then; minting them
    // now puts its DS into this first build of the parent already.
    if (ds && ds->empty() && master) {
      if (co_await dnskeys::zone_keys(db, *master, c.tenant, c.domain))
        ds = co_await dnskeys::delegation_ds(db, c.tenant, c.domain);
    }
    if (!ds) {
      MIRVAK_WARN(kTarget, "dns: " + d + ": child " + c.domain + " key record unreadable (" + ds.error().to_string() +
                               "); KEEPING the previous parent zone");
      co_return kept;
    }
    for (auto& r : *ds) zone.push(child, kDelegationTtl, std::move(r));
  }
  // Records on the child's side of a delegation (set before the child was
  // hosted) are answered by the child zone: never served, signed or chained here.
  zone = dns::answer::without_occluded(zone);

  if (master && !e.tenant.empty() && e.internal) {
    auto step = co_await dkimkeys::advance_rotation(db, *master, e.tenant, d, {kLifetimeSecs, kHoldSecs});
    if (!step)
      MIRVAK_WARN(kTarget, "dns: " + d + ": dkim rotation stalled: " + step.error().to_string());
    else if (step->kind != dkimkeys::RotateStep::Kind::Nothing)
      MIRVAK_INFO(kTarget, "dns: " + d + ": dkim rotation step " + std::string(dkim_step_name(step->kind)));
    auto active = co_await dkimkeys::ensure(db, *master, e.tenant, d);
    if (!active) {
      MIRVAK_WARN(kTarget,
                  "dns: " + d + ": dkim key unavailable (" + active.error().to_string() + "); no dkim TXT served");
    } else {
      auto all = co_await dkimkeys::public_all(db, e.tenant, d);
      std::vector<dkimkeys::DkimPublic> publish;
      if (all && !all->empty()) publish = std::move(*all);
      else publish.push_back(*active);
      for (const auto& k : publish)
        zone.push(dns::Name::make(k.selector + "._domainkey." + d), kDelegationTtl, dns::Rdata::Txt{k.txt});
      auto recorded = co_await cx.registry.set_active_selector(d, active->selector);
      if (!recorded)
        MIRVAK_WARN(kTarget, "dns: " + d + ": could not record dkim selector: " + recorded.error().to_string());
    }
  }

  // Whether validators expect this zone signed: a DS recorded as published
  // at the parent, or a DS that a hosted parent zone of this build carries.
  const auto ds_published = [&]() -> boost::asio::awaitable<bool> {
    auto tags = co_await dnskeys::ds_published_tags(db, e.tenant, d);
    if (!tags || !tags->empty()) co_return true;
    for (const BuildEntry& p : cx.entries) {
      if (!delegates_to(p, e)) continue;
      auto ds = co_await dnskeys::delegation_ds(db, e.tenant, d);
      if (!ds || !ds->empty()) co_return true;
    }
    co_return false;
  };

  std::optional<dnskeys::ZoneKeySet> keys;
  if (master && !e.tenant.empty()) {
    auto step = co_await dnskeys::advance_zsk_rollover(db, *master, e.tenant, d,
                                                       {policy.zsk_lifetime_secs, policy.zsk_hold_secs}, cx.now);
    if (step && step->kind != dnskeys::RollStep::Kind::Nothing)
      MIRVAK_WARN(kTarget, "dns: " + d + ": zsk rollover: " + std::string(dnskeys::step_name(step->kind)));
    auto opened = co_await dnskeys::zone_keys(db, *master, e.tenant, d, policy.keys);
    if (opened) {
      keys = std::move(*opened);
    } else if (auto stored = co_await dnskeys::has_record(db, e.tenant, d); !stored || *stored) {
      // Its keys exist (or cannot even be looked for): it has been served
      // signed, and validators may hold its DS. Unsigned it would fail them.
      MIRVAK_ERROR(kTarget, "dns: " + d + ": zone keys unreadable (" + opened.error().to_string() +
                                "); the zone has been signed \u2014 KEEPING the last signed zone, not serving "
                                "unsigned. Check MIRVAK_DNS_MASTER_KEY_FILE");
      co_return kept;
    } else if (co_await ds_published()) {
      MIRVAK_WARN(kTarget, "dns: " + d + ": zone keys unavailable (" + opened.error().to_string() +
                               "); DS is published \u2014 KEEPING the last signed zone, not serving unsigned");
      co_return kept;
    } else {
      MIRVAK_WARN(kTarget,
                  "dns: " + d + ": zone keys unavailable (" + opened.error().to_string() + "); serving unsigned");
    }
  }

  std::uint32_t serial = fallback_serial();
  std::string content;  // the digest of the unsigned zone with its DNSKEY data
  if (!e.tenant.empty()) {
    dns::Zone copy = zone;
    if (keys)
      for (auto& k : keys->dnskey_rdatas()) copy.push(copy.origin, 0, std::move(k));
    content = dnsserial::content_hash(copy);
    auto resolved = co_await dnsserial::resolve(db, e.tenant, d, content);
    if (resolved) {
      serial = *resolved;
    } else {
      MIRVAK_WARN(kTarget,
                  "dns: " + d + ": shared serial unavailable (" + resolved.error().to_string() + "); using wall clock");
    }
  }
  for (auto& r : zone.records)
    if (auto* soa = std::get_if<dns::Rdata::Soa>(&r.rdata.value)) soa->serial = serial;

  if (keys) {
    // The unsigned zone (serial included) and every published key decide
    // whether an earlier signature of this process can be reused.
    std::string digest;
    if (policy.cache) {
      digest = content + dnsserial::encode(serial, "");
      if (auto reused = policy.cache->find(zone.origin.text, digest, cx.now)) co_return Outcome{std::move(*reused)};
    }
    auto signed_zone = dns::sign_zone_with(zone, *keys->ksk, *keys->zsk, keys->extra, cx.inception, cx.expiration);
    if (signed_zone && policy.cache) policy.cache->store(zone.origin.text, std::move(digest), *signed_zone, cx.now);
    if (signed_zone) {
      zone = std::move(*signed_zone);
    } else {
      // A zone with keys is never served unsigned.
      MIRVAK_ERROR(kTarget, "dns: " + d + ": signing failed (" + signed_zone.error().message() +
                                "); KEEPING the last signed zone, not serving unsigned");
      co_return kept;
    }
  }
  co_return Outcome{std::move(zone)};
}

}  // namespace

boost::asio::awaitable<std::expected<void, std::string>> check_master_key(DomainRegistry registry,
                                                                          MasterKey master) {
  auto scan = co_await registry.scan(std::numeric_limits<std::size_t>::max());
  if (!scan) co_return std::unexpected("could not list domains: " + scan.error().to_string());
  std::size_t stored = 0;
  for (const DomainRecord& d : scan->domains) {
    if (d.tenant.empty()) continue;
    auto opens = co_await dnskeys::master_opens(registry.database(), master, d.tenant, d.domain);
    if (!opens) co_return std::unexpected("could not read the zone keys of " + d.domain + ": " + opens.error().to_string());
    if (!*opens) continue;
    if (**opens) co_return std::expected<void, std::string>{};
    ++stored;
  }
  if (stored == 0) co_return std::expected<void, std::string>{};
  co_return std::unexpected("the master key decrypts none of the " + std::to_string(stored) +
                            " stored zone key record(s); it is not the key they were sealed with");
}

boost::asio::awaitable<std::vector<std::string>> published_ds_zones(DomainRegistry registry) {
  std::vector<std::string> out;
  auto scan = co_await registry.scan(std::numeric_limits<std::size_t>::max());
  if (!scan) co_return out;
  for (const DomainRecord& d : scan->domains) {
    if (d.tenant.empty() || d.dns_mode != DnsMode::Internal) continue;
    auto tags = co_await dnskeys::ds_published_tags(registry.database(), d.tenant, d.domain);
    if (tags && !tags->empty()) out.push_back(d.domain);
  }
  co_return out;
}

std::vector<std::string> unsigned_ds_warnings(const std::vector<std::string>& zones) {
  std::vector<std::string> out;
  constexpr std::size_t kNamed = 20;
  for (std::size_t i = 0; i < zones.size() && i < kNamed; ++i)
    out.push_back("WARNING DNSSEC is off, so " + zones[i] +
                  " is served UNSIGNED, but its DS is recorded as published at the parent: every validating "
                  "resolver will refuse its answers. Remove the DS at the registrar and wait out its TTL before "
                  "switching DNSSEC off, or switch it back on (docs/operations.md, DNS)");
  if (zones.size() > kNamed)
    out.push_back("WARNING DNSSEC is off, and " + std::to_string(zones.size() - kNamed) +
                  " more zone(s) with a DS recorded as published are served UNSIGNED likewise");
  return out;
}

boost::asio::awaitable<dns::BuiltZones> build_zones_checked(DomainRegistry registry,
                                                            std::vector<std::string> also_serve,
                                                            std::optional<MasterKey> master, BuildPolicy policy) {
  namespace asio = boost::asio;
  dns::BuiltZones out;
  out.complete = false;
  kv::Database db = registry.database();
  std::vector<BuildEntry> entries;

  auto scan = co_await registry.scan(std::numeric_limits<std::size_t>::max());
  if (!scan) {
    MIRVAK_ERROR(kTarget,
                 "dns: could not list domains (" + scan.error().to_string() +
                     "); serving the previous zones unchanged. No conclusion can be drawn from this build about "
                     "which domains we serve");
  } else {
    if (scan->undecodable > 0)
      MIRVAK_ERROR(kTarget, "dns: " + std::to_string(scan->undecodable) +
                                " domain record(s) would not decode and are NOT in this build; any zone they "
                                "describe is being kept from the previous build rather than rebuilt, and cannot be "
                                "corrected until the rows are readable");
    out.complete = scan->undecodable == 0 && !scan->truncated;
    for (const DomainRecord& d : scan->domains) {
      if (d.dns_mode == DnsMode::Internal) {
        entries.push_back({d.domain, d.tenant, true});
      } else if (std::find(also_serve.begin(), also_serve.end(), d.domain) != also_serve.end()) {
        entries.push_back({d.domain, d.tenant, false});
      }
    }
  }
  for (const auto& name : also_serve) {
    bool present = false;
    for (const auto& e : entries) present = present || e.domain == name;
    if (!present) entries.push_back({name, "", false});
  }

  // The workers live as long as this build: every lane they run is
  // awaited below before the pool goes.
  std::unique_ptr<net::BlockingPool> workers;
  if (policy.threads > 0 && !entries.empty()) workers = std::make_unique<net::BlockingPool>(policy.threads);

  BuildContext cx{registry, db, entries, {}, master, policy};
  // The entries below each name, in list order: the candidates for the
  // delegations of the zone of that name.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string& name = entries[i].domain;
    for (std::size_t dot = name.find('.'); dot != std::string::npos; dot = name.find('.', dot + 1))
      cx.below[name.substr(dot + 1)].push_back(i);
  }
  cx.now = dnsserial::now_secs();
  cx.inception = cx.now > 3600 ? cx.now - 3600 : 0;
  cx.expiration = static_cast<std::uint64_t>(cx.now) + 604800 > 4294967295ull ? 4294967295u : cx.now + 604800u;

  std::vector<Outcome> outcomes(entries.size());
  if (!workers) {
    for (std::size_t i = 0; i < entries.size(); ++i) outcomes[i] = co_await build_one(cx, i);
  } else {
    // Lanes on the workers take the entries in order and build each whole:
    // its store transactions awaited, its keys opened and its signing done
    // on the worker that runs the lane. Eight lanes a worker keep the
    // workers busy while lanes wait on the store: a first build commits two
    // writes a zone (its keys, its serial), and on a busy machine a commit
    // waits for the store's threads to be scheduled.
    std::atomic<std::size_t> next{0};
    const auto lane = [&]() -> asio::awaitable<void> {
      for (std::size_t i = next++; i < entries.size(); i = next++) outcomes[i] = co_await build_one(cx, i);
    };
    std::vector<asio::any_io_executor> where;
    std::vector<asio::awaitable<void>> lanes;
    const std::size_t count = std::min(entries.size(), 8 * policy.threads);
    for (std::size_t k = 0; k < count; ++k) {
      where.push_back(workers->executor());
      lanes.push_back(lane());
    }
    co_await core::wait_all(std::move(where), std::move(lanes));
  }

  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (outcomes[i].zone) out.zones.push_back(std::move(*outcomes[i].zone));
    else if (outcomes[i].kept) out.kept.push_back(entries[i].domain);
  }
  if (policy.cache && out.complete) {
    std::vector<std::string> built;
    for (const auto& z : out.zones) built.push_back(z.origin.text);
    for (const auto& k : out.kept) built.push_back(k);
    policy.cache->keep_only(built);
  }
  co_return out;
}

}  // namespace mirvak::admin::zonebuild
