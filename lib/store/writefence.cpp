/*
 * Every query loads one snapshot of the tenant set and works on that alone, so a concurrent
 * install cannot change it midway.
 */
#include "store/writefence.hpp"

#include <algorithm>
#include <vector>

#include "store/text_internal.hpp"

namespace mirvak::store {

// Starts with an empty set, not null: the queries dereference the pointer unchecked.
PauseSet::PauseSet() : tenants_(std::make_shared<const Tenants>()) {}

void PauseSet::install(Tenants tenants, std::uint64_t now_ms) {
  tenants_.store(std::make_shared<const Tenants>(std::move(tenants)));
  // A reader between the two stores sees the new set with the old time.
  refreshed_ms_.store(now_ms, std::memory_order_relaxed);
}

bool PauseSet::is_empty() const { return tenants_.load()->empty(); }

bool PauseSet::paused(std::string_view tenant) const {
  auto set = tenants_.load();
  if (set->empty()) return false;
  return set->find(tenant) != set->end();
}

std::string PauseSet::debug() const {
  auto set = tenants_.load();
  // These views point into strings owned by `set`, which must outlive them.
  std::vector<std::string_view> ids(set->begin(), set->end());
  std::sort(ids.begin(), ids.end());
  std::string out = "PauseSet { tenants: [";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ", ";
    out += detail::quote_text(ids[i]);
  }
  out += "], refreshed_ms: " + std::to_string(refreshed_ms()) + " }";
  return out;
}

}  // namespace mirvak::store
