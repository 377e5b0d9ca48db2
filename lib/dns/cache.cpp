#include "dns/cache.hpp"

#include <atomic>
#include <mutex>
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
  encoded = wire::ZoneWire::of(zone);
  index = answer::ZoneIndex::of(zone);
}

namespace {
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
}  // namespace

// The map is never changed in place: a writer copies it, changes the copy and
// publishes it under `mu`, then advances `generation`. A reader holds the map
// it last took and takes the published one again only when the generation
// moved, so an answer costs one atomic load of a counter no writer touches
// between refreshes, and no lock or reference count shared between readers.
struct ZoneCache::Snapshot {
  struct Entry {
    std::shared_ptr<const ServedZone> zone;
    Clock::time_point refreshed_at;
  };
  std::unordered_map<std::string, Entry, TextHash, std::equal_to<>> map;

  static bool fresh(const Entry& e, Clock::time_point at) { return at - e.refreshed_at <= kLifetime; }

  // The fresh zone stored under exactly this origin text.
  const ServedZone* fresh_at(std::string_view origin, Clock::time_point at) const {
    auto it = map.find(origin);
    if (it == map.end() || !fresh(it->second, at)) return nullptr;
    return it->second.zone.get();
  }

  // The origins that contain a name are the name itself and every text after
  // one of its dots (answer::in_zone_origin), so the longest containing origin
  // is found by looking those up from the longest down.
  const ServedZone* longest(const Name& name, bool skip_self, Clock::time_point at) const {
    const std::string& t = name.text;
    if (!skip_self)
      if (auto* z = fresh_at(t, at)) return z;
    for (std::size_t pos = t.find('.'); pos != std::string::npos; pos = t.find('.', pos + 1))
      if (auto* z = fresh_at(std::string_view(t).substr(pos + 1), at)) return z;
    return nullptr;
  }
};

struct ZoneCache::Impl {
  std::function<Clock::time_point()> now;
  mutable std::mutex mu;
  std::shared_ptr<const Snapshot> current = std::make_shared<Snapshot>();
  std::atomic<std::uint64_t> generation{0};

  std::shared_ptr<const Snapshot> take() const {
    std::lock_guard lock(mu);
    return current;
  }
  // Under `mu`: the map to change, the current one itself while no reader
  // holds it (every copy of `current` is taken under `mu`), else a copy.
  std::shared_ptr<Snapshot> writable() {
    if (current.use_count() == 1) return std::const_pointer_cast<Snapshot>(current);
    return std::make_shared<Snapshot>(*current);
  }
  // Under `mu`.
  void publish(std::shared_ptr<const Snapshot> next) {
    current = std::move(next);
    generation.fetch_add(1, std::memory_order_release);
  }
};

ZoneCache::ZoneCache() : ZoneCache([] { return Clock::now(); }) {}

ZoneCache::ZoneCache(std::function<Clock::time_point()> now) : impl_(std::make_shared<Impl>()) {
  impl_->now = std::move(now);
}

void ZoneCache::put(Zone zone) { put_all(std::span<const Zone>(&zone, 1)); }

void ZoneCache::put_all(std::span<const Zone> zones) {
  if (zones.empty()) return;
  // A zone equal to the one held is kept as it is (its index is not built
  // again, and readers go on using the same memory); the others are built.
  std::vector<std::shared_ptr<const ServedZone>> built;
  built.reserve(zones.size());
  {
    const auto held = impl_->take();
    for (const auto& z : zones) {
      auto it = held->map.find(std::string_view(z.origin.text));
      if (it != held->map.end() && it->second.zone->zone == z) built.push_back(it->second.zone);
      else built.push_back(std::make_shared<const ServedZone>(z));
    }
  }
  const auto at = impl_->now();
  std::lock_guard lock(impl_->mu);
  auto next = impl_->writable();
  for (auto& s : built) {
    std::string key = s->zone.origin.text;
    next->map.insert_or_assign(std::move(key), Snapshot::Entry{std::move(s), at});
  }
  impl_->publish(std::move(next));
}

