// REPORT bodies, sync tokens, and the query, multiget and sync steps over a
// real store on an embedded database.
#include "davd/report.hpp"

#include <gtest/gtest.h>

#include <map>

#include "core/log.hpp"
#include "store/keys/keyspace.hpp"
#include "store/testing/store_fixture.hpp"

namespace mirvak::davd::report {
namespace {

using store::testing::ok;

// Counterpart of the fixture's ok() for store calls that yield no value. It throws rather than
// records a failure, so a setup step that fails ends the test there and later checks do not run on
// a half-filled store.
void ok(std::expected<void, store::StoreError> r) {
  if (!r) throw std::runtime_error("operation failed: " + r.error().to_string());
}

// Starts with a space so that it can be pasted straight after an element name, as in
// "<C:calendar-query" + kNs + ">". The bodies built from it can then use the prefixes D, C and A
// without declaring them again.
const std::string kNs =
    " xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\" xmlns:A=\"urn:ietf:params:xml:ns:carddav\"";

// Runs parse_report over a table of bodies. Its result is a variant: alternative 0 holds the
// parsed request, itself a variant with one alternative per report kind, and alternative 1 holds
// the finished refusal. No store is involved, so the refusals here depend on the body and the kind
// of the target alone.
TEST(DavReport, BodiesAndRefusals) {
  struct Case {
    const char* what;
    std::string body;
    DavKind target;
    std::size_t index;     // the ReportRequest alternative, or npos for a refusal
    unsigned status;       // refusals
    std::string contains;  // refusal body
  };
  // npos cannot be the index of a real alternative, so one field can say both which request is
  // expected and that none is.
  const std::size_t kRefused = std::string::npos;
  std::string hrefs;
  // Each href is 18 bytes, so 50,001 of them make 900,018 bytes. That stays under the body limit
  // of 1,048,576 bytes, and the refusal has to come from the href count.
  for (int i = 0; i < 50001; ++i) hrefs += "<D:href>a</D:href>";
  std::string many_hrefs;
  // 100,000 hrefs make 1,800,000 bytes, past the body limit. The expected message is the one about
  // size although the href count is exceeded as well, which pins down which limit answers first.
  for (int i = 0; i < 100000; ++i) many_hrefs += "<D:href>a</D:href>";
  std::string deep;
  // At 32 bytes each these tags come to 320,000 bytes, well within the body limit. They are never
  // closed, so the expected nesting message has to win over a complaint about an unfinished
  // document.
  for (int i = 0; i < 10000; ++i) deep += "<C:comp-filter name=\"VCALENDAR\">";
  // A row with an index expects that alternative and leaves status and text unused. A row with
  // kRefused expects the status and a piece of the refusal body. The rows that check a limit are
  // sized to break the limit named in their message, so changing a limit means resizing its row.
  const std::vector<Case> cases = {
      {"calendar-query",
       "<C:calendar-query" + kNs +
           "><C:filter><C:comp-filter name=\"VCALENDAR\"/></C:filter>"
           "</C:calendar-query>",
       DavKind::Calendar, 0, 0, ""},
      {"addressbook-multiget", "<A:addressbook-multiget" + kNs + "><D:href>/x</D:href></A:addressbook-multiget>",
       DavKind::AddressBook, 1, 0, ""},
      {"sync-collection",
       "<D:sync-collection" + kNs +
           "><D:sync-token/><D:sync-level>1</D:sync-level>"
           "</D:sync-collection>",
       DavKind::Calendar, 2, 0, ""},
      {"free-busy-query",
       "<C:free-busy-query" + kNs +
           "><C:time-range start=\"20250101T000000Z\" "
           "end=\"20250102T000000Z\"/></C:free-busy-query>",
       DavKind::Calendar, 3, 0, ""},
      {"free-busy-query without an end",
       "<C:free-busy-query" + kNs +
           "><C:time-range start=\"20250101T000000Z\"/>"
           "</C:free-busy-query>",
       DavKind::Calendar, kRefused, 400, "free-busy-query needs a time-range with both start and end"},
      {"propfind body", "<D:propfind" + kNs + "><D:allprop/></D:propfind>", DavKind::Calendar, kRefused, 400,
       "that body is not a REPORT request"},
      {"empty body", "  \r\n", DavKind::Calendar, kRefused, 400, "empty request body"},
      {"unknown root", "<D:nothing" + kNs + "/>", DavKind::Calendar, kRefused, 400,
       "unsupported request: {DAV:}nothing"},
      {"misplaced filter element, calendar target",
       "<C:calendar-query" + kNs +
           "><C:filter><C:comp-filter name=\"VCALENDAR\"><C:param-filter name=\"X\"/>"
           "</C:comp-filter></C:filter></C:calendar-query>",
       DavKind::Calendar, kRefused, 403, "<C:supported-filter/>"},
      {"misplaced filter element, address-book target",
       "<C:calendar-query" + kNs + "><C:filter><C:prop-filter name=\"X\"/></C:filter></C:calendar-query>",
       DavKind::AddressBook, kRefused, 403, "xmlns:A=\"urn:ietf:params:xml:ns:carddav\"><A:supported-filter/>"},
      {"unsupported collation",
       "<A:addressbook-query" + kNs +
           "><A:filter><A:prop-filter name=\"FN\"><A:text-match collation=\"i;x\">a"
           "</A:text-match></A:prop-filter></A:filter></A:addressbook-query>",
       DavKind::AddressBook, kRefused, 403, "<A:supported-collation/>"},
      {"129 filter elements",
       "<C:calendar-query" + kNs + "><C:filter>" +
           [] {
             std::string s;
             // The filters are siblings, not nested, so the depth stays small and the element
             // count limit is what refuses them.
             for (int i = 0; i < 129; ++i) s += "<C:comp-filter name=\"VTODO\"/>";
             return s;
           }() +
           "</C:filter></C:calendar-query>",
       DavKind::Calendar, kRefused, 400, "filter exceeds the filter element count limit"},
      {"filters nested 10,000 deep", "<C:calendar-query" + kNs + "><C:filter>" + deep, DavKind::Calendar, kRefused, 400,
       "element nesting exceeds 64"},
      {"50,001 hrefs", "<C:calendar-multiget" + kNs + ">" + hrefs + "</C:calendar-multiget>", DavKind::Calendar,
       kRefused, 400, "more than 50000 hrefs"},
      {"100,000 hrefs", "<C:calendar-multiget" + kNs + ">" + many_hrefs + "</C:calendar-multiget>", DavKind::Calendar,
       kRefused, 400, "request body exceeds 1048576 bytes"},
  };
  // Has to exist before the loop, since the refusals logged by parse_report are looked up in it
  // after all the rows have run.
  core::log::Capture capture;
  for (const auto& c : cases) {
    auto r = parse_report(c.target, c.body);
    if (c.index != kRefused) {
      // The text after << is evaluated only when the assertion fails. That is when the variant
      // holds a response, so std::get does not throw on the good path.
      ASSERT_EQ(r.index(), 0u) << c.what << ": " << std::get<http::Response>(r).body;
      EXPECT_EQ(std::get<ReportRequest>(r).index(), c.index) << c.what;
      continue;
    }
    ASSERT_EQ(r.index(), 1u) << c.what;
    const auto& resp = std::get<http::Response>(r);
    EXPECT_EQ(resp.status, c.status) << c.what;
    // Compares a piece of the body, so a row can name the one element or phrase that matters. The
    // two misplaced-filter rows use this to show that the error element takes the namespace of the
    // target: a calendar-query sent to an address book is refused with A:supported-filter, not
    // C:supported-filter.
    EXPECT_NE(resp.body.find(c.contains), std::string::npos) << c.what << ": " << resp.body;
  }
  const auto collation = capture.find("refused an unsupported collation");
  // Exactly one row uses an unknown collation. A second record would mean that the refusal is
  // logged twice or that another row ends up on this path.
  ASSERT_EQ(collation.size(), 1u);
  EXPECT_EQ(*collation[0].field("collation"), "i;x");
  const auto filters = capture.find("refused an unsupported query filter");
  // Two rows misplace a filter element, and records keep the order of the table. The first is
  // therefore the param-filter inside a comp-filter, logged with its full namespace instead of the
  // prefix the client chose.
  ASSERT_EQ(filters.size(), 2u);
  EXPECT_EQ(*filters[0].field("filter"), "unsupported filter element: {urn:ietf:params:xml:ns:caldav}param-filter");
}

// Follows one calendar-query with every optional part into the QueryReport that run_query works
// from.
TEST(DavReport, QueryModel) {
  auto r = parse_report(DavKind::Calendar,
                        "<C:calendar-query" + kNs +
                            "><D:prop><D:getetag/><C:calendar-data><C:comp name=\"VEVENT\"/></C:calendar-data>"
                            "</D:prop><C:filter><C:comp-filter name=\"VCALENDAR\"><C:comp-filter name=\"VEVENT\">"
                            "<C:time-range start=\"20250101T000000Z\" end=\"20250201T000000Z\"/></C:comp-filter>"
                            "</C:comp-filter></C:filter><C:timezone>BEGIN:VCALENDAR</C:timezone>"
                            "<D:limit><D:nresults>+7</D:nresults></D:limit></C:calendar-query>");
  ASSERT_EQ(r.index(), 0u);
  const auto& q = std::get<QueryReport>(std::get<ReportRequest>(r));
  // The body says "+7": a leading plus sign is accepted and the limit is read as 7.
  EXPECT_EQ(q.limit, 7u);
  EXPECT_TRUE(wants_data(q.props));
  EXPECT_TRUE(q.filter.is_narrowing());
  EXPECT_EQ(q.timezone, "BEGIN:VCALENDAR");
  // The nesting of the body is kept: comps.at(0) is the VCALENDAR filter and its comps.at(0) the
  // VEVENT one. The bounds of the range remain the text of the request at this stage, so the
  // comparison is with a string and not with a point in time.
  EXPECT_EQ(q.filter.comps.at(0).comps.at(0).time_range->end, "20250201T000000Z");
}

// Covers the two readers of a token separately: one takes the change counter from its end, the
// other the incarnation that tells one life of a collection from another.
TEST(DavReport, SyncTokens) {
  // The counter is what follows the last slash, or the whole text if there is none, and the host
  // plays no part. A leading plus is allowed. 18446744073709551615 is the largest 64-bit value and
  // passes, while one more gives nullopt instead of wrapping to 0. No digits, a minus sign or a
  // trailing letter also give nullopt.
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"https://mirvak.invalid/ns/sync/42", 42},
      {"http://elsewhere.example/other/collection/5", 5},
      {"17", 17},
      {"+9", 9},
      {"/ns/sync/18446744073709551615", 18446744073709551615ull},
      {"/ns/sync/18446744073709551616", std::nullopt},
      {"/ns/sync/", std::nullopt},
      {"/ns/sync/12a", std::nullopt},
      {"/ns/sync/-1", std::nullopt},
      {"/ns/sync/+", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_sync_token(text), want) << text;
  // Unlike the counter, the incarnation is taken only from a token under this server's own prefix.
  // A foreign host, a token with the counter alone and an empty segment all give an empty string,
  // which callers have to read as "no incarnation known".
  const std::vector<std::pair<std::string, std::string>> lives = {
      {"https://mirvak.invalid/ns/sync/0f1e2d3c4b5a6978/42", "0f1e2d3c4b5a6978"},
      {"https://mirvak.invalid/ns/sync/42", ""},
      {"http://elsewhere.example/ns/sync/0f1e2d3c4b5a6978/5", ""},
      {"https://mirvak.invalid/ns/sync//5", ""},
      {"17", ""},
  };
  for (const auto& [text, want] : lives) EXPECT_EQ(sync_token_incarnation(text), want) << text;
  // The longer token form still yields its counter, so the incarnation segment does not get in the
  // way of the first reader.
  EXPECT_EQ(parse_sync_token("https://mirvak.invalid/ns/sync/0f1e2d3c4b5a6978/42"), 42u);
}

// Gives the store tests short helpers bound to one tenant and one account. Each helper runs the
// coroutine to its end and throws or fails on an error, so the tests read as plain steps in order.
class DavReportStoreTest : public store::testing::StoreTest {
 protected:
  static constexpr const char* T = "t1";
  // Also appears in the expected hrefs, where the @ is written as it is and not as %40.
  static constexpr const char* A = "alice@example.com";

