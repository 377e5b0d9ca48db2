// Calendar and address-book storage: collections (their record, counters and
// metadata), objects (inline or chunked bodies, entity tags, write
// conditions, the change log) and the changes since a sync token.

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <algorithm>
#include <array>
#include <unordered_map>

#include "core/bytes.hpp"
#include "core/crypto.hpp"
#include "core/expected.hpp"
#include "core/unicode.hpp"
#include "ical/recur.hpp"
#include "store/dav/dav.hpp"
#include "store/keys/keyspace.hpp"
#include "store/keys/scan.hpp"
#include "store/store.hpp"

namespace mirvak::store {

using boost::asio::awaitable;
using namespace dav;

namespace {

std::uint64_t read_counter(const std::optional<std::string>& v) {
  if (!v || v->size() < 8) return 0;
  return *core::get_le64(*v);
}

// The sequence after an atomic add of one to the sync token: its first 8
// bytes; a short value gives 0, an absent one 1.
std::uint64_t sequence_after_add(const std::optional<std::string>& v) {
  if (!v) return 1;
  if (v->size() < 8) return 0;
  return *core::get_le64(*v);
}

std::expected<void, StoreError> check_texts(std::string_view tenant, std::string_view account,
                                            std::string_view collection = {},
                                            std::string_view name = {}) {
  return check_key_texts(
      {{"tenant", tenant}, {"account", account}, {"collection", collection}, {"object name", name}});
}

// The account's counter of DAV changes of either kind (collections and
// objects), which push subscriptions without a bus watch.
std::string dav_changed_key(std::string_view tenant, std::string_view account) {
  return Keyspace::state(tenant, account, dav::kDavChangedState);
}

// Drops the change-log entry that falls out of the kept window with the
// change at `seq`; now and then, everything before the window.
void trim_change_log(kv::Transaction& tr, const std::string& tenant, const std::string& account,
                     std::string_view word, const std::string& collection, std::uint64_t seq) {
  if (seq <= dav::kChangeLogKept) return;
  const std::uint64_t first_kept = seq - dav::kChangeLogKept + 1;
  if (seq % dav::kChangeLogSweep == 0)
    tr.clear_range(Keyspace::dav_change_prefix(tenant, account, word, collection),
                   Keyspace::dav_change(tenant, account, word, collection, first_kept));
  else
    tr.clear(Keyspace::dav_change(tenant, account, word, collection, first_kept - 1));
}

std::string under(std::string key) {
  key.push_back('\0');
  return key;
}

// ---- The time index ----
// A span this long or shorter is filed by its start; a longer one (an open
// series among them) by its end. A window's read of the short family so
// starts this far before the window.
constexpr std::int64_t kShortSpan = 35 * 86400;
// The spans of up to two days (nearly every single event) are filed by
// their start apart from the other short ones ('0' among the length
// classes), so that a window reads them from two days before it on, not
// from kShortSpan before.
constexpr std::int64_t kDaySpan = 2 * 86400;
constexpr char kDayClass = '0';
// Longer spans up to the last of these are filed by their start, each
// length class apart ('1' up to 140 days, '2' up to 560, '3' up to 2,240),
// so that a window reads a class from its longest length before the
// window on; longer ones, and open series, are filed by their end.
constexpr std::array<std::int64_t, 3> kSpanClasses = {4 * kShortSpan, 16 * kShortSpan, 64 * kShortSpan};
constexpr std::uint64_t kSignBit = std::uint64_t{1} << 63;
std::uint64_t ordered(std::int64_t v) { return static_cast<std::uint64_t>(v) ^ kSignBit; }
std::int64_t unordered(std::uint64_t v) { return static_cast<std::int64_t>(v ^ kSignBit); }

using Span = std::pair<std::int64_t, std::int64_t>;

// What the time index files for one object: its span (what JMAP's window
// reads), its cover (what a calendar query's range is sure to find in it,
// ical::recur::Cover, so that a query admits the object unjudged), and
// whether a calendar query has to read the object whatever its window
// ("open"): its text is not one VCALENDAR whose every VEVENT has a
// readable DTSTART (it does not parse, is not UTF-8, holds other roots, or
// an event without a start), so a query's evaluation, which fails open or
// reads every root, can admit it where its span does not reach.
struct Filed {
  std::optional<Span> span;
  std::optional<DavCover> cover;
  bool open = false;
  friend bool operator==(const Filed&, const Filed&) = default;
};

bool has_event(const std::vector<ical::Component>& roots) {
  for (const auto& r : roots)
    for (const auto& c : r.children)
      if (ical::iequals(c.name, "VEVENT")) return true;
  return false;
}

Filed filing_of(DavKind kind, std::string_view data) {
  Filed f;
  if (kind != DavKind::Calendar) return f;
  auto roots = ical::parse(data);
  if (!roots) {
    // Not UTF-8, or no calendar text: a query reads it with replacement
    // characters and admits what it cannot parse.
    auto lossy = ical::parse(core::decode_utf8_lossy(data));
    f.open = !lossy || has_event(*lossy);
    return f;
  }
  bool calendars = !roots->empty();
  for (const auto& r : *roots) calendars = calendars && ical::iequals(r.name, "VCALENDAR");
  if (calendars) {
    auto times = ical::recur::calendar_times(roots->front());
    f.span = times.span;
    if (times.span && times.cover) f.cover = DavCover{times.cover->start, times.cover->end, times.cover->gap};
  }
  bool plain = calendars && roots->size() == 1;
  bool events = false;
  for (const auto& r : *roots)
    for (const auto& c : r.children)
      if (ical::iequals(c.name, "VEVENT")) {
        events = true;
        if (!c.time_interval()) plain = false;
      }
  f.open = events && (!plain || !f.span);
  if (f.open) f.cover.reset();
  return f;
}

void put_cover(std::string& v, const DavCover& c) {
  core::put_be64(v, ordered(c.start));
  core::put_be64(v, ordered(c.end));
  core::put_be64(v, ordered(c.gap));
}

DavCover get_cover(std::string_view v) {
  return DavCover{unordered(*core::get_be64(v.substr(0, 8))), unordered(*core::get_be64(v.substr(8, 8))),
                  unordered(*core::get_be64(v.substr(16, 8)))};
}

// The value of an object's entry in the span families: the span's other
// end (8 bytes), then its cover: the longest gap alone when the cover's
// hull is the span, else the hull and the gap (an entry of 8 bytes, as an
// index before covers filed, has none).
std::string span_entry(std::int64_t other_end, const Span& span, const std::optional<DavCover>& cover) {
  std::string v;
  core::put_be64(v, ordered(other_end));
  if (cover && cover->start == span.first && cover->end == span.second)
    core::put_be64(v, ordered(cover->gap));
  else if (cover)
    put_cover(v, *cover);
  return v;
}

std::optional<DavCover> entry_cover(std::string_view value, std::int64_t start, std::int64_t end) {
  if (value.size() == 16) return DavCover{start, end, unordered(*core::get_be64(value.substr(8, 8)))};
  if (value.size() == 32) return get_cover(value.substr(8));
  return std::nullopt;
}

// The object's record in the index: its span (16 bytes) and cover (24
// bytes, when it has one), then "o" when it is open; "o" alone for an open
// object without a span.
std::string encode_filed(const Filed& f) {
  std::string v;
  if (f.span) {
    core::put_be64(v, ordered(f.span->first));
    core::put_be64(v, ordered(f.span->second));
    if (f.cover) put_cover(v, *f.cover);
  }
  if (f.open) v.push_back('o');
  return v;
}

std::optional<Filed> decode_filed(std::string_view v) {
  Filed f;
  if (v.size() % 8 == 1 && v.back() == 'o') {
    f.open = true;
    v.remove_suffix(1);
  }
  if (v.empty() && f.open) return f;
  if (v.size() != 16 && v.size() != 40) return std::nullopt;
  f.span = Span{unordered(*core::get_be64(v.substr(0, 8))), unordered(*core::get_be64(v.substr(8, 8)))};
  if (v.size() == 40) f.cover = get_cover(v.substr(16));
  return f;
}

// Whether a span is filed by its end (and carries its start as the value)
// rather than by its start.
bool filed_by_end(const Span& s) {
  return s.second - s.first > kSpanClasses.back() || s.second - s.first < 0;
}

std::string span_key(const std::string& tenant, const std::string& account, std::string_view word,
                     const std::string& collection, const std::string& name, const Span& s) {
  const std::int64_t length = s.second - s.first;
  if (length >= 0 && length <= kDaySpan)
    return Keyspace::dav_span_class(tenant, account, word, collection, kDayClass, ordered(s.first), name);
  if (length >= 0 && length <= kShortSpan)
    return Keyspace::dav_span_start(tenant, account, word, collection, ordered(s.first), name);
  for (std::size_t k = 0; k < kSpanClasses.size(); ++k)
    if (length >= 0 && length <= kSpanClasses[k])
      return Keyspace::dav_span_class(tenant, account, word, collection, static_cast<char>('1' + k), ordered(s.first),
                                      name);
  return Keyspace::dav_span_end(tenant, account, word, collection, ordered(s.second), name);
}

// Files an object under its span and, when open, among the open objects
// (nothing: takes it out of the index), replacing what was filed for the
// name before, inside the transaction.
awaitable<std::expected<void, StoreError>> file_span(kv::Transaction& tr, const std::string& tenant,
                                                     const std::string& account, std::string_view word,
                                                     const std::string& collection, const std::string& name,
                                                     const Filed& filed) {
  const std::string okey = Keyspace::dav_object_span(tenant, account, word, collection, name);
  auto got = co_await tr.get(okey);
  auto was = MIRVAK_CO_TRY(std::move(got));
  const bool empty = !filed.span && !filed.open;
  if (!was && empty) co_return std::expected<void, StoreError>{};
  const std::optional<Filed> old = was ? decode_filed(*was) : std::nullopt;
  if (old && *old == filed) co_return std::expected<void, StoreError>{};
  if (old && old->span) tr.clear(span_key(tenant, account, word, collection, name, *old->span));
  if (old && old->open && !filed.open) tr.clear(Keyspace::dav_span_open(tenant, account, word, collection, name));
  if (filed.span) {
    const Span& sp = *filed.span;
    tr.set(span_key(tenant, account, word, collection, name, sp),
           span_entry(filed_by_end(sp) ? sp.first : sp.second, sp, filed.cover));
  }
  if (filed.open) tr.set(Keyspace::dav_span_open(tenant, account, word, collection, name), "");
  if (!empty)
    tr.set(okey, encode_filed(filed));
  else
    tr.clear(okey);
  co_return std::expected<void, StoreError>{};
}

// The value of a collection's index mark once every object is filed in
// the index's present form (length classes, the day class, open objects,
// covers). An index of another form ("1": spans of over 35 days by their
// end, no open objects; "2": no length classes; "3": no covers and no day
// class) is cleared and marked
// kSpanMarkRefiling, then filed again; so is a calendar with no mark
// (stored before the index).
constexpr std::string_view kSpanMarkOpen = "4";
constexpr std::string_view kSpanMarkRefiling = "r";

}  // namespace

// ---- Collections ----------------------------------------------------------

namespace {

// Writes a collection's record (its display name and components, no
// properties) in one transaction with a look for it, after the write-fence
// check, and publishes the change notice once it commits. A new collection
// begins a new life; one that exists is replaced and keeps its life (and
// its objects, counters and log) with `replace`, and is left alone, false
// and nothing written, without.
awaitable<std::expected<bool, StoreError>> put_collection(const Store& store, const kv::Database& db,
                                                          const std::string& tenant, const std::string& account,
                                                          DavKind kind, const std::string& collection,
                                                          const std::string& display_name,
                                                          const std::vector<std::string>& components, bool replace) {
  MIRVAK_CO_TRY(store.fence_check(tenant));
  MIRVAK_CO_TRY(check_texts(tenant, account, collection));
  const std::string key = Keyspace::dav_collection(tenant, account, kind_word(kind), collection);
  const std::string life_key = Keyspace::dav_incarnation(tenant, account, kind_word(kind), collection);
  const std::string lookup_key = Keyspace::dav_uid_lookup_complete(tenant, account, kind_word(kind), collection);
  const std::string span_mark_key = Keyspace::dav_span_complete(tenant, account, kind_word(kind), collection);
  const std::string value = encode_collection_meta(display_name, components, {});
  const std::string changed_key = dav_changed_key(tenant, account);
  const std::string life = new_incarnation();
  auto r = co_await db.run([&](kv::Transaction& tr) -> awaitable<std::expected<bool, StoreError>> {
    auto got = co_await tr.get(key);
    auto v = MIRVAK_CO_TRY(std::move(got));
    if (v && !replace) co_return false;
    if (!v) {
      tr.set(life_key, life);
      tr.set(lookup_key, "1");  // every object of a new collection enters the lookup by UID
      tr.set(span_mark_key, kSpanMarkOpen);  // and the time index
    }
    tr.set(key, value);
    tr.atomic_add(changed_key, std::int64_t{1});
    co_return true;
  });
  if (r && *r) store.notify_push(tenant, account);
  co_return r;
}

}  // namespace

awaitable<std::expected<void, StoreError>> Store::dav_create_collection_with(
    std::string tenant, std::string account, DavKind kind, std::string collection,
    std::string display_name, std::vector<std::string> components) const {
  auto r = co_await put_collection(*this, s_->db, tenant, account, kind, collection, display_name, components,
                                   /*replace=*/true);
  if (!r) co_return std::unexpected(std::move(r).error());
  co_return std::expected<void, StoreError>{};
}

awaitable<std::expected<void, StoreError>> Store::dav_create_collection(
    std::string tenant, std::string account, DavKind kind, std::string collection,
    std::string display_name) const {
  co_return co_await dav_create_collection_with(std::move(tenant), std::move(account), kind,
                                                std::move(collection), std::move(display_name),
                                                default_components());
}

awaitable<std::expected<bool, StoreError>> Store::dav_collection_exists(
    std::string tenant, std::string account, DavKind kind, std::string collection) const {
  MIRVAK_CO_TRY(check_texts(tenant, account, collection));
  const std::string key = Keyspace::dav_collection(tenant, account, kind_word(kind), collection);
  co_return co_await s_->db.run([&](kv::Transaction& tr) -> awaitable<std::expected<bool, StoreError>> {
    auto got = co_await tr.get(key);
    auto v = MIRVAK_CO_TRY(std::move(got));
    co_return v.has_value();
  });
}

awaitable<std::expected<std::vector<DavCollection>, StoreError>> Store::dav_list_collections(
    std::string tenant, std::string account, DavKind kind) const {
  MIRVAK_CO_TRY(check_texts(tenant, account));
  const std::string prefix = Keyspace::dav_collection_prefix(tenant, account, kind_word(kind));
  const std::string end = Keyspace::prefix_end(prefix);
  // Records, counters and the listing in one transaction: the counters
  // belong to the records listed.
  co_return co_await s_->db.run(
      [&](kv::Transaction& tr) -> awaitable<std::expected<std::vector<DavCollection>, StoreError>> {
        std::vector<DavCollection> out;
        // One row at a time, each collection's record and then past
        // everything stored below it (its key, 0x00, ...): a listing
        // reads the records, never the objects.
        std::vector<kv::KeyValue> rows;
        std::string begin = prefix;
        for (;;) {
          auto got = co_await tr.get_range(begin, end, 1);
          auto one = MIRVAK_CO_TRY(std::move(got));
          if (one.rows.empty()) break;
          kv::KeyValue row = std::move(one.rows.front());
          const std::size_t zero = row.key.find('\0', prefix.size());
          begin = row.key.substr(0, zero) + '\x01';
          if (zero == std::string::npos) rows.push_back(std::move(row));
        }
        std::vector<std::string> counter_keys;
        for (const auto& row : rows) {
          std::string_view rest = std::string_view(row.key).substr(prefix.size());
          if (!core::is_valid_utf8(rest)) continue;
          CollectionMeta meta = decode_collection_meta(row.value);
          DavCollection c;
          c.name = std::string(rest);
          c.kind = kind;
          c.display_name = std::move(meta.display_name);
          c.components = std::move(meta.components);
          c.props = std::move(meta.props);
          counter_keys.push_back(Keyspace::dav_synctoken(tenant, account, kind_word(kind), c.name));
          counter_keys.push_back(Keyspace::dav_count(tenant, account, kind_word(kind), c.name));
          counter_keys.push_back(Keyspace::dav_incarnation(tenant, account, kind_word(kind), c.name));
          out.push_back(std::move(c));
        }
        if (!counter_keys.empty()) {
          auto counters = co_await tr.get_many(std::move(counter_keys));
          auto values = MIRVAK_CO_TRY(std::move(counters));
          for (std::size_t i = 0; i < out.size(); ++i) {
            out[i].sync_token = read_counter(values[3 * i]);
            out[i].count = read_counter(values[3 * i + 1]);
            out[i].incarnation = read_incarnation(values[3 * i + 2]);
          }
        }
        co_return out;
      });
}

awaitable<std::expected<std::optional<DavCollection>, StoreError>> Store::dav_get_collection(
    std::string tenant, std::string account, DavKind kind, std::string collection) const {
  MIRVAK_CO_TRY(check_texts(tenant, account, collection));
  const auto word = kind_word(kind);
  std::vector<std::string> keys{Keyspace::dav_collection(tenant, account, word, collection),
                                Keyspace::dav_synctoken(tenant, account, word, collection),
                                Keyspace::dav_count(tenant, account, word, collection),
                                Keyspace::dav_incarnation(tenant, account, word, collection)};
  co_return co_await s_->db.run(
      [&](kv::Transaction& tr) -> awaitable<std::expected<std::optional<DavCollection>, StoreError>> {
        auto got = co_await tr.get_many(keys);
        auto values = MIRVAK_CO_TRY(std::move(got));
        if (!values[0]) co_return std::optional<DavCollection>{};
        CollectionMeta meta = decode_collection_meta(*values[0]);
        DavCollection c;
        c.name = collection;
        c.kind = kind;
        c.display_name = std::move(meta.display_name);
        c.components = std::move(meta.components);
        c.props = std::move(meta.props);
        c.sync_token = read_counter(values[1]);
        c.count = read_counter(values[2]);
        c.incarnation = read_incarnation(values[3]);
        co_return std::optional<DavCollection>{std::move(c)};
      });
}

awaitable<std::expected<std::uint64_t, StoreError>> Store::dav_sync_token(
    std::string tenant, std::string account, DavKind kind, std::string collection) const {
  MIRVAK_CO_TRY(check_texts(tenant, account, collection));
  const std::string key = Keyspace::dav_synctoken(tenant, account, kind_word(kind), collection);
  co_return co_await s_->db.run(
      [&](kv::Transaction& tr) -> awaitable<std::expected<std::uint64_t, StoreError>> {
        auto got = co_await tr.get(key);
        auto v = MIRVAK_CO_TRY(std::move(got));
        co_return read_counter(v);
      });
}

awaitable<std::expected<std::uint64_t, StoreError>> Store::dav_object_count(
    std::string tenant, std::string account, DavKind kind, std::string collection) const {
  MIRVAK_CO_TRY(check_texts(tenant, account, collection));
  const std::string key = Keyspace::dav_count(tenant, account, kind_word(kind), collection);
  co_return co_await s_->db.run(
      [&](kv::Transaction& tr) -> awaitable<std::expected<std::uint64_t, StoreError>> {
        auto got = co_await tr.get(key);
        auto v = MIRVAK_CO_TRY(std::move(got));
        co_return read_counter(v);
      });
}

namespace {

void apply_patch(PropList& props, const PropList& sets, const std::vector<std::string>& removals,
                 std::string* display_name) {
  for (const auto& [name, value] : sets) {
    if (display_name && name == "{DAV:}displayname") {
      *display_name = value;
      continue;
    }
    auto it = std::find_if(props.begin(), props.end(), [&](const auto& p) { return p.first == name; });
    if (it != props.end()) it->second = value;
    else props.emplace_back(name, value);
  }
  for (const auto& name : removals)
    std::erase_if(props, [&](const auto& p) { return p.first == name; });
}

}  // namespace

awaitable<std::expected<bool, StoreError>> Store::dav_patch_collection_props(
    std::string tenant, std::string account, DavKind kind, std::string collection, PropList sets,
    std::vector<std::string> removals) const {
  MIRVAK_CO_TRY(fence_check(tenant));
  MIRVAK_CO_TRY(check_texts(tenant, account, collection));
  const std::string key = Keyspace::dav_collection(tenant, account, kind_word(kind), collection);
  const std::string changed_key = dav_changed_key(tenant, account);
  auto r = co_await s_->db.run([&](kv::Transaction& tr) -> awaitable<std::expected<bool, StoreError>> {
    auto got = co_await tr.get(key);
    auto v = MIRVAK_CO_TRY(std::move(got));
    if (!v) co_return false;
    CollectionMeta meta = decode_collection_meta(*v);
    apply_patch(meta.props, sets, removals, &meta.display_name);
    tr.set(key, encode_collection_meta(meta.display_name, meta.components, meta.props));
    tr.atomic_add(changed_key, std::int64_t{1});
    co_return true;
  });
  if (r && *r) notify_push(tenant, account);
  co_return r;
}

awaitable<std::expected<bool, StoreError>> Store::dav_delete_collection(
    std::string tenant, std::string account, DavKind kind, std::string collection) const {
  MIRVAK_CO_TRY(fence_check(tenant));
  MIRVAK_CO_TRY(check_texts(tenant, account, collection));
  const std::string key = Keyspace::dav_collection(tenant, account, kind_word(kind), collection);
  const std::string changed_key = dav_changed_key(tenant, account);
  const std::string below = under(key);
  const std::string below_end = Keyspace::prefix_end(below);
  auto r = co_await s_->db.run([&](kv::Transaction& tr) -> awaitable<std::expected<bool, StoreError>> {
    auto got = co_await tr.get(key);
    auto v = MIRVAK_CO_TRY(std::move(got));
    if (!v) co_return false;
    tr.clear_range(below, below_end);
    tr.clear(key);
    tr.atomic_add(changed_key, std::int64_t{1});
    co_return true;
  });
  if (r && *r) notify_push(tenant, account);
  co_return r;
}

awaitable<std::expected<bool, StoreError>> Store::dav_create_collection_if_absent(
    std::string tenant, std::string account, DavKind kind, std::string collection,
    std::string display_name, std::vector<std::string> components) const {
  co_return co_await put_collection(*this, s_->db, tenant, account, kind, collection, display_name, components,
                                    /*replace=*/false);
}

awaitable<std::expected<DestroyOutcome, StoreError>> Store::dav_destroy_collection(
    std::string tenant, std::string account, DavKind kind, std::string collection, bool only_if_empty) const {
  MIRVAK_CO_TRY(fence_check(tenant));
  MIRVAK_CO_TRY(check_texts(tenant, account, collection));
  const std::string key = Keyspace::dav_collection(tenant, account, kind_word(kind), collection);
  const std::string changed_key = dav_changed_key(tenant, account);
  const std::string count_key = Keyspace::dav_count(tenant, account, kind_word(kind), collection);
  const std::string below = under(key);
  const std::string below_end = Keyspace::prefix_end(below);
  auto r = co_await s_->db.run([&](kv::Transaction& tr) -> awaitable<std::expected<DestroyOutcome, StoreError>> {
    if (only_if_empty) {
      auto got_n = co_await tr.get(count_key);
      auto n = MIRVAK_CO_TRY(std::move(got_n));
      if (static_cast<std::int64_t>(read_counter(n)) > 0) co_return DestroyOutcome::NotEmpty;
    }
    auto got = co_await tr.get(key);
    auto v = MIRVAK_CO_TRY(std::move(got));
    if (!v) co_return DestroyOutcome::Missing;
    tr.clear_range(below, below_end);
    tr.clear(key);
    tr.atomic_add(changed_key, std::int64_t{1});
    co_return DestroyOutcome::Destroyed;
  });
  if (r && *r == DestroyOutcome::Destroyed) notify_push(tenant, account);
  co_return r;
}

awaitable<std::expected<PropList, StoreError>> Store::dav_home_props(std::string tenant,
                                                                     std::string account,
                                                                     DavKind kind) const {
  MIRVAK_CO_TRY(check_texts(tenant, account));
  const std::string key = Keyspace::dav_home(tenant, account, kind_word(kind));
  co_return co_await s_->db.run([&](kv::Transaction& tr) -> awaitable<std::expected<PropList, StoreError>> {
    auto got = co_await tr.get(key);
    auto v = MIRVAK_CO_TRY(std::move(got));
    if (!v) co_return PropList{};
    co_return decode_collection_meta(*v).props;
  });
}

awaitable<std::expected<void, StoreError>> Store::dav_patch_home_props(
    std::string tenant, std::string account, DavKind kind, PropList sets,
    std::vector<std::string> removals) const {
  MIRVAK_CO_TRY(fence_check(tenant));
  MIRVAK_CO_TRY(check_texts(tenant, account));
  const std::string key = Keyspace::dav_home(tenant, account, kind_word(kind));
  auto r = co_await s_->db.run([&](kv::Transaction& tr) -> awaitable<std::expected<void, StoreError>> {
    auto got = co_await tr.get(key);
    auto v = MIRVAK_CO_TRY(std::move(got));
    PropList props = v ? decode_collection_meta(*v).props : PropList{};
    apply_patch(props, sets, removals, nullptr);
    tr.set(key, encode_collection_meta("", {}, props));
    co_return std::expected<void, StoreError>{};
  });
  if (r) notify_push(tenant, account);
  co_return r;
}

// ---- Objects --------------------------------------------------------------

awaitable<std::expected<PutOutcome, StoreError>> Store::dav_put_object(
    std::string tenant, std::string account, DavKind kind, std::string collection, std::string name,
    std::string data, WriteCondition condition, std::optional<std::string> uid) const {
  MIRVAK_CO_TRY(fence_check(tenant));
  if (data.size() > kMaxObjectBytes)
    co_return std::unexpected(StoreError::too_large(data.size(), kMaxObjectBytes));
  MIRVAK_CO_TRY(check_texts(tenant, account, collection, name));
  const auto word = kind_word(kind);
  const std::string ckey = Keyspace::dav_collection(tenant, account, word, collection);
  const std::string okey = Keyspace::dav_object(tenant, account, word, collection, name);
  const std::string chunk_prefix = Keyspace::dav_object_chunk_prefix(tenant, account, word, collection, name);
  const std::string chunk_end = Keyspace::prefix_end(chunk_prefix);
  const std::string token_key = Keyspace::dav_synctoken(tenant, account, word, collection);
  const std::string count_key = Keyspace::dav_count(tenant, account, word, collection);
  const std::string state_key = Keyspace::state(tenant, account, state_type(kind));
  const std::string changed_key = dav_changed_key(tenant, account);
  const std::string digest = core::sha256(data).substr(0, 16);
  const std::string etag = hex(digest);
  const std::string objuid_key = Keyspace::dav_object_uid(tenant, account, word, collection, name);
  std::optional<std::string> uid_digest;
  if (uid && !uid->empty()) uid_digest = core::sha256(*uid).substr(0, 16);
  // The lookup by UID files the object under its UID, given or read.
  std::optional<std::string> lookup_uid = uid && !uid->empty() ? uid : first_uid(data);
  const std::string lookup = lookup_uid ? uid_lookup_key(*lookup_uid) : std::string();
  const std::string holder_key = Keyspace::dav_holder_uid(tenant, account, word, collection, name);
  const Filed span = filing_of(kind, data);

  std::string entry(1, kChangeStored);
  entry += name;
  // What each earlier attempt of this put was about to commit: a rerun after
  // a commit whose outcome is unknown finds its own change-log entry at the
  // sequence it took and the object carrying its tag, and reports that
  // outcome instead of writing (and logging, and counting) a second time.
  std::vector<PutOutcome> attempted;
  auto r = co_await s_->db.run([&](kv::Transaction& tr) -> awaitable<std::expected<PutOutcome, StoreError>> {
    auto got_c = co_await tr.get(ckey);
    auto cval = MIRVAK_CO_TRY(std::move(got_c));
    if (!cval) co_return PutOutcome{PutOutcome::Kind::PreconditionFailed, 0, {}, std::nullopt, {}};
    auto got_o = co_await tr.get(okey);
    auto oval = MIRVAK_CO_TRY(std::move(got_o));
    std::optional<std::string> current;
    if (oval && oval->size() >= 16) current = hex(std::string_view(*oval).substr(0, 16));
    if (current && *current == etag) {
      for (const auto& earlier : attempted) {
        auto got_e = co_await tr.get(Keyspace::dav_change(tenant, account, word, collection, earlier.sync_token));
        auto logged = MIRVAK_CO_TRY(std::move(got_e));
        if (logged && *logged == entry) co_return earlier;
      }
    }
    bool pass = true;
    switch (condition.kind) {
      case WriteCondition::Kind::None: break;
      case WriteCondition::Kind::CreateOnly: pass = !oval.has_value(); break;
      case WriteCondition::Kind::MustExist: pass = oval.has_value(); break;
      case WriteCondition::Kind::IfMatch: pass = current && *current == condition.etag; break;
    }
    if (!pass) co_return PutOutcome{PutOutcome::Kind::PreconditionFailed, 0, {}, current, {}};
    const bool existed = oval.has_value();
    // The UID index: the UID must not be held by another stored object.
    auto got_u = co_await tr.get(objuid_key);
    auto held = MIRVAK_CO_TRY(std::move(got_u));
    if (uid_digest) {
      const std::string ukey = Keyspace::dav_uid(tenant, account, word, collection, *uid_digest);
      auto got_h = co_await tr.get(ukey);
      auto holder = MIRVAK_CO_TRY(std::move(got_h));
      if (holder && *holder != name) {
        auto got_ho = co_await tr.get(Keyspace::dav_object(tenant, account, word, collection, *holder));
        auto holder_obj = MIRVAK_CO_TRY(std::move(got_ho));
        if (holder_obj) {
          PutOutcome conflict{PutOutcome::Kind::UidConflict, 0, {}, std::nullopt, {}};
          conflict.conflict = *holder;
          co_return conflict;
        }
      }
      tr.set(ukey, name);
      tr.set(objuid_key, *uid_digest);
    }
    if (held && (!uid_digest || *held != *uid_digest)) {
      const std::string old_key = Keyspace::dav_uid(tenant, account, word, collection, *held);
      auto got_old = co_await tr.get(old_key);
      auto old_holder = MIRVAK_CO_TRY(std::move(got_old));
      if (old_holder && *old_holder == name) tr.clear(old_key);
      if (!uid_digest) tr.clear(objuid_key);
    }
    // Chunks lie only under a 16-byte record (a chunked body, or an empty
    // one), so only then are an earlier version's chunks cleared; a chunked
    // body clears its range whatever was there before it writes. A put that
    // creates or replaces an inline object clears nothing: the commit of a
    // cleared range looks the range up in the engine, at a cost that follows
    // the size of the store, on the one thread every commit goes through.
    const bool chunked = data.size() > kInlineMax;
    if (chunked || (oval && oval->size() <= 16)) tr.clear_range(chunk_prefix, chunk_end);
    if (!chunked) {
      std::string value = digest;
      value += data;
      tr.set(okey, value);
    } else {
      tr.set(okey, digest);
      std::uint32_t i = 0;
      for (std::size_t off = 0; off < data.size(); off += kChunkBytes, ++i) {
        std::string ck = chunk_prefix;
        core::put_be32(ck, i);
        tr.set(ck, std::string_view(data).substr(off, kChunkBytes));
      }
    }
    tr.atomic_add(token_key, std::int64_t{1});
    auto got_t = co_await tr.get(token_key);
    auto tval = MIRVAK_CO_TRY(std::move(got_t));
    const std::uint64_t seq = sequence_after_add(tval);
    tr.set(Keyspace::dav_change(tenant, account, word, collection, seq), entry);
    trim_change_log(tr, tenant, account, word, collection, seq);
    if (!existed) tr.atomic_add(count_key, std::int64_t{1});
    tr.atomic_add(state_key, std::int64_t{1});
    tr.atomic_add(changed_key, std::int64_t{1});
    auto got_lk = co_await tr.get(holder_key);
    auto filed = MIRVAK_CO_TRY(std::move(got_lk));
    if (filed && *filed != lookup) tr.clear(Keyspace::dav_uid_holder(tenant, account, word, collection, *filed, name));
    if (lookup.empty()) {
      if (filed) tr.clear(holder_key);
    } else if (!filed || *filed != lookup) {
      tr.set(Keyspace::dav_uid_holder(tenant, account, word, collection, lookup, name), "");
      tr.set(holder_key, lookup);
    }
    auto spanned = co_await file_span(tr, tenant, account, word, collection, name, span);
    MIRVAK_CO_TRY(std::move(spanned));
    PutOutcome done{existed ? PutOutcome::Kind::Updated : PutOutcome::Kind::Created, seq, etag, std::nullopt, {}};
    attempted.push_back(done);
    co_return done;
  });
  if (r && (r->kind == PutOutcome::Kind::Created || r->kind == PutOutcome::Kind::Updated))
    notify_push(tenant, account);
  co_return r;
}

namespace {

// The object of one stored record value (etag, then the inline body or
// nothing when the body is chunked) inside a transaction: the chunks of a
// chunked body are read and checked against the tag.
awaitable<std::expected<std::optional<DavObject>, StoreError>> object_from_record(
    kv::Transaction& tr, const std::string& tenant, const std::string& account, std::string_view word,
    const std::string& collection, const std::string& name, const std::optional<std::string>& v) {
  if (!v || v->size() < 16) co_return std::optional<DavObject>{};
  const std::string tag = hex(std::string_view(*v).substr(0, 16));
  if (v->size() > 16) co_return DavObject{name, tag, v->substr(16)};
  const std::string chunk_prefix = Keyspace::dav_object_chunk_prefix(tenant, account, word, collection, name);
  auto chunks = co_await range_kv(tr, chunk_prefix, Keyspace::prefix_end(chunk_prefix), false);
  auto rows = MIRVAK_CO_TRY(std::move(chunks));
  std::string body;
  for (const auto& row : rows) body += row.value;
  if (core::sha256(body).substr(0, 16) != std::string_view(*v).substr(0, 16))
    co_return std::unexpected(StoreError::corruption("dav object " + name + ": " + std::to_string(body.size()) +
                                                     " reassembled bytes do not match etag " + tag));
  co_return DavObject{name, tag, std::move(body)};
}

}  // namespace

awaitable<std::expected<std::optional<DavObject>, StoreError>> Store::dav_get_object(
    std::string tenant, std::string account, DavKind kind, std::string collection,
    std::string name) const {
  MIRVAK_CO_TRY(check_texts(tenant, account, collection, name));
  const auto word = kind_word(kind);
  const std::string okey = Keyspace::dav_object(tenant, account, word, collection, name);
  co_return co_await s_->db.run(
      [&](kv::Transaction& tr) -> awaitable<std::expected<std::optional<DavObject>, StoreError>> {
        auto got = co_await tr.get(okey);
        auto v = MIRVAK_CO_TRY(std::move(got));
        auto obj = co_await object_from_record(tr, tenant, account, word, collection, name, v);
        if (obj && *obj) count_dav_objects_read(1);
        co_return obj;
      });
}

awaitable<std::expected<std::optional<DavObject>, StoreError>> Store::dav_object_by_uid(
    std::string tenant, std::string account, DavKind kind, std::string collection, std::string uid) const {
  MIRVAK_CO_TRY(check_texts(tenant, account, collection));
  if (uid.empty()) co_return std::optional<DavObject>{};
  const auto word = kind_word(kind);
  const std::string ukey = Keyspace::dav_uid(tenant, account, word, collection, core::sha256(uid).substr(0, 16));
  co_return co_await s_->db.run(
      [&](kv::Transaction& tr) -> awaitable<std::expected<std::optional<DavObject>, StoreError>> {
        auto got_h = co_await tr.get(ukey);
        auto holder = MIRVAK_CO_TRY(std::move(got_h));
        if (!holder) co_return std::optional<DavObject>{};
        auto got = co_await tr.get(Keyspace::dav_object(tenant, account, word, collection, *holder));
        auto v = MIRVAK_CO_TRY(std::move(got));
        auto obj = co_await object_from_record(tr, tenant, account, word, collection, *holder, v);
        if (obj && *obj) count_dav_objects_read(1);
        co_return obj;
      });
}

awaitable<std::expected<std::vector<DavObject>, StoreError>> Store::dav_read_objects(
    std::string tenant, std::string account, DavKind kind, std::string collection, std::optional<std::string> after,
    std::size_t limit) const {
  using Objects = std::vector<DavObject>;
  MIRVAK_CO_TRY(check_texts(tenant, account, collection, after.value_or("")));
  if (limit == 0 || limit > kMaxObjectsPerRead)
    co_return std::unexpected(StoreError::invalid("between 1 and " + std::to_string(kMaxObjectsPerRead) +
                                                  " objects in one read"));
  const auto word = kind_word(kind);
  const std::string oprefix = Keyspace::dav_object_prefix(tenant, account, word, collection);
  const std::string begin = after ? under(Keyspace::dav_object(tenant, account, word, collection, *after)) : oprefix;
  co_return co_await s_->db.run([&](kv::Transaction& tr) -> awaitable<std::expected<Objects, StoreError>> {
    auto got = co_await range_kv(tr, begin, Keyspace::prefix_end(oprefix), limit, false);
    auto rows = MIRVAK_CO_TRY(std::move(got));
    Objects out;
    out.reserve(rows.size());
    std::size_t bytes = 0;
    for (auto& row : rows) {
      if (bytes >= kPageBodyBytes) break;
      auto name = tail_segment(row.key);
      if (!name) continue;
      if (row.value.size() < 16) continue;
      if (row.value.size() > 16) {
        // An inline body: the row's own bytes after the tag, without a copy.
        std::string tag = hex(std::string_view(row.value).substr(0, 16));
        row.value.erase(0, 16);
        bytes += row.value.size();
        out.push_back(DavObject{std::move(*name), std::move(tag), std::move(row.value)});
        continue;
      }
      std::optional<std::string> value(std::move(row.value));
      auto one = co_await object_from_record(tr, tenant, account, word, collection, *name, value);
      auto obj = MIRVAK_CO_TRY(std::move(one));
      if (!obj) continue;
      bytes += obj->data.size();
      out.push_back(std::move(*obj));
    }
    count_dav_objects_read(out.size());
    co_return out;
  });
}

awaitable<std::expected<bool, StoreError>> Store::dav_delete_object(
    std::string tenant, std::string account, DavKind kind, std::string collection, std::string name,
    WriteCondition condition) const {
  MIRVAK_CO_TRY(fence_check(tenant));
  MIRVAK_CO_TRY(check_texts(tenant, account, collection, name));
  const auto word = kind_word(kind);
  const std::string okey = Keyspace::dav_object(tenant, account, word, collection, name);
  const std::string chunk_prefix = Keyspace::dav_object_chunk_prefix(tenant, account, word, collection, name);
  const std::string chunk_end = Keyspace::prefix_end(chunk_prefix);
  const std::string token_key = Keyspace::dav_synctoken(tenant, account, word, collection);
  const std::string count_key = Keyspace::dav_count(tenant, account, word, collection);
  const std::string state_key = Keyspace::state(tenant, account, state_type(kind));
  const std::string changed_key = dav_changed_key(tenant, account);
  const std::string objuid_key = Keyspace::dav_object_uid(tenant, account, word, collection, name);
  std::string entry(1, kChangeDeleted);
  entry += name;
  // The sequences earlier attempts logged their removal at: a rerun after a
  // commit whose outcome is unknown that finds the object gone and its own
  // entry logged reports the removal it made rather than "no object".
  std::vector<std::uint64_t> attempted;
  auto r = co_await s_->db.run([&](kv::Transaction& tr) -> awaitable<std::expected<bool, StoreError>> {
    auto got = co_await tr.get(okey);
    auto v = MIRVAK_CO_TRY(std::move(got));
    if (!v) {
      for (std::uint64_t seq : attempted) {
        auto got_e = co_await tr.get(Keyspace::dav_change(tenant, account, word, collection, seq));
        auto logged = MIRVAK_CO_TRY(std::move(got_e));
        if (logged && *logged == entry) co_return true;
      }
      co_return false;
    }
    if (condition.kind == WriteCondition::Kind::IfMatch &&
        (v->size() < 16 || hex(std::string_view(*v).substr(0, 16)) != condition.etag))
      co_return false;
    tr.clear(okey);
    tr.clear_range(chunk_prefix, chunk_end);
    auto got_u = co_await tr.get(objuid_key);
    auto held = MIRVAK_CO_TRY(std::move(got_u));
    if (held) {
      const std::string ukey = Keyspace::dav_uid(tenant, account, word, collection, *held);
      auto got_h = co_await tr.get(ukey);
      auto holder = MIRVAK_CO_TRY(std::move(got_h));
      if (holder && *holder == name) tr.clear(ukey);
      tr.clear(objuid_key);
    }
    tr.atomic_add(token_key, std::int64_t{1});
    auto got_t = co_await tr.get(token_key);
    auto tval = MIRVAK_CO_TRY(std::move(got_t));
    const std::uint64_t seq = sequence_after_add(tval);
    tr.set(Keyspace::dav_change(tenant, account, word, collection, seq), entry);
    trim_change_log(tr, tenant, account, word, collection, seq);
    tr.atomic_add(count_key, std::int64_t{-1});
    tr.atomic_add(state_key, std::int64_t{1});
    tr.atomic_add(changed_key, std::int64_t{1});
    const std::string holder_key = Keyspace::dav_holder_uid(tenant, account, word, collection, name);
    auto got_lk = co_await tr.get(holder_key);
    auto filed = MIRVAK_CO_TRY(std::move(got_lk));
    if (filed) {
      tr.clear(Keyspace::dav_uid_holder(tenant, account, word, collection, *filed, name));
      tr.clear(holder_key);
    }
    auto unspanned = co_await file_span(tr, tenant, account, word, collection, name, Filed{});
    MIRVAK_CO_TRY(std::move(unspanned));
    attempted.push_back(seq);
    co_return true;
  });
  if (r && *r) notify_push(tenant, account);
  co_return r;
}

namespace {

// The objects of a collection, with their tags and sizes, inside a
// transaction.
awaitable<std::expected<std::vector<DavObjectRef>, StoreError>> list_refs(kv::Transaction& tr,
                                                                        const std::string& oprefix,
                                                                        const std::string& dprefix) {
  auto objs = co_await range_kv(tr, oprefix, Keyspace::prefix_end(oprefix), false);
  auto rows = MIRVAK_CO_TRY(std::move(objs));
  const bool any_chunked = std::any_of(rows.begin(), rows.end(), [](const auto& r) { return r.value.size() == 16; });
  std::vector<std::pair<std::string, std::uint64_t>> sizes;  // in key order
  if (any_chunked) {
    auto chunks = co_await range_kv(tr, dprefix, Keyspace::prefix_end(dprefix), false);
    auto crows = MIRVAK_CO_TRY(std::move(chunks));
    for (const auto& c : crows) {
      auto uid = chunk_key_uid(dprefix, c.key);
      if (!uid) continue;
      if (!sizes.empty() && sizes.back().first == *uid) sizes.back().second += c.value.size();
      else sizes.emplace_back(std::move(*uid), c.value.size());
    }
  }
  std::vector<DavObjectRef> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    auto name = tail_segment(row.key);
    if (!name || row.value.size() < 16) continue;
    DavObjectRef ref{std::move(*name), hex(std::string_view(row.value).substr(0, 16)), 0};
    if (row.value.size() > 16) {
      ref.size = row.value.size() - 16;
    } else {
      auto it = std::lower_bound(sizes.begin(), sizes.end(), ref.name,
                                 [](const auto& p, const std::string& n) { return p.first < n; });
      if (it != sizes.end() && it->first == ref.name) ref.size = it->second;
    }
    out.push_back(std::move(ref));
  }
  co_return out;
}

}  // namespace

