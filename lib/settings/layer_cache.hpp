// The settings layer cache: the account and domain settings maps that
// resolution reads from the store, kept in process memory for a short time.
//
// One cache per process (`layer_cache()`), shared by every resolver and by
// every caller that builds a key itself. Entries answer while their age is at
// most `ttl_ms`; age alone never removes one. There is no recency order: when
// the map holds `max` entries the next insertion empties it whole and counts
// an eviction. Writes made through this process invalidate at once; writes
// made by another process show here when the entry ages out.
//
// No operation fails. A failure while the write lock is held (the map may be
// half-changed) marks the cache damaged for the rest of the process: every
// `get` then misses and nothing is stored or removed any more.
//
// Thread-safety: any thread. The blocking read-write lock is held for one map
// operation and one entry copy only, never across a wait.
#pragma once

#include "core/env.hpp"
#include "settings/settings_map.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace mirvak::settings {

// One cached layer.
struct CachedLayer {
  // Account entries: the domain whose layer applies to the account (its
  // record's domain, or the domain part of the address when no account
  // exists). Empty for domain entries.
  std::string domain_name;
  // The layer's map, shared so that a hit copies no map. Never null.
  std::shared_ptr<const SettingsMap> layer = std::make_shared<const SettingsMap>();
  // Wall-clock milliseconds at which the layer was read.
  std::uint64_t at_ms = 0;
  // The record did not exist (or, for a domain, could not be read); `layer`
  // is then empty and callers treat the layer as absent.
  bool missing = false;
};

// "a", 0x00, the address with ASCII letters lower-cased (other bytes kept).
std::string account_key(std::string_view address);
// "d", 0x00, the domain name lower-cased the same way.
std::string domain_key(std::string_view domain);

// The wall clock in milliseconds since the Unix epoch; 0 before the epoch.
std::uint64_t now_ms();

inline constexpr std::uint64_t kDefaultLayerCacheTtlMs = 5000;
inline constexpr std::uint64_t kDefaultLayerCacheMax = 50000;

// MIRVAK_SETTINGS_CACHE_TTL_MS / MIRVAK_SETTINGS_CACHE_MAX as read at
// creation: unsigned decimal, optionally one leading "+"; anything else
// (absent, empty, negative, not a number, too large) gives `fallback`,
// without a message.
std::uint64_t layer_cache_number(const core::env::Source& env, std::string_view name,
                                 std::uint64_t fallback);

class LayerCache {
 public:
  // `ttl_ms` 0 switches the cache off; `max` is the entry count at which the
  // next put first empties the map.
  LayerCache(std::uint64_t ttl_ms, std::uint64_t max);
  // The two variables of `env`.
  static std::unique_ptr<LayerCache> from_env(const core::env::Source& env);

  LayerCache(const LayerCache&) = delete;
  LayerCache& operator=(const LayerCache&) = delete;

  std::uint64_t ttl_ms() const { return ttl_ms_; }
  std::uint64_t max() const { return max_; }

  // A copy of the entry (text copied, map shared) when it is fresh at
  // `now_ms`: not stamped later than now and at most ttl_ms old. Counts a hit
  // or a miss (nothing when the cache is off).
  std::optional<CachedLayer> get(std::string_view key, std::uint64_t now_ms) const;
  // Stores or replaces the entry; empties the map first when it is full.
  void put(std::string key, CachedLayer entry);
  // Removes one entry if present.
  void invalidate(std::string_view key);
  // Removes every entry; no counter moves.
  void clear();

  // Entries held (stale ones included); for tests and diagnostics.
  std::size_t size() const;
  bool damaged() const;

 private:
  struct SeededHash {
    std::uint64_t seed;
    std::size_t operator()(std::string_view key) const noexcept;
    using is_transparent = void;
  };
  struct KeyEqual {
    bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
    using is_transparent = void;
  };
  template <class F>
  void write_locked(F&& change);

  const std::uint64_t ttl_ms_;
  const std::uint64_t max_;
  mutable std::shared_mutex mu_;
  bool damaged_ = false;
  std::unordered_map<std::string, CachedLayer, SeededHash, KeyEqual> map_;
};

// The process's one cache, created on first use from the process
// environment and never destroyed.
LayerCache& layer_cache();

// After a domain's settings map was written through this process: drops the
// domain's entry, then empties the whole cache (account entries name the
// domain layer they were resolved with).
void invalidate_domain_layer(std::string_view domain);

}  // namespace mirvak::settings
