// Projections of stored objects, made once per content and shared.
//
// A Projection is the JSCalendar event or JSContact card of one stored
// object's bytes as each of its members written out as JSON text, so that
// CalendarEvent/get and ContactCard/get write their answers without
// building and walking a tree per item (an event's texts are written
// straight from its parsed calendar; the tree that filters and sorts read
// is made from them when first asked for). ProjectionCache keeps
// recent projections under the object's entity tag: the tag is a digest of
// the stored bytes, and the projection depends on nothing else, so an entry
// is the projection of any object with that tag, whichever client (CalDAV,
// CardDAV, JMAP) wrote it and whenever; a write makes a new tag, and the
// entry of the old one simply falls out of use.
//
// Memory is bounded by a byte budget over all accounts; the entries used
// longest ago go first. Entries are shared pointers: an eviction never pulls
// a projection from under a request that is writing it.
#pragma once

#include <boost/json/object.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/lru_cache.hpp"

namespace mirvak::core::env {
class Source;
}  // namespace mirvak::core::env

namespace mirvak::core {
class JsonWriter;
}  // namespace mirvak::core

namespace mirvak::net {
class BlockingPool;
}  // namespace mirvak::net

namespace mirvak::jmap::groupware {

struct GroupwareKind;

struct Projection {
  // The projected object's members as (name, JSON text of the value), in
  // ascending name order.
  std::vector<std::pair<std::string, std::string>> members;
  // What the entry holds, roughly, for the cache's budget.
  std::size_t bytes = 0;

  // The projected object (for filters and sorts): the tree it was made
  // from, or, for one made from its texts, read back from them when first
  // asked for (once, whichever thread asks).
  const boost::json::object& object() const;

  mutable std::once_flag tree_once;
  mutable boost::json::object tree;
};

// The projection of one projected object.
std::shared_ptr<const Projection> make_projection(boost::json::object projected);
// The projection of an object's member texts (in ascending name order).
std::shared_ptr<const Projection> make_projection(std::vector<std::pair<std::string, std::string>> members);

// Writes one item: the projection's members with "id" and the kind's
// container-ids member ({collection: true}) in their places; with
// `properties`, only "id" and the members named there (names listed in
// ascending byte order, each once). The text is what the tree of
// with_ids() written by sorted_json() gives.
void write_item(core::JsonWriter& w, const GroupwareKind& kind, const Projection& p, std::string_view collection,
                std::string_view item_id, const std::vector<std::string_view>* properties = nullptr);

inline constexpr std::size_t kDefaultProjectionCacheMb = 64;
// Most projection workers.
inline constexpr std::size_t kMaxProjectionWorkers = 16;

// The projection workers MIRVAK_JMAP_PROJECTION_WORKERS asks for (default:
// the cores the process may use, at most 4; a value that is not a number
// counts as the default, one above kMaxProjectionWorkers as that many);
// none for 0 or 1: each request projects on its own thread.
std::shared_ptr<net::BlockingPool> projection_workers_from_env(const core::env::Source& env);

class ProjectionCache {
 public:
  // At most `max_bytes` held; 0 holds nothing.
  explicit ProjectionCache(std::size_t max_bytes) : held_(max_bytes) {}

  // The projection kept for the kind's object with this entity tag; none
  // otherwise. The entry becomes the one used last.
  std::shared_ptr<const Projection> get(const GroupwareKind& kind, std::string_view etag);
  // Keeps a projection; then drops the entries used longest ago until the
  // budget holds (this one too when it alone passes it).
  void put(const GroupwareKind& kind, std::string_view etag, std::shared_ptr<const Projection> p);

  // The cache MIRVAK_JMAP_PROJECTION_CACHE_MB sizes (default
  // kDefaultProjectionCacheMb; a value that is not a number counts as the
  // default); none for 0.
  static std::shared_ptr<ProjectionCache> from_env(const core::env::Source& env);

  std::size_t bytes() const;
  std::size_t entries() const;

 private:
  // The projection's own count and its key (kept twice: in the entry and
  // in the order of use).
  struct HeldSize {
    std::size_t operator()(const std::string& key, const std::shared_ptr<const Projection>& p) const {
      return p->bytes + 2 * key.size() + 64;
    }
  };
  static std::string key(const GroupwareKind& kind, std::string_view etag);

  core::LruCache<std::shared_ptr<const Projection>, HeldSize> held_;
};

}  // namespace mirvak::jmap::groupware