awaitable<std::expected<std::vector<DavObjectRef>, StoreError>> Store::dav_list_objects(
    std::string tenant, std::string account, DavKind kind, std::string collection) const {
  MIRVAK_CO_TRY(check_texts(tenant, account, collection));
  const auto word = kind_word(kind);
  const std::string oprefix = Keyspace::dav_object_prefix(tenant, account, word, collection);
  const std::string dprefix = Keyspace::dav_object_data_prefix(tenant, account, word, collection);
  co_return co_await s_->db.run(
      [&](kv::Transaction& tr) -> awaitable<std::expected<std::vector<DavObjectRef>, StoreError>> {
        co_return co_await list_refs(tr, oprefix, dprefix);
      });
}

// ---- Changes since a sync token -------------------------------------------

awaitable<std::expected<DavChanges, StoreError>> Store::dav_changes_since(
    std::string tenant, std::string account, DavKind kind, std::string collection,
    std::uint64_t since) const {
  MIRVAK_CO_TRY(check_texts(tenant, account, collection));
  const auto word = kind_word(kind);
  const std::string prefix = Keyspace::dav_change_prefix(tenant, account, word, collection);
  const std::string end = Keyspace::prefix_end(prefix);
  const std::string token_key = Keyspace::dav_synctoken(tenant, account, word, collection);
  const std::string life_key = Keyspace::dav_incarnation(tenant, account, word, collection);
  const std::string start =
      since == UINT64_MAX ? end : Keyspace::dav_change(tenant, account, word, collection, since + 1);

  struct LogRead {
    std::vector<kv::KeyValue> entries;
    std::vector<DavObjectRef> listed;
    std::uint64_t token = 0;
    std::string incarnation;
    std::optional<std::uint64_t> oldest;
    bool exists = false;
  };
  // The log (or, from the beginning, the objects themselves), the token, the
  // collection's life and the oldest entry in one transaction, so the token
  // covers exactly what is listed.
  const std::string ckey = Keyspace::dav_collection(tenant, account, word, collection);
  const std::string oprefix = Keyspace::dav_object_prefix(tenant, account, word, collection);
  const std::string dprefix = Keyspace::dav_object_data_prefix(tenant, account, word, collection);
  auto read = co_await s_->db.run([&](kv::Transaction& tr) -> awaitable<std::expected<LogRead, StoreError>> {
    LogRead out;
    auto got_c = co_await tr.get(ckey);
    auto cval = MIRVAK_CO_TRY(std::move(got_c));
    out.exists = cval.has_value();
    if (since == 0) {
      auto got = co_await list_refs(tr, oprefix, dprefix);
      out.listed = MIRVAK_CO_TRY(std::move(got));
    } else {
      auto got = co_await range_kv(tr, start, end, false);
      out.entries = MIRVAK_CO_TRY(std::move(got));
    }
    auto got_t = co_await tr.get(token_key);
    auto tval = MIRVAK_CO_TRY(std::move(got_t));
    out.token = read_counter(tval);
    auto got_l = co_await tr.get(life_key);
    auto lval = MIRVAK_CO_TRY(std::move(got_l));
    out.incarnation = read_incarnation(lval);
    if (since != 0) {
      auto first = co_await tr.get_range(prefix, end, 1);
      auto frows = MIRVAK_CO_TRY(std::move(first));
      if (!frows.rows.empty() && frows.rows[0].key.size() >= 8)
        out.oldest = core::get_be64(std::string_view(frows.rows[0].key).substr(frows.rows[0].key.size() - 8));
    }
    co_return out;
  });
  auto log = MIRVAK_CO_TRY(std::move(read));

  if (since == 0) {
    // From the beginning: what the collection holds now, and nothing it
    // no longer holds.
    DavChanges all;
    all.sync_token = log.token;
    all.incarnation = std::move(log.incarnation);
    all.exists = log.exists;
    all.changed = std::move(log.listed);
    co_return all;
  }
  DavChanges changes;
  changes.sync_token = log.token;
  changes.incarnation = std::move(log.incarnation);
  changes.exists = log.exists;
  // A token from before the oldest kept entry: the changes between it and
  // the log were trimmed. (An empty log behind a counter past the token
  // lost them too.)
  // The kept window is reckoned from the counter: entries before it may
  // still be stored (a log from before the trimming, until its sweep) but
  // have gaps.
  const std::uint64_t first_kept = log.token > kChangeLogKept ? log.token - kChangeLogKept + 1 : 1;
  changes.truncated =
      since < log.token && (since + 1 < first_kept || (log.oldest ? *log.oldest > since + 1 : true));
  // Each name at the position of its last change (any other kind byte
  // leaves the name in neither list).
  std::unordered_map<std::string_view, std::pair<std::size_t, char>> last;
  for (std::size_t i = 0; i < log.entries.size(); ++i) {
    const auto& e = log.entries[i];
    if (e.value.empty()) continue;
    std::string_view nm = std::string_view(e.value).substr(1);
    if (!core::is_valid_utf8(nm)) continue;
    last[nm] = {i, e.value[0]};
  }
  std::vector<std::pair<std::size_t, char>> order;
  order.reserve(last.size());
  for (const auto& [nm, at] : last) order.push_back(at);
  std::sort(order.begin(), order.end());
  std::vector<std::string> changed_names;
  std::vector<std::string> removed_names;
  for (const auto& [i, k] : order) {
    std::string nm = log.entries[i].value.substr(1);
    if (k == kChangeStored) changed_names.push_back(std::move(nm));
    else if (k == kChangeDeleted) removed_names.push_back(std::move(nm));
  }
  changes.removed = std::move(removed_names);
  for (auto& nm : changed_names) {
    auto got = co_await dav_get_object(tenant, account, kind, collection, nm);
    auto obj = MIRVAK_CO_TRY(std::move(got));
    if (obj) changes.changed.push_back(DavObjectRef{nm, obj->etag, obj->data.size()});
    else changes.removed.push_back(std::move(nm));
  }
  co_return changes;
}

