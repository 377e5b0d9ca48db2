// Calendar and address-book storage: the types of DAV collections and
// objects, the collection metadata text, and the pure helpers the DAV store
// operations (Store::dav_*, dav_store.cpp) share with the alarm index.
//
// Layout below an account (Keyspace): a collection record (its metadata
// text) under the collection key; below it, followed by 0x00, the object
// records (16 digest bytes, then the body when it is at most 64 KiB), the
// body chunks of larger objects, the change log (kind byte, name), two
// little-endian atomic counters, "count" and "synctoken", and the
// "incarnation" text written when the collection is made (absent for
// collections made before it was kept).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kv/transaction.hpp"

namespace mirvak::store::dav {

enum class DavKind { Calendar, AddressBook };

// "cal" / "abook": the key word of the kind.
std::string_view kind_word(DavKind kind);
// "CalendarEvent" / "ContactCard": the account state counter the object
// writes of the kind move.
std::string_view state_type(DavKind kind);
// The account state counter every DAV write of either kind moves (objects,
// and collections made, renamed or removed): what a push subscription
// without a bus watches for calendar and contact changes.
inline constexpr std::string_view kDavChangedState = "Dav";

// The default component set: VEVENT, VTODO, VJOURNAL.
const std::vector<std::string>& default_components();

// Largest body an object may have, the largest inline body, the chunk size.
inline constexpr std::uint64_t kMaxObjectBytes = 4194304;
inline constexpr std::size_t kInlineMax = 65536;
inline constexpr std::size_t kChunkBytes = 65536;

using PropList = std::vector<std::pair<std::string, std::string>>;

// The decoded collection metadata text.
struct CollectionMeta {
  std::string display_name;
  std::vector<std::string> components;
  PropList props;
  friend bool operator==(const CollectionMeta&, const CollectionMeta&) = default;
};

// {"displayName":"…","components":[…],"props":{…}}, compact, with the
// backslash escapes of \\ \" \t \n \r; other control characters dropped.
std::string encode_collection_meta(std::string_view display_name,
                                   const std::vector<std::string>& components,
                                   const PropList& props);
// Never fails: malformed text falls back to the bare-name form or to the
// default of each part.
CollectionMeta decode_collection_meta(std::string_view bytes);

// One listed collection.
struct DavCollection {
  std::string name;
  DavKind kind = DavKind::Calendar;
  std::string display_name;
  std::vector<std::string> components;
  PropList props;
  std::uint64_t sync_token = 0;
  std::uint64_t count = 0;
  // Tells this collection apart from an earlier one of the same name (its
  // counters start again at 0); empty for a collection made before it was
  // kept.
  std::string incarnation;
  friend bool operator==(const DavCollection&, const DavCollection&) = default;
};

struct DavObject {
  std::string name;
  std::string etag;  // 32 lower-case hex characters, unquoted
  std::string data;
  friend bool operator==(const DavObject&, const DavObject&) = default;
};

struct DavObjectRef {
  std::string name;
  std::string etag;
  std::uint64_t size = 0;
  friend bool operator==(const DavObjectRef&, const DavObjectRef&) = default;
};

// The condition of a put or delete: none, no object yet (If-None-Match *),
// some object (If-Match *), or the object with this tag.
struct WriteCondition {
  enum class Kind { None, CreateOnly, MustExist, IfMatch };
  Kind kind = Kind::None;
  std::string etag;  // IfMatch only, unquoted

  static WriteCondition none() { return {}; }
  static WriteCondition create_only() { return {Kind::CreateOnly, {}}; }
  static WriteCondition must_exist() { return {Kind::MustExist, {}}; }
  static WriteCondition if_match(std::string tag) { return {Kind::IfMatch, std::move(tag)}; }
};

struct PutOutcome {
  // UidConflict: another object of the collection carries the UID.
  enum class Kind { Created, Updated, PreconditionFailed, UidConflict };
  Kind kind = Kind::Created;
  std::uint64_t sync_token = 0;              // Created, Updated
  std::string etag;                          // Created, Updated: the stored body's tag
  std::optional<std::string> current_etag;   // PreconditionFailed
  std::string conflict;                      // UidConflict: the name of the object holding the UID
};

// What a collection destroy found.
enum class DestroyOutcome { Destroyed, Missing, NotEmpty };

struct DavChanges {
  std::vector<DavObjectRef> changed;
  std::vector<std::string> removed;
  std::uint64_t sync_token = 0;
  std::string incarnation;  // the collection's, read with the log
  // The token is older than the kept log: the changes since it are no
  // longer known.
  bool truncated = false;
  bool exists = false;  // the collection's record is there
};

// How many change-log entries a collection keeps: a sync token further
// back than this many changes is answered as no longer valid.
inline constexpr std::uint64_t kChangeLogKept = 10000;
// Every this many changes a write also clears whatever of the log lies
// before the kept entries (logs written before the log was trimmed).
inline constexpr std::uint64_t kChangeLogSweep = 1024;

// Change-log kinds.
inline constexpr char kChangeStored = 0x01;
inline constexpr char kChangeDeleted = 0x02;

// The value of the first UID property of an iCalendar or vCard text
// (folded lines joined, the name's case ignored), trimmed; none without one.
std::optional<std::string> first_uid(std::string_view text);
// The hex digest the lookup by UID files a UID under.
std::string uid_lookup_key(std::string_view uid);

// What a calendar query's VEVENT time range (no zone for floating times)
// is sure to find in an object: ical::recur::Cover, the hull of the
// occurrences the query tests and the longest stretch between them.
struct DavCover {
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::int64_t gap = 0;
  friend bool operator==(const DavCover&, const DavCover&) = default;
};

// One object of a calendar's time index: its name and span (UTC seconds;
// the end ical's kNoEnd for a series without one), and its cover when the
// index keeps one (none for an object the index cannot place).
struct DavTimed {
  std::string name;
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::optional<DavCover> cover;
};

// One object found by its UID, with the collection that holds it.
struct DavUidHit {
  std::string collection;
  DavObject object;
};

// A fresh incarnation: 16 lower-case hex characters of random bytes.
std::string new_incarnation();
// The stored incarnation text, or empty when the value is absent or not
// 1 to 64 characters of [0-9a-z].
std::string read_incarnation(const std::optional<std::string>& value);

// The first 16 bytes of SHA-256 of the data, as 32 lower-case hex characters.
std::string etag_of(std::string_view data);
// Lower-case hex, two digits per byte.
std::string hex(std::string_view bytes);
// The text after the key's last 0x00 byte; nothing without one or when it
// is not valid UTF-8.
std::optional<std::string> tail_segment(std::string_view key);
// The object name inside a chunk key below `prefix` (the collection's
// "objdata" prefix): the bytes between the prefix and the last 5 bytes.
std::optional<std::string> chunk_key_uid(std::string_view prefix, std::string_view key);

// Every key/value pair of [begin, end), ascending, to the end of the range.
boost::asio::awaitable<kv::Result<std::vector<kv::KeyValue>>> range_kv(kv::Transaction& tr,
                                                                       std::string begin,
                                                                       std::string end,
                                                                       bool snapshot);

}  // namespace mirvak::store::dav
