#include "jmap/query/query_cache.hpp"

#include "core/env.hpp"

#include <algorithm>

namespace mirvak::jmap::query {

namespace {

std::size_t size_of(const std::string& key, const QueryCache::Ids& ids) {
  std::size_t n = key.size() + sizeof(QueryCache::Ids) + 64;
  for (const auto& id : ids) n += sizeof(id) + (id.first.size() > 15 ? id.first.capacity() + 1 : 0);
  return n;
}

}  // namespace

std::shared_ptr<QueryCache> QueryCache::from_env(const core::env::Source& env) {
  std::uint64_t mb = kDefaultQueryCacheMb;
  if (auto text = core::env::get(env, "MIRVAK_JMAP_QUERY_CACHE_MB"))
    if (auto v = core::env::parse_unsigned(*text, 32)) mb = *v;
  if (mb == 0) return nullptr;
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
  std::lock_guard lock(mu_);
  auto it = held_.find(key);
  if (it == held_.end() || it->second.state != state) return nullptr;
  lru_.splice(lru_.begin(), lru_, it->second.used);
  if (total) *total = it->second.total;
  return it->second.ids;
}

void QueryCache::put(const std::string& key, std::uint64_t state, std::shared_ptr<const Ids> ids,
                     std::optional<std::uint64_t> total) {
  if (max_bytes_ == 0 || !ids) return;
  const std::uint64_t whole = std::max<std::uint64_t>(total.value_or(ids->size()), ids->size());
  const std::size_t bytes = size_of(key, *ids);
  std::lock_guard lock(mu_);
  auto it = held_.find(key);
  if (it != held_.end()) {
    bytes_ -= it->second.bytes;
    lru_.erase(it->second.used);
    held_.erase(it);
  }
  // One that alone passes the budget would only push every other out.
  if (bytes > max_bytes_) return;
  lru_.push_front(key);
  held_.emplace(key, Held{state, std::move(ids), whole, bytes, lru_.begin()});
  bytes_ += bytes;
  evict_locked();
}

void QueryCache::evict_locked() {
  while (bytes_ > max_bytes_ && !lru_.empty()) {
    auto it = held_.find(lru_.back());
    bytes_ -= it->second.bytes;
    held_.erase(it);
    lru_.pop_back();
  }
}

std::size_t QueryCache::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

std::size_t QueryCache::entries() const {
  std::lock_guard lock(mu_);
  return held_.size();
}

}  // namespace mirvak::jmap::query