// ---- Objects by UID ----------------------------------------------------------

namespace {

// Files every object of a collection made before the lookup by UID under
// its UID, a page at a time (an object changed or removed since its page was
// read is left to its own write, which files it), then marks the
// collection complete; gives the objects that carry `uid`.
awaitable<std::expected<std::vector<DavObject>, StoreError>> fill_uid_lookup(const Store& store, kv::Database db,
                                                                           std::string tenant, std::string account,
                                                                           DavKind kind, std::string collection,
                                                                           std::string uid) {
  const auto word = kind_word(kind);
  std::vector<DavObject> hits;
  std::optional<std::string> after;
  for (;;) {
    auto page = co_await store.dav_read_objects(tenant, account, kind, collection, after, Store::kMaxObjectsPerRead);
    auto objects = MIRVAK_CO_TRY(std::move(page));
    if (objects.empty()) break;
    after = objects.back().name;
    std::vector<std::pair<std::string, std::optional<std::string>>> filed;  // name, lookup key
    for (auto& o : objects) {
      auto u = first_uid(o.data);
      filed.emplace_back(o.name, u ? std::optional<std::string>(uid_lookup_key(*u)) : std::nullopt);
      if (u && *u == uid) hits.push_back(o);
    }
    auto wrote = co_await db.run([&](kv::Transaction& tr) -> awaitable<std::expected<void, StoreError>> {
      for (std::size_t i = 0; i < filed.size(); ++i) {
        const auto& [name, key] = filed[i];
        auto got = co_await tr.get(Keyspace::dav_object(tenant, account, word, collection, name));
        auto rec = MIRVAK_CO_TRY(std::move(got));
        if (!rec || rec->size() < 16 || hex(std::string_view(*rec).substr(0, 16)) != objects[i].etag) continue;
        if (!key) continue;
        tr.set(Keyspace::dav_uid_holder(tenant, account, word, collection, *key, name), "");
        tr.set(Keyspace::dav_holder_uid(tenant, account, word, collection, name), *key);
      }
      co_return std::expected<void, StoreError>{};
    });
    MIRVAK_CO_TRY(std::move(wrote));
  }
  const std::string ckey = Keyspace::dav_collection(tenant, account, word, collection);
  const std::string mark = Keyspace::dav_uid_lookup_complete(tenant, account, word, collection);
  auto marked = co_await db.run([&](kv::Transaction& tr) -> awaitable<std::expected<void, StoreError>> {
    auto got = co_await tr.get(ckey);
    auto rec = MIRVAK_CO_TRY(std::move(got));
    if (rec) tr.set(mark, "1");
    co_return std::expected<void, StoreError>{};
  });
  MIRVAK_CO_TRY(std::move(marked));
  co_return hits;
}

}  // namespace

