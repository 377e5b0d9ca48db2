// The scheduling collections and the principal's scheduling properties.
#include "davd/scheduling.hpp"

#include <gtest/gtest.h>

namespace mirvak::davd {
namespace {

using scheduling::reserved;

TEST(DavScheduling, RecognisesOnlyTheExactNames) {
  for (auto n : {"inbox", "INBOX", "Inbox"}) EXPECT_EQ(reserved(n), ReservedCollection::Inbox) << n;
  EXPECT_EQ(reserved("OutBox"), ReservedCollection::Outbox);
  // The near misses pin the rule: a trailing space is not trimmed, a longer word is no prefix
  // match, and "%69nbox", which would decode to "inbox", is compared undecoded.
  for (auto n : {"inbox ", "inboxes", "%69nbox", "", "personal"}) EXPECT_EQ(reserved(n), std::nullopt) << n;
}

TEST(DavScheduling, PrincipalPropsAndCollectionEntries) {
  // The space and the ampersand exercise both steps, percent-encoding and XML escaping.
  auto props = scheduling::principal_props("a b&c@x.test");
  ASSERT_EQ(props.size(), 4u);
  EXPECT_EQ(props[0].name, "schedule-inbox-URL");
  // The hrefs are XML text: "&" (which percent-encoding keeps) is an entity.
  EXPECT_EQ(props[0].value, "<D:href>/dav/calendars/a%20b&amp;c@x.test/inbox/</D:href>");
  EXPECT_EQ(props[1].value, "<D:href>/dav/calendars/a%20b&amp;c@x.test/outbox/</D:href>");
  // The mailto form keeps the space, and the path form turns it into %20.
  EXPECT_EQ(props[2].value,
            "<D:href>mailto:a b&amp;c@x.test</D:href><D:href>/dav/principals/a%20b&amp;c@x.test/</D:href>");
  EXPECT_EQ(props[3].value, "<C:opaque/>");

  // Without a counter only resourcetype and displayname remain.
  auto outbox = scheduling_collection("u@x", ReservedCollection::Outbox, std::nullopt);
  EXPECT_EQ(outbox.href, "/dav/calendars/u@x/outbox/");
  EXPECT_EQ(outbox.props.size(), 2u);
  // Three inbox properties plus the two token properties make five; the checks by index below rely
  // on that order.
  auto inbox = scheduling_collection("u@x", ReservedCollection::Inbox, 7);
  ASSERT_EQ(inbox.props.size(), 5u);
  EXPECT_EQ(inbox.props[2].second, "<D:href>/dav/calendars/u@x/personal/</D:href>");
  EXPECT_EQ(inbox.props[3].first.name, "sync-token");
  EXPECT_EQ(inbox.props[3].second, "https://mirvak.invalid/ns/sync/7");
  EXPECT_EQ(inbox.props[4].first, dav::PropName::make(dav::kNsCalendarServer, "getctag"));
  EXPECT_EQ(inbox.props[4].second, inbox.props[3].second);
}

}  // namespace
}  // namespace mirvak::davd
