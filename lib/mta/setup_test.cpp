/*
 * Checks how environment values become OutboundSettings, and which error texts refuse them. The
 * environment is passed in as a Source object, so the process's own variables are not changed. One
 * test covers defaults, parsing and refusals; the other runs a table of DANE trust anchor choices
 * against files in a temporary directory. No transport is built and no name is looked up.
 */
#include "mta/setup.hpp"

#include "net/testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace mirvak::mta {
namespace {

TEST(OutboundSettings, FromTheEnvironment) {
  // An empty environment must succeed and leave both policy modes off, with cleartext fallback on.
  auto s = outbound_settings_from(core::env::Source{}, "mx1.example.org");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->sts_mode, SecMode::Off);
  EXPECT_EQ(s->dane_mode, SecMode::Off);
  EXPECT_FALSE(s->smarthost);
  EXPECT_TRUE(s->cleartext_fallback);
  EXPECT_TRUE(s->dns_upstreams.empty());

  // Also covers spelling: "Enforce" is accepted despite its capital, and "testing" is another word
  // for Report.
  s = outbound_settings_from(core::env::Source{{"MIRVAK_MTA_STS", "Enforce"},
                                               {"MIRVAK_DANE", "testing"},
                                               {"MIRVAK_SMARTHOST", "relay.example.net:587"},
                                               {"MIRVAK_SMARTHOST_TLS", "opportunistic"},
                                               {"MIRVAK_OUTBOUND_TLS_FALLBACK", "off"},
                                               {"MIRVAK_DNS_SERVER", "127.0.0.1:5353"}},
                             "mx1.example.org");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->sts_mode, SecMode::Enforce);
  EXPECT_EQ(s->dane_mode, SecMode::Report);
  EXPECT_EQ(*s->smarthost, (Smarthost{"relay.example.net", 587, HopTls::Opportunistic}));
  EXPECT_FALSE(s->cleartext_fallback);
  EXPECT_EQ(s->dns_upstreams, std::vector<std::string>{"127.0.0.1@5353"});

  // Without a port the brackets are dropped and 53 is filled in.
  EXPECT_EQ(outbound_settings_from(core::env::Source{{"MIRVAK_DNS_SERVER", "[::1]"}}, "h")->dns_upstreams,
            std::vector<std::string>{"::1@53"});
  // The smarthost equals the helo name, so it is refused. The 56 characters compared are the 38 of
  // the prefix added by outbound_settings_from and the first 18 of smarthost_from's own message.
  EXPECT_EQ(outbound_settings_from(core::env::Source{{"MIRVAK_SMARTHOST", "mx1.example.org"}}, "mx1.example.org")
                .error()
                .substr(0, 56),
            "MIRVAK_SMARTHOST is set but unusable: smarthost mx1.exam");
  // A host name is no literal address, and the error quotes the value as given.
  EXPECT_EQ(outbound_settings_from(core::env::Source{{"MIRVAK_DNS_SERVER", "dns.example"}}, "h").error(),
            "invalid MIRVAK_DNS_SERVER: dns.example");
}


// DANE needs a DNSSEC trust anchor: the one named, else the root anchor file
// when present; with none, the settings refuse (and start-up with them).
TEST(OutboundSettings, DaneTrustAnchor) {
  const net::testing::TempDir anchors("anchor");
  const std::string dir = anchors.path().string();
  // The missing path is never created, so it stands for an anchor file that is not installed.
  std::string root = dir + "/root.key", named = dir + "/mine.key", missing = dir + "/missing.key";
  // Both files hold the same record because the settings code looks only at whether a regular file
  // exists; the cases tell them apart by path.
  std::ofstream(root) << ". IN DS 20326 8 2 E06D44B80B8F1D39A95C0B0D7C65D08458E880409BBC683457104237C7F8EC8D\n";
  std::ofstream(named) << ". IN DS 20326 8 2 E06D44B80B8F1D39A95C0B0D7C65D08458E880409BBC683457104237C7F8EC8D\n";
  // Each row gives an environment and a default anchor, then either the anchor expected or the
  // exact error. The last row offers an existing default beside a missing named file, which shows
  // that a named anchor is not silently replaced.
  struct Case {
    std::string name;
    core::env::Source env;
    std::string default_anchor;
    std::string want_anchor;  // empty: none
    std::string want_error;   // non-empty: refused with this text
  } cases[] = {
      {"DANE off needs no anchor", {}, missing, "", ""},
      {"DANE off keeps a named anchor", {{"MIRVAK_DNS_TRUST_ANCHOR", named}}, missing, named, ""},
      {"enforce takes the root anchor", {{"MIRVAK_DANE", "enforce"}}, root, root, ""},
      {"report takes the root anchor", {{"MIRVAK_DANE", "report"}}, root, root, ""},
      {"a named anchor wins", {{"MIRVAK_DANE", "enforce"}, {"MIRVAK_DNS_TRUST_ANCHOR", named}}, root, named, ""},
      {"enforce without any anchor", {{"MIRVAK_DANE", "enforce"}}, missing, "",
       "MIRVAK_DANE=enforce needs a DNSSEC trust anchor, and none is available: set MIRVAK_DNS_TRUST_ANCHOR or "
       "install dns-root-data (" + missing + ")"},
      {"report without any anchor", {{"MIRVAK_DANE", "testing"}}, missing, "",
       "MIRVAK_DANE=report needs a DNSSEC trust anchor, and none is available: set MIRVAK_DNS_TRUST_ANCHOR or "
       "install dns-root-data (" + missing + ")"},
      {"a named anchor that is not there", {{"MIRVAK_DANE", "enforce"}, {"MIRVAK_DNS_TRUST_ANCHOR", missing}}, root,
       "", "MIRVAK_DNS_TRUST_ANCHOR " + missing + " is not a readable file"},
  };
  for (const auto& c : cases) {
    auto s = outbound_settings_from(c.env, "h", c.default_anchor);
    // A refused row has no settings to read, so it ends here. The row's name is attached to each
    // check because all rows share these lines.
    if (!c.want_error.empty()) {
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error(), c.want_error) << c.name;
      continue;
    }
    // ASSERT rather than EXPECT, since the next line dereferences the result and must not run on
    // an error.
    ASSERT_TRUE(s) << c.name << ": " << s.error();
    EXPECT_EQ(s->dns_trust_anchor, c.want_anchor) << c.name;
  }
  // The daemon's default is the file Debian's dns-root-data installs.
  EXPECT_STREQ(kRootTrustAnchor, "/usr/share/dns/root.key");
  // Depends on the machine running the test: it fails where the root anchor file is not installed.
  EXPECT_TRUE(std::filesystem::is_regular_file(kRootTrustAnchor)) << "scripts/install-deps installs dns-root-data";
}

}  // namespace
}  // namespace mirvak::mta
