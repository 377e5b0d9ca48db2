/*
 * Finished query results are looked up by a composed key and handed out only if the state stored
 * with them equals the caller's. Storage, eviction and the running byte count belong to the LRU
 * cache underneath, which is given the size of each entry by the functor here. A caller reads the
 * state first, tries get, and after a miss passes the same state to put.
 */
#include "jmap/query/query_cache.hpp"

#include "core/env.hpp"

#include <algorithm>

namespace mirvak::jmap::query {

// A path of at most 15 characters is taken to fit inside the string object; a longer one adds its
// heap block, so a capacity of 20 adds 21 bytes.
std::size_t QueryCache::HeldSize::operator()(const std::string& key, const Held& h) const {
  std::size_t n = key.size() + sizeof(Ids) + 64;
  for (const auto& id : *h.ids) n += sizeof(id) + (id.first.size() > 15 ? id.first.capacity() + 1 : 0);
  return n;
}

std::shared_ptr<QueryCache> QueryCache::from_env(const core::env::Source& env) {
  std::uint64_t mb = kDefaultQueryCacheMb;
  if (auto text = core::env::get(env, "MIRVAK_JMAP_QUERY_CACHE_MB"))
    if (auto v = core::env::parse_unsigned(*text, 32)) mb = *v;
  if (mb == 0) return nullptr;
  // Capping at 1 << 20 megabytes before the shift limits the budget to 1 << 40 bytes; the default
  // 64 becomes 67108864.
  return std::make_shared<QueryCache>(static_cast<std::size_t>(std::min<std::uint64_t>(mb, 1 << 20)) << 20);
}

std::string QueryCache::key(std::string_view tenant, std::string_view account, std::string_view query) {
  std::string k;
  k.reserve(tenant.size() + account.size() + query.size() + 2);
  k += tenant;
  k += '\0';
  k += account;
  k += '\0';
  k += query;
  return k;
}

std::shared_ptr<const QueryCache::Ids> QueryCache::get(const std::string& key, std::uint64_t state,
                                                       std::uint64_t* total) {
  auto hit =
      held_.find(key, [state](const Held& h) { return h.state == state ? std::optional<Held>(h) : std::nullopt; });
  if (!hit) return nullptr;
  if (total) *total = hit->total;
  return std::move(hit->ids);
}

void QueryCache::put(const std::string& key, std::uint64_t state, std::shared_ptr<const Ids> ids,
                     std::optional<std::uint64_t> total) {
  if (!ids) return;
  // The total can never be below the list's size: 4 ids with a total of 1 are stored as 4.
  const std::uint64_t whole = std::max<std::uint64_t>(total.value_or(ids->size()), ids->size());
  held_.put(key, Held{state, std::move(ids), whole});
}

std::size_t QueryCache::bytes() const { return held_.bytes(); }

std::size_t QueryCache::entries() const { return held_.entries(); }

}  // namespace mirvak::jmap::query
