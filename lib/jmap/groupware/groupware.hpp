// JMAP calendars and contacts: one generic implementation serves both
// groupware kinds, parameterised by a static descriptor (GroupwareKind).
// Containers are the account's DAV collections of the kind (calendars or
// address books), items their stored iCalendar / vCard objects, projected
// read-only into JSCalendar events and JSContact cards (each projection kept
// under the object's entity tag by projection_cache.hpp).
// Over JMAP only containers are created and destroyed; container updates
// and every item write are refused.
//
// This header holds the descriptor, the pure parts (ids, argument readers,
// method errors, the container object, collection ids from names, state
// strings, filters, text matching, sorting and the query window) and is
// free of store access; methods.hpp holds the handlers that read and write
// the store.
//
// State strings. A kind's state names, for each of the account's
// collections of the kind in id order, the collection id, its sync token
// (raised by every object write and delete in it) and a tag of its display
// name: "<id>.<token>.<tag>" joined by ",", the id with every byte outside
// A-Z a-z 0-9 "_" "-" written as "%" and two upper-case hex digits; "0"
// when there is no collection. So the state moves with every object write
// or delete, every collection created, destroyed or renamed, whether it
// came through JMAP or DAV, and /changes can tell each collection's
// position apart. Any other bare decimal number is also read as a
// since-state: it stands for that position in every collection.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirvak::jmap::groupware {

// A condition's verdict from a kind's own conditions: none when the kind
// does not handle the member (the common conditions decide), else true,
// false or a method error.
using Verdict = std::optional<std::expected<bool, boost::json::value>>;

struct GroupwareKind {
  std::string_view default_collection;     // "personal" / "contacts"
  std::string_view container_type;         // "Calendar" / "AddressBook"
  std::string_view item_type;              // "CalendarEvent" / "ContactCard"
  std::string_view container_ids_property; // "calendarIds" / "addressBookIds"
  std::optional<boost::json::object> (*project)(std::string_view data);
  std::string (*searchable)(const boost::json::object& item);
  std::optional<std::string> (*field_text)(const boost::json::object& item, std::string_view name);
  Verdict (*condition)(std::string_view name, const boost::json::value& argument, const boost::json::object& item);
  std::span<const std::string_view> sortable;  // besides "updated" and "created"
  std::span<const std::string_view> text_properties;  // the names field_text answers
  bool address_book = false;
  // The projection as each member's JSON text, in ascending name order,
  // without a tree (none: made from the tree `project` gives); the same
  // object as `project` gives.
  std::optional<std::vector<std::pair<std::string, std::string>>> (*project_texts)(std::string_view data) = nullptr;
};

struct Projection;  // projection_cache.hpp

// One loaded item: its id ("<collection>:<object name>") and its object
// (with "id" and the container-ids member; left empty by loads that only
// write items out), its collection and its projection.
struct Item {
  std::string id;
  boost::json::object object;
  std::string collection = {};
  std::shared_ptr<const Projection> projection = {};
};

// Most items one load of every item serves; more asks the client for ids.
inline constexpr std::size_t kMaxLoad = 2000;
// Most ids a query answers at once.
inline constexpr std::size_t kMaxQueryIds = 2000;
// Most ids one item get reads (the session's maxObjectsInGet).
inline constexpr std::size_t kMaxGetIds = 500;
// Deepest filter evaluated.
inline constexpr int kMaxFilterDepth = 32;

// ---- Method errors ---------------------------------------------------------

// {"type": "invalidArguments", "description": text}.
boost::json::value invalid(std::string_view text);
// {"type": type} with "description" when given.
boost::json::value error(std::string_view type, std::optional<std::string_view> description = std::nullopt);
// {"type": "unknownMethod", "description": method " is not implemented: " reason}.
boost::json::value not_implemented(std::string_view method, std::string_view reason);
// The reasons item writes are refused, per kind.
extern const std::string_view kAddressBookWriteReason;
extern const std::string_view kCalendarWriteReason;

// True when the object is a method error (has a "type" member).
bool is_error(const boost::json::value& v);

// ---- Ids and arguments -----------------------------------------------------

// (collection id, object name) of an item id, split at its first ":";
// none without ":".
std::optional<std::pair<std::string_view, std::string_view>> split_item_id(std::string_view id);
// "ids": none when absent or null, else its strings in order; refusals as
// invalidArguments ("ids must be an array or null", "each id must be a string").
std::expected<std::optional<std::vector<std::string>>, boost::json::value> string_ids(
    const boost::json::value& arguments);
// The object with "id" and the kind's container-ids member ({collection: true}) set.
boost::json::object with_ids(boost::json::object object, const GroupwareKind& kind, std::string_view collection,
                             std::string_view item_id);

// ---- Containers ------------------------------------------------------------

