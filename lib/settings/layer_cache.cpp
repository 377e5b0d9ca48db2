/*
 * Keeps settings layers in one hash map behind a shared mutex, so lookups run side by side and
 * changes run alone. Nothing here loads a layer: a caller builds a key, asks get and, after a
 * miss, hands the layer to put. Changes to the map pass through write_locked, which turns an
 * exception into the damaged_ flag that get and later changes obey.
 */
#include "settings/layer_cache.hpp"

#include "core/metrics.hpp"
#include "core/time.hpp"

#include <functional>
#include <mutex>
#include <random>

namespace mirvak::settings {

namespace {

// The kind byte and the NUL keep an account and a domain with the same text apart in the one map.
std::string keyed(char kind, std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back(kind);
  out.push_back('\0');
  for (char c : text) out.push_back(c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c);
  return out;
}

std::uint64_t fresh_seed() {
  std::random_device rd;
  // random_device gives 32 bits a call, so two calls fill the 64-bit seed.
  return (std::uint64_t(rd()) << 32) ^ rd();
}

}  // namespace

std::string account_key(std::string_view address) { return keyed('a', address); }
std::string domain_key(std::string_view domain) { return keyed('d', domain); }

std::uint64_t now_ms() {
  const std::int64_t t = core::now_ms();
  return t > 0 ? std::uint64_t(t) : 0;
}

std::uint64_t layer_cache_number(const core::env::Source& env, std::string_view name,
                                 std::uint64_t fallback) {
  auto text = core::env::get(env, name);
  if (!text) return fallback;
  return core::env::parse_u64(*text).value_or(fallback);
}

std::size_t LayerCache::SeededHash::operator()(std::string_view key) const noexcept {
  // The seed enters the hash of the bytes themselves, so that which keys
  // share a bucket cannot be worked out from outside the process.
  return std::_Hash_bytes(key.data(), key.size(), std::size_t(seed));
}

LayerCache::LayerCache(std::uint64_t ttl_ms, std::uint64_t max)
    : ttl_ms_(ttl_ms), max_(max), map_(16, SeededHash{fresh_seed()}, KeyEqual{}) {}

std::unique_ptr<LayerCache> LayerCache::from_env(const core::env::Source& env) {
  return std::make_unique<LayerCache>(
      layer_cache_number(env, "MIRVAK_SETTINGS_CACHE_TTL_MS", kDefaultLayerCacheTtlMs),
      layer_cache_number(env, "MIRVAK_SETTINGS_CACHE_MAX", kDefaultLayerCacheMax));
}

std::optional<CachedLayer> LayerCache::get(std::string_view key, std::uint64_t now) const {
  if (ttl_ms_ == 0) return std::nullopt;
  std::optional<CachedLayer> copy;
  {
    std::shared_lock lock(mu_);
    if (!damaged_ && !map_.empty()) {
      auto it = map_.find(key);
      // Copied under the lock, because a writer may erase the entry as soon as it is released.
      if (it != map_.end()) copy = it->second;
    }
  }
  // The test for a future stamp must precede the subtraction: the values are unsigned, so an entry
  // stamped 1 ms ahead would otherwise get an enormous age. An age equal to the limit still
  // passes.
  if (!copy || now < copy->at_ms || now - copy->at_ms > ttl_ms_) {
    core::metrics::SETTINGS_CACHE_MISSES.inc();
    return std::nullopt;
  }
  core::metrics::SETTINGS_CACHE_HITS.inc();
  return copy;
}

template <class F>
void LayerCache::write_locked(F&& change) {
  std::unique_lock lock(mu_);
  // Checked under the lock, so a writer that was waiting while another failed also stops here.
  if (damaged_) return;
  try {
    change();
  } catch (...) {
    // The map may be half-changed: stop trusting it for good.
    damaged_ = true;
  }
}

void LayerCache::put(std::string key, CachedLayer entry) {
  if (ttl_ms_ == 0) return;
  write_locked([&] {
    // Tested before looking for the key, so replacing an entry in a full map empties it too. With
    // max 0 this holds on each put, and the map then keeps just the newest entry.
    if (map_.size() >= max_) {
      map_.clear();
      core::metrics::SETTINGS_CACHE_EVICTIONS.inc();
    }
    map_.insert_or_assign(std::move(key), std::move(entry));
  });
}

void LayerCache::invalidate(std::string_view key) {
  write_locked([&] {
    // The transparent hash and comparison let find take the view without building a std::string.
    auto it = map_.find(key);
    if (it != map_.end()) map_.erase(it);
  });
}

void LayerCache::clear() {
  write_locked([&] { map_.clear(); });
}

std::size_t LayerCache::size() const {
  std::shared_lock lock(mu_);
  return map_.size();
}

bool LayerCache::damaged() const {
  std::shared_lock lock(mu_);
  return damaged_;
}

LayerCache& layer_cache() {
  // Created once, thread-safely, and deliberately never destroyed: tasks may
  // still resolve settings while the process exits.
  static LayerCache* const cache = LayerCache::from_env(core::env::Source::process()).release();
  return *cache;
}

void invalidate_domain_layer(std::string_view domain) {
  LayerCache& cache = layer_cache();
  cache.invalidate(domain_key(domain));
  // Account entries sit under their own keys and cannot be found by domain, so the whole map goes.
  cache.clear();
}

}  // namespace mirvak::settings
