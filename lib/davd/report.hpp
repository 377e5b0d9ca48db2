// The REPORT kinds of the DAV tree: calendar-query and addressbook-query,
// calendar-multiget and addressbook-multiget, sync-collection and
// free-busy-query. parse_report turns a body into one of them (or the
// answer that refuses it); the query, multiget and sync steps read through
// the store and fill a MultiStatus; `answer` picks the step for the target
// and writes the 207, so the route only authenticates, confines the path
// and calls it.
//
// Per-object responses carry getetag (the listing's tag, quoted) and, when
// calendar-data or address-data was asked for, the object's whole text as
// calendar-data (calendar) or address-data (address book). An object that
// is named but absent answers "HTTP/1.1 404 Not Found".
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "dav/filter.hpp"
#include "davd/answer_gate.hpp"
#include "dav/multistatus.hpp"
#include "dav/path.hpp"
#include "dav/xml.hpp"
#include "http/message.hpp"
#include "ical/tz.hpp"
#include "store/dav/dav.hpp"

namespace mirvak::store {
class Store;
}

namespace mirvak::davd::report {

using store::dav::DavKind;

inline constexpr std::string_view kNotFound = "HTTP/1.1 404 Not Found";
inline constexpr std::string_view kInsufficientStorage = "HTTP/1.1 507 Insufficient Storage";
// The dead property a calendar's time zone is kept under.
inline constexpr std::string_view kCalendarTimezoneKey = "{urn:ietf:params:xml:ns:caldav}calendar-timezone";

struct QueryReport {
  std::optional<std::uint64_t> limit;  // nresults
  dav::PropRequest props;
  dav::Filter filter;
  std::optional<std::string> timezone;  // CALDAV:timezone text
};
struct MultigetReport {
  dav::PropRequest props;
  std::vector<std::string> hrefs;  // as sent, at most 50,000
};
struct SyncReport {
  dav::PropRequest props;
  std::optional<std::string> sync_token;
};
struct FreeBusyReport {
  std::string start;
  std::string end;
};
using ReportRequest = std::variant<QueryReport, MultigetReport, SyncReport, FreeBusyReport>;

// The request, or the answer refusing it: 403 supported-filter or
// supported-collation (in the namespace of `target`, the kind of the
// collection the REPORT names) for a filter element, match type or
// collation this server does not evaluate; 400 with the reader's message
// for anything else the body reader or the filter builder refuses; 400
// "that body is not a REPORT request" for PROPFIND, PROPPATCH and MKCOL
// bodies.
std::variant<ReportRequest, http::Response> parse_report(DavKind target, std::string_view body);

// The counter of a sync token: the text after its last "/", a non-empty
// run of ASCII digits (one "+" allowed before it) that fits in 64 bits.
std::optional<std::uint64_t> parse_sync_token(std::string_view text);
// The incarnation a sync token names: the segment between this system's
// "/ns/sync/" prefix and the counter; empty for a token without one (the
// form of collections made before incarnations were kept, or another
// system's token).
std::string_view sync_token_incarnation(std::string_view text);

// Whether the request asks for the object text (calendar-data or
// address-data, either namespace's name whatever the kind).
bool wants_data(const dav::PropRequest& props);

// getetag and, with data, calendar-data or address-data (decoded as UTF-8
// with replacement and escaped).
dav::DavResponse object_response(DavKind kind, std::string_view account, std::string_view collection,
                                 std::string_view name, std::string_view etag, std::optional<std::string_view> data);
dav::DavResponse not_found(std::string href);

// The zone that stands in for floating times: the request's timezone text
// when given, else the collection's calendar-timezone dead property; the
// sole zone that text defines, else none.
std::optional<ical::tz::VTimezone> fallback_zone(const std::optional<std::string>& request_timezone,
                                                 const store::dav::PropList& collection_props);

// Where a query runs and for whom.
struct Target {
  std::string tenant;
  std::string account;  // the authenticated address
  DavKind kind = DavKind::Calendar;
  std::string collection;  // not used by query_home
  // An indexed query's responses are written as XML beside the judging
  // (dav::response_xml), for an answer without a property selection only.
  bool xml_ahead = false;
};

// The results a query may still add (nresults, or no limit), shared by the
// collections of a home; truncated once an object matched beyond it.
struct ResultCount {
  std::uint64_t remaining = 0;
  bool truncated = false;
};

// Events are looked up in a calendar's time index this far (a day) beyond
// the query's range: no zone's offset, which floating times take from the
// fallback zone, and no coarse window of a time in an unknown zone
// (14 hours) reaches further.
inline constexpr std::int64_t kIndexMargin = 86400;

// The range of a filter whose candidates a calendar's time index gives: a
// VCALENDAR comp-filter holding a VEVENT comp-filter with a time range
// (an object it admits has an event with an occurrence in that range), and
// no text-match anywhere (one whose text budget runs out admits the object
// whatever its times). None otherwise: such a query reads every object.
std::optional<std::pair<std::int64_t, std::int64_t>> indexed_range(const dav::Filter& filter);

// How query_collection finds the objects it judges: from the time index
// when the filter allows it (indexed_range), or by reading every object
// of the collection (the scan, which the index must agree with).
enum class QueryPath { Indexed, Scan };

// The objects of one collection (or the one named object) that match the
// filter, in listing order, while `count` allows (decremented per
// response); past the limit the walk stops at the next match and marks the
// count truncated. Objects are read only when the filter narrows or data is
// asked for; with an indexed range only the index's candidates for the
// range (widened by kIndexMargin) are read, a page at a time, and judged by
// the same filter. Nothing, or the answer of a store failure.
boost::asio::awaitable<std::optional<http::Response>> query_collection(
    const store::Store& store, const Target& target, std::optional<std::string_view> object, const dav::Filter& filter,
    const ical::tz::VTimezone* fallback, const dav::PropRequest& props, ResultCount& count, dav::MultiStatus& out,
    QueryPath path = QueryPath::Indexed);

// A query over one collection or object (`object` set) or over every
// collection of the home (`home`), but the schedule inbox and outbox; one
// nresults count for all. A result set cut by nresults ends with a
// response for the request's own href and "HTTP/1.1 507 Insufficient
// Storage", so the client knows there was more.
boost::asio::awaitable<std::optional<http::Response>> run_query(const store::Store& store, const Target& target,
                                                                bool home, std::optional<std::string_view> object,
                                                                const QueryReport& query, dav::MultiStatus& out,
                                                                QueryPath path = QueryPath::Indexed);

// Each href in order: a 404 entry (as sent) for what is not an object path
// or lies outside the target collection of the caller's own account (the
// latter logged at WARN), else the object or its 404 entry.
boost::asio::awaitable<std::optional<http::Response>> multiget(const store::Store& store, const Target& target,
                                                               const MultigetReport& request, dav::MultiStatus& out);

// The changes since the token (none or unreadable: everything), then the
// removals as 404 entries, and the new token; 403 valid-sync-token when the
// change log no longer reaches back to the token or the token is beyond the
// collection's counter (never issued by it).
boost::asio::awaitable<std::optional<http::Response>> sync_collection(const store::Store& store, const Target& target,
                                                                      const SyncReport& request, dav::MultiStatus& out);

// 403 application/xml <D:error><D:valid-sync-token/></D:error>.
http::Response invalid_sync_token();

// The free/busy answer of a free-busy-query on a collection (its name) or
// on the home (none).
using FreeBusyHandler = std::function<boost::asio::awaitable<http::Response>(const FreeBusyReport& request,
                                                                             std::optional<std::string> collection)>;

// The whole REPORT for an authenticated caller whose path is already
// confined to the caller's own account: the body parsed for the target's
// kind, the step the target and the request call for, and the 207 (with
// the request's property selection when `strict`), or the refusal:
//   root or principal                 400 "REPORT targets a collection, a collection home or one object"
//   object: anything but a query      400 "that REPORT targets a collection, not one object"
//   home: multiget or sync            400 "that REPORT targets one collection, not the collection home"
//   a collection that is not there   404 "no such collection" (inbox and outbox answer before they are stored)
//   a large answer beyond the gate    503 with Retry-After
// A query or sync over kLargeAnswerObjects objects or more, or a multiget
// of as many hrefs, needs a place at `gate` (when given) while it is built.
boost::asio::awaitable<http::Response> answer(const store::Store& store, std::string tenant, std::string address,
                                              const dav::DavUrl& url, std::string_view body, bool strict,
                                              const FreeBusyHandler& free_busy, const AnswerGate* gate = nullptr);

// 503 with Retry-After: the account already has its large answers in the making.
http::Response large_answers_busy();

// 207 application/xml with the document, selected by `selection` when given.
http::Response multistatus_response(dav::MultiStatus ms, std::optional<dav::PropRequest> selection);

}  // namespace mirvak::davd::report