  // The start is pasted in as given: with a trailing Z it is a UTC time, without one a floating
  // time whose instant depends on a zone. Every event lasts one hour, which matters where a query
  // window lies close to the start.
  static std::string event(const std::string& uid, const std::string& start, const std::string& summary) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//t//EN\r\nBEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTART:" + start +
           "\r\nDURATION:PT1H\r\nSUMMARY:" + summary + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  }
  static std::string card(const std::string& fn) {
    return "BEGIN:VCARD\r\nVERSION:4.0\r\nFN:" + fn + "\r\nEND:VCARD\r\n";
  }
  void make(DavKind kind, const std::string& name) { ok(run(store_.dav_create_collection(T, A, kind, name, name))); }
  // Writes without a condition, so a second call with the same name replaces the object and counts
  // as another change of the collection. The returned etag is the bare value, without the quotes
  // it has in a response.
  std::string put_obj(DavKind kind, const std::string& coll, const std::string& name, const std::string& data) {
    return ok(run(store_.dav_put_object(T, A, kind, coll, name, data, store::dav::WriteCondition::none()))).etag;
  }
  void remove(DavKind kind, const std::string& coll, const std::string& name) {
    // The delete has to report true, so removing a name that was not there fails the test instead
    // of passing unnoticed.
    EXPECT_TRUE(ok(run(store_.dav_delete_object(T, A, kind, coll, name, store::dav::WriteCondition::none()))));
  }
  QueryReport query(DavKind kind, const std::string& body) {
    auto r = parse_report(kind, body);
    // A refused body throws with the text of the refusal, so a typing error in a test query shows
    // its reason instead of a bad variant access.
    if (r.index() != 0) throw std::runtime_error(std::get<http::Response>(r).body);
    return std::get<QueryReport>(std::get<ReportRequest>(r));
  }
  static std::vector<std::string> hrefs(const dav::MultiStatus& ms) {
    std::vector<std::string> out;
    // Marks every response that has a status of its own, without reading which status it is. Where
    // the code itself matters, as with 507, the test has to cut it out of the status line.
    for (const auto& r : ms.responses()) out.push_back(r.href + (r.status ? " 404" : ""));
    return out;
  }
  // An empty collection name is used for the home, together with the flag that run_query takes
  // after the target. Fields not named here keep their defaults, and a test that needs another
  // value sets it on the copy it gets.
  Target target(DavKind kind, const std::string& coll) { return Target{T, A, kind, coll}; }
};

// Asks for events that touch 1 January 2025 up to 1 February 2025, in UTC, and for their etags
// alone. Several tests share it, so their events are dated to fall on a known side of this range.
const std::string kInJanuary =
    "<C:calendar-query" + kNs +
    "><D:prop><D:getetag/></D:prop><C:filter><C:comp-filter name=\"VCALENDAR\"><C:comp-filter name=\"VEVENT\">"
    "<C:time-range start=\"20250101T000000Z\" end=\"20250201T000000Z\"/></C:comp-filter></C:comp-filter>"
    "</C:filter></C:calendar-query>";

