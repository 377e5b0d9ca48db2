// The DAV path grammar: locations, refusals and the hrefs written back.
#include "dav/path.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace mirvak::dav {
namespace {

using T = DavUrl::Type;
using E = PathError::Kind;

// Runs tables of paths through the parser and then sends names through the href writer and back.
// The first table holds paths that must give a location, the second those that must give an error,
// with the decoded segment where one is reported. Each expectation prints its path or name, as the
// loops would otherwise not show which row failed.
TEST(DavPath, ParsesLocations) {
  // The rows cover doubled and trailing slashes, a query after the root, escapes in the first
  // segment, suffixes of the other kind or in other case, and escapes that are malformed or decode
  // to invalid UTF-8.
  struct Case {
    std::string path;
    T type;
    DavKind kind;
    std::string account, collection, name;
  } cases[] = {
      {"/dav", T::Root, DavKind::Calendar, "", "", ""},
      {"/dav/", T::Root, DavKind::Calendar, "", "", ""},
      {"/dav//", T::Root, DavKind::Calendar, "", "", ""},
      {"/dav?x=1", T::Root, DavKind::Calendar, "", "", ""},
      {"/dav/principals/a@x/anything/else", T::PrincipalPath, DavKind::Calendar, "a@x", "", ""},
      {"/dav/calendars/a@x/", T::Home, DavKind::Calendar, "a@x", "", ""},
      {"/dav/%63alendars/a@x", T::Home, DavKind::Calendar, "a@x", "", ""},
      {"/dav/addressbooks/a%40x//book/", T::Collection, DavKind::AddressBook, "a@x", "book", ""},
      {"/dav/calendars/a@x/work/ev1.ics", T::Object, DavKind::Calendar, "a@x", "work", "ev1"},
      {"/dav/calendars/a@x/work/ev1.ICS", T::Object, DavKind::Calendar, "a@x", "work", "ev1.ICS"},
      {"/dav/calendars/a@x/work/card.vcf", T::Object, DavKind::Calendar, "a@x", "work", "card.vcf"},
      {"/dav/addressbooks/a@x/b/card.vcf", T::Object, DavKind::AddressBook, "a@x", "b", "card"},
      {"/dav/addressbooks/a@x/b/x.ics", T::Object, DavKind::AddressBook, "a@x", "b", "x.ics"},
      {"/dav/calendars/a@x/w/100%", T::Object, DavKind::Calendar, "a@x", "w", "100%"},
      {"/dav/calendars/a@x/w/%zz.ics", T::Object, DavKind::Calendar, "a@x", "w", "%zz"},
      {"/dav/calendars/a@x/w/%e4", T::Object, DavKind::Calendar, "a@x", "w", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    auto r = parse_path(c.path);
    // An ASSERT, since std::get below would throw on the other alternative.
    ASSERT_TRUE(std::holds_alternative<DavUrl>(r)) << c.path;
    const auto& u = std::get<DavUrl>(r);
    EXPECT_EQ(u.type, c.type) << c.path;
    // A root or principal path has no kind; the field just keeps its default there, so it is not
    // compared.
    if (c.type != T::Root && c.type != T::PrincipalPath) {
      EXPECT_EQ(u.kind, c.kind) << c.path;
    }
    EXPECT_EQ(u.account, c.account) << c.path;
    EXPECT_EQ(u.collection, c.collection) << c.path;
    EXPECT_EQ(u.name, c.name) << c.path;
  }
}

TEST(DavPath, RefusesUnsafeAndUnknownPaths) {
  // "/dav?" is 5 bytes, so 4093 more make 4098, over the limit of 4096, while the 4091 at the end
  // of this test make exactly 4096. The rows ending in a suffix are refused for what is left
  // without it: ".ics" leaves nothing, "..ics" leaves "." and "...ics" leaves "..". The error
  // still carries the whole decoded segment, suffix included.
  struct Case {
    std::string path;
    E kind;
    std::string segment;
  } cases[] = {
      {"/", E::NotDav, ""},
      {"/da", E::NotDav, ""},
      {"/dav?" + std::string(4093, 'x'), E::TooLong, ""},
      {"/dav/calendars", E::Unknown, ""},
      {"/dav/principals", E::Unknown, ""},
      {"/dav/contacts/a", E::Unknown, ""},
      {"/dav/calendars/a/work/x/y", E::Unknown, ""},
      {"/dav/calendars/a/%2E%2E/x.ics", E::UnsafeSegment, ".."},
      {"/dav/calendars/a/./x.ics", E::UnsafeSegment, "."},
      {"/dav/calendars/%2E%2E/w", E::UnsafeSegment, ".."},
      {"/dav/calendars/a/%2F", E::UnsafeSegment, "/"},
      {"/dav/calendars/a/%5C", E::UnsafeSegment, "\\"},
      {"/dav/calendars/a/x%00y", E::UnsafeSegment, std::string("x\0y", 3)},
      {"/dav/calendars/a/w/.ics", E::UnsafeSegment, ".ics"},
      {"/dav/calendars/a/w/..ics", E::UnsafeSegment, "..ics"},
      {"/dav/calendars/a/w/...ics", E::UnsafeSegment, "...ics"},
      {"/dav/addressbooks/a/w/%2E.vcf", E::UnsafeSegment, "..vcf"},
      {"/dav/principals/%2e", E::UnsafeSegment, "."},
  };
  for (const auto& c : cases) {
    auto r = parse_path(c.path);
    ASSERT_TRUE(std::holds_alternative<PathError>(r)) << c.path;
    EXPECT_EQ(std::get<PathError>(r).kind, c.kind) << c.path;
    // Empty for the kinds other than UnsafeSegment, which is checked as well.
    EXPECT_EQ(std::get<PathError>(r).segment, c.segment) << c.path;
  }
  // 4096 bytes are still read.
  EXPECT_TRUE(std::holds_alternative<DavUrl>(parse_path("/dav?" + std::string(4091, 'x'))));
}

TEST(DavPath, WritesHrefsThatParseBack) {
  EXPECT_EQ(object_href(DavKind::Calendar, "a b", "work", "ev1"), "/dav/calendars/a%20b/work/ev1.ics");
  // The slash inside a name is encoded and so stays within its segment. Such an href can be
  // written but not parsed back, as the decoded name is refused.
  EXPECT_EQ(collection_href(DavKind::AddressBook, "a@x", "b/c"), "/dav/addressbooks/a@x/b%2Fc/");
  EXPECT_EQ(principal_href("a@x"), "/dav/principals/a@x/");
  // Encoding works on bytes: the two bytes of one character become two escapes, and "%" itself
  // becomes "%25", without which a name like "100%41" would read back changed.
  EXPECT_EQ(percent_encode("\xC3\xA4/ %"), "%C3%A4%2F%20%25");
  // "ev.ics" is written as "ev.ics.ics"; the parser takes off one suffix, which gives the name
  // back.
  for (std::string name : {"ev1", "x y", "100%", "a+b", "\xC3\xA4", "ev.ics"}) {
    auto r = parse_path(object_href(DavKind::Calendar, "u@x", "c", name));
    ASSERT_TRUE(std::holds_alternative<DavUrl>(r)) << name;
    EXPECT_EQ(std::get<DavUrl>(r).name, name);
  }
  EXPECT_TRUE(is_dav_addressable("x"));
  // The sized constructor keeps the NUL inside the last name.
  for (std::string bad : std::vector<std::string>{"", ".", "..", "a/b", "a\\b", std::string("a\0b", 3)})
    EXPECT_FALSE(is_dav_addressable(bad)) << bad;
}

}  // namespace
}  // namespace mirvak::dav
