#include "mta/setup.hpp"

#include <gtest/gtest.h>

namespace mirvak::mta {
namespace {

TEST(OutboundSettings, FromTheEnvironment) {
  auto s = outbound_settings_from(core::env::Source{}, "mx1.example.org");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->sts_mode, SecMode::Off);
  EXPECT_EQ(s->dane_mode, SecMode::Off);
  EXPECT_FALSE(s->smarthost);
  EXPECT_TRUE(s->cleartext_fallback);
  EXPECT_TRUE(s->dns_upstreams.empty());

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

  EXPECT_EQ(outbound_settings_from(core::env::Source{{"MIRVAK_DNS_SERVER", "[::1]"}}, "h")->dns_upstreams,
            std::vector<std::string>{"::1@53"});
  EXPECT_EQ(outbound_settings_from(core::env::Source{{"MIRVAK_SMARTHOST", "mx1.example.org"}}, "mx1.example.org")
                .error()
                .substr(0, 56),
            "MIRVAK_SMARTHOST is set but unusable: smarthost mx1.exam");
  EXPECT_EQ(outbound_settings_from(core::env::Source{{"MIRVAK_DNS_SERVER", "dns.example"}}, "h").error(),
            "invalid MIRVAK_DNS_SERVER: dns.example");
}

}  // namespace
}  // namespace mirvak::mta