// Runs the same January query at its three scopes, one collection, one object and the home, and
// then a query without a filter.
TEST_F(DavReportStoreTest, QueriesCollectionObjectAndHome) {
  make(DavKind::Calendar, "personal");
  make(DavKind::Calendar, "work");
  make(DavKind::Calendar, "Inbox");
  // Only this etag is kept, because it is compared below with the property in the response.
  const std::string etag = put_obj(DavKind::Calendar, "personal", "jan", event("a", "20250110T100000Z", "A"));
  put_obj(DavKind::Calendar, "personal", "feb", event("b", "20250210T100000Z", "B"));
  // Cut off before any END line, so that it cannot be parsed. It checks that a filter leaves such
  // an object in the answer.
  put_obj(DavKind::Calendar, "personal", "broken", "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\n");
  put_obj(DavKind::Calendar, "work", "jan2", event("c", "20250120T100000Z", "C"));
  put_obj(DavKind::Calendar, "Inbox", "jan3", event("d", "20250120T100000Z", "D"));

  const auto jan = query(DavKind::Calendar, kInJanuary);
  {
    dav::MultiStatus ms;
    // nullopt means that the query was not refused. The matches themselves are added to ms, which
    // is why each check starts from an empty one unless it collects several runs.
    EXPECT_EQ(run(run_query(store_, target(DavKind::Calendar, "personal"), false, std::nullopt, jan, ms)),
              std::nullopt);
    // An object that does not parse is never filtered out.
    EXPECT_EQ(hrefs(ms), (std::vector<std::string>{"/dav/calendars/alice@example.com/personal/broken.ics",
                                                   "/dav/calendars/alice@example.com/personal/jan.ics"}));
    // Index 1 is jan, since broken sorts before it. The query named getetag alone, so no other
    // property may appear, and the stored etag is wrapped in quotes.
    const auto& r = ms.responses().at(1);
    ASSERT_EQ(r.props.size(), 1u);
    EXPECT_EQ(r.props[0].second, "\"" + etag + "\"");
  }
  {
    dav::MultiStatus ms;
    // With an object name the filter still applies. feb exists but lies outside January, so it
    // gives no response at all, not even a 404.
    run(run_query(store_, target(DavKind::Calendar, "personal"), false, "feb", jan, ms));
    EXPECT_TRUE(ms.responses().empty());
    // The next two runs add to the same ms. An absent object is left out silently, so the final
    // list holds jan alone.
    run(run_query(store_, target(DavKind::Calendar, "personal"), false, "jan", jan, ms));
    run(run_query(store_, target(DavKind::Calendar, "personal"), false, "absent", jan, ms));
    EXPECT_EQ(hrefs(ms), (std::vector<std::string>{"/dav/calendars/alice@example.com/personal/jan.ics"}));
  }
  {
    // The home: every calendar but the schedule inbox, in listing order.
    dav::MultiStatus ms;
    // jan3 in Inbox is dated 20 January and would match the filter, so its absence shows that the
    // inbox was skipped rather than filtered. The two calendars follow each other in one list.
    run(run_query(store_, target(DavKind::Calendar, ""), true, std::nullopt, jan, ms));
    EXPECT_EQ(hrefs(ms), (std::vector<std::string>{"/dav/calendars/alice@example.com/personal/broken.ics",
                                                   "/dav/calendars/alice@example.com/personal/jan.ics",
                                                   "/dav/calendars/alice@example.com/work/jan2.ics"}));
  }
  {
    // No filter, data asked for: every object with its text, escaped.
    auto all =
        query(DavKind::Calendar, "<C:calendar-query" + kNs + "><D:prop><C:calendar-data/></D:prop></C:calendar-query>");
    dav::MultiStatus ms;
    run(run_query(store_, target(DavKind::Calendar, "work"), false, std::nullopt, all, ms));
    ASSERT_EQ(ms.responses().size(), 1u);
    const auto& props = ms.responses()[0].props;
    // Two properties come back although the body asked for calendar-data alone, and the data
    // stands second.
    ASSERT_EQ(props.size(), 2u);
    EXPECT_EQ(props[1].first, dav::PropName::make(dav::kNsCalDav, "calendar-data"));
    // At this point the property still equals the stored text byte for byte, line ends included.
    EXPECT_EQ(*props[1].second, event("c", "20250120T100000Z", "C"));
  }
}

// The limit is one budget for the whole home, not one for each collection. Each of two books holds
// three cards, of which One and Two contain an "o" and Zed does not, so the filtered query has
// four matches among six objects.
TEST_F(DavReportStoreTest, NResultsCountsAcrossTheHome) {
  for (auto c : {"a", "b"}) {
    make(DavKind::AddressBook, c);
    put_obj(DavKind::AddressBook, c, "one", card("One"));
    put_obj(DavKind::AddressBook, c, "two", card("Two"));
    put_obj(DavKind::AddressBook, c, "zed", card("Zed"));
  }
  // Puts the filter between the properties and the limit. An empty filter string leaves the
  // element out entirely, which is a different query from one with a filter that lets everything
  // through.
  auto with_limit = [&](const std::string& n, const std::string& filter) {
    return query(DavKind::AddressBook, "<A:addressbook-query" + kNs + "><D:prop><A:address-data/></D:prop>" + filter +
                                           "<A:limit><A:nresults>" + n +
                                           "</A:nresults></A:limit></A:addressbook-query>");
  };
  const std::string with_o =
      "<A:filter><A:prop-filter name=\"FN\"><A:text-match>o</A:text-match></A:prop-filter></A:filter>";
  const std::string base = "/dav/addressbooks/alice@example.com/";
  struct Case {
    std::string limit, filter;
    std::vector<std::string> want;
  };
  // With limit 3 the fourth match, b/two, is what shows that something was cut. With limit 4 the
  // cards left over do not match, so no 507 appears. Without a filter and with limit 5, b/zed is
  // the sixth object and brings the 507. Limit 0 gives the 507 alone.
  const std::vector<Case> cases = {
      // Cut short: the home's own href says 507.
      {"3", with_o, {base + "a/one.vcf", base + "a/two.vcf", base + "b/one.vcf", base + " 507"}},
      // Exactly as many as match: nothing was cut.
      {"4", with_o, {base + "a/one.vcf", base + "a/two.vcf", base + "b/one.vcf", base + "b/two.vcf"}},
      // No filter: the listing alone shows that more objects exist.
      {"5",
       "",
       {base + "a/one.vcf", base + "a/two.vcf", base + "a/zed.vcf", base + "b/one.vcf", base + "b/two.vcf",
        base + " 507"}},
      {"0", with_o, {base + " 507"}},
  };
  for (const auto& c : cases) {
    dav::MultiStatus ms;
    run(run_query(store_, target(DavKind::AddressBook, ""), true, std::nullopt, with_limit(c.limit, c.filter), ms));
    std::vector<std::string> got;
    // A status line reads "HTTP/1.1 507 ...". The part before the code is 9 characters long, so
    // substr(9, 3) takes the three digits.
    for (const auto& r : ms.responses()) got.push_back(r.href + (r.status ? " " + r.status->substr(9, 3) : ""));
    EXPECT_EQ(got, c.want) << c.limit;
  }
  dav::MultiStatus ms;
  // Limit 1 leaves one card and the note about the cut, in that order. This checks the data of the
  // first and the full status line of the second.
  run(run_query(store_, target(DavKind::AddressBook, ""), true, std::nullopt, with_limit("1", with_o), ms));
  EXPECT_EQ(ms.responses()[0].props.at(1).first, dav::PropName::make(dav::kNsCardDav, "address-data"));
  EXPECT_EQ(*ms.responses()[1].status, "HTTP/1.1 507 Insufficient Storage");
}

TEST_F(DavReportStoreTest, CollectionTimezoneStandsInForFloatingTimes) {
  make(DavKind::Calendar, "local");
  // 09:00 floating on 10 January: 07:00Z in a zone two hours east.
  put_obj(DavKind::Calendar, "local", "f", event("f", "20250110T090000", "F"));
  // A zone without daylight saving, fixed at two hours ahead of UTC, so the expected instant does
  // not depend on the date.
  const std::string zone =
      "BEGIN:VCALENDAR\r\nBEGIN:VTIMEZONE\r\nTZID:Plus2\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\n"
      "TZOFFSETFROM:+0200\r\nTZOFFSETTO:+0200\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\nEND:VCALENDAR\r\n";
  // The window is 07:00Z to 07:15Z. An event from 09:00 to 10:00 floating overlaps it when read
  // two hours east of UTC, as 07:00Z to 08:00Z, and misses it when the clock time is taken as UTC.
  const std::string seven =
      "<C:calendar-query" + kNs +
      "><D:prop><D:getetag/></D:prop><C:filter><C:comp-filter name=\"VCALENDAR\"><C:comp-filter name=\"VEVENT\">"
      "<C:time-range start=\"20250110T070000Z\" end=\"20250110T071500Z\"/></C:comp-filter></C:comp-filter>"
      "</C:filter></C:calendar-query>";
  // Parses and runs the query afresh on each call, so the change between the two counts can come
  // from nothing but the stored collection property.
  auto count = [&] {
    dav::MultiStatus ms;
    run(run_query(store_, target(DavKind::Calendar, "local"), false, std::nullopt, query(DavKind::Calendar, seven),
                  ms));
    return ms.responses().size();
  };
  EXPECT_EQ(count(), 0u);
  // Sets the zone on the collection and leaves the object as it was written. The event has to be
  // judged with the zone in force at the time of the query, not the one at the time it was stored.
  ok(run(store_.dav_patch_collection_props(T, A, DavKind::Calendar, "local",
                                           {{std::string(kCalendarTimezoneKey), zone}}, {})));
  EXPECT_EQ(count(), 1u);
}