// The container object of one collection.
boost::json::object container_json(const GroupwareKind& kind, std::string_view id, std::string_view display_name);
// A collection id from a name: a-z, 0-9 and "-", at most 64 bytes, no "-"
// at either end and no "--"; empty when the name has no ASCII letter or digit.
std::string slug(std::string_view name);

// ---- State strings ---------------------------------------------------------

struct Position {
  std::string id;
  std::uint64_t token = 0;
  std::uint32_t tag = 0;  // of the display name
  friend bool operator==(const Position&, const Position&) = default;
};

// The tag of a display name in a state string.
std::uint32_t name_tag(std::string_view display_name);
// The state of positions listed in collection-id order.
std::string encode_state(std::span<const Position> positions);

// A since-state as read: one number for every collection, or each
// collection's position.
struct SinceState {
  std::optional<std::uint64_t> uniform;
  std::vector<Position> positions;
};
// None when the text is neither form (the caller answers cannotCalculateChanges).
std::optional<SinceState> parse_state(std::string_view text);

// ---- Query -----------------------------------------------------------------

// Whether `text`, lower-cased, holds the query: every White_Space separated
// word of it, or, when it is quoted with " or ', the quoted phrase whole.
bool text_matches(std::string_view text, std::string_view query);
// Whether the item belongs to the container named by the argument.
bool in_container(const GroupwareKind& kind, const boost::json::value& argument, const boost::json::object& item);
// The filter (none: absent) on one item.
std::expected<bool, boost::json::value> matches(const GroupwareKind& kind, const boost::json::value* filter,
                                                const boost::json::object& item, int depth = 0);
// The text that orders an item on a sort property.
std::string sort_value(const GroupwareKind& kind, const boost::json::object& item, std::string_view property);
// ---- Time conditions (events) ---------------------------------------------

// An event's span: its first occurrence's start to its last occurrence's
// end, UTC seconds (ical::recur::calendar_span).
using Span = std::pair<std::int64_t, std::int64_t>;
// A JMAP UTCDate ("2026-06-01T00:00:00Z", fractions of a second allowed)
// as UTC seconds; none when it is not one.
std::optional<std::int64_t> parse_utc_date(std::string_view text);
// The span a query put on an item for its time conditions ("after": the
// span ends after the date; "before": it starts before it), kept in a
// member no JMAP property can be named; none: the item has no span.
void set_span(boost::json::object& item, const std::optional<Span>& span);
std::optional<Span> span_of(const boost::json::object& item);
// The window [after, before) every item a filter matches must meet: from
// the top condition, or the conditions directly under a top "AND"; none
// when the filter sets no such bound (or one that is not a UTCDate, which
// the filter's evaluation refuses).
std::optional<Span> time_window(const boost::json::value* filter);
// A filter of time bounds and calendars alone ("after", "before" and
// "inCalendar" members, at the top or in the conditions of a top "AND"):
// the calendar it names, if any (an empty text when two names differ).
// None for any other filter.
std::optional<std::optional<std::string>> only_time_and_calendar(const boost::json::value* filter);
// Whether an "after" or "before" condition is anywhere in the filter.
bool mentions_time(const boost::json::value* filter);

// The first sort comparator of a query's "sort": none (item-id order), a
// property and direction, or the method error it gives.
struct QueryOrder {
  std::optional<std::string> property;
  bool ascending = true;
  std::optional<boost::json::value> error;
};
QueryOrder query_order(const GroupwareKind& kind, const boost::json::value& arguments);

// One query over items offered one at a time (in load order): each is
// filtered at once and only its id and sort text are kept, so that a query
// holds no item past its turn, whatever the account holds. The arguments
// must outlive the run.
class QueryRun {
 public:
  QueryRun(const GroupwareKind& kind, const boost::json::value& arguments);
  // Whether the item matched, or the filter's method error (the answer).
  std::expected<bool, boost::json::value> offer(const Item& item);
  // An id that matches without an item to look at (an answer from an
  // index; only for a query without a sort).
  void keep(std::string id) { kept_.push_back(Kept{std::move(id), {}}); }
  // {"ids", "position", "total"} of what matched, or the sort's error.
  boost::json::value answer() &&;

 private:
  struct Kept {
    std::string id;
    std::string key;
  };
  const GroupwareKind& kind_;
  const boost::json::value& arguments_;
  const boost::json::value* filter_ = nullptr;
  QueryOrder order_;
  std::vector<Kept> kept_;
};

// Filter, sort and window of loaded items by the query's "filter", "sort",
// "position" and "limit": {"ids", "position", "total"} or a method error.
boost::json::value query_items(const GroupwareKind& kind, const std::vector<Item>& items,
                               const boost::json::value& arguments);

}  // namespace mirvak::jmap::groupware