awaitable<std::expected<std::vector<DavUidHit>, StoreError>> Store::dav_find_by_uid(std::string tenant,
                                                                                 std::string account, DavKind kind,
                                                                                 std::string uid) const {
  MIRVAK_CO_TRY(check_texts(tenant, account));
  const auto word = kind_word(kind);
  auto listed = co_await dav_list_collections(tenant, account, kind);
  auto collections = MIRVAK_CO_TRY(std::move(listed));
  const std::string key = uid_lookup_key(uid);
  std::vector<DavUidHit> out;
  for (const auto& c : collections) {
    const std::string mark = Keyspace::dav_uid_lookup_complete(tenant, account, word, c.name);
    const std::string prefix = Keyspace::dav_uid_holder_prefix(tenant, account, word, c.name, key);
    struct Filed {
      bool complete = false;
      std::vector<std::string> names;
    };
    auto read = co_await s_->db.run([&](kv::Transaction& tr) -> awaitable<std::expected<Filed, StoreError>> {
      Filed f;
      auto got = co_await tr.get(mark);
      auto m = MIRVAK_CO_TRY(std::move(got));
      f.complete = m.has_value();
      if (!f.complete) co_return f;
      auto rows = co_await range_kv(tr, prefix, Keyspace::prefix_end(prefix), false);
      auto holders = MIRVAK_CO_TRY(std::move(rows));
      for (const auto& row : holders) f.names.push_back(row.key.substr(prefix.size()));
      co_return f;
    });
    auto filed = MIRVAK_CO_TRY(std::move(read));
    if (!filed.complete) {
      auto found = co_await fill_uid_lookup(*this, s_->db, tenant, account, kind, c.name, uid);
      for (auto& o : MIRVAK_CO_TRY(std::move(found))) out.push_back(DavUidHit{c.name, std::move(o)});
      continue;
    }
    for (const auto& name : filed.names) {
      auto got = co_await dav_get_object(tenant, account, kind, c.name, name);
      auto obj = MIRVAK_CO_TRY(std::move(got));
      // The digest names the UID; the text says it is this one.
      if (obj && first_uid(obj->data) == uid) out.push_back(DavUidHit{c.name, std::move(*obj)});
    }
  }
  co_return out;
}

