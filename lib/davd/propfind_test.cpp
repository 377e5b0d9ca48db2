// The pure parts of PROPFIND: the Depth rule, dead-property keys and the
// entries of collections and objects.
#include "davd/propfind.hpp"

#include <gtest/gtest.h>

namespace mirvak::davd {
namespace {

// Checks the builders without a store: depth_of and split_prop_key are compared value by value,
// while collection, object and home entries are pushed into a MultiStatus and looked up in its
// XML. Searching the final text tests the escaping of builder and serializer together, so text
// escaped twice or not at all would not be found.
TEST(DavPropfind, DepthNeverRefusesAndOnlyZeroIsZero) {
  struct Case {
    std::optional<std::string> value;
    int depth;
  } cases[] = {
      {"0", 0}, {"+0", 0}, {"00", 0}, {"1", 1}, {"2", 1}, {"infinity", 1}, {"Infinity", 1}, {"foo", 1},
      {std::nullopt, 1}, {"", 1}, {"-0", 1}, {" 0", 1}, {"0 ", 1}, {"++0", 1}, {"99999999999", 1},
      {"0\x01", 1}, {"\xC3\xA4", 1},
  };
  for (const auto& c : cases) {
    http::Headers h;
    // The header is left out when there is no value, which keeps an absent Depth apart from an
    // empty one.
    if (c.value) h.add("Depth", *c.value);
    EXPECT_EQ(depth_of(h), c.depth) << c.value.value_or("(none)");
  }
}

TEST(DavPropfind, SplitsDeadPropertyKeys) {
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(split_prop_key("{urn:x}name"), (P{"urn:x", "name"}));
  EXPECT_EQ(split_prop_key("{}name"), (P{"", "name"}));
  EXPECT_EQ(split_prop_key("{urn:x}"), (P{"urn:x", ""}));
  // Only the first closing brace separates, so the rest of the braces stay in the name.
  EXPECT_EQ(split_prop_key("{a}b}c"), (P{"a", "b}c"}));
  EXPECT_FALSE(split_prop_key("urn:x}name"));
  EXPECT_FALSE(split_prop_key("{urn:x name"));
  EXPECT_FALSE(split_prop_key(""));
}

TEST(DavPropfind, CollectionEntryEscapesStoredTextAndSkipsBadKeys) {
  store::dav::DavCollection c;
  c.name = "a&b";
  c.display_name = "<Work & Play>";
  c.components = {"VEVENT", "X-\"Q\""};
  // Only the first key is well formed. Both bad ones carry the value "skipped", so one search for
  // that word covers the pair.
  c.props = {{"{urn:x}k", "v<&>"}, {"nobrace", "skipped"}, {"{urn:y", "skipped"}};
  c.sync_token = 7;
  dav::MultiStatus ms;
  ms.push(collection_response(store::dav::DavKind::Calendar, "al&ice@x", c));
  const std::string xml = ms.to_xml();
  // The & appears escaped exactly once, which shows that the builder passes the href on unescaped.
  EXPECT_NE(xml.find("<D:href>/dav/calendars/al&amp;ice@x/a&amp;b/</D:href>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<D:displayname>&lt;Work &amp; Play&gt;</D:displayname>"), std::string::npos);
  EXPECT_NE(xml.find("<D:sync-token>https://mirvak.invalid/ns/sync/7</D:sync-token>"), std::string::npos);
  EXPECT_NE(xml.find("<CS:getctag>https://mirvak.invalid/ns/sync/7</CS:getctag>"), std::string::npos);
  EXPECT_NE(xml.find("<C:comp name=\"X-&quot;Q&quot;\"/>"), std::string::npos);
  EXPECT_NE(xml.find("<k xmlns=\"urn:x\">v&lt;&amp;&gt;</k>"), std::string::npos);
  EXPECT_EQ(xml.find("skipped"), std::string::npos);
  EXPECT_NE(xml.find("<D:owner><D:href>/dav/principals/al&amp;ice@x/</D:href></D:owner>"), std::string::npos);
}

TEST(DavPropfind, ObjectAndHomeEntries) {
  dav::MultiStatus ms;
  ms.push(object_response(store::dav::DavKind::AddressBook, "a@x", "book", "ann", "0123", 42));
  // With no default given, the home entry has to point at the contacts collection.
  dav::DavResponse home("/dav/addressbooks/a@x/");
  home_properties(home, true, "a@x", std::nullopt);
  ms.push(std::move(home));
  // A calendar home must stay without properties even when a default name is passed in.
  dav::DavResponse cal_home("/dav/calendars/a@x/");
  home_properties(cal_home, false, "a@x", "ignored");
  EXPECT_TRUE(cal_home.props.empty());
  const std::string xml = ms.to_xml();
  // The object was given as "ann"; the .vcf ending is added when the href is built.
  EXPECT_NE(xml.find("<D:href>/dav/addressbooks/a@x/book/ann.vcf</D:href>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<D:getetag>&quot;0123&quot;</D:getetag>"), std::string::npos);
  EXPECT_NE(xml.find("<D:getcontenttype>text/vcard; charset=utf-8</D:getcontenttype>"), std::string::npos);
  EXPECT_NE(xml.find("<D:getcontentlength>42</D:getcontentlength>"), std::string::npos);
  EXPECT_NE(xml.find("<A:default-addressbook-URL><D:href>/dav/addressbooks/a@x/contacts/</D:href>"),
            std::string::npos);
}

}  // namespace
}  // namespace mirvak::davd