// The time index must give a calendar-query exactly the answers of the scan
// over every object: a table of objects (all-day, floating, zoned, UTC,
// recurring with RRULE, RDATE, EXDATE and overrides, open-ended, without
// DTEND or with DURATION, tasks and journals, objects the index cannot
// place) against a table of queries, each with and without a zone for
// floating times, compared response by response; and the index path reads
// only its candidates.
TEST_F(DavReportStoreTest, IndexedQueriesAnswerAsTheScan) {
  make(DavKind::Calendar, "c");
  // Central European rules, with two hours of offset in summer. The event at 01:00 on 1 July is
  // therefore 23:00Z on 30 June and belongs to June, while the one at 01:00 on 1 June runs from
  // 23:00Z to 00:00Z and ends exactly where June begins.
  const std::string berlin =
      "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nBEGIN:STANDARD\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\n"
      "DTSTART:19701025T030000\r\nRRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nEND:STANDARD\r\nBEGIN:DAYLIGHT\r\n"
      "TZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nDTSTART:19700329T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\n"
      "END:DAYLIGHT\r\nEND:VTIMEZONE\r\n";
  // Zone definitions go in front of the components that use them. Each piece passed in has to end
  // with its own line break, because nothing is added between them.
  auto cal = [](const std::string& body, const std::string& zones = "") {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//t//EN\r\n" + zones + body + "END:VCALENDAR\r\n";
  };
  // The uid doubles as the summary. The query for summaries containing "o" therefore picks out the
  // override objects o1 to o3 and not the filler events.
  auto ev = [](const std::string& uid, const std::string& props) {
    return "BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTAMP:20260101T000000Z\r\nSUMMARY:" + uid + "\r\n" + props +
           "END:VEVENT\r\n";
  };
  // Most dates sit at the edges of June 2026 in UTC. weekly-ends-jun1 has its seventh occurrence
  // on 1 June, and weekly-ends-may31-late has its last at 23:00Z on 31 May, ending as June begins.
  // monthly-31st spans June without an occurrence in it, and daily-gap-over-june jumps 45 days
  // from 20 May to 4 July.
  const std::vector<std::pair<std::string, std::string>> objects = {
      {"allday-jun1", cal(ev("a1", "DTSTART;VALUE=DATE:20260601\r\n"))},
      {"allday-may31", cal(ev("a2", "DTSTART;VALUE=DATE:20260531\r\n"))},
      {"allday-jul1", cal(ev("a3", "DTSTART;VALUE=DATE:20260701\r\nDTEND;VALUE=DATE:20260703\r\n"))},
      {"allday-week", cal(ev("a4", "DTSTART;VALUE=DATE:20260528\r\nDTEND;VALUE=DATE:20260604\r\n"))},
      {"floating-may31-late", cal(ev("f1", "DTSTART:20260531T230000\r\nDURATION:PT30M\r\n"))},
      {"floating-jun30-late", cal(ev("f2", "DTSTART:20260630T223000\r\nDTEND:20260630T233000\r\n"))},
      {"floating-jul1-early", cal(ev("f3", "DTSTART:20260701T050000\r\nDURATION:PT1H\r\n"))},
      {"berlin-jul1-0100", cal(ev("z1", "DTSTART;TZID=Europe/Berlin:20260701T010000\r\nDURATION:PT1H\r\n"), berlin)},
      {"berlin-jun1-0100", cal(ev("z2", "DTSTART;TZID=Europe/Berlin:20260601T010000\r\nDURATION:PT1H\r\n"), berlin)},
      {"system-zone-kiritimati",
       cal(ev("z3", "DTSTART;TZID=Pacific/Kiritimati:20260701T100000\r\nDURATION:PT1H\r\n"))},
      {"unknown-zone", cal(ev("z4", "DTSTART;TZID=Nowhere/Else:20260701T080000\r\nDURATION:PT1H\r\n"))},
      {"utc-instant-jun1", cal(ev("i1", "DTSTART:20260601T000000Z\r\n"))},
      {"utc-instant-jul1", cal(ev("i2", "DTSTART:20260701T000000Z\r\n"))},
      {"utc-duration", cal(ev("d1", "DTSTART:20260531T230000Z\r\nDURATION:PT2H\r\n"))},
      {"utc-long", cal(ev("l1", "DTSTART:20250101T000000Z\r\nDTEND:20270101T000000Z\r\n"))},
      {"weekly-count-before", cal(ev("r1", "DTSTART:20260105T100000Z\r\nDURATION:PT1H\r\nRRULE:FREQ=WEEKLY;COUNT=10\r\n"))},
      {"weekly-count-across", cal(ev("r2", "DTSTART:20260504T100000Z\r\nDURATION:PT1H\r\nRRULE:FREQ=WEEKLY;COUNT=6\r\n"))},
      {"daily-until-exdate",
       cal(ev("r3", "DTSTART;TZID=Europe/Berlin:20260529T090000\r\nDURATION:PT1H\r\n"
                    "RRULE:FREQ=DAILY;UNTIL=20260601T070000Z\r\nEXDATE;TZID=Europe/Berlin:20260601T090000\r\n"),
           berlin)},
      {"rdate-june", cal(ev("r4", "DTSTART:20260301T100000Z\r\nDURATION:PT1H\r\nRDATE:20260615T100000Z\r\n"))},
      {"rdate-period",
       cal(ev("r5", "DTSTART:20260301T100000Z\r\nDURATION:PT1H\r\nRDATE;VALUE=PERIOD:20260620T100000Z/PT3H\r\n"))},
      {"override-into-june",
       cal(ev("o1", "DTSTART:20260504T100000Z\r\nDURATION:PT1H\r\nRRULE:FREQ=WEEKLY;COUNT=3\r\n") +
           ev("o1", "RECURRENCE-ID:20260518T100000Z\r\nDTSTART:20260610T100000Z\r\nDURATION:PT1H\r\n"))},
      {"override-out-of-june",
       cal(ev("o2", "DTSTART:20260525T100000Z\r\nDURATION:PT1H\r\nRRULE:FREQ=WEEKLY;COUNT=2\r\n") +
           ev("o2", "RECURRENCE-ID:20260601T100000Z\r\nDTSTART:20260801T100000Z\r\nDURATION:PT1H\r\n"))},
      {"override-alone", cal(ev("o3", "RECURRENCE-ID:20260602T100000Z\r\nDTSTART:20260602T110000Z\r\n"))},
      {"open-monthly", cal(ev("u1", "DTSTART:20200115T100000Z\r\nDURATION:PT1H\r\nRRULE:FREQ=MONTHLY\r\n"))},
      {"open-yearly-january", cal(ev("u2", "DTSTART:20200101T100000Z\r\nDURATION:PT1H\r\nRRULE:FREQ=YEARLY\r\n"))},
      {"open-floating-daily", cal(ev("u3", "DTSTART:20260701T020000\r\nRRULE:FREQ=DAILY\r\n"))},
      {"later-daily", cal(ev("u4", "DTSTART:20270101T100000Z\r\nRRULE:FREQ=DAILY\r\n"))},
      {"minutely-many", cal(ev("u5", "DTSTART:20200101T000000Z\r\nRRULE:FREQ=MINUTELY;COUNT=400000\r\n"))},
      {"todo-june", cal("BEGIN:VTODO\r\nUID:t1\r\nDTSTART:20260610T100000Z\r\nDUE:20260611T100000Z\r\nEND:VTODO\r\n")},
      {"journal-june", cal("BEGIN:VJOURNAL\r\nUID:j1\r\nDTSTART;VALUE=DATE:20260610\r\nEND:VJOURNAL\r\n")},
      {"event-and-todo", cal(ev("m1", "DTSTART:20260110T100000Z\r\n") +
                             "BEGIN:VTODO\r\nUID:m1t\r\nDTSTART:20260610T100000Z\r\nEND:VTODO\r\n")},
      {"no-start", cal(ev("n1", "DURATION:PT1H\r\n"))},
      {"two-roots", cal(ev("w1", "DTSTART:20260110T100000Z\r\n")) + cal(ev("w2", "DTSTART:20260610T100000Z\r\n"))},
      {"broken", "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:b\r\nDTSTART:20260110T100000Z\r\n"},
      {"alarm-june", cal(ev("v1", "DTSTART:20260612T100000Z\r\nBEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT15M\r\n"
                                  "END:VALARM\r\n"))},
      // Series around June that a query admits by their cover, or has to
      // judge: every June occurrence excluded or moved away, a month day
      // June lacks, an edge met by the first or last occurrence alone.
      {"weekly-june-excluded",
       cal(ev("g1", "DTSTART:20260504T100000Z\r\nDURATION:PT1H\r\nRRULE:FREQ=WEEKLY;COUNT=12\r\n"
                    "EXDATE:20260601T100000Z,20260608T100000Z,20260615T100000Z,20260622T100000Z\r\n"
                    "EXDATE:20260629T100000Z\r\n"))},
      {"weekly-ends-jun1", cal(ev("g2", "DTSTART:20260420T100000Z\r\nDURATION:PT1H\r\nRRULE:FREQ=WEEKLY;COUNT=7\r\n"))},
      {"weekly-ends-may31-late",
       cal(ev("g3", "DTSTART:20260419T230000Z\r\nDURATION:PT1H\r\nRRULE:FREQ=WEEKLY;COUNT=7\r\n"))},
      {"weekly-all-of-june", cal(ev("g4", "DTSTART:20260406T100000Z\r\nDURATION:PT1H\r\nRRULE:FREQ=WEEKLY;COUNT=20\r\n"))},
      {"monthly-31st", cal(ev("g5", "DTSTART:20260131T100000Z\r\nDURATION:PT1H\r\n"
                                    "RRULE:FREQ=MONTHLY;BYMONTHDAY=31;COUNT=6\r\n"))},
      {"weekly-june-moved-out",
       cal(ev("g6", "DTSTART:20260525T100000Z\r\nDURATION:PT1H\r\nRRULE:FREQ=WEEKLY;COUNT=3\r\n") +
           ev("g6", "RECURRENCE-ID:20260601T100000Z\r\nDTSTART:20260720T100000Z\r\nDURATION:PT1H\r\n") +
           ev("g6", "RECURRENCE-ID:20260608T100000Z\r\nDTSTART:20260727T100000Z\r\nDURATION:PT1H\r\n"))},
      {"berlin-weekly-from-jun29",
       cal(ev("g7", "DTSTART;TZID=Europe/Berlin:20260630T013000\r\nDURATION:PT1H\r\nRRULE:FREQ=WEEKLY;COUNT=4\r\n"),
           berlin)},
      {"second-event-of-a-uid",
       cal(ev("g8", "DTSTART:20260210T100000Z\r\nDURATION:PT1H\r\n") +
           ev("g8", "DTSTART:20260520T100000Z\r\nDURATION:PT1H\r\nRRULE:FREQ=WEEKLY;COUNT=8\r\n"))},
      {"weekly-instants", cal(ev("g9", "DTSTART:20260504T000000Z\r\nRRULE:FREQ=WEEKLY;COUNT=9\r\n"))},
      {"daily-gap-over-june",
       cal(ev("g10", "DTSTART:20260520T100000Z\r\nDURATION:PT1H\r\nRRULE:FREQ=DAILY;INTERVAL=45;COUNT=2\r\n"))},
  };
  for (const auto& [name, text] : objects) put_obj(DavKind::Calendar, "c", name + ".ics", text);
  // Enough plain events around June for several pages of candidates.
  for (int i = 0; i < 700; ++i) {
    // 31, 30 and 31 days make 92, so the 700 events go through the three months more than seven
    // times and every day gets at least seven.
    const int day = i % 92;  // from 1 May to 31 July
    // Turns the day number into a date and pads days below 10 by hand. For example day 39 is in
    // June, 39 - 30 = 9, and gives 20260609, while day 40 gives 20260610 without the extra zero.
    const std::string date = day < 31 ? "202605" + std::string(day < 9 ? "0" : "") + std::to_string(day + 1)
                             : day < 61 ? "202606" + std::string(day < 40 ? "0" : "") + std::to_string(day - 30)
                                        : "202607" + std::string(day < 70 ? "0" : "") + std::to_string(day - 60);
    put_obj(DavKind::Calendar, "c", "fill" + std::to_string(i) + ".ics",
            cal(ev("fill" + std::to_string(i), (i % 3 ? "DTSTART:" : "DTSTART;VALUE=DATE:") + date +
                                                   (i % 3 ? "T" + std::string(i % 2 ? "23" : "00") + "3000" : "") +
                                                   (i % 3 == 1 ? "Z" : "") + "\r\n")));
  }
  // By default both etag and text are requested, so comparing two answers compares the data too.
  // An empty data argument leaves the etag alone, and extra goes after the filter, where the time
  // zone of a request belongs.
  auto body = [](const std::string& filter, const std::string& data = "<C:calendar-data/>",
                 const std::string& extra = "") {
    return "<C:calendar-query" + kNs + "><D:prop><D:getetag/>" + data + "</D:prop><C:filter>" + filter +
           "</C:filter>" + extra + "</C:calendar-query>";
  };
  auto events_in = [](const std::string& range, const std::string& inner = "") {
    return "<C:comp-filter name=\"VCALENDAR\"><C:comp-filter name=\"VEVENT\">" + range + inner +
           "</C:comp-filter></C:comp-filter>";
  };
  // The window most of the queries share. Its end is midnight on 1 July, the start of
  // utc-instant-jul1, so that object tests whether the end itself is included.
  const std::string june = "<C:time-range start=\"20260601T000000Z\" end=\"20260701T000000Z\"/>";
  // A zone sent with the request, eleven hours behind UTC. The floating event at 23:00 on 31 May
  // becomes 10:00Z on 1 June and enters June, while the one at 22:30 on 30 June becomes 09:30Z on
  // 1 July and leaves it.
  const std::string minus11 =
      "<C:timezone>BEGIN:VCALENDAR\r\nBEGIN:VTIMEZONE\r\nTZID:Minus11\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\n"
      "TZOFFSETFROM:-1100\r\nTZOFFSETTO:-1100\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\nEND:VCALENDAR\r\n</C:timezone>";
  // The plain june row has to stay first. In the second pass the first lookup rebuilds the index,
  // and the read counts checked below belong to the row with that name. The other rows change one
  // thing at a time: the data asked for, the zone, the bounds, extra filters, the limit or the
  // component type.
  const std::vector<std::pair<std::string, std::string>> queries = {
      {"june", body(events_in(june))},
      {"june, etags only", body(events_in(june), "")},
      {"june, expanded", body(events_in(june), "<C:calendar-data><C:expand start=\"20260601T000000Z\" "
                                               "end=\"20260701T000000Z\"/></C:calendar-data>")},
      {"june, limit-recurrence-set",
       body(events_in(june), "<C:calendar-data><C:limit-recurrence-set start=\"20260601T000000Z\" "
                             "end=\"20260701T000000Z\"/></C:calendar-data>")},
      {"june, floating times at -11", body(events_in(june), "<C:calendar-data/>", minus11)},
      {"1 July", body(events_in("<C:time-range start=\"20260701T000000Z\" end=\"20260702T000000Z\"/>"))},
      {"an instant", body(events_in("<C:time-range start=\"20260601T000000Z\" end=\"20260601T000000Z\"/>"))},
      {"from July on", body(events_in("<C:time-range start=\"20260701T000000Z\"/>"))},
      {"until June", body(events_in("<C:time-range end=\"20260601T000000Z\"/>"))},
      {"2031", body(events_in("<C:time-range start=\"20310101T000000Z\" end=\"20320101T000000Z\"/>"))},
      {"1999", body(events_in("<C:time-range start=\"19990101T000000Z\" end=\"20000101T000000Z\"/>"))},
      {"june, with an alarm", body(events_in(june, "<C:comp-filter name=\"VALARM\"/>"))},
      {"june, no location", body(events_in(june, "<C:prop-filter name=\"LOCATION\"><C:is-not-defined/>"
                                                 "</C:prop-filter>"))},
      {"june, a summary text (scanned)",
       body(events_in(june, "<C:prop-filter name=\"SUMMARY\"><C:text-match>o</C:text-match></C:prop-filter>"))},
      {"june, limited", "<C:calendar-query" + kNs + "><D:prop><D:getetag/></D:prop><C:filter>" + events_in(june) +
                            "</C:filter><C:limit><C:nresults>4</C:nresults></C:limit></C:calendar-query>"},
      {"tasks in june (scanned)",
       body("<C:comp-filter name=\"VCALENDAR\"><C:comp-filter name=\"VTODO\">" + june +
            "</C:comp-filter></C:comp-filter>")},
      {"journals in june (scanned)",
       body("<C:comp-filter name=\"VCALENDAR\"><C:comp-filter name=\"VJOURNAL\">" + june +
            "</C:comp-filter></C:comp-filter>")},
      {"events and tasks in june",
       body("<C:comp-filter name=\"VCALENDAR\"><C:comp-filter name=\"VEVENT\">" + june +
            "</C:comp-filter><C:comp-filter name=\"VTODO\"/></C:comp-filter>")},
  };
  // The opposite extreme, stored on the calendar: fourteen hours ahead of UTC. The floating event
  // at 05:00 on 1 July is then 15:00Z on 30 June, so it enters June from the other side.
  const std::string plus14 =
      "BEGIN:VCALENDAR\r\nBEGIN:VTIMEZONE\r\nTZID:Plus14\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\n"
      "TZOFFSETFROM:+1400\r\nTZOFFSETTO:+1400\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\nEND:VCALENDAR\r\n";
  // The index as the store filed it, then in the form of a store from
  // before covers (entries of the span alone, the mark "3"), which the
  // first lookup files again: the answers stay the same.
  const std::string coll = store::Keyspace::dav_collection(T, A, "cal", "c") + std::string(1, '\0');
  // Rewrites the stored rows by hand into the earlier layout. It edits raw keys and values, so a
  // change to the layout of the index entries has to be followed here too.
  auto to_old_form = [&] {
    std::vector<std::pair<std::string, std::string>> rows;
    // Entries longer than 8 bytes carry more than the span. Keeping the first 8 bytes turns them
    // into old entries under the same keys, and shorter ones are already in that form.
    for (const std::string family : {"spanstart", "spanlen", "spanend"})
      for (const auto& row : below(coll + family + std::string(1, '\0')))
        if (row.value.size() > 8) rows.emplace_back(row.key, row.value.substr(0, 8));
    // The record kept for each object is shortened to 16 bytes. A value one byte longer than a
    // multiple of 8 gets a one-byte "o" at its end again, so 41 bytes become 17 and 40 become 16.
    for (const auto& row : below(coll + "objspan" + std::string(1, '\0')))
      if (row.value.size() >= 40)
        rows.emplace_back(row.key, row.value.substr(0, 16) + (row.value.size() % 8 == 1 ? "o" : ""));
    // Guards the test itself: if the key prefixes or lengths no longer matched, nothing would be
    // rewritten and the second pass would only repeat the first.
    EXPECT_GT(rows.size(), 700u);
    // The mark is written together with the shortened rows. It is what declares the index to be in
    // the old form, and without it the entries would not agree with what the store believes it has
    // filed.
    rows.emplace_back(store::Keyspace::dav_span_complete(T, A, "cal", "c"), "3");
    put(std::move(rows));
  };
  // Counts entries in the three span families that are longer than the bare 8 bytes. The result
  // tells the two layouts apart: above 700 after normal writes, 0 after to_old_form, and above 700
  // once more when the index has been rebuilt.
  auto entries_with_covers = [&] {
    std::size_t n = 0;
    for (const std::string family : {"spanstart", "spanlen", "spanend"})
      for (const auto& row : below(coll + family + std::string(1, '\0'))) n += row.value.size() > 8 ? 1 : 0;
    return n;
  };
  EXPECT_GT(entries_with_covers(), 700u);
  // Answers from the first pass, by query and zone setting. They let the rebuilt index be compared
  // with the original one and not just with a scan made at the same moment.
  std::map<std::string, std::string> first_answers;
  std::size_t june_hits = 0;
  // Four rounds in a fixed order: no zone and then a zone with the index as filed, and the same
  // again after the rewrite to the old form. The order matters because the zone is a property of
  // the calendar and carries over from one round to the next.
  for (const int pass : {0, 1})
  for (const bool zoned : {false, true}) {
    if (pass == 1 && !zoned) {
      // The zone set in the first pass is still there and has to go, or this round would be
      // compared with answers made without it. An empty set of changes with the key in the second
      // list removes the property.
      ok(run(store_.dav_patch_collection_props(T, A, DavKind::Calendar, "c", {},
                                               {std::string(kCalendarTimezoneKey)})));
      to_old_form();
      EXPECT_EQ(entries_with_covers(), 0u);
    }
    if (zoned)
      ok(run(store_.dav_patch_collection_props(T, A, DavKind::Calendar, "c",
                                               {{std::string(kCalendarTimezoneKey), plus14}}, {})));
    for (const auto& [what, text] : queries) {
      const QueryReport q = query(DavKind::Calendar, text);
      dav::MultiStatus indexed, scanned;
      // The counter is read before and after the indexed run and before the scan starts, so the
      // difference holds the reads of the indexed run alone.
      const std::uint64_t before = store_.dav_objects_read();
      // An empty optional converts to false, so this expects that the query was not refused.
      EXPECT_FALSE(run(run_query(store_, target(DavKind::Calendar, "c"), false, std::nullopt, q, indexed)));
      const std::uint64_t read = store_.dav_objects_read() - before;
      // Forces the pass over every object, which serves as the reference here: it does not depend
      // on what the index holds.
      EXPECT_FALSE(run(run_query(store_, target(DavKind::Calendar, "c"), false, std::nullopt, q, scanned,
                                 QueryPath::Scan)));
      // Compared before the full text because a missing or extra object is far easier to spot in a
      // list of hrefs than in two long documents.
      EXPECT_EQ(hrefs(indexed), hrefs(scanned)) << what << (zoned ? ", zoned" : "");
      EXPECT_EQ(indexed.to_xml(), scanned.to_xml()) << what << (zoned ? ", zoned" : "");
      // The responses written ahead, as an answer without a selection has them.
      Target ahead = target(DavKind::Calendar, "c");
      // Has the responses written as XML while the query runs. Only the finished document is
      // compared, since the form in which such responses are held may differ.
      ahead.xml_ahead = true;
      dav::MultiStatus written;
      EXPECT_FALSE(run(run_query(store_, ahead, false, std::nullopt, q, written)));
      EXPECT_EQ(written.to_xml(), scanned.to_xml()) << what << (zoned ? ", zoned" : "") << ", written ahead";
      const std::string key = what + (zoned ? ", zoned" : "");
      if (pass == 0)
        first_answers[key] = indexed.to_xml();
      else
        EXPECT_EQ(indexed.to_xml(), first_answers[key]) << key << ", after the index was filed again";
      // The first query after the rewrite meets the old mark. It has to file the entries with
      // covers again and read every object for it, so the count exceeds the whole calendar. The
      // next query benefits from that work.
      if (what == "june" && pass == 1 && !zoned) {
        EXPECT_GT(entries_with_covers(), 700u) << "the first lookup files the old index again";
        EXPECT_GT(read, objects.size() + 700) << "the calendar read once to be filed again";
      } else if (what == "june") {
        // Overwritten in each of the other june rounds, so the check after the loops sees the
        // value of the last round, the one with the stored zone.
        june_hits = indexed.responses().size();
        // The index has to spare at least 300 of the reads that a full scan needs. Raising the
        // share of events near June in the data above would bring the candidates closer to this
        // bound.
        EXPECT_LT(read, objects.size() + 700 - 300) << "the index path reads only its candidates";
      }
    }
  }
  // Keeps the comparison from passing on empty answers. Of the fillers, 25 June days get eight
  // events and 5 get seven, 235 in all. The zone can move some across the edges, and 230 leaves
  // room for that.
  EXPECT_GE(june_hits, 15u + 230);
}

