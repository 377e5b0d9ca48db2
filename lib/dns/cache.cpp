#include "dns/cache.hpp"

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "dns/nsec3.hpp"

namespace mirvak::dns {

ServedZone::ServedZone(Zone z) : zone(std::move(z)) {
  for (const auto& r : zone.records)
    if (r.rdata.get<Rdata::Nsec3Param>()) {
      has_nsec3param = true;
      break;
    }
  if (has_nsec3param) proofs = nsec3::ProofIndex::of(zone);
}

struct ZoneCache::Impl {
  struct Entry {
    std::shared_ptr<const ServedZone> zone;
    Clock::time_point refreshed_at;
  };
  std::function<Clock::time_point()> now;
  mutable std::shared_mutex mu;
  std::unordered_map<std::string, Entry> map;

  bool fresh(const Entry& e, Clock::time_point at) const { return at - e.refreshed_at <= kLifetime; }

  // The fresh zone stored under exactly this origin text.
  std::shared_ptr<const ServedZone> fresh_at(std::string_view origin, Clock::time_point at) const {
    auto it = map.find(std::string(origin));
    if (it == map.end() || !fresh(it->second, at)) return nullptr;
    return it->second.zone;
  }

  // The origins that contain a name are the name itself and every text after
  // one of its dots (answer::in_zone_origin), so the longest containing origin
  // is found by looking those up from the longest down.
  std::shared_ptr<const ServedZone> longest(const Name& name, bool skip_self) const {
    const Clock::time_point at = now();
    std::shared_lock lock(mu);
    const std::string& t = name.text;
    if (!skip_self)
      if (auto z = fresh_at(t, at)) return z;
    for (std::size_t pos = t.find('.'); pos != std::string::npos; pos = t.find('.', pos + 1))
      if (auto z = fresh_at(std::string_view(t).substr(pos + 1), at)) return z;
    return nullptr;
  }
};

ZoneCache::ZoneCache() : ZoneCache([] { return Clock::now(); }) {}

ZoneCache::ZoneCache(std::function<Clock::time_point()> now) : impl_(std::make_shared<Impl>()) {
  impl_->now = std::move(now);
}

void ZoneCache::put(Zone zone) {
  auto shared = std::make_shared<const ServedZone>(std::move(zone));
  const auto at = impl_->now();
  std::string key = shared->zone.origin.text;
  std::unique_lock lock(impl_->mu);
  impl_->map.insert_or_assign(std::move(key), Impl::Entry{std::move(shared), at});
}

bool ZoneCache::renew(std::string_view origin) {
  const auto at = impl_->now();
  std::unique_lock lock(impl_->mu);
  auto it = impl_->map.find(std::string(origin));
  if (it == impl_->map.end()) return false;
  it->second.refreshed_at = at;
  return true;
}

namespace {
std::shared_ptr<const Zone> zone_of(std::shared_ptr<const ServedZone> s) {
  if (!s) return nullptr;
  const Zone* z = &s->zone;
  return std::shared_ptr<const Zone>(std::move(s), z);
}
}  // namespace

std::shared_ptr<const Zone> ZoneCache::get(std::string_view origin) const {
  const auto at = impl_->now();
  std::shared_lock lock(impl_->mu);
  return zone_of(impl_->fresh_at(origin, at));
}

std::vector<std::shared_ptr<const Zone>> ZoneCache::zones() const {
  const auto at = impl_->now();
  std::shared_lock lock(impl_->mu);
  std::vector<std::shared_ptr<const Zone>> out;
  for (const auto& [k, e] : impl_->map)
    if (impl_->fresh(e, at)) out.push_back(zone_of(e.zone));
  return out;
}

std::vector<std::string> ZoneCache::origins() const {
  const auto at = impl_->now();
  std::shared_lock lock(impl_->mu);
  std::vector<std::string> out;
  for (const auto& [k, e] : impl_->map)
    if (impl_->fresh(e, at)) out.push_back(k);
  return out;
}

std::shared_ptr<const Zone> ZoneCache::best_for(const Name& name) const { return zone_of(impl_->longest(name, false)); }

std::shared_ptr<const Zone> ZoneCache::parent_for(const Name& name) const { return zone_of(impl_->longest(name, true)); }

std::shared_ptr<const ServedZone> ZoneCache::served_for(const Name& name) const { return impl_->longest(name, false); }

std::shared_ptr<const ServedZone> ZoneCache::served_parent_for(const Name& name) const {
  return impl_->longest(name, true);
}

}  // namespace mirvak::dns
