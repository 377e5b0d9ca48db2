// The multistatus writer: escaping, property selection and prefixes.
#include "dav/multistatus.hpp"

#include <gtest/gtest.h>

namespace mirvak::dav {
namespace {

// Pins the writer by comparing whole XML strings, so the order of elements, the prefixes and the
// escaping are all held fixed. One test puts a single response through the kinds of selection,
// another compares responses written ahead with the same ones built in place, and the last covers
// escaping and sync tokens. `body_of` cuts this opening text off by its length, so a change to the
// root element's declarations has to be made here as well.
const std::string kOpen =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:multistatus xmlns:D=\"DAV:\" "
    "xmlns:C=\"urn:ietf:params:xml:ns:caldav\" xmlns:A=\"urn:ietf:params:xml:ns:carddav\" "
    "xmlns:CS=\"http://calendarserver.org/ns/\">";

// Cuts by length and not by content: the first kOpen.size() characters and the last 16 go,
// whatever they are. A wrong root element is therefore caught by the direct comparisons with
// kOpen, not through this helper.
std::string body_of(std::optional<PropRequest> sel, DavResponse r) {
  MultiStatus ms;
  ms.push(std::move(r));
  std::string xml = ms.selected_by(std::move(sel)).to_xml();
  return xml.substr(kOpen.size(), xml.size() - kOpen.size() - std::string("</D:multistatus>").size());
}

TEST(DavMultiStatus, WritesEntriesUnderEachSelection) {
  MultiStatus empty;
  EXPECT_EQ(empty.to_xml(), kOpen + "</D:multistatus>");

  auto entry = [] {
    DavResponse r("/dav/a&b/");
    // One property in a prefixed namespace, one in a namespace that has no prefix and must be
    // declared on the element, and one not found, which belongs in the 404 propstat.
    r.with_prop("DAV:", "getetag", "\"e\"").with_prop("N", "color", "red").without_prop("DAV:", "owner");
    // The second getetag tells the selections apart: without a selection both are written, under
    // AllProp the first one alone.
    r.with_prop("DAV:", "getetag", "\"dup\"");
    return r;
  };
  using K = PropRequest::Kind;
  const PropName etag = PropName::make("DAV:", "getetag");
  // NamesOnly keeps the tags, drops the values and leaves out the 404 part. Prop with no names
  // still gives an empty D:prop under 200. In the last case getetag is asked for twice and written
  // once, calendar-data is reported 404 although the response never mentioned it, and color and
  // owner are absent because nobody asked.
  struct Case {
    std::optional<PropRequest> sel;
    std::string body;
  } cases[] = {
      {std::nullopt,
       "<D:response><D:href>/dav/a&amp;b/</D:href><D:propstat><D:prop><D:getetag>\"e\"</D:getetag>"
       "<color xmlns=\"N\">red</color><D:getetag>\"dup\"</D:getetag></D:prop><D:status>HTTP/1.1 200 OK</D:status>"
       "</D:propstat><D:propstat><D:prop><D:owner/></D:prop><D:status>HTTP/1.1 404 Not Found</D:status>"
       "</D:propstat></D:response>"},
      {PropRequest{K::AllProp, {}},
       "<D:response><D:href>/dav/a&amp;b/</D:href><D:propstat><D:prop><D:getetag>\"e\"</D:getetag>"
       "<color xmlns=\"N\">red</color></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>"
       "<D:propstat><D:prop><D:owner/></D:prop><D:status>HTTP/1.1 404 Not Found</D:status></D:propstat></D:response>"},
      {PropRequest{K::NamesOnly, {}},
       "<D:response><D:href>/dav/a&amp;b/</D:href><D:propstat><D:prop><D:getetag></D:getetag>"
       "<color xmlns=\"N\"></color></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>"},
      {PropRequest{K::Prop, {}},
       "<D:response><D:href>/dav/a&amp;b/</D:href><D:propstat><D:prop/><D:status>HTTP/1.1 200 OK</D:status>"
       "</D:propstat></D:response>"},
      {PropRequest{K::Prop, {etag, etag, PropName::make(std::string(kNsCalDav), "calendar-data")}},
       "<D:response><D:href>/dav/a&amp;b/</D:href><D:propstat><D:prop><D:getetag>\"e\"</D:getetag></D:prop>"
       "<D:status>HTTP/1.1 200 OK</D:status></D:propstat><D:propstat><D:prop><C:calendar-data/></D:prop>"
       "<D:status>HTTP/1.1 404 Not Found</D:status></D:propstat></D:response>"},
  };
  for (const auto& c : cases) EXPECT_EQ(body_of(c.sel, entry()), c.body);

  DavResponse gone("/x");
  gone.with_prop("DAV:", "getetag", "v");
  // A status of its own takes the place of the propstats: the getetag set above must not appear,
  // even under AllProp.
  gone.status = "HTTP/1.1 404 Not Found";
  EXPECT_EQ(body_of(PropRequest{K::AllProp, {}}, gone),
            "<D:response><D:href>/x</D:href><D:status>HTTP/1.1 404 Not Found</D:status></D:response>");
  EXPECT_EQ(body_of(std::nullopt, DavResponse("/y")), "<D:response><D:href>/y</D:href></D:response>");

  MultiStatus sync;
  // The token is plain text, so the writer escapes it.
  sync.set_sync_token("t<1");
  EXPECT_EQ(sync.to_xml(), kOpen + "<D:sync-token>t&lt;1</D:sync-token></D:multistatus>");
  DavResponse frag("/z");
  // Unlike the token, a property value is already XML and must come through with its tags intact.
  frag.with_prop("DAV:", "current-user-principal", "<D:href>/p/</D:href>");
  EXPECT_NE(body_of(std::nullopt, frag).find("<D:current-user-principal><D:href>/p/</D:href>"), std::string::npos);
}

// A response written ahead is the text the multistatus would have written
// for it, taken as it is among the others.
TEST(DavMultiStatus, ResponsesWrittenAheadReadAsTheOthers) {
  auto responses = [] {
    std::vector<DavResponse> out;
    DavResponse a("/dav/calendars/a%40example.com/c/one.ics");
    a.with_prop(kNsDav, "getetag", "\"e1\"").with_prop(kNsCalDav, "calendar-data", escape("BEGIN:VCALENDAR & <x>"));
    out.push_back(a);
    DavResponse b("/dav/calendars/a%40example.com/c/two.ics");
    b.with_prop(kNsDav, "getetag", "\"e2\"").without_prop("urn:x", "other");
    out.push_back(b);
    DavResponse gone("/dav/calendars/a%40example.com/c/gone.ics");
    gone.status = "HTTP/1.1 404 Not Found";
    out.push_back(gone);
    return out;
  };
  MultiStatus plain, ahead;
  for (auto& r : responses()) {
    EXPECT_EQ(response_xml(r), body_of(std::nullopt, r));
    plain.push(r);
    // Holds just the href and the finished text, so equal documents show that the text was used:
    // there are no properties or status here to write from.
    DavResponse w(r.href);
    w.xml = response_xml(r);
    ahead.push(std::move(w));
  }
  ahead.set_sync_token("t");
  plain.set_sync_token("t");
  EXPECT_EQ(ahead.to_xml(), plain.to_xml());
}

TEST(DavMultiStatus, EscapesTextAndDropsControls) {
  EXPECT_EQ(escape("<a href=\"x\">'&'</a>"), "&lt;a href=&quot;x&quot;&gt;&apos;&amp;&apos;&lt;/a&gt;");
  // The length is passed because the text holds a NUL, at which a plain literal would end. Of the
  // 11 characters the NUL and the form feed go; tab, line feed and carriage return stay.
  EXPECT_EQ(escape(std::string("a\0b\fc\td\ne\rf", 11)), "abc\td\ne\rf");
  EXPECT_EQ(sync_token_text(42), "https://mirvak.invalid/ns/sync/42");
  EXPECT_EQ(sync_token_text(42, ""), "https://mirvak.invalid/ns/sync/42");
  EXPECT_EQ(sync_token_text(42, "0f1e2d3c4b5a6978"), "https://mirvak.invalid/ns/sync/0f1e2d3c4b5a6978/42");
}

}  // namespace
}  // namespace mirvak::dav