// Each href is judged by itself: five of the six cannot be answered, and each becomes a 404 in the
// result while the request as a whole succeeds.
TEST_F(DavReportStoreTest, Multiget) {
  make(DavKind::AddressBook, "contacts");
  put_obj(DavKind::AddressBook, "contacts", "ada", card("Ada"));
  // In order: the right object with the address in other letter case and with %40, another
  // account, another collection, a home instead of an object, a missing object in the right
  // collection, and text that is no path.
  MultigetReport req{dav::PropRequest{dav::PropRequest::Kind::Prop, {dav::PropName::make(dav::kNsDav, "getetag")}},
                     {"/dav/addressbooks/ALICE%40example.com/contacts/ada.vcf",
                      "/dav/addressbooks/mallory%40example.com/contacts/ada.vcf",
                      "/dav/addressbooks/alice%40example.com/other/ada.vcf", "/dav/addressbooks/alice%40example.com/",
                      "/dav/addressbooks/alice%40example.com/contacts/gone.vcf", "not a path"}};
  core::log::Capture capture;
  dav::MultiStatus ms;
  EXPECT_EQ(run(multiget(store_, target(DavKind::AddressBook, "contacts"), req, ms)), std::nullopt);
  // The order of the request is kept. Hrefs inside the collection come back in the server's own
  // spelling, whether found or gone. The others are echoed as the client wrote them, %40 included,
  // so that the client can match them to its request.
  EXPECT_EQ(hrefs(ms), (std::vector<std::string>{
                           "/dav/addressbooks/alice@example.com/contacts/ada.vcf",
                           "/dav/addressbooks/mallory%40example.com/contacts/ada.vcf 404",
                           "/dav/addressbooks/alice%40example.com/other/ada.vcf 404",
                           "/dav/addressbooks/alice%40example.com/ 404",
                           "/dav/addressbooks/alice@example.com/contacts/gone.vcf 404",
                           "not a path 404",
                       }));
  EXPECT_EQ(ms.responses()[0].props.size(), 1u);  // getetag only: no data asked for
  const auto warned = capture.find("multiget href outside the authorised collection refused");
  // Two of the five 404s are logged as reaching outside the collection. A missing object or an
  // unreadable path does not count as such an attempt.
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_EQ(*warned[0].field("claimed"), "mallory@example.com");
  // The record names both sides, the account the href claims and the one that made the request.
  EXPECT_EQ(*warned[0].field("authenticated"), A);
}

