/*
 * Keeps projected calendar events and contact cards as ready JSON text shared between requests,
 * and splices that text into answers. Both make_projection overloads fill the member texts and the
 * byte count before handing out the pointer; after that only the tree may still change, once,
 * under its flag. Since the cache finds a record by kind and entity tag alone, write_item takes
 * the item's id and collection as arguments and merges them in for each item.
 */
#include "jmap/groupware/projection_cache.hpp"

#include "core/cores.hpp"
#include "core/env.hpp"
#include "core/json.hpp"
#include "jmap/envelope.hpp"
#include "jmap/groupware/groupware.hpp"
#include "jmap/groupware/text.hpp"
#include "net/blocking.hpp"

#include <boost/json.hpp>

#include <algorithm>

namespace mirvak::jmap::groupware {

namespace json = boost::json;

namespace {

// Counts the tree even while it is not built, because object() may add it to an entry the cache
// already holds and has measured. Two members with 100 bytes of names and values come to
// sizeof(Projection) + 300 + 288.
std::size_t budget_bytes(const Projection& p) {
  std::size_t text = 0;
  for (const auto& [name, value] : p.members) text += name.size() + value.size();
  // The texts, and the tree beside them at some twice their size, and the
  // members' own records.
  return sizeof(Projection) + 3 * text + 96 * (p.members.size() + 1);
}

}  // namespace

const json::object& Projection::object() const {
  std::call_once(tree_once, [this] {
    std::string text = "{";
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i > 0) text.push_back(',');
      core::append_json_string(text, members[i].first);
      text.push_back(':');
      text += members[i].second;
    }
    text.push_back('}');
    // With the error code a parse failure does not throw; the flag is spent all the same, so this
    // and each later call give an empty object.
    boost::system::error_code ec;
    json::value v = json::parse(text, ec);
    if (!ec && v.is_object()) tree = std::move(v.get_object());
  });
  return tree;
}

std::shared_ptr<const Projection> make_projection(json::object projected) {
  auto p = std::make_shared<Projection>();
  p->members = member_texts(projected);
  // Spends the flag now, so object() has nothing to parse. The texts are taken first, as the move
  // empties the object.
  std::call_once(p->tree_once, [&] { p->tree = std::move(projected); });
  p->bytes = budget_bytes(*p);
  return p;
}

std::shared_ptr<const Projection> make_projection(std::vector<std::pair<std::string, std::string>> members) {
  auto p = std::make_shared<Projection>();
  p->members = std::move(members);
  p->bytes = budget_bytes(*p);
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
  // Merges two ascending runs, so the members must be sorted. With calendarIds as the ids member
  // and members @type, start and uid, the order written is @type, calendarIds, id, start, uid.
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
  // The cap comes before the shift: at most 2^40 bytes, and 67108864 for the default of 64.
  return std::make_shared<ProjectionCache>(static_cast<std::size_t>(std::min<std::uint64_t>(mb, 1 << 20)) << 20);
}

std::shared_ptr<net::BlockingPool> projection_workers_from_env(const core::env::Source& env) {
  std::uint64_t n = std::min<std::uint64_t>(4, core::usable_cores());
  if (auto text = core::env::get(env, "MIRVAK_JMAP_PROJECTION_WORKERS"))
    if (auto v = core::env::parse_unsigned(*text, 32)) n = std::min<std::uint64_t>(*v, kMaxProjectionWorkers);
  if (n <= 1) return nullptr;
  return std::make_shared<net::BlockingPool>(static_cast<std::size_t>(n));
}

std::string ProjectionCache::key(const GroupwareKind& kind, std::string_view etag) {
  std::string k(kind.item_type);
  // The NUL marks where the type ends: without it type "ab" with tag "c" would share a key with
  // "a" and "bc".
  k += '\0';
  k += etag;
  return k;
}

std::shared_ptr<const Projection> ProjectionCache::get(const GroupwareKind& kind, std::string_view etag) {
  if (held_.max_bytes() == 0) return nullptr;
  return held_.find(key(kind, etag), [](const std::shared_ptr<const Projection>& p) { return p; });
}

void ProjectionCache::put(const GroupwareKind& kind, std::string_view etag, std::shared_ptr<const Projection> p) {
  // HeldSize reads through the pointer, so a null one must not reach the store.
  if (!p) return;
  held_.put(key(kind, etag), std::move(p));
}

std::size_t ProjectionCache::bytes() const { return held_.bytes(); }

std::size_t ProjectionCache::entries() const { return held_.entries(); }

}  // namespace mirvak::jmap::groupware
