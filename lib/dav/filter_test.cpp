// The query filter builder, fed by the request-body reader.
#include "dav/filter.hpp"

#include <gtest/gtest.h>

namespace mirvak::dav {
namespace {

// Wraps a filter fragment in a complete query request. The root binds the prefixes D, C and A
// together, so a fragment can mix CalDAV and CardDAV elements whatever root is chosen. There is no
// default namespace, so an element written without a prefix is in no namespace, which is how
// Refusals gets "{}comp-filter".
std::string body(std::string_view filter, std::string_view root = "C:calendar-query") {
  std::string b = "<?xml version=\"1.0\"?><";
  b += root;
  b += " xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\" xmlns:A=\"urn:ietf:params:xml:ns:carddav\">";
  b += "<D:prop><D:getetag/></D:prop>";
  b += filter;
  b += "</";
  b += root;
  b += ">";
  return b;
}

// Takes the text through both stages, parse_request and then build_filter, and returns a refusal
// from either one through the same error channel. The root has to name a query: for another kind
// of request std::get throws std::bad_variant_access, which fails the test.
std::expected<Filter, DavXmlError> build(std::string_view filter, std::string_view root = "C:calendar-query") {
  auto r = parse_request(body(filter, root));
  if (auto* e = std::get_if<DavXmlError>(&r)) return std::unexpected(*e);
  return build_filter(std::get<Query>(std::get<DavRequest>(r)).filter);
}

// Writes n opening tags and then n closing tags, giving a chain n levels deep. With n = 17 the
// element count stays far below 128, so the depth limit is the one that trips.
std::string nested(std::string_view open, std::string_view close, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += open;
  for (int i = 0; i < n; ++i) s += close;
  return s;
}

// Puts n complete elements side by side, so the count grows while the depth stays the same. With n
// = 129 this isolates the element count limit.
std::string siblings(std::string_view one, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += one;
  return s;
}

TEST(DavFilter, Refusals) {
  using K = DavXmlError::Kind;
  struct Case {
    std::string filter;
    std::string_view root;
    K kind;
    std::string message;
  };
  // Messages name an element by its namespace URI in braces and its local name, not by the prefix
  // the request used.
  const std::string cal = "{urn:ietf:params:xml:ns:caldav}";
  const std::string card = "{urn:ietf:params:xml:ns:carddav}";
  // The grammar cases put an element under a parent that does not accept it, so the same local
  // name can be refused here and accepted in AttributesAndTree. A refused collation is quoted
  // untrimmed, hence the two spaces before "i;basic", while a refused match-type is reported
  // without its value.
  const std::vector<Case> cases = {
      {"<A:filter><C:comp-filter name=\"VCARD\"/></A:filter>", "A:addressbook-query", K::UnsupportedFilterElement,
       "unsupported filter element: " + cal + "comp-filter"},
      {"<A:filter><A:comp-filter name=\"VCARD\"/></A:filter>", "A:addressbook-query", K::UnsupportedFilterElement,
       "unsupported filter element: " + card + "comp-filter"},
      {"<C:filter><C:prop-filter name=\"SUMMARY\"/></C:filter>", "C:calendar-query", K::UnsupportedFilterElement,
       "unsupported filter element: " + cal + "prop-filter"},
      {"<C:filter><C:comp-filter name=\"VCALENDAR\"><C:filter/></C:comp-filter></C:filter>", "C:calendar-query",
       K::UnsupportedFilterElement, "unsupported filter element: " + cal + "filter"},
      {"<C:filter><C:comp-filter name=\"VCALENDAR\"><C:param-filter name=\"X\"/></C:comp-filter></C:filter>",
       "C:calendar-query", K::UnsupportedFilterElement, "unsupported filter element: " + cal + "param-filter"},
      {"<C:filter><D:href>x</D:href></C:filter>", "C:calendar-query", K::UnsupportedFilterElement,
       "unsupported filter element: {DAV:}href"},
      {"<C:filter><comp-filter name=\"VCALENDAR\"/></C:filter>", "C:calendar-query", K::UnsupportedFilterElement,
       "unsupported filter element: {}comp-filter"},
      {"<C:filter><C:comp-filter name=\"VCALENDAR\"><C:comp-filter name=\"VEVENT\"><C:prop-filter name=\"UID\">"
       "<C:text-match><C:is-not-defined/></C:text-match></C:prop-filter></C:comp-filter></C:comp-filter></C:filter>",
       "C:calendar-query", K::UnsupportedFilterElement, "unsupported filter element: " + cal + "is-not-defined"},
      {"<C:filter><C:comp-filter name=\"VCALENDAR\"><C:comp-filter name=\"VEVENT\"><C:prop-filter name=\"UID\">"
       "<C:param-filter name=\"X\"><C:time-range start=\"20250101T000000Z\"/></C:param-filter></C:prop-filter>"
       "</C:comp-filter></C:comp-filter></C:filter>",
       "C:calendar-query", K::UnsupportedFilterElement, "unsupported filter element: " + cal + "time-range"},
      {"<C:filter><C:comp-filter name=\"VCALENDAR\"><C:comp-filter name=\"VEVENT\"><C:prop-filter name=\"UID\">"
       "<C:text-match match-type=\"regex\">a</C:text-match></C:prop-filter></C:comp-filter></C:comp-filter>"
       "</C:filter>",
       "C:calendar-query", K::UnsupportedFilterElement, "unsupported filter element: " + cal + "text-match match-type"},
      {"<A:filter><A:prop-filter name=\"FN\"><A:text-match collation=\" i;basic \">a</A:text-match></A:prop-filter>"
       "</A:filter>",
       "A:addressbook-query", K::UnsupportedCollation, "unsupported collation:  i;basic "},
      // Limits: 128 elements, 16 open at once, 1024 bytes of match text.
      {"<C:filter>" + siblings("<C:comp-filter name=\"VTODO\"/>", 129) + "</C:filter>", "C:calendar-query",
       K::FilterLimit, "filter exceeds the filter element count limit"},
      {"<C:filter>" + nested("<C:comp-filter name=\"VCALENDAR\">", "</C:comp-filter>", 17) + "</C:filter>",
       "C:calendar-query", K::FilterLimit, "filter exceeds the filter nesting depth limit"},
      {"<A:filter><A:prop-filter name=\"FN\"><A:text-match>" + std::string(1025, 'x') +
           "</A:text-match></A:prop-filter></A:filter>",
       "A:addressbook-query", K::FilterLimit, "filter exceeds the text-match length limit"},
      // A DAV element is refused before it is counted.
      {"<C:filter>" + siblings("<C:comp-filter name=\"VTODO\"/>", 128) + "<D:prop/></C:filter>", "C:calendar-query",
       K::UnsupportedFilterElement, "unsupported filter element: {DAV:}prop"},
  };
  for (const auto& c : cases) {
    auto f = build(c.filter, c.root);
    // This has to be an ASSERT, because calling error() on an expected that holds a value is
    // undefined. The filter is cut to 200 characters since the 129-element case alone runs to more
    // than 3,700.
    ASSERT_FALSE(f.has_value()) << c.filter.substr(0, 200);
    EXPECT_EQ(f.error().kind, c.kind) << c.filter.substr(0, 200);
    EXPECT_EQ(f.error().message, c.message) << c.filter.substr(0, 200);
  }
}

// The accepting side of the limits in Refusals: 128 elements pass and 129 fail, 16 levels pass and
// 17 fail, 1024 bytes pass and 1025 fail. The filter element itself is not counted, or 128
// children would already be too many.
TEST(DavFilter, LimitsAreInclusive) {
  EXPECT_TRUE(build("<C:filter>" + siblings("<C:comp-filter name=\"VTODO\"/>", 128) + "</C:filter>"));
  auto deep =
      build("<C:filter>" + nested("<C:comp-filter name=\"VCALENDAR\">", "</C:comp-filter>", 16) + "</C:filter>");
  ASSERT_TRUE(deep);
  // Points into the tree owned by deep, which has to outlive the walk below.
  const CompFilter* c = &deep->comps.at(0);
  // Starts at 1 because c already stands on the first level; 15 steps down then give 16.
  int depth = 1;
  while (!c->comps.empty()) c = &c->comps[0], ++depth;
  EXPECT_EQ(depth, 16);
  auto text = build("<A:filter><A:prop-filter name=\"FN\"><A:text-match>" + std::string(1024, 'x') +
                        "</A:text-match></A:prop-filter></A:filter>",
                    "A:addressbook-query");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->props.at(0).text_matches.at(0).text.size(), 1024u);
}

TEST(DavFilter, NarrowingAndFlavour) {
  struct Case {
    std::string filter;
    std::string_view root;
    bool narrowing, carddav, anyof;
  };
  // A bare VCALENDAR does not narrow, whatever its letter case, but a child component,
  // is-not-defined or another top-level name such as VTODO does. Either an A:filter element or an
  // addressbook-query root makes the filter a CardDAV one. An A:filter with an absent or
  // unreadable test reads as anyof, whereas with no filter element at all anyof keeps its initial
  // false.
  const std::vector<Case> cases = {
      {"<C:filter><C:comp-filter name=\"vCalendar\"/></C:filter>", "C:calendar-query", false, false, false},
      {"<C:filter><C:comp-filter name=\"VCALENDAR\"><C:comp-filter name=\"VEVENT\"/></C:comp-filter></C:filter>",
       "C:calendar-query", true, false, false},
      {"<C:filter><C:comp-filter name=\"VCALENDAR\"><C:is-not-defined/></C:comp-filter></C:filter>", "C:calendar-query",
       true, false, false},
      {"<C:filter><C:comp-filter name=\"VTODO\"/></C:filter>", "C:calendar-query", true, false, false},
      {"", "C:calendar-query", false, false, false},
      {"<A:filter/>", "A:addressbook-query", false, true, true},
      {"", "A:addressbook-query", false, true, false},
      {"<A:filter test=\"allof\"><A:prop-filter name=\"FN\"/></A:filter>", "A:addressbook-query", true, true, false},
      {"<A:filter test=\"nonsense\"><A:prop-filter name=\"FN\"/></A:filter>", "A:addressbook-query", true, true, true},
      // A CalDAV filter in an address-book query: its comp-filters parse,
      // and the query is matched as a CardDAV one without prop-filters.
      {"<C:filter><C:comp-filter name=\"VCARD\"><C:is-not-defined/></C:comp-filter></C:filter>", "A:addressbook-query",
       false, true, false},
      {"<A:filter><A:prop-filter name=\"FN\"/></A:filter>", "C:calendar-query", true, true, true},
  };
  for (const auto& c : cases) {
    auto f = build(c.filter, c.root);
    // The streamed part is evaluated only when the assertion fails, so error() is not called on a
    // filter that was built.
    ASSERT_TRUE(f) << c.filter << ": " << f.error().message;
    EXPECT_EQ(f->is_narrowing(), c.narrowing) << c.filter;
    EXPECT_EQ(f->carddav, c.carddav) << c.filter;
    EXPECT_EQ(f->anyof, c.anyof) << c.filter;
  }
}

TEST(DavFilter, AttributesAndTree) {
  // One request that covers repeated elements, attribute values in mixed case and with padding,
  // omitted attributes, and a CardDAV comp-filter nested in a CalDAV one.
  auto f = build(
      "<C:filter><C:comp-filter name=\"VCALENDAR\"><C:comp-filter name=\"VEVENT\">"
      "<C:time-range start=\"20250101T000000Z\"/><C:time-range start=\"20260101T000000Z\" end=\"20270101\"/>"
      "<C:prop-filter name=\"SUMMARY\"><C:text-match collation=\" I;OCTET \" negate-condition=\"YES\" "
      "match-type=\" Starts-With \">Team</C:text-match><C:text-match negate-condition=\"no\">x</C:text-match>"
      "<C:param-filter name=\"LANGUAGE\"><C:text-match>en</C:text-match><C:text-match>de</C:text-match>"
      "</C:param-filter></C:prop-filter>"
      "<C:prop-filter name=\"DESCRIPTION\" test=\"anyof\"><C:is-not-defined/></C:prop-filter>"
      "<A:comp-filter name=\"VALARM\"/><C:comp-filter/>"
      "</C:comp-filter></C:comp-filter></C:filter>");
  ASSERT_TRUE(f) << f.error().message;
  const CompFilter& ev = f->comps.at(0).comps.at(0);
  EXPECT_EQ(ev.name, "VEVENT");
  // The second time-range replaces the first as a whole. Its end, "20270101", has no time part and
  // is still kept, because the builder stores bounds as raw text.
  EXPECT_EQ(ev.time_range, (TimeRange{"20260101T000000Z", "20270101"}));
  ASSERT_EQ(ev.props.size(), 2u);
  const PropFilter& summary = ev.props[0];
  // Without a test attribute a CalDAV prop-filter combines its conditions as allof; the CardDAV
  // one further down defaults to anyof.
  EXPECT_FALSE(summary.anyof);
  ASSERT_EQ(summary.text_matches.size(), 2u);
  // Padding and letter case in the attributes are ignored: " I;OCTET " reads as Octet, "YES" as
  // true and " Starts-With " as StartsWith.
  EXPECT_EQ(summary.text_matches[0], (TextMatch{"Team", true, Collation::Octet, MatchType::StartsWith}));
  // With collation and match-type omitted, a CalDAV text-match gets AsciiCasemap and Contains.
  EXPECT_EQ(summary.text_matches[1], (TextMatch{"x", false, Collation::AsciiCasemap, MatchType::Contains}));
  ASSERT_EQ(summary.params.size(), 1u);
  // A param-filter holds a single text-match, so "de" has replaced "en", while the prop-filter
  // above kept both of its own.
  EXPECT_EQ(summary.params[0].text_match->text, "de");
  EXPECT_TRUE(ev.props[1].is_not_defined);
  EXPECT_TRUE(ev.props[1].anyof);
  // The A:comp-filter is accepted inside a CalDAV comp-filter, although Refusals shows one refused
  // directly under A:filter.
  ASSERT_EQ(ev.comps.size(), 2u);
  EXPECT_EQ(ev.comps[0].name, "VALARM");
  // A comp-filter without a name attribute is not an error; its name is left empty.
  EXPECT_EQ(ev.comps[1].name, "");

  auto card = build(
      "<A:filter><A:prop-filter name=\"EMAIL\"><A:text-match>x</A:text-match></A:prop-filter>"
      "</A:filter>",
      "A:addressbook-query");
  ASSERT_TRUE(card);
  EXPECT_TRUE(card->props.at(0).anyof);
  // The default collation depends on the flavour: UnicodeCasemap for this CardDAV text-match,
  // AsciiCasemap for the CalDAV one above.
  EXPECT_EQ(card->props.at(0).text_matches.at(0).collation, Collation::UnicodeCasemap);
}

// Where a test value is readable, the default passed in is its opposite, so the result can only
// come from reading the value. "either" is unreadable and falls back to the default.
TEST(DavFilter, AttributeReaders) {
  EXPECT_EQ(parse_collation("\ti;Unicode-Casemap "), Collation::UnicodeCasemap);
  EXPECT_EQ(parse_collation("i;ascii-numeric"), std::nullopt);
  EXPECT_EQ(parse_match_type("EQUALS"), MatchType::Equals);
  EXPECT_EQ(parse_match_type("ends-with "), MatchType::EndsWith);
  EXPECT_EQ(parse_match_type("like"), std::nullopt);
  EXPECT_TRUE(test_of(std::nullopt, true));
  EXPECT_FALSE(test_of(" AllOf ", true));
  EXPECT_TRUE(test_of("anyof", false));
  EXPECT_FALSE(test_of("either", false));
}

// The builder stops at the depth limit whatever depth the tree it is given
// has, so a hand-built tree 10,000 levels deep costs nothing.
TEST(DavFilter, DeepTreeIsRefusedAtTheLimit) {
  // Built by hand and given straight to build_filter, so that no limit in the request parser can
  // step in first.
  RawFilter raw;
  raw.root = FilterNode{std::string(kNsCalDav), "filter", {}, {}, {}};
  FilterNode* n = &raw.root;
  for (int i = 0; i < 10000; ++i) {
    n->children.push_back(FilterNode{std::string(kNsCalDav), "comp-filter", {{"name", "VCALENDAR"}}, {}, {}});
    // The pointer stays valid because each children vector receives exactly one node, so the
    // vector holding n is not reallocated afterwards.
    n = &n->children.back();
  }
  auto f = build_filter(raw);
  ASSERT_FALSE(f);
  // The tree also exceeds 128 elements, but in document order the 17th open level comes first, so
  // depth is the limit reported.
  EXPECT_EQ(f.error().message, "filter exceeds the filter nesting depth limit");
  // Tear the chain down iteratively: the default destructor would recurse.
  while (!raw.root.children.empty()) {
    // The child is moved out before the assignment, which destroys the vector that held it. Each
    // round removes one level, and the nodes destroyed have no children left, so destruction does
    // not recurse.
    FilterNode child = std::move(raw.root.children.back());
    raw.root.children = std::move(child.children);
  }
}

}  // namespace
}  // namespace mirvak::dav