// ---- Objects by time ---------------------------------------------------------

namespace {

// Files every object of a calendar made before the time index under its
// span, a page at a time (an object changed or removed since its page was
// read is left to its own write, which files it), then marks the
// collection complete.
awaitable<std::expected<void, StoreError>> fill_time_index(const Store& store, kv::Database db, std::string tenant,
                                                           std::string account, DavKind kind,
                                                           std::string collection) {
  const auto word = kind_word(kind);
  const std::string ckey = Keyspace::dav_collection(tenant, account, word, collection);
  const std::string mark = Keyspace::dav_span_complete(tenant, account, word, collection);
  // What an index of another form filed goes first, once: a write since
  // then files in the present form, and a second filler finds the mark
  // "refiling" and clears nothing.
  auto cleared = co_await db.run([&](kv::Transaction& tr) -> awaitable<std::expected<bool, StoreError>> {
    auto got_c = co_await tr.get(ckey);
    auto rec = MIRVAK_CO_TRY(std::move(got_c));
    if (!rec) co_return false;
    auto got = co_await tr.get(mark);
    auto m = MIRVAK_CO_TRY(std::move(got));
    if (m && (*m == kSpanMarkOpen || *m == kSpanMarkRefiling)) co_return true;
    for (const std::string& prefix : {Keyspace::dav_span_start_prefix(tenant, account, word, collection),
                                      Keyspace::dav_span_end_prefix(tenant, account, word, collection),
                                      Keyspace::dav_span_classes_prefix(tenant, account, word, collection),
                                      Keyspace::dav_span_open_prefix(tenant, account, word, collection),
                                      under(Keyspace::dav_collection(tenant, account, word, collection)) +
                                          "objspan" + std::string(1, '\0')})
      tr.clear_range(prefix, Keyspace::prefix_end(prefix));
    tr.set(mark, kSpanMarkRefiling);
    co_return true;
  });
  if (!MIRVAK_CO_TRY(std::move(cleared))) co_return std::expected<void, StoreError>{};
  std::optional<std::string> after;
  for (;;) {
    auto page = co_await store.dav_read_objects(tenant, account, kind, collection, after, Store::kMaxObjectsPerRead);
    auto objects = MIRVAK_CO_TRY(std::move(page));
    if (objects.empty()) break;
    after = objects.back().name;
    std::vector<Filed> spans;
    spans.reserve(objects.size());
    for (const auto& o : objects) spans.push_back(filing_of(kind, o.data));
    auto wrote = co_await db.run([&](kv::Transaction& tr) -> awaitable<std::expected<void, StoreError>> {
      for (std::size_t i = 0; i < objects.size(); ++i) {
        auto got = co_await tr.get(Keyspace::dav_object(tenant, account, word, collection, objects[i].name));
        auto rec = MIRVAK_CO_TRY(std::move(got));
        if (!rec || rec->size() < 16 || hex(std::string_view(*rec).substr(0, 16)) != objects[i].etag) continue;
        auto filed = co_await file_span(tr, tenant, account, word, collection, objects[i].name, spans[i]);
        MIRVAK_CO_TRY(std::move(filed));
      }
      co_return std::expected<void, StoreError>{};
    });
    MIRVAK_CO_TRY(std::move(wrote));
  }
  co_return co_await db.run([&](kv::Transaction& tr) -> awaitable<std::expected<void, StoreError>> {
    auto got = co_await tr.get(ckey);
    auto rec = MIRVAK_CO_TRY(std::move(got));
    if (rec) tr.set(mark, kSpanMarkOpen);
    co_return std::expected<void, StoreError>{};
  });
}

}  // namespace

