// The zones mirvak-dnsd serves, keyed by origin. An entry is fresh for 300
// seconds after each put or renew; a stale entry is invisible to every read
// but stays in memory until a later put or renew of its origin. Zones are
// shared immutable values: a reader keeps the one it answers from alive
// while the refresh task replaces it. Copies of the handle share one map.
//
// The map itself is replaced whole by each put or renew while a reader holds
// it (put_all and renew_all change many entries at the cost of one copy),
// so a Reader, one per
// answering thread, looks zones up in the map it last took without any lock
// or reference count shared with other threads, and takes the newest map
// again (sync) only when a writer published one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dns/model.hpp"
#include "dns/nsec3.hpp"
#include "dns/wire.hpp"

namespace mirvak::dns {

// A zone as the cache holds it, with what answering derives from it once:
// its records by owner (answer::ZoneIndex) and in wire form
// (wire::ZoneWire), whether it holds NSEC3PARAM, and then the index its
// proofs are found by (nsec3::ProofIndex: existing names, NSEC3 records).
// Not copied or moved: the indexes and the wire form hold positions in
// `zone` and views of its names.
struct ServedZone {
  Zone zone;
  bool has_nsec3param = false;
  answer::ZoneIndex index;
  nsec3::ProofIndex proofs;
  wire::ZoneWire encoded;
  explicit ServedZone(Zone z);
  ServedZone(const ServedZone&) = delete;
  ServedZone& operator=(const ServedZone&) = delete;
};

class ZoneCache {
  struct Impl;
  struct Snapshot;

 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kLifetime{300};

  // An empty cache on the steady clock; tests pass a clock of their own.
  ZoneCache();
  explicit ZoneCache(std::function<Clock::time_point()> now);

  void put(Zone zone);
  // Puts every zone at once (one new map for all of them).
  void put_all(std::span<const Zone> zones);
  bool renew(std::string_view origin);
  // Renews every origin held (one new map); gives how many were.
  std::size_t renew_all(std::span<const std::string> origins);
  std::shared_ptr<const Zone> get(std::string_view origin) const;
  std::vector<std::shared_ptr<const Zone>> zones() const;
  std::vector<std::string> origins() const;
  // The fresh zone with the longest origin that contains the name.
  std::shared_ptr<const Zone> best_for(const Name& name) const;
  // The same among zones whose origin differs from the name.
  std::shared_ptr<const Zone> parent_for(const Name& name) const;
  // best_for and parent_for with the derived data the server uses.
  std::shared_ptr<const ServedZone> served_for(const Name& name) const;
  std::shared_ptr<const ServedZone> served_parent_for(const Name& name) const;

  // One thread's view of the cache. sync() takes the newest map if a writer
  // published one since (otherwise it costs one atomic load); the zones
  // found stay valid until the next sync() or the reader's end.
  class Reader {
   public:
    explicit Reader(const ZoneCache& cache);
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    void sync();
    const ServedZone* served_for(const Name& name) const;
    const ServedZone* served_parent_for(const Name& name) const;

   private:
    std::shared_ptr<const Impl> impl_;
    std::shared_ptr<const Snapshot> snap_;
    std::uint64_t seen_ = 0;
  };

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace mirvak::dns
