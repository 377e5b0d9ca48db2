// DAV request entry: which Authorization values give credentials, and which
// paths stay within the caller's account, through every spelling of a path.
#include "davd/entry.hpp"

#include <gtest/gtest.h>

#include "core/bytes.hpp"

namespace mirvak::davd {
namespace {

// Feeds header values to basic_credentials through the helper below, and paths to confined_to by
// way of dav::parse_path. The helper leaves the header out for nullopt, so a missing header and an
// empty one are separate cases.
std::optional<BasicCredentials> from(std::optional<std::string> value) {
  http::Headers h;
  if (value) h.add("Authorization", *value);
  return basic_credentials(h);
}

TEST(DavEntry, BasicCredentials) {
  const std::string b64 = core::base64_encode("alice@x.test:pa:ss");
  EXPECT_EQ(from("Basic " + b64), (BasicCredentials{"alice@x.test", "pa:ss"}));
  EXPECT_EQ(from("Basic  " + b64 + " \t"), (BasicCredentials{"alice@x.test", "pa:ss"}));
  // The values fail at different steps. "Basic" has five characters, one short of the prefix;
  // "a:bc" is four bytes, so its base64 needs "==" at the end and is refused without it; 0xff
  // occurs in no UTF-8 text; the trailing 0x01 is refused before any decoding.
  for (std::optional<std::string> bad : std::vector<std::optional<std::string>>{
           std::nullopt, "", "basic " + b64, "Bearer " + b64, "Basic",
           "Basic " + core::base64_encode("nocolon"),
           "Basic " + core::base64_encode("a:bc", core::Base64::Standard, core::Padding::Without),
           "Basic " + core::base64_encode("u\xff:p"), "Basic " + b64 + "\x01"})
    EXPECT_FALSE(from(bad)) << bad.value_or("(none)");
}

TEST(DavEntry, ConfinementThroughEverySpelling) {
  const std::string me = "alice@x.test";
  struct Case {
    std::string path;
    bool passes;
  } cases[] = {
      {"/dav/", true},
      {"/dav/calendars/alice@x.test/", true},
      {"/dav/calendars/ALICE@X.TEST/personal/", true},
      {"/dav/calendars/alice%40x.test/personal/ev.ics", true},
      {"/dav/calendars/%61lice@x.test/personal/", true},
      {"/dav/principals/alice@x.test/", true},
      {"/dav/calendars/bob@x.test/", false},
      {"/dav/calendars/bob@x.test/personal/ev.ics", false},
      {"/dav/addressbooks/%62ob@x.test/contacts/", false},
      {"/dav/calendars/alice@x.tes/", false},
      {"/dav/calendars/alice@x.test.evil/", false},
      {"/dav/principals/BOB@x.test/", false},
      {"/dav/calendars/alice@x.test/../bob@x.test/personal/", false},
  };
  for (const auto& c : cases) {
    // confined_to compares characters as they stand, so escapes such as %61 for "a" have to be
    // resolved by parse_path first.
    auto r = dav::parse_path(c.path);
    if (auto* u = std::get_if<dav::DavUrl>(&r)) {
      EXPECT_EQ(confined_to(*u, me), c.passes) << c.path;
    } else {
      // A path that does not parse is refused before any account is read.
      EXPECT_FALSE(c.passes) << c.path;
    }
  }
}

}  // namespace
}  // namespace mirvak::davd