namespace {

// The index's names for a window, in name order, each once; with `open`,
// the open objects too (spanning everything), from an index that files
// them (a calendar whose index predates them is filed again first).
awaitable<std::expected<std::vector<DavTimed>, StoreError>> in_window(const Store& store, kv::Database db,
                                                                    std::string tenant, std::string account,
                                                                    DavKind kind, std::string collection,
                                                                    std::int64_t after, std::int64_t before,
                                                                    bool open) {
  const auto word = kind_word(kind);
  const std::string mark = Keyspace::dav_span_complete(tenant, account, word, collection);
  const std::string sprefix = Keyspace::dav_span_start_prefix(tenant, account, word, collection);
  const std::string eprefix = Keyspace::dav_span_end_prefix(tenant, account, word, collection);
  const std::string oprefix = Keyspace::dav_span_open_prefix(tenant, account, word, collection);
  // Short spans start at most kShortSpan before they end: those that end
  // after `after` start after after - kShortSpan.
  const std::int64_t from = after < INT64_MIN + kShortSpan ? INT64_MIN : after - kShortSpan;
  const std::string sbegin = Keyspace::dav_span_start(tenant, account, word, collection, ordered(from), "");
  const std::string send = Keyspace::dav_span_start(tenant, account, word, collection, ordered(before), "");
  const std::string ebegin =
      after == INT64_MAX ? Keyspace::prefix_end(eprefix)
                         : Keyspace::dav_span_end(tenant, account, word, collection, ordered(after + 1), "");
  struct Read {
    bool complete = false;
    std::vector<DavTimed> names;
  };
  for (int round = 0; round < 2; ++round) {
    auto read = co_await db.run([&](kv::Transaction& tr) -> awaitable<std::expected<Read, StoreError>> {
      Read r;
      auto got = co_await tr.get(mark);
      auto m = MIRVAK_CO_TRY(std::move(got));
      r.complete = m.has_value() && *m == kSpanMarkOpen;
      if (!r.complete) co_return r;
      // Key: prefix, 8 bytes of one end, a zero byte, the name; value: the other end.
      auto got_s = co_await range_kv(tr, sbegin, send, false);
      auto shorts = MIRVAK_CO_TRY(std::move(got_s));
      for (const auto& row : shorts) {
        auto end = core::get_be64(row.value);
        if (!end || unordered(*end) <= after || row.key.size() < sprefix.size() + 9) continue;
        auto start = core::get_be64(std::string_view(row.key).substr(sprefix.size(), 8));
        r.names.push_back(DavTimed{row.key.substr(sprefix.size() + 9), unordered(*start), unordered(*end),
                                   entry_cover(row.value, unordered(*start), unordered(*end))});
      }
      for (std::size_t k = 0; k <= kSpanClasses.size(); ++k) {
        // The day class, then the length classes.
        const char cls = k == 0 ? kDayClass : static_cast<char>('1' + k - 1);
        const std::int64_t longest = k == 0 ? kDaySpan : kSpanClasses[k - 1];
        const std::string cprefix = Keyspace::dav_span_class_prefix(tenant, account, word, collection, cls);
        const std::int64_t cfrom = after < INT64_MIN + longest ? INT64_MIN : after - longest;
        auto got_c = co_await range_kv(tr, Keyspace::dav_span_class(tenant, account, word, collection, cls,
                                                                    ordered(cfrom), ""),
                                       Keyspace::dav_span_class(tenant, account, word, collection, cls,
                                                                ordered(before), ""),
                                       false);
        auto mids = MIRVAK_CO_TRY(std::move(got_c));
        for (const auto& row : mids) {
          auto end = core::get_be64(row.value);
          if (!end || unordered(*end) <= after || row.key.size() < cprefix.size() + 9) continue;
          auto start = core::get_be64(std::string_view(row.key).substr(cprefix.size(), 8));
          r.names.push_back(DavTimed{row.key.substr(cprefix.size() + 9), unordered(*start), unordered(*end),
                                     entry_cover(row.value, unordered(*start), unordered(*end))});
        }
      }
      auto got_l = co_await range_kv(tr, ebegin, Keyspace::prefix_end(eprefix), false);
      auto longs = MIRVAK_CO_TRY(std::move(got_l));
      for (const auto& row : longs) {
        auto start = core::get_be64(row.value);
        if (!start || unordered(*start) >= before || row.key.size() < eprefix.size() + 9) continue;
        auto end = core::get_be64(std::string_view(row.key).substr(eprefix.size(), 8));
        r.names.push_back(DavTimed{row.key.substr(eprefix.size() + 9), unordered(*start), unordered(*end),
                                   entry_cover(row.value, unordered(*start), unordered(*end))});
      }
      if (open) {
        auto got_o = co_await range_kv(tr, oprefix, Keyspace::prefix_end(oprefix), false);
        auto opens = MIRVAK_CO_TRY(std::move(got_o));
        for (const auto& row : opens)
          if (row.key.size() > oprefix.size())
            r.names.push_back(DavTimed{row.key.substr(oprefix.size()), INT64_MIN, INT64_MAX, std::nullopt});
      }
      co_return r;
    });
    auto r = MIRVAK_CO_TRY(std::move(read));
    if (r.complete) {
      // An open object with a span is named twice: once as open.
      std::sort(r.names.begin(), r.names.end(), [](const auto& a, const auto& b) {
        return a.name != b.name ? a.name < b.name : a.start < b.start;
      });
      r.names.erase(std::unique(r.names.begin(), r.names.end(),
                                [](const auto& a, const auto& b) { return a.name == b.name; }),
                    r.names.end());
      co_return std::move(r.names);
    }
    if (round == 0) {
      auto filled = co_await fill_time_index(store, db, tenant, account, kind, collection);
      MIRVAK_CO_TRY(std::move(filled));
    }
  }
  // A collection that is not there (or went away while it was filled).
  co_return std::vector<DavTimed>{};
}

}  // namespace

awaitable<std::expected<std::vector<DavTimed>, StoreError>> Store::dav_objects_in_window(
    std::string tenant, std::string account, DavKind kind, std::string collection, std::int64_t after,
    std::int64_t before) const {
  MIRVAK_CO_TRY(check_texts(tenant, account, collection));
  co_return co_await in_window(*this, s_->db, std::move(tenant), std::move(account), kind, std::move(collection),
                               after, before, false);
}

awaitable<std::expected<std::vector<DavTimed>, StoreError>> Store::dav_query_candidates(
    std::string tenant, std::string account, DavKind kind, std::string collection, std::int64_t after,
    std::int64_t before) const {
  MIRVAK_CO_TRY(check_texts(tenant, account, collection));
  co_return co_await in_window(*this, s_->db, std::move(tenant), std::move(account), kind, std::move(collection),
                               after, before, true);
}

}  // namespace mirvak::store
