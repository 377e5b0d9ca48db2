// The REPORT bodies and the query, multiget and sync steps.

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "davd/report.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <charconv>
#include <limits>

#include "core/cores.hpp"
#include "core/log.hpp"
#include "core/wait_all.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "dav/path.hpp"
#include "davd/errors.hpp"
#include "davd/filter.hpp"
#include "davd/scheduling.hpp"
#include "ical/recur.hpp"
#include "ical/time.hpp"
#include "net/blocking.hpp"
#include "store/dav/batch.hpp"
#include "store/store.hpp"

namespace mirvak::davd::report {

namespace asio = boost::asio;

namespace {

using dav::DavXmlError;
using K = DavXmlError::Kind;

// Filters and collations that are not supported have preconditions of their own, so the client can
// tell them from a malformed body, which gets a plain 400.
http::Response refusal(DavKind target, const DavXmlError& e) {
  if (e.kind == K::UnsupportedFilterElement) {
    MIRVAK_DEBUG(kLog, "refused an unsupported query filter", {"filter", e.message});
    return filter::filter_precondition(target, "supported-filter");
  }
  if (e.kind == K::UnsupportedCollation) {
    constexpr std::string_view kLead = "unsupported collation: ";
    std::string_view value = e.message;
    // The log field is to hold the collation alone. A message with another beginning is logged
    // whole, and the answer is the same in both cases.
    if (value.starts_with(kLead)) value.remove_prefix(kLead.size());
    MIRVAK_DEBUG(kLog, "refused an unsupported collation", {"collation", std::string(value)});
    return filter::filter_precondition(target, "supported-collation");
  }
  return http::Response::text(400, e.message);
}

// Entity tags are held without their quotes, which are added here. The tag is escaped because the
// result goes into XML text.
std::string etag_value(std::string_view etag) {
  std::string v = "\"";
  v += dav::escape(etag);
  v += '"';
  return v;
}

// The text as UTF-8: itself when it is, else read with replacement
// characters into `spare`.
std::string_view as_utf8(std::string_view text, std::string& spare) {
  // The result is a view of either the input or `spare`, so both have to outlive it.
  if (core::is_valid_utf8(text)) return text;
  spare = core::decode_utf8_lossy(text);
  return spare;
}

std::string home_href(DavKind kind, std::string_view account) {
  std::string h = "/dav/";
  h += dav::kind_segment(kind);
  h += '/';
  h += dav::percent_encode(account);
  h += '/';
  return h;
}

}  // namespace

// Given when the gate has no place left for the account. The Retry-After header tells the client
// how long to wait before it repeats the request.
http::Response large_answers_busy() {
  http::Response r = http::Response::text(503, "this account is being sent as many large answers as it may at once; "
                                               "retry shortly");
  r.headers.set("Retry-After", std::to_string(kLargeAnswerRetrySecs));
  MIRVAK_DEBUG(kLog, "a large DAV answer waits for one of its account's places");
  return r;
}

namespace {

// A scheduling collection of a calendar home, served before it is stored.
bool served_unstored(const Target& target) {
  // Callers skip their 404 when this holds, so such a collection answers like an empty one until
  // something is stored in it.
  return target.kind == DavKind::Calendar && scheduling::reserved(target.collection).has_value();
}

}  // namespace

// Maps each kind of parsed body to its report and moves the strings out of the parse result. A
// body that parses but belongs to another method, such as a property update, matches none of them
// and gets the 400 at the end.
std::variant<ReportRequest, http::Response> parse_report(DavKind target, std::string_view body) {
  auto parsed = dav::parse_request(body);
  if (auto* e = std::get_if<DavXmlError>(&parsed)) return refusal(target, *e);
  auto& req = std::get<dav::DavRequest>(parsed);
  if (auto* q = std::get_if<dav::Query>(&req)) {
    // The filter is built here so that an unsupported one is refused before the store is read.
    auto f = dav::build_filter(q->filter);
    if (!f) return refusal(target, f.error());
    return ReportRequest{QueryReport{q->limit, std::move(q->props), std::move(*f), std::move(q->timezone)}};
  }
  if (auto* m = std::get_if<dav::Multiget>(&req))
    return ReportRequest{MultigetReport{std::move(m->props), std::move(m->hrefs)}};
  if (auto* s = std::get_if<dav::SyncCollection>(&req))
    return ReportRequest{SyncReport{std::move(s->props), std::move(s->sync_token)}};
  if (auto* fb = std::get_if<dav::FreeBusyQuery>(&req))
    return ReportRequest{FreeBusyReport{std::move(fb->start), std::move(fb->end)}};
  return http::Response::text(400, "that body is not a REPORT request");
}

// Reads the number behind the last slash: a token ending in "/42" gives 42, and so do "42" and
// "+42". "42a", an empty tail and a number too large for 64 bits give no value.
std::optional<std::uint64_t> parse_sync_token(std::string_view text) {
  if (auto slash = text.rfind('/'); slash != std::string_view::npos) text = text.substr(slash + 1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // from_chars would stop quietly at a stray character, so the digits are checked first.
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // With digits alone left, overflow is what can still fail: 18446744073709551616 is one more than
  // the type holds.
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

// Takes the part between the fixed prefix and the last slash: after the prefix, "ab/7" gives "ab".
// A token with another prefix, or with no slash behind it, gives an empty view. The result points
// into the argument and must not outlive it.
std::string_view sync_token_incarnation(std::string_view text) {
  const std::string prefix = std::string(dav::kSyncTokenBase) + "/ns/sync/";
  if (!text.starts_with(prefix)) return {};
  text.remove_prefix(prefix.size());
  auto slash = text.rfind('/');
  if (slash == std::string_view::npos) return {};
  return text.substr(0, slash);
}

// Tells whether the texts of objects must be read at all. Either data property counts, whatever
// the kind of the collection.
bool wants_data(const dav::PropRequest& props) {
  return props.wants(dav::kNsCalDav, "calendar-data") || props.wants(dav::kNsCardDav, "address-data");
}

// The etag goes into each response, but the data property is left out when no text is passed. The
// kind decides under which name and namespace the text appears.
dav::DavResponse object_response(DavKind kind, std::string_view account, std::string_view collection,
                                 std::string_view name, std::string_view etag, std::optional<std::string_view> data) {
  dav::DavResponse r(dav::object_href(kind, account, collection, name));
  r.with_prop(dav::kNsDav, "getetag", etag_value(etag));
  if (data) {
    std::string spare;
    // Stored text may hold bytes that are not UTF-8, which would spoil the whole XML document, so
    // it is repaired before it is escaped.
    std::string text = dav::escape(as_utf8(*data, spare));
    if (kind == DavKind::Calendar)
      r.with_prop(dav::kNsCalDav, "calendar-data", std::move(text));
    else
      r.with_prop(dav::kNsCardDav, "address-data", std::move(text));
  }
  return r;
}

// The status belongs to the response as a whole, not to a property: the resource itself is absent.
dav::DavResponse not_found(std::string href) {
  dav::DavResponse r(std::move(href));
  r.status = std::string(kNotFound);
  return r;
}

std::optional<ical::tz::VTimezone> fallback_zone(const std::optional<std::string>& request_timezone,
                                                 const store::dav::PropList& collection_props) {
  // A zone in the request decides alone: the collection's own property is not consulted after it.
  if (request_timezone) return ical::tz::sole_zone(*request_timezone);
  for (const auto& [key, value] : collection_props)
    if (key == kCalendarTimezoneKey) return ical::tz::sole_zone(value);
  return std::nullopt;
}

namespace {

// Looks at properties, their parameters and then nested components, to any depth.
bool has_text_match(const dav::CompFilter& c) {
  for (const auto& p : c.props) {
    if (!p.text_matches.empty()) return true;
    for (const auto& q : p.params)
      if (q.text_match) return true;
  }
  for (const auto& d : c.comps)
    if (has_text_match(d)) return true;
  return false;
}

// One match of a query: its response, or the note that the limit was
// passed. False when the walk stops.
bool admit(const Target& target, std::string_view name, std::string_view etag, std::optional<std::string_view> text,
           bool data, ResultCount& count, dav::MultiStatus& out) {
  // The limit counts as passed when a match arrives with no room left. With a limit of 2, two
  // matches are a complete answer, and the third sets `truncated`.
  if (count.remaining == 0) {
    count.truncated = true;
    return false;
  }
  out.push(object_response(target.kind, target.account, target.collection, name, etag,
                           data ? text : std::nullopt));
  --count.remaining;
  return true;
}

// The index's candidates for the range, read kIndexedReadBatch at a time
// in one transaction each and judged by the filter on the query workers
// (a page's objects split between them), which also build the responses of
// the matches, while the next page is read; the matches go out in name
// order (the listing's). The first page is short, so that the workers start
// early.
constexpr std::size_t kIndexedReadBatch = 512;
constexpr std::size_t kIndexedFirstBatch = 64;
constexpr std::size_t kJudgedTogether = 32;
// An object to parse weighs as much as this many responses to build.
constexpr std::size_t kParseWeight = 4;
// 32 objects at weight 4 make 128 units of work for one part. A page of 64 objects to parse weighs
// 256 and gives 2 parts. 512 objects to parse would give 16, which judge cuts to 4.
constexpr std::size_t kPartWork = kJudgedTogether * kParseWeight;

// Between 2 and 4 threads whatever the number of cores, so a small machine still has two workers
// and a large one does not give all its cores to queries.
net::BlockingPool& query_workers(const asio::any_io_executor& ex) {
  return net::named_pool(ex, "dav query", std::clamp<std::size_t>(core::usable_cores(), 2, 4));
}

using Page = std::expected<std::vector<std::optional<store::dav::DavObject>>, store::StoreError>;

// The response of each object of the page that matches (none for an absent
// one or one that does not); those marked `certain` match without being
// parsed. Everything the workers use lives in the caller's frame, which
// waits for all of them.
boost::asio::awaitable<std::vector<std::optional<dav::DavResponse>>> judge(
    const std::vector<std::optional<store::dav::DavObject>>& page, const std::vector<char>& certain,
    const dav::Filter& filter, const ical::tz::VTimezone* fallback, const Target& target, bool data) {
  // Sized once, up front. The parts write to separate index ranges of it, so they need no lock,
  // and no element moves while they run.
  std::vector<std::optional<dav::DavResponse>> verdicts(page.size());
  std::size_t work = 0;
  for (std::size_t i = 0; i < page.size(); ++i)
    if (page[i]) work += certain[i] ? 1 : kParseWeight;
  auto judge_range = [&](std::size_t from, std::size_t to) {
    // Each part has a buffer of its own, since the view from as_utf8 may point into it.
    std::string spare;
    for (std::size_t i = from; i < to; ++i) {
      if (!page[i]) continue;
      const store::dav::DavObject& o = *page[i];
      // An object known to match skips the filter, and with it the parsing that makes up most of
      // the weight.
      if (!certain[i] && !filter::matches_in(as_utf8(o.data, spare), filter, fallback)) continue;
      dav::DavResponse r = object_response(target.kind, target.account, target.collection, o.name, o.etag,
                                           data ? std::optional<std::string_view>(o.data) : std::nullopt);
      // Writes the XML while still on the worker and keeps just the href and the finished text.
      // The single properties are gone afterwards, so this must stay off when a selection is to be
      // applied later.
      if (target.xml_ahead) {
        dav::DavResponse written(r.href);
        written.xml = dav::response_xml(r);
        r = std::move(written);
      }
      verdicts[i].emplace(std::move(r));
    }
  };
  auto ex = co_await asio::this_coro::executor;
  // Parts of some kJudgedTogether objects to parse, or four times as many
  // responses to build, each.
  const std::size_t parts = std::min<std::size_t>(4, (work + kPartWork - 1) / kPartWork);
  // Little work is done at once on the calling coroutine, without a trip to the pool. An empty
  // page, or one of absent objects, has a weight of 0 and ends here too.
  if (parts <= 1) {
    judge_range(0, page.size());
    co_return verdicts;
  }
  // The parts use this frame: the group ends only once every part and its
  // completion have.
  std::vector<asio::awaitable<void>> tasks;
  // The split is by number of objects, not by weight, and rounds up: 65 objects in 2 parts make 33
  // and 32.
  const std::size_t step = (page.size() + parts - 1) / parts;
  for (std::size_t from = 0; from < page.size(); from += step) {
    const std::size_t to = std::min(page.size(), from + step);
    // The bounds are captured by value because the loop's variables change before the task runs.
    // The rest is captured by reference.
    tasks.push_back(net::run_blocking(query_workers(ex), [&, from, to] { judge_range(from, to); }));
  }
  co_await core::wait_all(std::move(tasks));
  co_return verdicts;
}

// A filter of one VEVENT time range inside one VCALENDAR, nothing else.
bool is_bare_range(const dav::Filter& f) {
  // Any further condition could reject an object that lies inside the range, so this has to be
  // false as soon as the filter asks for anything else.
  if (f.carddav || f.comps.size() != 1 || !f.props.empty()) return false;
  const dav::CompFilter& c = f.comps.front();
  if (c.is_not_defined || c.time_range || !c.props.empty() || c.comps.size() != 1 || !core::iequals(c.name, "VCALENDAR"))
    return false;
  const dav::CompFilter& e = c.comps.front();
  return !e.is_not_defined && e.time_range && e.props.empty() && e.comps.empty() && core::iequals(e.name, "VEVENT");
}

// Reads candidates from the index, judges them page by page and puts the matches into `out`. A
// returned response is an error to send; no value means that the query ran, whether or not it
// reached the limit.
boost::asio::awaitable<std::optional<http::Response>> query_indexed(
    const store::Store& store, const Target& target, std::pair<std::int64_t, std::int64_t> range,
    const dav::Filter& filter, const ical::tz::VTimezone* fallback, bool data, ResultCount& count,
    dav::MultiStatus& out) {
  using ical::time::sat_add;
  // Asks for a range wider by kIndexMargin at both ends, which may bring in objects outside the
  // real range; the filter drops those. Saturating addition keeps a very early or late bound from
  // wrapping round.
  auto found = co_await store.dav_query_candidates(target.tenant, target.account, target.kind, target.collection,
                                                   sat_add(range.first, -kIndexMargin),
                                                   sat_add(range.second, kIndexMargin));
  if (!found) co_return storage_error(found.error());
  // An object whose whole span lies in the range matches a filter of that
  // range alone, unless floating times move with a fallback zone: its
  // first occurrence (or the coarse window of a time in an unknown zone)
  // lies in the range, and the index files only objects whose every event
  // the span covers. So does one whose cover the range is sure of (it holds
  // an end of the cover's hull, or more of the hull than its longest gap):
  // a series that crosses an edge of the range, or spans all of it.
  const bool bare = !fallback && is_bare_range(filter);
  // Parallel lists: inside[i] speaks of names[i]. They are filled together, and the pages rely on
  // the same index in both.
  std::vector<std::string> names;
  std::vector<char> inside;
  names.reserve(found->size());
  inside.reserve(found->size());
  // Names that cannot be addressed by a DAV path, or are not UTF-8, are dropped before anything is
  // read for them.
  for (auto& t : *found)
    if (dav::is_dav_addressable(t.name) && core::is_valid_utf8(t.name)) {
      names.push_back(std::move(t.name));
      // Measured against the real range, not the widened one. For a range from 1000 to 2000, an
      // object spanning 1200 to 1500 is sure, while one spanning 900 to 1100 needs its cover to
      // prove it or is parsed.
      const bool sure =
          bare && ((t.start >= range.first && t.end <= range.second) ||
                   (t.cover && ical::recur::covered_by(ical::recur::Cover{t.cover->start, t.cover->end, t.cover->gap},
                                                       range.first, range.second)));
      inside.push_back(sure ? 1 : 0);
    }
  // `from` is where the next read starts, and `page_from` is where the page being judged starts.
  // Reading ahead lets the first run in front of the second. 600 names are read as 0 to 63, 64 to
  // 575 and 576 to 599.
  std::size_t from = 0, page_from = 0;
  auto read_next = [&]() -> boost::asio::awaitable<Page> {
    const std::size_t to = std::min(names.size(), from + (from ? kIndexedReadBatch : kIndexedFirstBatch));
    std::vector<std::string> page(names.begin() + static_cast<std::ptrdiff_t>(from),
                                  names.begin() + static_cast<std::ptrdiff_t>(to));
    // Moved on before the read is awaited; the page has its own copy of the names by then.
    from = to;
    co_return co_await store::dav::get_objects(store, target.tenant, target.account, target.kind, target.collection,
                                               std::move(page));
  };
  if (names.empty()) co_return std::nullopt;
  Page page = co_await read_next();
  for (;;) {
    if (!page) co_return storage_error(page.error());
    std::vector<std::optional<dav::DavResponse>> verdicts;
    Page next;
    // Taken before the read-ahead below moves `from`, so it speaks of the page in hand.
    const bool last = from >= names.size();
    // Flags and objects are matched by position, so a page must hold one slot for each name asked
    // for, an empty one where the object is gone.
    const std::vector<char> certain(inside.begin() + static_cast<std::ptrdiff_t>(page_from),
                                    inside.begin() + static_cast<std::ptrdiff_t>(page_from + page->size()));
    page_from += page->size();
    if (last) {
      verdicts = co_await judge(*page, certain, filter, fallback, target, data);
    } else {
      // The next page is read while this one is judged (a read's error
      // first).
      std::optional<Page> read;
      // Both results start empty and are filled by their tasks; they may be dereferenced only
      // after wait_all has returned. The read works on `from` and the judging on the current page,
      // so the two do not disturb each other.
      std::optional<std::vector<std::optional<dav::DavResponse>>> judged;
      std::vector<asio::awaitable<void>> both;
      both.push_back(core::result_into(read, read_next()));
      both.push_back(core::result_into(judged, judge(*page, certain, filter, fallback, target, data)));
      co_await core::wait_all(std::move(both));
      next = std::move(*read);
      verdicts = std::move(*judged);
    }
    for (auto& response : verdicts) {
      if (!response) continue;  // absent (removed since the index was read) or no match
      // Same rule as in admit: the answer is truncated when one more match exists than the limit
      // allows, not when the limit is just reached.
      if (count.remaining == 0) {
        count.truncated = true;
        co_return std::nullopt;
      }
      out.push(std::move(*response));
      --count.remaining;
    }
    if (last || count.truncated) co_return std::nullopt;
    // The old page is replaced only after its matches have gone out, which keeps the order of the
    // listing across pages.
    page = std::move(next);
  }
}

}  // namespace

// Finds a VEVENT time range with which the index can narrow the candidates. No value sends the
// query to the walk over the whole listing.
std::optional<std::pair<std::int64_t, std::int64_t>> indexed_range(const dav::Filter& filter) {
  if (filter.carddav) return std::nullopt;
  std::optional<std::pair<std::int64_t, std::int64_t>> range;
  for (const auto& c : filter.comps) {
    // Comes before the skip below, so a text match in a later component still rules the index out
    // when a range has been found already.
    if (has_text_match(c)) return std::nullopt;
    if (range || c.is_not_defined || !core::iequals(c.name, "VCALENDAR")) continue;
    for (const auto& e : c.comps)
      if (!e.is_not_defined && e.time_range && core::iequals(e.name, "VEVENT")) {
        // A side the client left open is filled with the fixed outer bound, so the index gets two
        // numbers in any case.
        range.emplace(filter::bound(e.time_range->start, filter::kOpenStart),
                      filter::bound(e.time_range->end, filter::kOpenEnd));
        break;
      }
  }
  return range;
}

// Takes the index for a calendar query with a usable event range and no single object, and
// otherwise walks the listing. Both ways share `count` and `out`, so the caller need not know
// which one ran.
boost::asio::awaitable<std::optional<http::Response>> query_collection(
    const store::Store& store, const Target& target, std::optional<std::string_view> object, const dav::Filter& filter,
    const ical::tz::VTimezone* fallback, const dav::PropRequest& props, ResultCount& count, dav::MultiStatus& out,
    QueryPath path) {
  const bool data = wants_data(props);
  if (path == QueryPath::Indexed && target.kind == DavKind::Calendar && !object)
    if (auto range = indexed_range(filter))
      co_return co_await query_indexed(store, target, *range, filter, fallback, data, count, out);
  auto listed = co_await store.dav_list_objects(target.tenant, target.account, target.kind, target.collection);
  if (!listed) co_return storage_error(listed.error());
  // A filter that cannot reject anything needs no object text, and the listing's name and etag may
  // then be enough.
  const bool narrowing = filter.is_narrowing();
  std::optional<std::string> text;
  for (const auto& ref : *listed) {
    if (count.truncated) break;
    if ((object && ref.name != *object) || !dav::is_dav_addressable(ref.name)) continue;
    // Once the limit is reached, the walk goes on only to learn whether
    // one more object would have matched.
    const bool full = count.remaining == 0;
    text.reset();
    // Text is read for judging, or for the answer while there is room. Once the limit is reached,
    // a filter that rejects nothing needs no further read: the next listed object already proves
    // that the answer is cut short.
    if (narrowing || (data && !full)) {
      auto got = co_await store.dav_get_object(target.tenant, target.account, target.kind, target.collection, ref.name);
      if (!got) co_return storage_error(got.error());
      if (*got) text = std::move((*got)->data);
    }
    // The object was listed but had gone by the time it was read, so it is left out.
    if ((narrowing || (data && !full)) && !text) continue;
    std::string spare;
    if (narrowing && !filter::matches_in(as_utf8(*text, spare), filter, fallback)) continue;
    if (!admit(target, ref.name, ref.etag, text, data, count, out)) break;
  }
  co_return std::nullopt;
}

// Runs the query over one collection or over those of a home, and adds a closing note when the
// limit was passed. A returned response replaces the multistatus.
boost::asio::awaitable<std::optional<http::Response>> run_query(const store::Store& store, const Target& target,
                                                                bool home, std::optional<std::string_view> object,
                                                                const QueryReport& query, dav::MultiStatus& out,
                                                                QueryPath path) {
  // One count for the whole request. With a limit of 10 and two collections of 7 and 5 matches,
  // the second adds 3 and then marks the answer as truncated. No limit becomes the largest number.
  ResultCount count{query.limit.value_or(std::numeric_limits<std::uint64_t>::max())};
  std::vector<store::dav::DavCollection> collections;
  if (home) {
    auto listed = co_await store.dav_list_collections(target.tenant, target.account, target.kind);
    if (!listed) co_return storage_error(listed.error());
    collections = std::move(*listed);
  } else {
    // The collection's own dead properties hold its time zone; a scheduling
    // collection not yet stored answers like an empty one, any other absent
    // collection is not there.
    auto one = co_await store.dav_get_collection(target.tenant, target.account, target.kind, target.collection);
    if (!one) co_return storage_error(one.error());
    if (*one) collections.push_back(std::move(**one));
    else if (!served_unstored(target)) co_return http::Response::text(404, "no such collection");
    if (collections.empty()) {
      store::dav::DavCollection c;
      c.name = target.collection;
      c.kind = target.kind;
      collections.push_back(std::move(c));
    }
  }
  const std::optional<std::string_view> only = home ? std::nullopt : object;
  std::optional<ical::tz::VTimezone> zone;
  // A copy whose collection changes with each round. `target` keeps the requested one for the href
  // of the closing note.
  Target t = target;
  for (const auto& c : collections) {
    if (count.truncated) break;
    // A query on the home passes over the scheduling collections; they have to be queried
    // directly.
    if (home && scheduling::reserved(c.name)) continue;
    // Found anew for each collection, because without a zone in the request it depends on that
    // collection's properties. The pointer passed below stays valid until the awaited call
    // returns.
    zone = fallback_zone(query.timezone, c.props);
    t.collection = c.name;
    if (auto err =
            co_await query_collection(store, t, only, query.filter, zone ? &*zone : nullptr, query.props, count, out,
                                      path))
      co_return err;
  }
  // The note is a further response that names the queried resource itself, after the matches that
  // did fit.
  if (count.truncated) {
    std::string href;
    if (home)
      href = home_href(target.kind, target.account);
    else if (object)
      href = dav::object_href(target.kind, target.account, target.collection, *object);
    else
      href = dav::collection_href(target.kind, target.account, target.collection);
    dav::DavResponse r(std::move(href));
    r.status = std::string(kInsufficientStorage);
    out.push(std::move(r));
  }
  co_return std::nullopt;
}

// Answers the hrefs in the order of the request, repeated ones again. An href that leads nowhere
// gets a 404 entry of its own and does not fail the others, while a store error ends the whole
// report.
boost::asio::awaitable<std::optional<http::Response>> multiget(const store::Store& store, const Target& target,
                                                               const MultigetReport& request, dav::MultiStatus& out) {
  if (!served_unstored(target)) {
    auto exists = co_await store.dav_collection_exists(target.tenant, target.account, target.kind, target.collection);
    if (!exists) co_return storage_error(exists.error());
    if (!*exists) co_return http::Response::text(404, "no such collection");
  }
  const bool data = wants_data(request.props);
  for (const std::string& href : request.hrefs) {
    auto parsed = dav::parse_path(href);
    auto* url = std::get_if<dav::DavUrl>(&parsed);
    if (!url || url->type != dav::DavUrl::Type::Object) {
      // Sends back the href as the client wrote it, since there is no parsed object from which to
      // build one.
      out.push(not_found(href));
      continue;
    }
    // The account may differ in ASCII case, the collection may not. The read below takes account
    // and collection from the target and just the object's name from the href.
    if (!core::iequals(url->account, target.account) || url->collection != target.collection) {
      MIRVAK_WARN(kLog, "multiget href outside the authorised collection refused", {"authenticated", target.account},
                  {"claimed", url->account});
      out.push(not_found(href));
      continue;
    }
    auto got = co_await store.dav_get_object(target.tenant, target.account, target.kind, target.collection, url->name);
    if (!got) co_return storage_error(got.error());
    // The path was a valid one inside the collection, so the href is built in the server's own
    // form here.
    if (!*got) {
      out.push(not_found(dav::object_href(target.kind, target.account, target.collection, url->name)));
      continue;
    }
    const auto& obj = **got;
    out.push(object_response(target.kind, target.account, target.collection, obj.name, obj.etag,
                             data ? std::optional<std::string_view>(obj.data) : std::nullopt));
  }
  co_return std::nullopt;
}

// Tells the client that its token cannot be continued. sync_collection sends it when the changes
// are truncated, when the counter is ahead of the collection's, and when the incarnation differs.
http::Response invalid_sync_token() {
  http::Response r(403);
  r.headers.set("Content-Type", "application/xml; charset=utf-8");
  r.body = "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:error xmlns:D=\"DAV:\"><D:valid-sync-token/></D:error>";
  return r;
}

boost::asio::awaitable<std::optional<http::Response>> sync_collection(const store::Store& store, const Target& target,
                                                                      const SyncReport& request,
                                                                      dav::MultiStatus& out) {
  const std::optional<std::uint64_t> parsed =
      request.sync_token ? parse_sync_token(*request.sync_token) : std::nullopt;
  // Without a number to go on, the changes are asked for from 0.
  const std::uint64_t since = parsed.value_or(0);
  auto changes = co_await store.dav_changes_since(target.tenant, target.account, target.kind, target.collection, since);
  if (!changes) co_return storage_error(changes.error());
  if (!changes->exists && !served_unstored(target))
    co_return http::Response::text(404, "no such collection");
  // A counter beyond the collection's own was never issued by it: taking it
  // as current would hide every change up to that number from the client.
  if (changes->truncated || since > changes->sync_token) co_return invalid_sync_token();
  // A token of another life of the collection (deleted and made again under
  // the same name, its counter starting again at 0) names changes this one
  // never logged: the client has to start over.
  if (parsed && sync_token_incarnation(*request.sync_token) != changes->incarnation) co_return invalid_sync_token();
  const bool data = wants_data(request.props);
  for (const auto& ref : changes->changed) {
    if (!dav::is_dav_addressable(ref.name)) continue;
    std::optional<std::string> text;
    if (data) {
      auto got = co_await store.dav_get_object(target.tenant, target.account, target.kind, target.collection, ref.name);
      if (got && *got) text = std::move((*got)->data);
    }
    out.push(object_response(target.kind, target.account, target.collection, ref.name, ref.etag,
                             text ? std::optional<std::string_view>(*text) : std::nullopt));
  }
  // A removed object has no etag or text left to report, so it appears as a 404 response under its
  // old href.
  for (const auto& name : changes->removed)
    if (dav::is_dav_addressable(name))
      out.push(not_found(dav::object_href(target.kind, target.account, target.collection, name)));
  // The new token carries the counter and the incarnation, the two parts that the checks above
  // read when the client sends it back.
  out.set_sync_token(dav::sync_token_text(changes->sync_token, changes->incarnation));
  co_return std::nullopt;
}

// The selection goes to selected_by before the XML is made; answer passes one in strict mode and
// none otherwise.
http::Response multistatus_response(dav::MultiStatus ms, std::optional<dav::PropRequest> selection) {
  http::Response r(207);
  r.headers.set("Content-Type", "application/xml; charset=utf-8");
  r.body = ms.selected_by(std::move(selection)).to_xml();
  return r;
}

// Parses the body, checks that the report fits the target, asks the gate for a place if the answer
// may be large, and then runs the one matching step. Free-busy requests leave early through their
// handler and do not meet the gate.
boost::asio::awaitable<http::Response> answer(const store::Store& store, std::string tenant, std::string address,
                                              const dav::DavUrl& url, std::string_view body, bool strict,
                                              const FreeBusyHandler& free_busy, const AnswerGate* gate) {
  using Type = dav::DavUrl::Type;
  if (url.type != Type::Home && url.type != Type::Collection && url.type != Type::Object)
    co_return http::Response::text(400, "REPORT targets a collection, a collection home or one object");
  auto parsed = parse_report(url.kind, body);
  if (auto* refused = std::get_if<http::Response>(&parsed)) co_return std::move(*refused);
  const ReportRequest& request = std::get<ReportRequest>(parsed);
  // Without a property selection the query's responses are written on
  // its workers.
  const Target target{std::move(tenant), std::move(address), url.kind,
                      url.type == Type::Home ? std::string() : url.collection, !strict};
  const auto* query = std::get_if<QueryReport>(&request);
  // A query is the one report that may name a single object. A home takes queries and free-busy
  // requests, as the test after this one shows.
  if (url.type == Type::Object && !query)
    co_return http::Response::text(400, "that REPORT targets a collection, not one object");
  if (url.type == Type::Home && !query && !std::holds_alternative<FreeBusyReport>(request))
    co_return http::Response::text(400, "that REPORT targets one collection, not the collection home");

  if (const auto* fb = std::get_if<FreeBusyReport>(&request)) {
    std::optional<std::string> collection;
    if (url.type != Type::Home) {
      collection = url.collection;
      if (!served_unstored(target)) {
        auto exists = co_await store.dav_collection_exists(target.tenant, target.account, target.kind, *collection);
        if (!exists) co_return storage_error(exists.error());
        if (!*exists) co_return http::Response::text(404, "no such collection");
      }
    }
    // No collection means the whole home. The existence check above spares the handler a
    // collection that is not there.
    co_return co_await free_busy(*fb, std::move(collection));
  }

  // A large answer waits for a place of its account's.
  std::optional<AnswerGate::Pass> pass;
  // The size is estimated from counts, before any object text is read. `pass` is declared outside
  // this block so that the place is held while the answer is built.
  if (gate) {
    std::uint64_t size = 0;
    const auto* sync = std::get_if<SyncReport>(&request);
    if (const auto* m = std::get_if<MultigetReport>(&request)) {
      // Counts the hrefs as requested, repeated or missing ones included.
      size = m->hrefs.size();
    } else if ((sync && sync->sync_token && parse_sync_token(*sync->sync_token).value_or(0) > 0) ||
               url.type == Type::Object) {
      size = 0;  // the changes since a token, or one object
    } else if (url.type == Type::Home) {
      auto listed = co_await store.dav_list_collections(target.tenant, target.account, target.kind);
      if (!listed) co_return storage_error(listed.error());
      for (const auto& c : *listed) size += c.count;
    } else {
      auto n = co_await store.dav_object_count(target.tenant, target.account, target.kind, target.collection);
      if (!n) co_return storage_error(n.error());
      size = *n;
    }
    // An answer of exactly kLargeAnswerObjects objects already needs a place; smaller ones go
    // ahead without asking.
    if (size >= kLargeAnswerObjects) {
      pass = gate->enter(target.account);
      if (!pass) co_return large_answers_busy();
    }
  }

  dav::MultiStatus ms;
  std::optional<http::Response> failed;
  std::optional<dav::PropRequest> selection;
  if (query) {
    // Copied, because the query still needs its properties to decide whether texts are read.
    if (strict) selection = query->props;
    failed = co_await run_query(store, target, url.type == Type::Home,
                                url.type == Type::Object ? std::optional<std::string_view>(url.name) : std::nullopt,
                                *query, ms);
  } else if (const auto* m = std::get_if<MultigetReport>(&request)) {
    if (strict) selection = m->props;
    failed = co_await multiget(store, target, *m, ms);
  } else {
    const auto& sync = std::get<SyncReport>(request);
    if (strict) selection = sync.props;
    failed = co_await sync_collection(store, target, sync, ms);
  }
  // An error drops whatever `ms` had gathered, so the client gets a plain failure and not a
  // multistatus that looks complete.
  if (failed) co_return std::move(*failed);
  co_return multistatus_response(std::move(ms), std::move(selection));
}

}  // namespace mirvak::davd::report