// Walks one collection through its change counter. The order of the blocks matters, since each
// builds on the counter left by the one before.
TEST_F(DavReportStoreTest, SyncCollection) {
  const DavKind C = DavKind::Calendar;
  // A collection stored before incarnations were kept (its record alone):
  // its tokens carry the counter only, and keep being accepted.
  put({{store::Keyspace::dav_collection(T, A, "cal", "personal"),
        store::dav::encode_collection_meta("personal", store::dav::default_components(), {})}});
  // These steps set the counter: three writes make 1 to 3 and the removal of b makes 4, which is
  // the number in the token expected below.
  put_obj(C, "personal", "a", event("a", "20250110T100000Z", "A"));
  put_obj(C, "personal", "b", event("b", "20250110T100000Z", "B"));
  put_obj(C, "personal", "c", event("c", "20250110T100000Z", "C"));
  remove(C, "personal", "b");
  // Asks for calendar-data so that the text of a changed object can be checked along with its
  // href.
  auto sync = [&](std::optional<std::string> token, dav::MultiStatus& ms) {
    SyncReport req{
        dav::PropRequest{dav::PropRequest::Kind::Prop, {dav::PropName::make(dav::kNsCalDav, "calendar-data")}},
        std::move(token)};
    return run(sync_collection(store_, target(C, "personal"), req, ms));
  };
  const std::string base = "/dav/calendars/alice@example.com/personal/";
  // A token without a readable number is treated like no token at all: the client gets a full
  // first sync and not a refusal.
  for (const auto& token : std::vector<std::optional<std::string>>{std::nullopt, "urn:x/not-a-number"}) {
    dav::MultiStatus ms;
    EXPECT_EQ(sync(token, ms), std::nullopt);
    // From no token: what is there, never what was removed.
    EXPECT_EQ(hrefs(ms), (std::vector<std::string>{base + "a.ics", base + "c.ics"}));
    EXPECT_EQ(ms.responses()[0].props.at(1).second, event("a", "20250110T100000Z", "A"));
    // The token has the counter directly after the prefix, because the record written above holds
    // no incarnation.
    EXPECT_NE(ms.to_xml().find("<D:sync-token>https://mirvak.invalid/ns/sync/4</D:sync-token>"), std::string::npos);
  }
  {
    dav::MultiStatus ms;
    // A token equal to the counter is current: no changes, but the token is still sent so that the
    // client has one for its next request.
    EXPECT_EQ(sync("https://mirvak.invalid/ns/sync/4", ms), std::nullopt);
    EXPECT_TRUE(ms.responses().empty());
    EXPECT_NE(ms.to_xml().find("/ns/sync/4<"), std::string::npos);
  }
  {
    dav::MultiStatus ms;
    // Replacing a raises the counter to 5. The change log is then read from 4 on, so c, which did
    // not change, stays out.
    put_obj(C, "personal", "a", event("a", "20250111T100000Z", "A2"));
    sync("https://mirvak.invalid/ns/sync/4", ms);
    EXPECT_EQ(hrefs(ms), (std::vector<std::string>{base + "a.ics"}));
  }
  // A token this collection never issued (beyond its counter) is refused
  // rather than taken as current.
  {
    dav::MultiStatus ms;
    auto refused = sync("https://mirvak.invalid/ns/sync/999", ms);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403u);
    EXPECT_NE(refused->body.find("<D:valid-sync-token/>"), std::string::npos);
    // 5 is the present counter and is accepted, so the refusal starts right above it and not at
    // the counter itself.
    EXPECT_EQ(sync("https://mirvak.invalid/ns/sync/5", ms), std::nullopt);
  }
  // A change log that no longer reaches back to the token.
  {
    // The lambda captures nothing and takes the database as a parameter, so the coroutine frame
    // holds its own handle and does not depend on the temporary lambda object.
    auto r = run([](kv::Database db) -> boost::asio::awaitable<kv::Result<void>> {
      co_return co_await db.run([&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<void>> {
        // Removes the records of changes 1 to 4 and keeps the fifth. The collection and its
        // counter are left alone, as if old entries had been trimmed from the log.
        for (std::uint64_t seq = 1; seq <= 4; ++seq)
          tr.clear(store::Keyspace::dav_change(T, A, "cal", "personal", seq));
        co_return kv::Result<void>{};
      });
    }(db_));
    ASSERT_TRUE(r);
    dav::MultiStatus ms;
    // From token 2 the client would need changes 3 and 4, which are gone. Answering with change 5
    // alone would hide the removal of b, so the client is refused and has to sync from the start.
    auto refused = sync("https://mirvak.invalid/ns/sync/2", ms);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403u);
    EXPECT_EQ(refused->body,
              "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:error xmlns:D=\"DAV:\"><D:valid-sync-token/></D:error>");
  }
}

