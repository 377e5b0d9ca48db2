// The JMAP calendar and contact methods: the generic handlers over the store
// (collections and objects of lib/store/dav) and the per-kind entries the
// method table names. Every handler runs after the dispatcher bound the
// call's account (ctx.account) and answers one JSON object: its result, or
// a method error (an object with a "type" member).
//
//   AddressBook/get, /set, /changes      container_get, container_set, container_changes
//   Calendar/get, /set, /changes           (address-book / calendar kind)
//   ContactCard/get, /changes, /query    item_get, item_changes, item_query
//   CalendarEvent/get, /changes, /query
//
// Item writes (ContactCard/set, /copy, /queryChanges and CalendarEvent/set,
// /copy, /queryChanges, /participantReply) are answered by the dispatcher
// with groupware::not_implemented.
#pragma once

#include "jmap/dispatch.hpp"
#include "jmap/groupware/groupware.hpp"
#include "store/dav/dav.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mirvak::net {
class BlockingPool;
}  // namespace mirvak::net

namespace mirvak::jmap::groupware {

// What a load found: the kind's collections' positions (their state), the
// items in load order and the requested ids that named nothing.
struct Loaded {
  std::vector<Position> collections;
  std::vector<Item> items;
  std::vector<std::string> not_found;
};

class ProjectionCache;  // projection_cache.hpp

// Every item of the kind (ids none; at most kMaxLoad, else requestTooLarge:
// a query does not load, see each_item)
// or the requested ones; store failures as serverFail. Projections come
// from the cache when it holds them (none: no cache), the others are made
// by `workers` (none: on the caller's thread), each page of objects while
// the next is read; with `objects` each item's object is built too.
boost::asio::awaitable<std::expected<Loaded, boost::json::value>> load(
    const GroupwareKind& kind, const store::Store& store, const BoundAccount& account,
    const std::optional<std::vector<std::string>>& ids, const std::shared_ptr<ProjectionCache>& cache, bool objects,
    net::BlockingPool* workers = nullptr);

// Every stored item of the given collections in load order (collections in
// the order given, objects in store order), a page of objects at a time,
// each handed to the visitor with its projection (none when it does not
// project), its span from the time index (with a window) and its object,
// once its page is projected; an object that is gone is passed over. With
// a window [after, before) only the calendar objects the time index names
// for it are read. Stops when the visitor gives false, or when `more`
// gives false before a page is begun. Store failures as serverFail.
using ItemVisitor = std::function<bool(std::string_view collection, const std::string& name,
                                       std::shared_ptr<const Projection> projection, const std::optional<Span>& span,
                                       const store::dav::DavObject& object)>;
boost::asio::awaitable<std::expected<void, boost::json::value>> each_item(
    const GroupwareKind& kind, const store::Store& store, const BoundAccount& account,
    const std::vector<store::dav::DavCollection>& collections, const std::shared_ptr<ProjectionCache>& cache,
    net::BlockingPool* workers, const std::optional<Span>& window, const ItemVisitor& on_item,
    const std::function<bool()>& more);
// The kind's state string now; "0" when the collections cannot be listed.
boost::asio::awaitable<std::string> state_for(const GroupwareKind& kind, const store::Store& store,
                                              const BoundAccount& account);

using boost::asio::awaitable;
awaitable<boost::json::value> container_get(const GroupwareKind& kind, const CallContext& ctx, boost::json::value args);
awaitable<boost::json::value> container_set(const GroupwareKind& kind, const CallContext& ctx, boost::json::value args);
awaitable<boost::json::value> container_changes(const GroupwareKind& kind, const CallContext& ctx,
                                                boost::json::value args);
awaitable<boost::json::value> item_get(const GroupwareKind& kind, const CallContext& ctx, boost::json::value args);
awaitable<boost::json::value> item_changes(const GroupwareKind& kind, const CallContext& ctx, boost::json::value args);
awaitable<boost::json::value> item_query(const GroupwareKind& kind, const CallContext& ctx, boost::json::value args);

}  // namespace mirvak::jmap::groupware

namespace mirvak::jmap::calendars {
using boost::asio::awaitable;
awaitable<boost::json::value> calendar_get(const CallContext& ctx, boost::json::value args);
awaitable<boost::json::value> calendar_set(const CallContext& ctx, boost::json::value args);
awaitable<boost::json::value> calendar_changes(const CallContext& ctx, boost::json::value args);
awaitable<boost::json::value> calendar_event_get(const CallContext& ctx, boost::json::value args);
awaitable<boost::json::value> calendar_event_changes(const CallContext& ctx, boost::json::value args);
awaitable<boost::json::value> calendar_event_query(const CallContext& ctx, boost::json::value args);
}  // namespace mirvak::jmap::calendars

namespace mirvak::jmap::contacts {
using boost::asio::awaitable;
awaitable<boost::json::value> address_book_get(const CallContext& ctx, boost::json::value args);
awaitable<boost::json::value> address_book_set(const CallContext& ctx, boost::json::value args);
awaitable<boost::json::value> address_book_changes(const CallContext& ctx, boost::json::value args);
awaitable<boost::json::value> contact_card_get(const CallContext& ctx, boost::json::value args);
awaitable<boost::json::value> contact_card_changes(const CallContext& ctx, boost::json::value args);
awaitable<boost::json::value> contact_card_query(const CallContext& ctx, boost::json::value args);
}  // namespace mirvak::jmap::contacts
