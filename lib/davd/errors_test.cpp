// The DAV error answers and the write conditions read from request headers.
#include "davd/errors.hpp"

#include <gtest/gtest.h>

#include "core/log.hpp"

namespace mirvak::davd {
namespace {

using store::StoreError;
using store::dav::WriteCondition;

// Checks the exact status and body of the error responses, and the condition that header
// combinations give. Bodies are compared as whole strings or by the namespace part, so a change of
// prefix or spacing shows here.
TEST(DavErrors, StoreErrorsNameOnlyTheSizes) {
  // Set up before the calls, as the entry they log is looked up below.
  core::log::Capture capture;
  // 4194304 bytes are 4 MiB, and the object is one byte larger.
  auto big = storage_error(StoreError::too_large(4194305, 4194304));
  EXPECT_EQ(big.status, 413u);
  EXPECT_EQ(big.body, "object too large: 4194305 bytes exceeds the 4194304-byte limit");
  auto other = storage_error(StoreError::fdb("transaction too old (secret detail)"));
  EXPECT_EQ(other.status, 500u);
  EXPECT_EQ(other.body, "storage error");
  // An ASSERT, because the next check reads element 0.
  ASSERT_EQ(capture.find("DAV storage error").size(), 1u);
  EXPECT_NE(capture.find("DAV storage error")[0].field("error")->find("secret detail"), std::string::npos);
}

TEST(DavErrors, PreconditionBodies) {
  // In the detail "--" shrinks to "-", the angle brackets are escaped, and "---" leaves one
  // hyphen.
  auto r = precondition_failed({PreconditionNs::CalDav, "valid-calendar-data"}, "bad--data <x> ---");
  EXPECT_EQ(r.status, 403u);
  EXPECT_EQ(*r.headers.get("Content-Type"), "application/xml; charset=utf-8");
  EXPECT_EQ(r.body,
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!-- bad-data &lt;x&gt; - -->\n"
            "<D:error xmlns:D=\"DAV:\"><C:valid-calendar-data xmlns:C=\"urn:ietf:params:xml:ns:caldav\"/></D:error>\n");
  auto card = precondition_failed({PreconditionNs::CardDav, "valid-address-data"}, "x");
  // Both C names look alike, so the URI is what tells CardDAV from CalDAV.
  EXPECT_NE(card.body.find("<C:valid-address-data xmlns:C=\"urn:ietf:params:xml:ns:carddav\"/>"), std::string::npos);
  auto dav = precondition_failed({PreconditionNs::Dav, "resource-must-be-null"}, "exists");
  EXPECT_NE(dav.body.find("<D:error xmlns:D=\"DAV:\"><D:resource-must-be-null xmlns:D=\"DAV:\"/></D:error>"),
            std::string::npos);
}

TEST(DavErrors, ConditionsFromHeaders) {
  // The row with both headers shows that create-only wins over a tag. The bytes C3 A4 are one
  // non-ASCII letter, so that If-Match counts as absent.
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    WriteCondition::Kind kind;
    std::string etag;
  } cases[] = {
      {{}, WriteCondition::Kind::None, ""},
      {{{"If-None-Match", " * "}, {"If-Match", "\"abc\""}}, WriteCondition::Kind::CreateOnly, ""},
      {{{"If-None-Match", "\"abc\""}}, WriteCondition::Kind::None, ""},
      {{{"If-Match", "\"abc\""}}, WriteCondition::Kind::IfMatch, "abc"},
      {{{"If-Match", "W/\"abc\""}}, WriteCondition::Kind::IfMatch, "abc"},
      {{{"If-Match", "*"}}, WriteCondition::Kind::MustExist, ""},
      {{{"If-Match", " * "}}, WriteCondition::Kind::MustExist, ""},
      {{{"If-Match", "\"\""}}, WriteCondition::Kind::None, ""},
      {{{"If-Match", "\"a\", \"b\""}}, WriteCondition::Kind::IfMatch, "a\", \"b"},
      {{{"If-Match", "\"\xC3\xA4\""}}, WriteCondition::Kind::None, ""},
  };
  for (const auto& c : cases) {
    http::Headers h;
    for (const auto& [n, v] : c.headers) h.add(n, v);
    auto cond = condition_of(h);
    EXPECT_EQ(cond.kind, c.kind);
    EXPECT_EQ(cond.etag, c.etag);
  }
}

}  // namespace
}  // namespace mirvak::davd