// A collection deleted and made again under its name counts from 0 again:
// a token of its first life is refused, even once the second life's
// counter has passed it, and a token of another collection too.
TEST_F(DavReportStoreTest, TokensOfAnotherLifeAreRefused) {
  const DavKind C = DavKind::Calendar;
  auto sync = [&](std::optional<std::string> token, dav::MultiStatus& ms) {
    SyncReport req{dav::PropRequest{dav::PropRequest::Kind::Prop, {dav::PropName::make(dav::kNsDav, "getetag")}},
                   std::move(token)};
    return run(sync_collection(store_, target(C, "life"), req, ms));
  };
  // "<D:sync-token>" is 14 characters long, so the text starts right behind the tag. The tag has
  // to be present, since the position found is not checked.
  auto token_of = [](const dav::MultiStatus& ms) {
    const std::string xml = ms.to_xml();
    const auto open = xml.find("<D:sync-token>") + 14;
    return xml.substr(open, xml.find("</D:sync-token>") - open);
  };
  make(C, "life");
  dav::MultiStatus empty;
  ASSERT_EQ(sync(std::nullopt, empty), std::nullopt);
  // The token of an empty collection, with counter 0. It is the hardest one to tell apart by
  // number, because no later counter lies below it.
  const std::string at_start = token_of(empty);
  put_obj(C, "life", "a", event("a", "20250110T100000Z", "A"));
  put_obj(C, "life", "b", event("b", "20250110T100000Z", "B"));
  dav::MultiStatus first;
  ASSERT_EQ(sync(std::nullopt, first), std::nullopt);
  const std::string old_token = token_of(first);
  // Read from the store, as each creation gives the collection a new value that the test cannot
  // know beforehand.
  const auto life = ok(run(store_.dav_get_collection(T, A, C, "life")))->incarnation;
  EXPECT_EQ(old_token, "https://mirvak.invalid/ns/sync/" + life + "/2");

  ok(run(store_.dav_delete_collection(T, A, C, "life")));
  make(C, "life");
  // Three writes bring the second life to counter 3, past the 2 of the old token. A comparison of
  // the counters alone would now accept that token and leave out changes the client has not seen.
  for (const char* n : {"c", "d", "e"}) put_obj(C, "life", n, event(n, "20250110T100000Z", n));
  dav::MultiStatus now;
  ASSERT_EQ(sync(std::nullopt, now), std::nullopt);
  const std::string new_token = token_of(now);
  EXPECT_NE(new_token, old_token);
  EXPECT_TRUE(new_token.ends_with("/3"));
  make(C, "other");
  for (const char* n : {"f", "g", "h", "i"}) put_obj(C, "other", n, event(n, "20250110T100000Z", n));
  dav::MultiStatus other;
  // No property is asked for, because only the token of this answer is used.
  ASSERT_EQ(run(sync_collection(store_, target(C, "other"),
                                SyncReport{dav::PropRequest{dav::PropRequest::Kind::Prop, {}}, std::nullopt}, other)),
            std::nullopt);
  const std::string legacy_form = "https://mirvak.invalid/ns/sync/2";
  // The tokens come from the first life, from its empty start, from another collection, and in the
  // form without an incarnation. The last one names a counter within range, yet is refused because
  // this collection has an incarnation, unlike the old record in the test above.
  for (const std::string& stale : {old_token, at_start, token_of(other), legacy_form}) {
    dav::MultiStatus ms;
    auto refused = sync(stale, ms);
    ASSERT_TRUE(refused) << stale;
    EXPECT_EQ(refused->status, 403u) << stale;
    EXPECT_NE(refused->body.find("<D:valid-sync-token/>"), std::string::npos) << stale;
  }
  dav::MultiStatus current;
  // The refusals changed nothing: the token issued before them is still current and comes back
  // unchanged.
  EXPECT_EQ(sync(new_token, current), std::nullopt);
  EXPECT_TRUE(current.responses().empty());
  EXPECT_EQ(token_of(current), new_token);
}

