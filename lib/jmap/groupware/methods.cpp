// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "jmap/groupware/methods.hpp"

#include "core/json.hpp"
#include "core/unicode.hpp"
#include "jmap/groupware/calendars.hpp"
#include "jmap/groupware/contacts.hpp"
#include "jmap/groupware/projection_cache.hpp"
#include "jmap/groupware/text.hpp"
#include "ical/recur.hpp"
#include "store/dav/batch.hpp"
#include "store/dav/dav.hpp"
#include "net/blocking.hpp"

#include <boost/asio/this_coro.hpp>

#include <boost/json.hpp>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

namespace mirvak::jmap::groupware {

namespace json = boost::json;
using store::dav::DavCollection;
using store::dav::DavKind;

namespace {

DavKind store_kind(const GroupwareKind& kind) { return kind.address_book ? DavKind::AddressBook : DavKind::Calendar; }

json::value fail(const store::StoreError& e) { return error("serverFail", e.to_string()); }

// A state's position of a collection carries its change counter in the low
// 40 bits and, for a collection that keeps an incarnation, a 23-bit mark of
// that incarnation above them: a collection deleted and made again under
// its name (its counter starting again at 0) never shows a position of its
// earlier life. Collections made before incarnations were kept show their
// counter alone, as they always did.
constexpr int kCounterBits = 40;
// With 40 counter bits the mask is 2^40 - 1. The shifted 1 has to be 64 bits wide, since shifting
// a 32-bit int by 40 is undefined.
constexpr std::uint64_t kCounterMask = (std::uint64_t{1} << kCounterBits) - 1;

// Without an incarnation the raw counter is the position. Otherwise the incarnation text is hashed
// to 32 bits and folded into the bits above the counter: a mark of 5 with counter 7 gives 5 * 2^40
// + 7 = 5497558138887. The mark has to stay the same for the same incarnation, because clients
// hold these numbers in their state texts; a change to the hash would make positions already
// handed out look like those of another life.
std::uint64_t position_token(const DavCollection& c) {
  if (c.incarnation.empty()) return c.sync_token;
  std::uint32_t h = 2166136261u;  // FNV-1a
  for (unsigned char ch : c.incarnation) h = (h ^ ch) * 16777619u;
  // The remainder lies in 0..2^23-2, so adding 1 gives 1..2^23-1. A mark is therefore never 0, the
  // value life_of gives for a small plain counter, and the token stays below 2^63.
  const std::uint64_t life = h % ((std::uint32_t{1} << 23) - 1) + 1;
  return (life << kCounterBits) | (c.sync_token & kCounterMask);
}
// These two split what position_token joined. For a collection without an incarnation the upper
// part is 0 as long as its counter is below 2^40, so two such positions compare by counter alone.
std::uint64_t counter_of(std::uint64_t token) { return token & kCounterMask; }
std::uint64_t life_of(std::uint64_t token) { return token >> kCounterBits; }

// Positions keep the order of the listing. Both the state text and the change methods are made
// from this one vector, so an answer and its state describe the same moment.
std::vector<Position> positions_of(const std::vector<DavCollection>& collections) {
  std::vector<Position> out;
  out.reserve(collections.size());
  for (const auto& c : collections) out.push_back(Position{c.name, position_token(c), name_tag(c.display_name)});
  return out;
}

// A store failure comes back as a finished serverFail method error, which callers return as it is.
awaitable<std::expected<std::vector<DavCollection>, json::value>> list(const GroupwareKind& kind,
                                                                        const store::Store& store,
                                                                        const BoundAccount& acct) {
  auto listed = co_await store.dav_list_collections(acct.tenant, acct.account, store_kind(kind));
  if (!listed) co_return std::unexpected(fail(listed.error()));
  co_return std::move(*listed);
}

// The "sinceState" argument: the text and its reading, or the method error.
std::expected<std::pair<std::string, SinceState>, json::value> since_state(const json::value& args) {
  // An absent, null or non-string value is an argument error, while a string that does not parse
  // gives cannotCalculateChanges, the answer that tells a client to fetch afresh. The text is
  // handed back unchanged because the change methods echo it as oldState.
  const json::value* v = args.is_object() ? args.get_object().if_contains("sinceState") : nullptr;
  if (!v || !v->is_string()) return std::unexpected(invalid("sinceState is required"));
  std::string text(v->get_string());
  auto parsed = parse_state(text);
  if (!parsed) return std::unexpected(error("cannotCalculateChanges"));
  return std::pair{std::move(text), std::move(*parsed)};
}

// Returns a pointer into the list, or null when the id is absent. It holds only while that vector
// is alive and unchanged.
const Position* find_position(const std::vector<Position>& list, std::string_view id) {
  for (const auto& p : list)
    if (p.id == id) return &p;
  return nullptr;
}

// An absent member, null and a value of another type all read as an empty object, so "create":
// null simply creates nothing. The result is a copy, independent of the arguments.
json::object member_or_empty(const json::value& args, std::string_view name) {
  const json::value* v = args.is_object() ? args.get_object().if_contains(name) : nullptr;
  if (v && v->is_object()) return v->get_object();
  return {};
}

// The members of an object in ascending byte order of their names.
std::vector<std::pair<std::string, const json::value*>> in_name_order(const json::object& o) {
  // The names are copied but the values are pointers into the object, which must outlive the
  // result. That is why container_set keeps its creates and updates in named locals while it loops
  // over them.
  std::vector<std::pair<std::string, const json::value*>> out;
  for (const auto& kv : o) out.emplace_back(std::string(kv.key()), &kv.value());
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

// A name holding a control character (CR, LF, NUL, ...).
bool has_control(std::string_view s) {
  // Steps by whole decoded characters, not bytes, so control characters that take more than one
  // byte in UTF-8 are tested as code points too.
  for (std::size_t i = 0; i < s.size();) {
    const auto d = core::decode_utf8_one(s.substr(i));
    if (core::is_control(d.code_point)) return true;
    i += d.length;
  }
  return false;
}

json::value name_refusal(std::string_view description) {
  json::object o;
  o["description"] = description;
  o["properties"] = json::array{"name"};
  o["type"] = "invalidProperties";
  return o;
}

// Ids tried for a new collection when its name's id is taken: "work",
// "work-2", ... "work-20".
constexpr int kIdAttempts = 20;

// The first try is the plain id; later tries shorten the base so that head and suffix together
// stay within 64 bytes. A 64-byte base with n = 2 keeps 62 bytes and adds "-2". Dashes left at the
// cut are dropped, so "a-b" cut after its dash gives "a-2" and not "a--2".
std::string numbered(std::string_view base, int n) {
  if (n == 1) return std::string(base);
  const std::string suffix = "-" + std::to_string(n);
  std::string head(base.substr(0, std::min<std::size_t>(base.size(), 64 - suffix.size())));
  while (!head.empty() && head.back() == '-') head.pop_back();
  return head + suffix;
}

}  // namespace

namespace {

// Most objects one store read asks for.
constexpr std::size_t kReadBatch = 250;
// Fewer projections than this to make are made on the spot: handing them
// to the workers would cost more than it gains.
constexpr std::size_t kMinSpread = 16;

// The projection of one stored object: the kept one of its entity tag, else
// made (and kept); none when the object does not project.
std::shared_ptr<const Projection> projection_of(const GroupwareKind& kind, ProjectionCache* cache,
                                                const store::dav::DavObject& object) {
  // The key is the entity tag alone within a kind, so a changed object with a new tag misses and
  // is projected anew. The cache may be null, in which case each call does the work.
  if (cache)
    if (auto kept = cache->get(kind, object.etag)) return kept;
  std::shared_ptr<const Projection> made;
  if (kind.project_texts) {
    auto texts = kind.project_texts(object.data);
    // A failure is not kept in the cache, so an object that does not project is tried again at its
    // next read.
    if (!texts) return nullptr;
    made = make_projection(std::move(*texts));
  } else {
    auto projected = kind.project(object.data);
    if (!projected) return nullptr;
    made = make_projection(std::move(*projected));
  }
  if (cache) cache->put(kind, object.etag, made);
  return made;
}

// The objects of one read and their projections (none where an object is
// missing or does not project). The workers that make the projections
// share it, with the cache, so that nothing they use goes away under them.
struct PageWork {
  // The kind is held by plain pointer, unlike the cache, so it has to outlive the workers. The
  // methods below therefore wait for a started page before they return, on their error paths as
  // well.
  const GroupwareKind* kind = nullptr;
  std::shared_ptr<ProjectionCache> cache;
  std::vector<std::optional<store::dav::DavObject>> objects;
  std::vector<std::shared_ptr<const Projection>> made;
  std::vector<std::size_t> missing;  // places of objects no kept projection stands for
};

// While spread is set, workers may still be writing to work->made, so its entries must not be read
// until finish has run.
struct Page {
  std::shared_ptr<PageWork> work;
  std::shared_ptr<net::Spread> spread;  // none: made already
};

// Starts the projections of a page: the kept ones taken at once, the others
// made by the workers (on the spot without them, or for a few).
Page start_page(const GroupwareKind& kind, const std::shared_ptr<ProjectionCache>& cache, net::BlockingPool* workers,
                std::vector<std::optional<store::dav::DavObject>> objects) {
  auto work = std::make_shared<PageWork>();
  work->kind = &kind;
  work->cache = cache;
  work->objects = std::move(objects);
  // The slots are sized before any worker starts and made runs parallel to objects. Each worker
  // writes a slot of its own and the vector never grows meanwhile, so the writes need no lock.
  work->made.resize(work->objects.size());
  for (std::size_t k = 0; k < work->objects.size(); ++k) {
    // An object the store did not find keeps a null projection and is not queued, so the later
    // dereference of objects[k] holds for each place in missing.
    if (!work->objects[k]) continue;
    if (cache)
      if (auto kept = cache->get(kind, work->objects[k]->etag)) {
        work->made[k] = std::move(kept);
        continue;
      }
    work->missing.push_back(k);
  }
  Page page{work, nullptr};
  // Counts what is left to make, not the page size: a page of 250 objects with 240 kept leaves 10,
  // below kMinSpread, and is finished here without the workers.
  if (!workers || work->missing.size() < kMinSpread) {
    for (std::size_t k : work->missing) work->made[k] = projection_of(kind, cache.get(), *work->objects[k]);
    return page;
  }
  // The list of missing places is complete by now and is only read from here on. The closure holds
  // its own reference to the work, so objects and results stay alive even if the page is dropped.
  // Task i maps to place missing[i], which may differ: with places 0 and 2 kept, task 0 makes
  // place 1.
  page.spread = net::Spread::start(*workers, work->missing.size(), workers->thread_count(), [work](std::size_t i) {
    const std::size_t k = work->missing[i];
    work->made[k] = projection_of(*work->kind, work->cache.get(), *work->objects[k]);
  });
  return page;
}

// Waits for a page's projections.
awaitable<void> finish(Page& page) {
  // After this the projections of the page are complete. Resetting the spread makes a second call
  // harmless, and a page made on the spot passes straight through.
  if (page.spread) co_await page.spread->wait();
  page.spread.reset();
}

}  // namespace

// With ids, the result holds the items found in the order asked and lists the others in not_found.
// Without ids it holds the whole account, or the requestTooLarge error once that exceeds kMaxLoad
// items; a partial load is not returned. The arguments are references held across suspensions, so
// the caller must keep them alive until the awaited call ends.
awaitable<std::expected<Loaded, json::value>> load(const GroupwareKind& kind, const store::Store& store,
                                                   const BoundAccount& acct,
                                                   const std::optional<std::vector<std::string>>& ids,
                                                   const std::shared_ptr<ProjectionCache>& cache, bool objects,
                                                   net::BlockingPool* workers) {
  auto listed = co_await list(kind, store, acct);
  if (!listed) co_return std::unexpected(std::move(listed).error());
  Loaded out;
  out.collections = positions_of(*listed);
  const DavKind sk = store_kind(kind);
  // Needs a non-null projection, which its callers check first. The JSON object is built only when
  // asked for, as item_get can write from the projection directly; otherwise item.object stays
  // empty.
  auto item_of = [&](std::string id, std::string_view collection, std::shared_ptr<const Projection> p) {
    Item item{std::move(id), {}, std::string(collection), std::move(p)};
    if (objects) item.object = with_ids(item.projection->object(), kind, collection, item.id);
    return item;
  };
  // Each page is read while the one before it is projected.
  std::optional<Page> pending;
  if (ids) {
    // The objects asked for, read collection by collection in batches, and
    // then answered in the order of the ids.
    std::vector<std::shared_ptr<const Projection>> made(ids->size());
    // Keeps places rather than names, so that after reading by collection the results can go back
    // to where the client asked for them.
    std::map<std::string_view, std::vector<std::size_t>> wanted;  // collection -> places in ids
    for (std::size_t i = 0; i < ids->size(); ++i) {
      auto parts = split_item_id((*ids)[i]);
      const bool listed_collection =
          parts && std::any_of(listed->begin(), listed->end(), [&](const auto& c) { return c.name == parts->first; });
      // A name with a zero byte names no stored object.
      if (!listed_collection || parts->second.find('\0') != std::string_view::npos) continue;
      wanted[parts->first].push_back(i);
    }
    std::vector<std::pair<std::string_view, std::vector<std::size_t>>> reads;  // collection, places
    // Cuts the places of a collection into reads of at most kReadBatch. With 600 ids in one
    // collection this gives reads of 250, 250 and 100; ids of different collections do not share a
    // read.
    for (const auto& [collection, places] : wanted)
      for (std::size_t from = 0; from < places.size(); from += kReadBatch)
        reads.emplace_back(collection, std::vector<std::size_t>(places.begin() + static_cast<std::ptrdiff_t>(from),
                                                                places.begin() + static_cast<std::ptrdiff_t>(
                                                                    std::min(places.size(), from + kReadBatch))));
    std::size_t pending_read = 0;
    // Runs one round more than there are reads. The last round reads nothing and only collects the
    // page still pending. With two reads: round 0 starts page 0, round 1 reads page 1 and then
    // collects page 0, round 2 collects page 1.
    for (std::size_t r = 0; r <= reads.size(); ++r) {
      std::optional<std::vector<std::optional<store::dav::DavObject>>> got;
      if (r < reads.size()) {
        std::vector<std::string> names;
        names.reserve(reads[r].second.size());
        // The split is sure to succeed here, since ids that did not split were left out when the
        // places were gathered.
        for (std::size_t place : reads[r].second) names.emplace_back(split_item_id((*ids)[place])->second);
        auto read = co_await store::dav::get_objects(store, acct.tenant, acct.account, sk,
                                                     std::string(reads[r].first), std::move(names));
        if (!read) {
          // Waits before leaving, so that no worker still runs on a page whose owner has returned.
          if (pending) co_await finish(*pending);
          co_return std::unexpected(fail(read.error()));
        }
        got = std::move(*read);
      }
      if (pending) {
        // The wait comes after the next read, not before it; that order is what lets reading and
        // projecting overlap while at most one page is being projected.
        co_await finish(*pending);
        const auto& places = reads[pending_read].second;
        // Result k of a read belongs to name k, which came from places[k]. This line depends on
        // names, objects and projections keeping the same order throughout.
        for (std::size_t k = 0; k < places.size(); ++k) made[places[k]] = std::move(pending->work->made[k]);
        pending.reset();
      }
      if (got) {
        pending = start_page(kind, cache, workers, std::move(*got));
        // Remembers which read the page came from, because by the time it is collected r has
        // already moved on to the next one.
        pending_read = r;
      }
    }
    for (std::size_t i = 0; i < ids->size(); ++i) {
      const std::string& id = (*ids)[i];
      // A null slot covers the different ways to fail alike: an id that does not split, a
      // collection not in the listing, a missing object, or one that does not project.
      if (!made[i]) {
        out.not_found.push_back(id);
        continue;
      }
      out.items.push_back(item_of(id, split_item_id(id)->first, std::move(made[i])));
    }
    co_return out;
  }
  auto too_large = [&] {
    return error("requestTooLarge", "this account holds more than " + std::to_string(kMaxLoad) + " " +
                                        std::string(kind.item_type) + " objects; fetch them by id");
  };
  // An object that is gone leaves only itself out; one more object while
  // kMaxLoad items are held ends the load.
  bool over = false;
  auto streamed = co_await each_item(
      kind, store, acct, *listed, cache, workers, std::nullopt,
      [&](std::string_view collection, const std::string& name, std::shared_ptr<const Projection> p,
          const std::optional<Span>&, const store::dav::DavObject&) {
        // The assignment inside the return both records the overflow and yields false, which stops
        // the walk. The walk itself then ends without an error, so the flag is what tells a full
        // load from one cut short. The last callback does the same before a further page is
        // projected, sparing that work.
        if (out.items.size() >= kMaxLoad) return !(over = true);
        if (p) out.items.push_back(item_of(std::string(collection) + ":" + name, collection, std::move(p)));
        return true;
      },
      [&] { return out.items.size() < kMaxLoad || !(over = true); });
  if (!streamed) co_return std::unexpected(std::move(streamed).error());
  if (over) co_return std::unexpected(too_large());
  co_return out;
}

// Walks the collections in the order given and hands over their objects page by page from the
// calling coroutine, so the visitor needs no locking. With a window only the objects the time
// index returns are visited, with their spans. A visitor that stops the walk still gives success
// here; callers keep their own flag for why they stopped.
awaitable<std::expected<void, json::value>> each_item(const GroupwareKind& kind, const store::Store& store,
                                                     const BoundAccount& acct,
                                                     const std::vector<DavCollection>& collections,
                                                     const std::shared_ptr<ProjectionCache>& cache,
                                                     net::BlockingPool* workers, const std::optional<Span>& window,
                                                     const ItemVisitor& on_item, const std::function<bool()>& more) {
  const DavKind sk = store_kind(kind);
  // Each page is read while the one before it is projected.
  std::optional<Page> pending;
  // These three belong to the pending page and are replaced together with it. By the time a page
  // is visited the loop variables already describe the next page, perhaps of another collection.
  std::string pending_collection;
  std::vector<std::string> pending_names;
  std::vector<std::optional<Span>> pending_spans;
  // The pending page's objects, in order; false once on_item says stop.
  auto take = [&]() -> bool {
    // Must run after finish, since it moves the projections out. An object that exists but did not
    // project is still visited, with a null projection, so the visitor has to check for that. The
    // object reference it gets lasts only for the call.
    auto& work = *pending->work;
    for (std::size_t k = 0; k < work.objects.size(); ++k) {
      if (!work.objects[k]) continue;
      if (!on_item(pending_collection, pending_names[k], std::move(work.made[k]), pending_spans[k], *work.objects[k]))
        return false;
    }
    return true;
  };
  for (const auto& c : collections) {
    std::vector<std::string> all;
    std::vector<std::optional<Span>> spans;
    if (window) {
      auto timed = co_await store.dav_objects_in_window(acct.tenant, acct.account, sk, c.name, window->first,
                                                        window->second);
      if (!timed) {
        // An error in listing a collection ends the whole walk, unlike an unreadable object. The
        // pending page is waited for but not visited.
        if (pending) co_await finish(*pending);
        co_return std::unexpected(fail(timed.error()));
      }
      for (auto& t : *timed) {
        all.push_back(std::move(t.name));
        spans.emplace_back(Span{t.start, t.end});
      }
    } else {
      auto refs = co_await store.dav_list_objects(acct.tenant, acct.account, sk, c.name);
      if (!refs) {
        if (pending) co_await finish(*pending);
        co_return std::unexpected(fail(refs.error()));
      }
      for (auto& r : *refs) all.push_back(std::move(r.name));
      // Without a window there are no spans, but the vector still needs one empty entry per name
      // so that it can be cut into pages alongside the names.
      spans.resize(all.size());
    }
    for (std::size_t from = 0; from < all.size(); from += kReadBatch) {
      const std::size_t to = std::min(all.size(), from + kReadBatch);
      std::vector<std::string> names(all.begin() + static_cast<std::ptrdiff_t>(from),
                                     all.begin() + static_cast<std::ptrdiff_t>(to));
      std::vector<std::optional<Span>> page_spans(spans.begin() + static_cast<std::ptrdiff_t>(from),
                                                  spans.begin() + static_cast<std::ptrdiff_t>(to));
      // The names are passed as a copy because they are needed again, for the single reads below
      // and for the visitor.
      auto batch = co_await store::dav::get_objects(store, acct.tenant, acct.account, sk, c.name, names);
      std::vector<std::optional<store::dav::DavObject>> got;
      if (batch) {
        got = std::move(*batch);
      } else {
        // One unreadable object leaves only itself out.
        for (const auto& name : names) {
          auto one = co_await store.dav_get_object(acct.tenant, acct.account, sk, c.name, name);
          // Pushes an entry even on failure, so got stays in step with names and page_spans.
          got.push_back(one ? std::move(*one) : std::nullopt);
        }
      }
      if (pending) {
        co_await finish(*pending);
        // Visiting comes before the new page is started. On a stop the page just read is dropped
        // unprojected, and no workers are left running.
        const bool go_on = take();
        pending.reset();
        if (!go_on) co_return std::expected<void, json::value>{};
      }
      // At this point no page is pending, so leaving needs no wait. The question is asked before
      // projecting, so a caller that is full does not pay for a page it would refuse.
      if (!more()) co_return std::expected<void, json::value>{};
      pending = start_page(kind, cache, workers, std::move(got));
      pending_collection = c.name;
      pending_names = std::move(names);
      pending_spans = std::move(page_spans);
    }
  }
  // Visits the last page, which no later read has pushed out. Its stop signal can be ignored
  // because nothing follows.
  if (pending) {
    co_await finish(*pending);
    take();
    pending.reset();
  }
  co_return std::expected<void, json::value>{};
}

// A failed listing gives the text "0" in place of an error, so container_set can still report what
// it did even when the state cannot be read.
awaitable<std::string> state_for(const GroupwareKind& kind, const store::Store& store, const BoundAccount& acct) {
  auto listed = co_await list(kind, store, acct);
  if (!listed) co_return std::string("0");
  co_return encode_state(positions_of(*listed));
}

// ---- Containers ------------------------------------------------------------

awaitable<json::value> container_get(const GroupwareKind& kind, const CallContext& ctx, json::value args) {
  const BoundAccount& acct = *ctx.account;
  auto listed = co_await list(kind, ctx.state.store, acct);
  if (!listed) co_return std::move(listed).error();
  auto ids = string_ids(args);
  if (!ids) co_return std::move(ids).error();
  json::array found;
  json::array not_found;
  // No ids means the whole listing. With ids, the answer follows their order and names that are
  // not in the listing go to notFound.
  if (!*ids) {
    for (const auto& c : *listed) found.push_back(container_json(kind, c.name, c.display_name));
  } else {
    for (const auto& id : **ids) {
      auto it = std::find_if(listed->begin(), listed->end(), [&](const auto& c) { return c.name == id; });
      if (it == listed->end()) not_found.emplace_back(id);
      else found.push_back(container_json(kind, it->name, it->display_name));
    }
  }
  json::object out;
  out["accountId"] = acct.account_id;
  out["list"] = std::move(found);
  out["notFound"] = std::move(not_found);
  // The state of the very listing the answer shows.
  out["state"] = encode_state(positions_of(*listed));
  co_return out;
}

awaitable<json::value> container_changes(const GroupwareKind& kind, const CallContext& ctx, json::value args) {
  const BoundAccount& acct = *ctx.account;
  auto since = since_state(args);
  if (!since) co_return std::move(since).error();
  auto listed = co_await list(kind, ctx.state.store, acct);
  if (!listed) co_return std::move(listed).error();
  const std::vector<Position> now = positions_of(*listed);
  const std::string new_state = encode_state(now);
  json::array created, updated, destroyed;
  // Binds by reference into since, which must stay alive to the end of the method.
  const auto& [old_text, old] = *since;
  if (old.uniform) {
    // A bare number carries no collection list: every collection may have changed.
    if (old_text != new_state)
      for (const auto& p : now) updated.emplace_back(p.id);
  } else {
    for (const auto& p : now) {
      // Collections are matched by id alone. One destroyed and made again under its name is found
      // on both sides, so it can show as updated but not as destroyed and created.
      const Position* was = find_position(old.positions, p.id);
      if (!was) created.emplace_back(p.id);
      else if (!(*was == p)) updated.emplace_back(p.id);
    }
    for (const auto& p : old.positions)
      if (!find_position(now, p.id)) destroyed.emplace_back(p.id);
  }
  json::object out;
  out["accountId"] = acct.account_id;
  out["created"] = std::move(created);
  out["destroyed"] = std::move(destroyed);
  out["hasMoreChanges"] = false;
  out["newState"] = new_state;
  out["oldState"] = old_text;
  out["updated"] = std::move(updated);
  co_return out;
}

awaitable<json::value> container_set(const GroupwareKind& kind, const CallContext& ctx, json::value args) {
  const BoundAccount& acct = *ctx.account;
  const store::Store& store = ctx.state.store;
  const DavKind sk = store_kind(kind);
  // Read before the first change, so it names the state the client's view is compared against. The
  // steps then run in a fixed order: creations, destructions, refusal of updates, new state. Each
  // entry succeeds or fails by itself; a refused one does not undo those before it.
  const std::string old_state = co_await state_for(kind, store, acct);
  json::object created, not_created, not_updated, not_destroyed;
  json::array destroyed;

  const json::object creates = member_or_empty(args, "create");
  for (const auto& [creation_id, entry] : in_name_order(creates)) {
    // An entry that is not an object, or has no string name, leaves this empty and is refused by
    // the length check below.
    std::string name;
    if (entry->is_object())
      if (const json::value* n = entry->get_object().if_contains("name"); n && n->is_string()) name = n->get_string();
    // Length is measured in bytes after trimming, so spaces around the name do not count. The
    // trimmed text is also what gets stored as the display name.
    const std::string stripped(core::trim_white_space(name));
    if (stripped.empty() || stripped.size() > 255) {
      not_created[creation_id] = name_refusal("name must be 1..=255 octets");
      continue;
    }
    if (has_control(stripped)) {
      not_created[creation_id] = name_refusal("name must not contain control characters");
      continue;
    }
    const std::string base = slug(stripped);
    // A name made up of nothing an id can hold leaves an empty slug; going on would produce ids
    // from the number alone, such as "-2".
    if (base.empty()) {
      not_created[creation_id] = name_refusal("name must contain at least one alphanumeric character");
      continue;
    }
    std::vector<std::string> components;
    if (!kind.address_book) components.emplace_back("VEVENT");
    std::optional<std::string> id;
    std::optional<json::value> failure;
    // Stops at the first id created or the first store error. With "work" taken, n = 1 returns
    // false and n = 2 tries "work-2". A false result means taken and is not an error; after 20 of
    // them both id and failure are empty, which gives the refusal below.
    for (int n = 1; n <= kIdAttempts && !id && !failure; ++n) {
      std::string candidate = numbered(base, n);
      auto r = co_await store.dav_create_collection_if_absent(acct.tenant, acct.account, sk, candidate, stripped,
                                                              components);
      if (!r) failure = fail(r.error());
      else if (*r) id = std::move(candidate);
    }
    if (failure) {
      not_created[creation_id] = std::move(*failure);
    } else if (!id) {
      not_created[creation_id] =
          name_refusal("too many " + std::string(kind.container_type) + " objects have ids made from this name");
    } else {
      json::object c;
      c["id"] = *id;
      c["isDefault"] = *id == kind.default_collection;
      created[creation_id] = std::move(c);
      // Records the new id under its creation id, which is what lets the destroy list of this same
      // call refer to it as "#k". Creations therefore have to run before destructions.
      ctx.created(creation_id, *id);
    }
  }

  // Contents are kept unless the client sends a true boolean; an absent or differently typed value
  // counts as false.
  bool remove_contents = false;
  if (args.is_object())
    if (const json::value* r = args.get_object().if_contains("onDestroyRemoveContents"); r && r->is_bool())
      remove_contents = r->get_bool();
  if (args.is_object())
    if (const json::value* d = args.get_object().if_contains("destroy"); d && d->is_array()) {
      for (const auto& e : d->get_array()) {
        if (!e.is_string()) continue;
        const std::string asked(e.get_string());
        // Compares the id as the client wrote it and refuses before the store is asked, whatever
        // onDestroyRemoveContents says.
        if (asked == kind.default_collection) {
          not_destroyed[asked] =
              error("forbidden", "the default " + std::string(kind.container_type) + " cannot be destroyed");
          continue;
        }
        // "#k": the collection creation k of this Request made.
        std::optional<std::string> id = ctx.resolve_id(asked);
        // A reference that does not resolve and a name with a zero byte both name no collection,
        // so they are answered as notFound without a store call.
        if (!id || id->find('\0') != std::string::npos) {
          not_destroyed[asked] = error("notFound");
          continue;
        }
        // The last argument is the client's flag inverted: true asks the store to destroy only an
        // empty collection. The store decides this itself and reports NotEmpty, so no separate
        // check that could be outdated is made here.
        auto r = co_await store.dav_destroy_collection(acct.tenant, acct.account, sk, *id, !remove_contents);
        if (!r) {
          not_destroyed[asked] = fail(r.error());
        } else if (*r == store::dav::DestroyOutcome::NotEmpty) {
          not_destroyed[asked] = error(kind.address_book ? "addressBookHasContents" : "calendarHasEvents");
        } else if (*r == store::dav::DestroyOutcome::Missing) {
          not_destroyed[asked] = error("notFound");
        } else {
          destroyed.emplace_back(asked);
        }
      }
    }

  const json::object updates = member_or_empty(args, "update");
  for (const auto& [id, patch] : in_name_order(updates)) {
    (void)patch;
    // Refused without looking at the patch or at whether the id exists, so each update, an empty
    // one included, ends here.
    not_updated[id] =
        error("invalidProperties", "this server stores no mutable " + std::string(kind.container_type) + " properties");
  }

  json::object out;
  out["accountId"] = acct.account_id;
  out["created"] = std::move(created);
  out["destroyed"] = std::move(destroyed);
  // Read once the creations and destructions are done, so it covers them.
  out["newState"] = co_await state_for(kind, store, acct);
  out["notCreated"] = std::move(not_created);
  out["notDestroyed"] = std::move(not_destroyed);
  out["notUpdated"] = std::move(not_updated);
  out["oldState"] = old_state;
  out["updated"] = json::object();
  co_return out;
}

// ---- Items -----------------------------------------------------------------

awaitable<json::value> item_get(const GroupwareKind& kind, const CallContext& ctx, json::value args) {
  const BoundAccount& acct = *ctx.account;
  auto ids = string_ids(args);
  if (!ids) co_return std::move(ids).error();
  // The limit applies to ids the client names. Without ids the size is bounded by kMaxLoad inside
  // load instead.
  if (*ids && (*ids)->size() > kMaxGetIds)
    co_return error("requestTooLarge",
                    "at most " + std::to_string(kMaxGetIds) + " ids per " + std::string(kind.item_type) + "/get");
  // Written out as text, the items are never built as objects.
  const bool write = ctx.written != nullptr;
  // The state is that of the listing the load starts from, so it never
  // covers a change the answer does not show.
  auto loaded = co_await load(kind, ctx.state.store, acct, *ids, ctx.state.projection_cache, !write,
                              ctx.state.projection_workers.get());
  if (!loaded) co_return std::move(loaded).error();

  std::optional<std::vector<std::string>> properties;
  if (args.is_object())
    if (const json::value* p = args.get_object().if_contains("properties"); p && p->is_array()) {
      // Set even when the list is empty, which differs from absent: an empty list yields items
      // with their id alone, an absent one whole items. Entries that are not strings are skipped
      // and repeated names kept once.
      properties.emplace();
      for (const auto& e : p->get_array())
        if (e.is_string() && std::find(properties->begin(), properties->end(), e.get_string()) == properties->end())
          properties->emplace_back(e.get_string());
    }

  if (write) {
    std::optional<std::vector<std::string_view>> names;
    if (properties) {
      // These are views into properties, which must stay unchanged until the items are written.
      // They are sorted here, so the order in which the client listed them has no effect on the
      // text.
      names.emplace(properties->begin(), properties->end());
      std::sort(names->begin(), names->end());
    }
    core::JsonWriter w;
    // The members go out in the same order as in the object built further down, so both ways give
    // the same outline: accountId, list, notFound, state.
    w.begin_object();
    w.member("accountId", acct.account_id);
    w.key("list");
    w.begin_array();
    for (const auto& item : loaded->items)
      write_item(w, kind, *item.projection, item.collection, item.id, names ? &*names : nullptr);
    w.end_array();
    w.key("notFound");
    w.begin_array();
    for (const auto& id : loaded->not_found) w.string(id);
    w.end_array();
    w.member("state", encode_state(loaded->collections));
    w.end_object();
    *ctx.written = w.take();
    // The real answer is now in ctx.written; the empty object is just a placeholder return value.
    co_return json::object();
  }

  json::array found;
  for (auto& item : loaded->items) {
    if (!properties) {
      found.push_back(std::move(item.object));
      continue;
    }
    json::object picked;
    // The id is given even if the client did not ask for it. Names the item lacks are left out
    // rather than set to null.
    if (const json::value* id = item.object.if_contains("id")) picked["id"] = *id;
    for (const auto& name : *properties)
      if (const json::value* v = item.object.if_contains(name)) picked[name] = *v;
    found.push_back(std::move(picked));
  }
  json::array not_found;
  for (auto& id : loaded->not_found) not_found.emplace_back(std::move(id));
  json::object out;
  out["accountId"] = acct.account_id;
  out["list"] = std::move(found);
  out["notFound"] = std::move(not_found);
  out["state"] = encode_state(loaded->collections);
  co_return out;
}

awaitable<json::value> item_changes(const GroupwareKind& kind, const CallContext& ctx, json::value args) {
  const BoundAccount& acct = *ctx.account;
  const store::Store& store = ctx.state.store;
  auto since = since_state(args);
  if (!since) co_return std::move(since).error();
  const auto& [old_text, old] = *since;
  auto listed = co_await list(kind, store, acct);
  if (!listed) co_return std::move(listed).error();
  const std::vector<Position> now = positions_of(*listed);
  // The new state is read before the logs: changes after it are listed
  // again next time, never left out.
  const std::string new_state = encode_state(now);
  if (!old.uniform)
    for (const auto& p : old.positions)
      // A collection that held objects is gone: which of its items the
      // client still holds cannot be told.
      if (p.token > 0 && !find_position(now, p.id)) co_return error("cannotCalculateChanges");

  json::array updated, destroyed;
  for (const auto& p : now) {
    // Stays 0 for a collection the old state does not mention, so its whole change log is read.
    std::uint64_t from = 0;
    if (old.uniform) {
      // A bare number has no separate positions, so the same counter serves as the starting point
      // in each collection.
      from = *old.uniform;
    } else if (const Position* was = find_position(old.positions, p.id)) {
      // Another life, or a lower counter: the collection was destroyed and
      // made again.
      if (life_of(p.token) != life_of(was->token) || counter_of(p.token) < counter_of(was->token))
        co_return error("cannotCalculateChanges");
      // Comes after the checks for another life. Equal tokens mean no object changed, even if the
      // position differs in its name tag, so the log is not read.
      if (p.token == was->token) continue;
      from = counter_of(was->token);
    }
    // The log knows plain counters, hence the mark was stripped from the starting point. Passing
    // the whole token would ask for changes after a number above 2^40.
    auto changes = co_await store.dav_changes_since(acct.tenant, acct.account, store_kind(kind), p.id, from);
    if (!changes) co_return fail(changes.error());
    // An incomplete log cannot prove what was removed, so the whole call fails rather than give a
    // partial list.
    if (changes->truncated) co_return error("cannotCalculateChanges");
    for (const auto& c : changes->changed) updated.emplace_back(p.id + ":" + c.name);
    for (const auto& name : changes->removed) destroyed.emplace_back(p.id + ":" + name);
  }
  json::object out;
  out["accountId"] = acct.account_id;
  // Left empty on purpose of the data available: the store's log tells changed names from removed
  // ones but not new from changed, so new items appear under updated.
  out["created"] = json::array();
  out["destroyed"] = std::move(destroyed);
  out["hasMoreChanges"] = false;
  out["newState"] = new_state;
  out["oldState"] = old_text;
  out["updated"] = std::move(updated);
  co_return out;
}

awaitable<json::value> item_query(const GroupwareKind& kind, const CallContext& ctx, json::value args) {
  const BoundAccount& acct = *ctx.account;
  const store::Store& store = ctx.state.store;
  auto listed = co_await list(kind, store, acct);
  if (!listed) co_return std::move(listed).error();
  const json::value* filter = args.is_object() ? args.get_object().if_contains("filter") : nullptr;
  // A time window every match must meet is answered from the time index;
  // a time condition anywhere needs each item's span.
  const std::optional<Span> window = kind.address_book ? std::nullopt : time_window(filter);
  const bool timed = !kind.address_book && mentions_time(filter);
  // Gathers matches from both routes below, ids kept directly and items offered for filtering, and
  // makes the final answer from them.
  QueryRun run(kind, args);
  const QueryOrder order = query_order(kind, args);
  // Has two levels: empty outside means objects must be read; set outside but empty inside means
  // every calendar; set inside names the one calendar wanted. A sort by property needs the items'
  // data and a faulty sort has to be reported, so both take the longer route.
  const auto index_only = window && !order.property && !order.error ? only_time_and_calendar(filter) : std::nullopt;
  if (index_only) {
    // Time bounds and calendars alone, in id order: the time index holds
    // the answer, exactly; no object is read.
    for (const auto& c : *listed) {
      if (*index_only && c.name != **index_only) continue;
      auto timed = co_await store.dav_objects_in_window(acct.tenant, acct.account, store_kind(kind), c.name,
                                                        window->first, window->second);
      if (!timed) co_return fail(timed.error());
      // No filter is applied here, since the window and the calendar test have already decided the
      // match.
      for (auto& t : *timed) run.keep(c.name + ":" + t.name);
    }
  }
  // Every item is filtered as its page comes in and left behind: a query
  // keeps only the ids (and sort texts) of what matched, so it answers at
  // any size of account.
  std::optional<json::value> refused;
  static const std::vector<DavCollection> kNone;
  auto streamed = co_await each_item(
      kind, store, acct, index_only ? kNone : *listed, ctx.state.projection_cache,
      ctx.state.projection_workers.get(), window,
      [&](std::string_view collection, const std::string& name, std::shared_ptr<const Projection> p,
          const std::optional<Span>& span, const store::dav::DavObject& object) {
        // An object that does not project cannot be matched, so it is passed over without ending
        // the query.
        if (!p) return true;
        Item item{std::string(collection) + ":" + name, {}, std::string(collection), std::move(p)};
        item.object = with_ids(item.projection->object(), kind, collection, item.id);
        // Has to happen before the item is offered, because the filter reads the span from the
        // object. With a window the time index has supplied it; a time condition that gives no
        // window leaves it empty, and it is worked out from the stored text instead.
        if (timed) set_span(item.object, span ? span : ical::recur::text_span(object.data));
        auto r = run.offer(item);
        if (!r) {
          // Returning false ends the walk as a success, so the error is carried out through
          // refused and checked after the walk's own result.
          refused = std::move(r).error();
          return false;
        }
        return true;
      },
      [] { return true; });
  if (!streamed) co_return std::move(streamed).error();
  if (refused) co_return std::move(*refused);
  json::value answer = std::move(run).answer();
  // Checked before the account members are added, so an error goes back exactly as it was made.
  if (is_error(answer)) co_return answer;
  json::object& out = answer.get_object();
  out["accountId"] = acct.account_id;
  out["canCalculateChanges"] = false;
  // Uses the listing read before the objects. A change made while the query ran is thus not
  // covered by this state, and the client will see the state differ next time.
  out["queryState"] = encode_state(positions_of(*listed));
  co_return groupware::sorted(out);
}

}  // namespace mirvak::jmap::groupware

namespace mirvak::jmap::calendars {
namespace gw = groupware;
using boost::json::value;
// These bind the shared methods to the kind() of this namespace. Each call is awaited in place, so
// the context reference stays valid for the whole run as long as the caller keeps it alive.
awaitable<value> calendar_get(const CallContext& c, value a) { co_return co_await gw::container_get(kind(), c, std::move(a)); }
awaitable<value> calendar_set(const CallContext& c, value a) { co_return co_await gw::container_set(kind(), c, std::move(a)); }
awaitable<value> calendar_changes(const CallContext& c, value a) {
  co_return co_await gw::container_changes(kind(), c, std::move(a));
}
awaitable<value> calendar_event_get(const CallContext& c, value a) { co_return co_await gw::item_get(kind(), c, std::move(a)); }
awaitable<value> calendar_event_changes(const CallContext& c, value a) {
  co_return co_await gw::item_changes(kind(), c, std::move(a));
}
awaitable<value> calendar_event_query(const CallContext& c, value a) {
  co_return co_await gw::item_query(kind(), c, std::move(a));
}
}  // namespace mirvak::jmap::calendars

namespace mirvak::jmap::contacts {
namespace gw = groupware;
using boost::json::value;
// The same shared methods with the contacts kind(); differences such as the lack of time windows
// and the store kind follow from its address_book flag, not from code here.
awaitable<value> address_book_get(const CallContext& c, value a) { co_return co_await gw::container_get(kind(), c, std::move(a)); }
awaitable<value> address_book_set(const CallContext& c, value a) { co_return co_await gw::container_set(kind(), c, std::move(a)); }
awaitable<value> address_book_changes(const CallContext& c, value a) {
  co_return co_await gw::container_changes(kind(), c, std::move(a));
}
awaitable<value> contact_card_get(const CallContext& c, value a) { co_return co_await gw::item_get(kind(), c, std::move(a)); }
awaitable<value> contact_card_changes(const CallContext& c, value a) {
  co_return co_await gw::item_changes(kind(), c, std::move(a));
}
awaitable<value> contact_card_query(const CallContext& c, value a) { co_return co_await gw::item_query(kind(), c, std::move(a)); }
}  // namespace mirvak::jmap::contacts