bool ZoneCache::renew(std::string_view origin) {
  const std::string o(origin);
  return renew_all(std::span<const std::string>(&o, 1)) == 1;
}

std::size_t ZoneCache::renew_all(std::span<const std::string> origins) {
  const auto at = impl_->now();
  std::lock_guard lock(impl_->mu);
  std::shared_ptr<Snapshot> next;
  std::size_t renewed = 0;
  for (const auto& o : origins) {
    if (!impl_->current->map.contains(std::string_view(o))) continue;
    if (!next) next = impl_->writable();
    next->map.find(std::string_view(o))->second.refreshed_at = at;
    ++renewed;
  }
  if (next) impl_->publish(std::move(next));
  return renewed;
}

namespace {
std::shared_ptr<const Zone> zone_of(const std::shared_ptr<const ServedZone>& s) {
  if (!s) return nullptr;
  return std::shared_ptr<const Zone>(s, &s->zone);
}
}  // namespace

std::shared_ptr<const Zone> ZoneCache::get(std::string_view origin) const {
  const auto at = impl_->now();
  const auto snap = impl_->take();
  auto it = snap->map.find(origin);
  if (it == snap->map.end() || !Snapshot::fresh(it->second, at)) return nullptr;
  return zone_of(it->second.zone);
}

std::vector<std::shared_ptr<const Zone>> ZoneCache::zones() const {
  const auto at = impl_->now();
  const auto snap = impl_->take();
  std::vector<std::shared_ptr<const Zone>> out;
  for (const auto& [k, e] : snap->map)
    if (Snapshot::fresh(e, at)) out.push_back(zone_of(e.zone));
  return out;
}

std::vector<std::string> ZoneCache::origins() const {
  const auto at = impl_->now();
  const auto snap = impl_->take();
  std::vector<std::string> out;
  for (const auto& [k, e] : snap->map)
    if (Snapshot::fresh(e, at)) out.push_back(k);
  return out;
}

namespace {
// A zone found in a snapshot, kept alive by the snapshot's own entry.
std::shared_ptr<const ServedZone> holding(std::shared_ptr<const void> snap, const ServedZone* z) {
  if (!z) return nullptr;
  return std::shared_ptr<const ServedZone>(std::move(snap), z);
}
}  // namespace

std::shared_ptr<const Zone> ZoneCache::best_for(const Name& name) const { return zone_of(served_for(name)); }

std::shared_ptr<const Zone> ZoneCache::parent_for(const Name& name) const { return zone_of(served_parent_for(name)); }

std::shared_ptr<const ServedZone> ZoneCache::served_for(const Name& name) const {
  const auto at = impl_->now();
  auto snap = impl_->take();
  const ServedZone* z = snap->longest(name, false, at);
  return holding(std::move(snap), z);
}

std::shared_ptr<const ServedZone> ZoneCache::served_parent_for(const Name& name) const {
  const auto at = impl_->now();
  auto snap = impl_->take();
  const ServedZone* z = snap->longest(name, true, at);
  return holding(std::move(snap), z);
}

ZoneCache::Reader::Reader(const ZoneCache& cache) : impl_(cache.impl_) { sync(); }

ZoneCache::Reader::~Reader() = default;

void ZoneCache::Reader::sync() {
  const std::uint64_t g = impl_->generation.load(std::memory_order_acquire);
  if (snap_ && g == seen_) return;
  std::lock_guard lock(impl_->mu);
  snap_ = impl_->current;
  seen_ = impl_->generation.load(std::memory_order_relaxed);
}

const ServedZone* ZoneCache::Reader::served_for(const Name& name) const {
  return snap_->longest(name, false, impl_->now());
}

const ServedZone* ZoneCache::Reader::served_parent_for(const Name& name) const {
  return snap_->longest(name, true, impl_->now());
}

}  // namespace mirvak::dns