// The whole REPORT by target and request kind.
TEST_F(DavReportStoreTest, AnswersByTargetAndRequest) {
  make(DavKind::Calendar, "personal");
  put_obj(DavKind::Calendar, "personal", "jan", event("a", "20250110T100000Z", "A"));
  // Asks for displayname as well, which is not computed for an object. The checks on strict
  // selection depend on this name being asked for and missing.
  const std::string multiget = "<C:calendar-multiget" + kNs +
                               "><D:prop><D:getetag/><D:displayname/></D:prop>"
                               "<D:href>/dav/calendars/alice@example.com/personal/jan.ics</D:href>"
                               "</C:calendar-multiget>";
  const std::string sync =
      "<D:sync-collection" + kNs + "><D:sync-token/><D:prop><D:getetag/></D:prop></D:sync-collection>";
  const std::string freebusy =
      "<C:free-busy-query" + kNs +
      "><C:time-range start=\"20250101T000000Z\" end=\"20250201T000000Z\"/></C:free-busy-query>";
  // std::get throws if the path is not accepted, so a wrong path in this test stops it at once.
  auto url = [](const std::string& path) { return std::get<dav::DavUrl>(dav::parse_path(path)); };
  const auto home = url("/dav/calendars/alice@example.com/");
  const auto coll = url("/dav/calendars/alice@example.com/personal/");
  const auto obj = url("/dav/calendars/alice@example.com/personal/jan.ics");
  const auto root = url("/dav");
  const auto principal = url("/dav/principals/alice@example.com/");
  // Stands in for the real free-busy answer and echoes what it was given. The body then shows
  // which range and collection answer() passed on, with no collection for the home.
  const FreeBusyHandler fb = [](const FreeBusyReport& r,
                                std::optional<std::string> c) -> boost::asio::awaitable<http::Response> {
    co_return http::Response::text(200, "free-busy " + r.start + " " + c.value_or("(home)"));
  };
  struct Case {
    const char* what;
    // Refers to the URLs declared above instead of copying them, so they have to live as long as
    // the table.
    const dav::DavUrl& target;
    std::string body;
    bool strict;
    unsigned status;
    std::string contains;
  };
  const std::string jan_href = "<D:href>/dav/calendars/alice@example.com/personal/jan.ics</D:href>";
  const std::string life = ok(run(store_.dav_get_collection(T, A, DavKind::Calendar, "personal")))->incarnation;
  // Queries work at all three scopes, multiget and sync on a collection alone, and free-busy on a
  // collection or the home. Roots and principals are refused whatever the body. The messages
  // differ for an object and for the home, so the client learns which side it missed.
  const std::vector<Case> cases = {
      {"root", root, kInJanuary, false, 400, "REPORT targets a collection, a collection home or one object"},
      {"principal", principal, kInJanuary, false, 400, "REPORT targets a collection, a collection home or one object"},
      {"query on a collection", coll, kInJanuary, false, 207, jan_href},
      {"query on an object", obj, kInJanuary, false, 207, jan_href},
      {"query on the home", home, kInJanuary, false, 207, jan_href},
      {"multiget on a collection", coll, multiget, false, 207, jan_href},
      {"multiget on an object", obj, multiget, false, 400, "that REPORT targets a collection, not one object"},
      {"multiget on the home", home, multiget, false, 400,
       "that REPORT targets one collection, not the collection home"},
      {"sync on a collection", coll, sync, false, 207, "<D:sync-token>https://mirvak.invalid/ns/sync/" + life + "/1</D:sync-token>"},
      {"sync on an object", obj, sync, false, 400, "that REPORT targets a collection, not one object"},
      {"sync on the home", home, sync, false, 400, "that REPORT targets one collection, not the collection home"},
      {"free-busy on a collection", coll, freebusy, false, 200, "free-busy 20250101T000000Z personal"},
      {"free-busy on the home", home, freebusy, false, 200, "free-busy 20250101T000000Z (home)"},
      {"free-busy on an object", obj, freebusy, false, 400, "that REPORT targets a collection, not one object"},
      {"a PROPFIND body", coll, "<D:propfind xmlns:D=\"DAV:\"/>", false, 400, "that body is not a REPORT request"},
      {"strict selection: asked-for names only", coll, multiget, true, 207, "<D:displayname/>"},
  };
  // Without strict selection only what was computed is written.
  EXPECT_EQ(run(answer(store_, T, A, coll, multiget, false, fb)).body.find("displayname"), std::string::npos);
  for (const auto& c : cases) {
    // The last column decides strict selection. With it the displayname that was asked for shows
    // up in the answer even though it has no value.
    auto r = run(answer(store_, T, A, c.target, c.body, c.strict, fb));
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    EXPECT_NE(r.body.find(c.contains), std::string::npos) << c.what << ": " << r.body;
    if (r.status == 207) {
      EXPECT_EQ(*r.headers.get("Content-Type"), "application/xml; charset=utf-8");
    }
  }
}

}  // namespace
}  // namespace mirvak::davd::report
