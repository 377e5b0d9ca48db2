// DAV request bodies: the requests they make and the refusals, limits
// included.
#include "dav/xml.hpp"

#include <gtest/gtest.h>

namespace mirvak::dav {
namespace {

// Joined to a lone comment below, this gives a body that has a declaration but no root element,
// which is reported as empty and not as malformed.
constexpr const char* kHead = R"(<?xml version="1.0" encoding="utf-8"?>)";

// Turns either outcome into one string, so a table can compare it directly. A body that parses
// gives "(parsed)", which equals none of the expected messages.
std::string error_of(std::string_view body) {
  auto r = parse_request(body);
  if (auto* e = std::get_if<DavXmlError>(&r)) return e->message;
  return "(parsed)";
}

// Throws on a refused body, so the test fails with the parser's own message. If the body parsed as
// another kind of request, std::get throws as well, so each use also checks the request type.
template <class T>
T request_of(std::string_view body) {
  auto r = parse_request(body);
  if (auto* e = std::get_if<DavXmlError>(&r)) throw std::runtime_error(e->message);
  return std::get<T>(std::get<DavRequest>(r));
}

// The loops start at 1 because the root is the first open element: nested(64) is the propfind with
// 63 x elements inside it, exactly at the limit, and nested(65) is one over.
std::string nested(std::size_t depth) {
  std::string s = R"(<D:propfind xmlns:D="DAV:">)";
  for (std::size_t i = 1; i < depth; ++i) s += "<x>";
  for (std::size_t i = 1; i < depth; ++i) s += "</x>";
  return s + "</D:propfind>";
}

TEST(DavXml, RefusesHostileAndMalformedBodies) {
  // The namespace declaration counts towards the limit: 64 plain attributes and xmlns:D make 65,
  // one more than allowed.
  std::string many_attrs = "<D:propfind xmlns:D=\"DAV:\"";
  for (int i = 0; i < 64; ++i) many_attrs += " a" + std::to_string(i) + "=\"v\"";
  many_attrs += "/>";
  // The 100000 siblings and the root make 100001 elements. They are siblings and not nested, so
  // the depth stays at 2 and the element limit is the one that is hit.
  std::string many_elements = R"(<D:propfind xmlns:D="DAV:">)";
  for (int i = 0; i < 100000; ++i) many_elements += "<a/>";
  many_elements += "</D:propfind>";
  // One href over the limit. With the root that is 50002 elements, well under 100000, so the error
  // can only come from the href count.
  std::string many_hrefs = R"(<C:calendar-multiget xmlns:D="DAV:" xmlns:C="urn:ietf:params:xml:ns:caldav">)";
  for (int i = 0; i < 50001; ++i) many_hrefs += "<D:href>/h</D:href>";
  many_hrefs += "</C:calendar-multiget>";
  // The body both declares entities and uses one. The expected message is the DOCTYPE one, so the
  // refusal comes at the declaration, before &lol2; is reached.
  const std::string laughs =
      R"(<?xml version="1.0"?><!DOCTYPE lolz [<!ENTITY lol "lol"><!ENTITY lol2 "&lol;&lol;&lol;&lol;">]>)"
      R"(<D:propfind xmlns:D="DAV:"><D:prop>&lol2;</D:prop></D:propfind>)";
  // Several rows fix which check wins. The body of 1048577 spaces is blank and also one byte too
  // long, and must be reported as too long. An undeclared prefix is not a syntax error: the root
  // comes out with an empty namespace, as {}propfind. A time-range inside another element does not
  // count for free-busy-query, even with both attributes. The rows with 1025 and 65537 characters
  // are each one byte over their limit.
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {"", "empty request body"},
      {" \r\n\t ", "empty request body"},
      {std::string(kHead) + "<!-- nothing -->", "empty request body"},
      {std::string(1048577, ' '), "request body exceeds 1048576 bytes"},
      {laughs, "DOCTYPE is not accepted"},
      {R"(<!DOCTYPE x SYSTEM "file:///etc/passwd"><x/>)", "DOCTYPE is not accepted"},
      {R"(<D:propfind xmlns:D="DAV:">&nbsp;</D:propfind>)", "entity reference &nbsp; is not accepted"},
      {"not xml at all", "(malformed)"},
      {R"(<D:propfind xmlns:D="DAV:"><D:prop></D:propfind>)", "(malformed)"},
      {R"(<propfind xmlns="DAV:"><prop><bar:foo xmlns:bar=""/></prop></propfind>)", "(malformed)"},
      {many_attrs, "an element carries more than 64 attributes"},
      {nested(65), "element nesting exceeds 64"},
      {nested(10000), "element nesting exceeds 64"},
      {many_elements, "document exceeds 100000 elements"},
      {many_hrefs, "more than 50000 hrefs"},
      {R"(<D:propfind><D:prop/></D:propfind>)", "unsupported request: {}propfind"},
      {R"(<lock xmlns="DAV:"/>)", "unsupported request: {DAV:}lock"},
      {R"(<C:free-busy-query xmlns:C="urn:ietf:params:xml:ns:caldav"><C:time-range start="x"/></C:free-busy-query>)",
       "free-busy-query needs a time-range with both start and end"},
      {R"(<C:free-busy-query xmlns:C="urn:ietf:params:xml:ns:caldav"><a><C:time-range start="x" end="y"/></a></C:free-busy-query>)",
       "free-busy-query needs a time-range with both start and end"},
      {R"(<C:calendar-query xmlns:C="urn:ietf:params:xml:ns:caldav"><C:filter><C:text-match>)" +
           std::string(1025, 'a') + "</C:text-match></C:filter></C:calendar-query>",
       "filter exceeds the text-match length limit"},
      {R"(<C:calendar-query xmlns:C="urn:ietf:params:xml:ns:caldav"><C:timezone>)" + std::string(65537, 'z') +
           "</C:timezone></C:calendar-query>",
       "calendar-timezone exceeds 65536 bytes"},
  };
  for (const auto& c : cases) {
    const std::string got = error_of(c.body);
    // The text after "malformed XML: " is left open, since it depends on the kind of syntax error.
    // The other messages are compared whole because clients receive them. The printed body is cut
    // at 120 characters, as some are a megabyte long.
    if (c.error == "(malformed)") EXPECT_TRUE(got.starts_with("malformed XML: ")) << got;
    else EXPECT_EQ(got, c.error) << c.body.substr(0, 120);
  }
  // The accepted side of the depth limit. It also shows that unknown elements inside a propfind
  // are passed over and not refused.
  EXPECT_EQ(error_of(nested(64)), "(parsed)");
}

TEST(DavXml, PropfindChoosesWhatIsAsked) {
  using Kind = PropRequest::Kind;
  // An empty propfind means AllProp, but an empty prop element means Prop with no names. When
  // allprop and prop both appear, prop wins. Only the direct children of prop are names: the comp
  // inside calendar-data must not become a third one.
  struct Case {
    std::string body;
    Kind kind;
    std::vector<PropName> names;
  } cases[] = {
      {R"(<D:propfind xmlns:D="DAV:"/>)", Kind::AllProp, {}},
      {R"(<propfind xmlns="DAV:"><prop/></propfind>)", Kind::Prop, {}},
      {R"(<propfind xmlns="DAV:"><propname/></propfind>)", Kind::NamesOnly, {}},
      {R"(<propfind xmlns="DAV:"><allprop/><include><x:a xmlns:x="X"/><getetag/></include></propfind>)",
       Kind::AllProp, {PropName::make("X", "a"), PropName::make("DAV:", "getetag")}},
      {R"(<propfind xmlns="DAV:"><allprop/><prop><getetag/></prop></propfind>)", Kind::Prop,
       {PropName::make("DAV:", "getetag")}},
      {R"(<D:propfind xmlns:D="DAV:" xmlns:C="urn:ietf:params:xml:ns:caldav"><D:prop><C:calendar-data><C:comp name="VEVENT"/></C:calendar-data><D:displayname/></D:prop></D:propfind>)",
       Kind::Prop, {PropName::make(kNsCalDav, "calendar-data"), PropName::make("DAV:", "displayname")}},
  };
  for (const auto& c : cases) {
    auto p = request_of<Propfind>(c.body);
    EXPECT_EQ(p.props.kind, c.kind) << c.body;
    EXPECT_EQ(p.props.names, c.names) << c.body;
  }
  PropRequest some{Kind::Prop, {PropName::make("DAV:", "getetag")}};
  EXPECT_TRUE(some.wants("DAV:", "getetag"));
  EXPECT_FALSE(some.wants("DAV:", "displayname"));
}

TEST(DavXml, UpdatesCollectionsAndReports) {
  // Four properties are set, in document order. The x:child inside x:split must not add a fifth.
  auto up = request_of<PropertyUpdate>(
      R"(<D:propertyupdate xmlns:D="DAV:" xmlns:x="X"><D:set><D:prop><D:displayname>  Work  </D:displayname>)"
      R"(<x:split>a<x:child/>b</x:split><x:empty/><x:amp>&amp;&#65;</x:amp></D:prop></D:set>)"
      R"(<D:remove><D:prop><x:old/></D:prop></D:remove></D:propertyupdate>)");
  // ASSERT and not EXPECT, because the lines below index into the vector.
  ASSERT_EQ(up.set.size(), 4u);
  // White space around a property value is trimmed: "  Work  " is stored as "Work".
  EXPECT_EQ(up.set[0], (std::pair{PropName::make("DAV:", "displayname"), std::string("Work")}));
  // The text on both sides of a child element is joined into one value, "a" and "b" giving "ab".
  EXPECT_EQ(up.set[1].second, "ab");
  // An empty element still makes an entry with an empty value, so that setting a property to
  // nothing differs from not naming it.
  EXPECT_EQ(up.set[2], (std::pair{PropName::make("X", "empty"), std::string()}));
  // The predefined entities and character references are decoded: &amp; gives "&" and &#65; gives
  // "A". Only undefined entities such as &nbsp; are refused.
  EXPECT_EQ(up.set[3].second, "&A");
  EXPECT_EQ(up.remove, std::vector<PropName>{PropName::make("X", "old")});

  auto mk = request_of<MakeCollection>(
      R"(<C:mkcalendar xmlns:D="DAV:" xmlns:C="urn:ietf:params:xml:ns:caldav"><D:set><D:prop>)"
      R"(<D:displayname>Team</D:displayname><C:supported-calendar-component-set><C:comp name="vevent"/>)"
      R"(<C:comp name="VEVENT"/><C:comp name=" vtodo "/></C:supported-calendar-component-set></D:prop></D:set></C:mkcalendar>)");
  // Component names are trimmed, put in upper case and kept once each: "vevent" and "VEVENT"
  // become one entry, and " vtodo " becomes "VTODO".
  EXPECT_EQ(mk.components, (std::vector<std::string>{"VEVENT", "VTODO"}));
  EXPECT_EQ(mk.display_name, "Team");

  auto mg = request_of<Multiget>(
      R"(<C:calendar-multiget xmlns:D="DAV:" xmlns:C="urn:ietf:params:xml:ns:caldav"><D:prop><D:getetag/></D:prop>)"
      R"(<D:href>/a</D:href><D:href>/b<x/>/c</D:href></C:calendar-multiget>)");
  // Unlike a property value, href text is not joined across a child element: "/b<x/>/c" gives two
  // hrefs.
  EXPECT_EQ(mg.hrefs, (std::vector<std::string>{"/a", "/b", "/c"}));

  // A limit that is not an unsigned number is dropped and the request still parses, as if no limit
  // had been sent. A leading plus sign is accepted.
  for (auto [text, want] : std::vector<std::pair<std::string, std::optional<std::uint64_t>>>{
           {"25", 25}, {"+25", 25}, {"-1", std::nullopt}, {"many", std::nullopt}}) {
    auto sc = request_of<SyncCollection>(
        R"(<D:sync-collection xmlns:D="DAV:"><D:sync-token>http://x/ns/sync/4</D:sync-token><D:limit><D:nresults>)" +
        text + "</D:nresults></D:limit><D:prop/></D:sync-collection>");
    EXPECT_EQ(sc.limit, want) << text;
    EXPECT_EQ(sc.sync_token, "http://x/ns/sync/4");
  }
  // An empty token (a first synchronisation, as RFC 6578 writes it) takes
  // no text from the elements after it.
  for (const std::string& body : {
           std::string(R"(<D:sync-collection xmlns:D="DAV:"><D:sync-token/><D:sync-level>1</D:sync-level>)"
                       R"(<D:prop><D:getetag/></D:prop></D:sync-collection>)"),
           std::string(R"(<D:sync-collection xmlns:D="DAV:"><D:sync-token/><D:limit><D:nresults>5</D:nresults>)"
                       R"(</D:limit><D:prop/></D:sync-collection>)")}) {
    auto sc = request_of<SyncCollection>(body);
    // The "1" of sync-level or the "5" of nresults would show up here if the empty token were
    // still waiting for text. The result is no token, not an empty string.
    EXPECT_EQ(sc.sync_token, std::nullopt) << body;
  }
  // The same rule for hrefs: the empty href adds nothing, and the later text directly under the
  // root must not be taken for its content.
  auto mg_empty = request_of<Multiget>(
      R"(<C:calendar-multiget xmlns:D="DAV:" xmlns:C="urn:ietf:params:xml:ns:caldav"><D:href/><D:prop><D:getetag/>)"
      R"(</D:prop>text</C:calendar-multiget>)");
  EXPECT_TRUE(mg_empty.hrefs.empty());

  auto q = request_of<Query>(
      R"(<C:calendar-query xmlns:D="DAV:" xmlns:C="urn:ietf:params:xml:ns:caldav"><D:prop><D:getetag/></D:prop>)"
      R"(<C:filter><C:comp-filter name="VCALENDAR"><C:comp-filter name="VEVENT"><C:prop-filter name="SUMMARY">)"
      R"(<C:text-match collation="i;ascii-casemap">)" + std::string(1024, 'm') +
      R"(</C:text-match></C:prop-filter></C:comp-filter></C:comp-filter></C:filter><C:timezone> TZ </C:timezone></C:calendar-query>)");
  // A calendar-query root leaves the address book flag unset.
  EXPECT_FALSE(q.filter.address_book);
  ASSERT_EQ(q.filter.root.children.size(), 1u);
  // The root is the filter element itself, so the path goes down through VCALENDAR, VEVENT and the
  // SUMMARY prop-filter to the text-match.
  const auto& tm = q.filter.root.children[0].children[0].children[0].children[0];
  EXPECT_EQ(tm.name, "text-match");
  // Exactly 1024 bytes is still allowed; the refusal table has the case of 1025.
  EXPECT_EQ(tm.text.size(), 1024u);
  // The time zone text keeps its outer spaces, unlike a display name.
  EXPECT_EQ(q.timezone, " TZ ");

  auto fb = request_of<FreeBusyQuery>(
      R"(<C:free-busy-query xmlns:C="urn:ietf:params:xml:ns:caldav"><C:time-range start="20260101T000000Z" END="20260102T000000Z"/></C:free-busy-query>)");
  // The values are handed on as written, without being read as times. The body spells the second
  // attribute END, so attribute names match in either case.
  EXPECT_EQ(fb.start, "20260101T000000Z");
  EXPECT_EQ(fb.end, "20260102T000000Z");
}

}  // namespace
}  // namespace mirvak::dav
