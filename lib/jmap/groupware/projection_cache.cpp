#include "jmap/groupware/projection_cache.hpp"

#include "core/env.hpp"
#include "core/json.hpp"
#include "jmap/envelope.hpp"
#include "jmap/groupware/groupware.hpp"

#include <boost/json.hpp>

#include <algorithm>

namespace mirvak::jmap::groupware {

namespace json = boost::json;

std::shared_ptr<const Projection> make_projection(json::object projected) {
  auto p = std::make_shared<Projection>();
  p->object = std::move(projected);
  std::vector<const json::key_value_pair*> members;
  members.reserve(p->object.size());
  for (const auto& kv : p->object) members.push_back(&kv);
  std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->key() < b->key(); });
  p->members.reserve(members.size());
  std::size_t text = 0;
  for (const auto* kv : members) {
    p->members.emplace_back(std::string(kv->key()), sorted_json(kv->value()));
    text += kv->key().size() + p->members.back().second.size();
  }
  // The texts, and the tree beside them at some twice their size, and the
  // members' own records.
  p->bytes = sizeof(Projection) + 3 * text + 96 * (members.size() + 1);
  return p;
}

void write_item(core::JsonWriter& w, const GroupwareKind& kind, const Projection& p, std::string_view collection,
                std::string_view item_id, const std::vector<std::string_view>* properties) {
  const std::string_view ids_member = kind.container_ids_property;
  // "id" and the container-ids member, in name order.
  const bool ids_first = ids_member < std::string_view("id");
  const std::string_view first = ids_first ? ids_member : std::string_view("id");
  const std::string_view second = ids_first ? std::string_view("id") : ids_member;
  auto wanted = [&](std::string_view name) {
    return !properties || std::binary_search(properties->begin(), properties->end(), name);
  };
  auto write_own = [&](std::string_view name) {
    if (name == "id") {
      w.member("id", item_id);
      return;
    }
    if (!wanted(name)) return;
    w.key(name);
    w.begin_object();
    w.member(collection, true);
    w.end_object();
  };
  w.begin_object();
  int own = 0;  // of first and second, those written
  for (const auto& [name, text] : p.members) {
    if (name == first || name == second) continue;  // replaced by the item's own
    while (own < 2 && (own == 0 ? first : second) < std::string_view(name)) write_own(own++ == 0 ? first : second);
    if (!wanted(name)) continue;
    w.key(name);
    w.raw(text);
  }
  while (own < 2) write_own(own++ == 0 ? first : second);
  w.end_object();
}

std::shared_ptr<ProjectionCache> ProjectionCache::from_env(const core::env::Source& env) {
  std::uint64_t mb = kDefaultProjectionCacheMb;
  if (auto text = core::env::get(env, "MIRVAK_JMAP_PROJECTION_CACHE_MB"))
    if (auto v = core::env::parse_unsigned(*text, 32)) mb = *v;
  if (mb == 0) return nullptr;
  return std::make_shared<ProjectionCache>(static_cast<std::size_t>(std::min<std::uint64_t>(mb, 1 << 20)) << 20);
}

std::string ProjectionCache::key(const GroupwareKind& kind, std::string_view etag) {
  std::string k(kind.item_type);
  k += '\0';
  k += etag;
  return k;
}

std::shared_ptr<const Projection> ProjectionCache::get(const GroupwareKind& kind, std::string_view etag) {
  if (held_.max_bytes() == 0) return nullptr;
  return held_.find(key(kind, etag), [](const std::shared_ptr<const Projection>& p) { return p; });
}

void ProjectionCache::put(const GroupwareKind& kind, std::string_view etag, std::shared_ptr<const Projection> p) {
  if (!p) return;
  held_.put(key(kind, etag), std::move(p));
}

std::size_t ProjectionCache::bytes() const { return held_.bytes(); }

std::size_t ProjectionCache::entries() const { return held_.entries(); }

}  // namespace mirvak::jmap::groupware
