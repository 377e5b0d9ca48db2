// The pure parts of PROPPATCH: which names are protected, the refusal body
// and the collection an href names.
#include "davd/proppatch.hpp"

#include <gtest/gtest.h>

namespace mirvak::davd {
namespace {

using dav::PropName;

// Pairs of cases vary one part at a time. The local name may change case (GETETAG), but the
// namespace may not: calendar-home-set under the upper-case URN is not protected.
// max-resource-size appears under three namespaces with differing answers.
TEST(DavProppatch, ProtectedNames) {
  struct Case {
    std::string ns, name;
    // The trailing underscore is needed because protected is a C++ keyword.
    bool protected_;
  } cases[] = {
      {"DAV:", "getetag", true},
      {"DAV:", "GETETAG", true},
      {"DAV:", "resourcetype", true},
      {"DAV:", "principal-url", true},
      {"DAV:", "displayname", false},
      {"DAV:", "max-resource-size", false},
      {"urn:ietf:params:xml:ns:caldav", "max-resource-size", true},
      {"urn:ietf:params:xml:ns:caldav", "calendar-timezone", false},
      {"urn:ietf:params:xml:ns:carddav", "max-resource-size", true},
      {"urn:ietf:params:xml:ns:carddav", "default-addressbook-URL", false},
      {"URN:IETF:PARAMS:XML:NS:CALDAV", "calendar-home-set", false},
      {"http://calendarserver.org/ns/", "getctag", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_protected_property(PropName::make(c.ns, c.name)), c.protected_) << c.ns << " " << c.name;
}

// The request puts displayname before getetag, and the answer must turn them round because the
// protected name leads. The removal has markup characters in both its name and its namespace,
// which exercises the escaping.
TEST(DavProppatch, RefusalGroupsProtectedNamesFirst) {
  const std::string body =
      proppatch_refused("/dav/calendars/a@x/c/", {{PropName::make("DAV:", "displayname"), "x"},
                                                  {PropName::make("DAV:", "getetag"), "y"}},
                        {PropName::make("urn:<x>", "a&b")});
  // The body is compared byte for byte, so a change of order, spacing or prefix fails here. The
  // values "x" and "y" must not show up, and the removal follows the set name within the 424
  // group.
  EXPECT_EQ(body,
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\"><D:response>"
            "<D:href>/dav/calendars/a@x/c/</D:href><D:propstat><D:prop><X:getetag xmlns:X=\"DAV:\"/></D:prop>"
            "<D:status>HTTP/1.1 403 Forbidden</D:status><D:error><D:cannot-modify-protected-property/>"
            "</D:error></D:propstat><D:propstat><D:prop><X:displayname xmlns:X=\"DAV:\"/>"
            "<X:a&amp;b xmlns:X=\"urn:&lt;x&gt;\"/></D:prop><D:status>HTTP/1.1 424 Failed Dependency</D:status>"
            "</D:propstat></D:response></D:multistatus>\n");
}

TEST(DavProppatch, HrefCollectionNames) {
  using store::dav::DavKind;
  struct Case {
    std::string href;
    DavKind kind;
    // No value means that the href must be turned down.
    std::optional<std::string> name;
  } cases[] = {
      {"/dav/addressbooks/a@x/work/", DavKind::AddressBook, "work"},
      {"  <D:href>/dav/addressbooks/a@x/work/</D:href> ", DavKind::AddressBook, "work"},
      {"https://mail.example/dav/addressbooks/A@X/w%20k/", DavKind::AddressBook, "w k"},
      {"/dav/addressbooks/b@x/work/", DavKind::AddressBook, std::nullopt},
      {"/dav/addressbooks/a@x/", DavKind::AddressBook, std::nullopt},
      {"/dav/addressbooks/a@x/work/c.vcf", DavKind::AddressBook, std::nullopt},
      {"/dav/calendars/a@x/work/", DavKind::AddressBook, std::nullopt},
      {"/dav/calendars/a@x/work/", DavKind::Calendar, "work"},
      {"/dav/addressbooks/a@x/%2e%2e/", DavKind::AddressBook, std::nullopt},
      {"<D:href>", DavKind::AddressBook, std::nullopt},
      {"https://host", DavKind::AddressBook, std::nullopt},
      {"", DavKind::AddressBook, std::nullopt},
  };
  // Each case runs for the account a@x. That is why the b@x path yields nothing while A@X is
  // accepted, and why "%2e%2e", which decodes to "..", must not come back as a name.
  for (const auto& c : cases) EXPECT_EQ(href_collection_name(c.href, c.kind, "a@x"), c.name) << c.href;
}

}  // namespace
}  // namespace mirvak::davd
