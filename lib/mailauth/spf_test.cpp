/*
 * Checks the SPF evaluator against a loopback DNS server, comparing its answers with a fixed word
 * and with an independent implementation asked the same question. One zone text supplies the
 * records, and one table pairs client, sender and HELO with the expected word. Both sides query
 * the same server, so they judge the same DNS data. A second test skips DNS and hands the parser
 * record text that holds a NUL byte.
 */
#include "mailauth/spf.hpp"

#include "mailauth/spf_internal.hpp"

#include "mailauth/testing/fixture.hpp"
#include "net/resolver.hpp"
#include "net/testing/dns_zone_server.hpp"
#include "net/testing/http_test_server.hpp"

#include <gtest/gtest.h>

namespace mirvak::mailauth {
namespace {

using net::testing::run;

const char* kZone = R"(
plain.example.net.     300 IN TXT "v=spf1 ip4:198.51.100.0/24 ip6:2001:db8:1::/48 -all"
soft.example.net.      300 IN TXT "v=spf1 ip4:198.51.100.7 ~all"
neutral.example.net.   300 IN TXT "v=spf1 ?all"
amx.example.net.       300 IN TXT "v=spf1 a mx:mail.example.net/28 -all"
amx.example.net.       300 IN A   203.0.113.5
mail.example.net.      300 IN MX  10 mx1.example.net.
mx1.example.net.       300 IN A   192.0.2.33
inc.example.net.       300 IN TXT "v=spf1 include:plain.example.net include:soft.example.net -all"
redir.example.net.     300 IN TXT "v=spf1 redirect=plain.example.net"
macro.example.net.     300 IN TXT "v=spf1 exists:%{ir}.%{l1r+-}._spf.%{d} -all"
5.113.0.203.bob._spf.macro.example.net. 300 IN A 127.0.0.2
two.example.net.       300 IN TXT "v=spf1 -all"
two.example.net.       300 IN TXT "v=spf1 +all"
bad.example.net.       300 IN TXT "v=spf1 ip4:300.1.1.1 -all"
unknown.example.net.   300 IN TXT "v=spf1 foo:bar -all"
noinc.example.net.     300 IN TXT "v=spf1 include:nothing.example.net -all"
nothing.example.net.   300 IN A   192.0.2.1
voids.example.net.     300 IN TXT "v=spf1 a:v1.example.net a:v2.example.net a:v3.example.net +all"
many.example.net.      300 IN TXT "v=spf1 a:l1.example.net a:l2.example.net a:l3.example.net a:l4.example.net a:l5.example.net a:l6.example.net a:l7.example.net a:l8.example.net a:l9.example.net a:l10.example.net a:l11.example.net +all"
l1.example.net. 300 IN A 192.0.2.200
l2.example.net. 300 IN A 192.0.2.200
l3.example.net. 300 IN A 192.0.2.200
l4.example.net. 300 IN A 192.0.2.200
l5.example.net. 300 IN A 192.0.2.200
l6.example.net. 300 IN A 192.0.2.200
l7.example.net. 300 IN A 192.0.2.200
l8.example.net. 300 IN A 192.0.2.200
l9.example.net. 300 IN A 192.0.2.200
l10.example.net. 300 IN A 192.0.2.200
l11.example.net. 300 IN A 192.0.2.200
tmp.example.net.       300 IN TXT "v=spf1 include:x.servfail.example.net -all"
helo.example.net.      300 IN TXT "v=spf1 ip4:192.0.2.99 -all"
late.example.net.      300 IN TXT "v=spf1 ip4:198.51.100.0/24 ip4:192.0.2.0/33 -all"
zero4.example.net.     300 IN TXT "v=spf1 ip4:198.51.100.0/024 -all"
zero6.example.net.     300 IN TXT "v=spf1 ip6:2001:db8:1::/048 +all"
zerodual.example.net.  300 IN TXT "v=spf1 +all a:amx.example.net//064"
zeroa.example.net.     300 IN TXT "v=spf1 +all mx:mail.example.net/08"
unknownlate.example.net. 300 IN TXT "v=spf1 +all foo:bar"
crt.example.net.       300 IN TXT "v=spf1 +all exists:%{c}.example.net"
crtr.example.net.      300 IN TXT "v=spf1 +all include:%{r}.example.net"
crtt.example.net.      300 IN TXT "v=spf1 +all a:%{t}.example.net"
crtexp.example.net.    300 IN TXT "v=spf1 ip4:198.51.100.0/24 -all exp=why.%{r}.example.net"
exp.example.net.       300 IN TXT "v=spf1 ip4:198.51.100.0/24 -all exp=why.%{d}.example.net"
badmacro.example.net.  300 IN TXT "v=spf1 +all include:%{z}.example.net"
twoexp.example.net.    300 IN TXT "v=spf1 +all exp=a.example.net exp=b.example.net"
toplabel.example.net.  300 IN TXT "v=spf1 +all a:foo.123"
)";

TEST(Spf, ResultsAgreeWithPyspf) {
  // Declared before the resolver, so it is destroyed after it; the loop also reads its port for
  // the peer.
  net::testing::DnsZoneServer server(kZone);
  net::ResolverConfig config;
  config.upstreams = {server.upstream()};
  config.timeout = std::chrono::milliseconds(1500);
  auto resolver = *net::Resolver::create(config);
  struct Case {
    // The helo value is the checked identity only where sender is empty; want is spelled as
    // to_string() gives it.
    const char *ip, *sender, *helo, *want;
  } cases[] = {
      {"198.51.100.9", "a@plain.example.net", "h.example.net", "pass"},
      {"192.0.2.1", "a@plain.example.net", "h.example.net", "fail"},
      {"2001:db8:1::5", "a@plain.example.net", "h.example.net", "pass"},
      {"::ffff:198.51.100.9", "a@plain.example.net", "h.example.net", "pass"},
      {"192.0.2.1", "a@soft.example.net", "h.example.net", "softfail"},
      {"192.0.2.1", "a@neutral.example.net", "h.example.net", "neutral"},
      {"203.0.113.5", "a@amx.example.net", "h.example.net", "pass"},
      {"192.0.2.40", "a@amx.example.net", "h.example.net", "pass"},
      {"192.0.2.50", "a@amx.example.net", "h.example.net", "fail"},
      {"198.51.100.7", "a@inc.example.net", "h.example.net", "pass"},
      {"192.0.2.1", "a@inc.example.net", "h.example.net", "fail"},
      {"198.51.100.1", "a@redir.example.net", "h.example.net", "pass"},
      {"203.0.113.5", "bob@macro.example.net", "h.example.net", "pass"},
      {"203.0.113.5", "carol@macro.example.net", "h.example.net", "fail"},
      {"192.0.2.1", "a@two.example.net", "h.example.net", "permerror"},
      {"192.0.2.1", "a@bad.example.net", "h.example.net", "permerror"},
      {"192.0.2.1", "a@unknown.example.net", "h.example.net", "permerror"},
      {"192.0.2.1", "a@noinc.example.net", "h.example.net", "permerror"},
      {"192.0.2.1", "a@voids.example.net", "h.example.net", "permerror"},
      {"192.0.2.1", "a@many.example.net", "h.example.net", "permerror"},
      {"192.0.2.1", "a@tmp.example.net", "h.example.net", "temperror"},
      {"192.0.2.1", "a@nothing.example.net", "h.example.net", "none"},
      {"192.0.2.1", "a@missing.example.net", "h.example.net", "none"},
      {"192.0.2.99", "", "helo.example.net", "pass"},
      {"192.0.2.98", "", "helo.example.net", "fail"},
      // The whole record is checked before any of it counts.
      {"198.51.100.9", "a@late.example.net", "h.example.net", "permerror"},
      {"198.51.100.9", "a@zero4.example.net", "h.example.net", "permerror"},
      {"2001:db8:1::5", "a@zero6.example.net", "h.example.net", "permerror"},
      {"192.0.2.1", "a@zerodual.example.net", "h.example.net", "permerror"},
      {"192.0.2.1", "a@zeroa.example.net", "h.example.net", "permerror"},
      {"192.0.2.1", "a@unknownlate.example.net", "h.example.net", "permerror"},
      {"192.0.2.1", "a@badmacro.example.net", "h.example.net", "permerror"},
      {"192.0.2.1", "a@twoexp.example.net", "h.example.net", "permerror"},
      {"192.0.2.1", "a@toplabel.example.net", "h.example.net", "permerror"},
      // c, r and t belong to explanation texts, not to the record.
      {"192.0.2.1", "a@crt.example.net", "h.example.net", "permerror"},
      {"192.0.2.1", "a@crtr.example.net", "h.example.net", "permerror"},
      {"192.0.2.1", "a@crtt.example.net", "h.example.net", "permerror"},
      {"198.51.100.9", "a@crtexp.example.net", "h.example.net", "permerror"},
      {"198.51.100.9", "a@exp.example.net", "h.example.net", "pass"},
      {"192.0.2.1", "a@exp.example.net", "h.example.net", "fail"},
  };
  for (const auto& c : cases) {
    // check_spf takes the HELO name before the sender, unlike the table. Both are text, so a swap
    // would compile and evaluate the wrong identity.
    auto ours = run(check_spf(*resolver, c.ip, c.helo, c.sender));
    EXPECT_EQ(to_string(ours.result), c.want) << c.ip << " " << c.sender << ": " << ours.reason;
    // Single quotes keep an empty sender as an argument of its own; without them the HELO name
    // would move into its place. A nonzero exit status makes shell() throw, which ends the test
    // instead of counting as a mismatch.
    std::string theirs = testing::shell("/usr/bin/python3 " + testing::peer_script() + " " +
                                        std::to_string(server.port()) + " spf '" + c.ip + "' '" + c.sender + "' '" +
                                        c.helo + "'");
    EXPECT_EQ(theirs, std::string(c.want) + "\n") << "pyspf on " << c.ip << " " << c.sender;
  }
  // Same client and HELO twice, with only the sender changed: the evaluated domain moves from the
  // HELO name to the sender's domain.
  auto helo_only = run(check_spf(*resolver, "192.0.2.99", "helo.example.net", ""));
  EXPECT_EQ(helo_only.domain, "helo.example.net");
  auto with_sender = run(check_spf(*resolver, "192.0.2.99", "helo.example.net", "x@plain.example.net"));
  EXPECT_EQ(with_sender.domain, "plain.example.net");
}

// An address term is read whole: bytes after a NUL are not dropped, so a
// term with one is refused rather than read as the address before it.
TEST(SpfRecord, AddressTermsWithNulAreRefused) {
  using spf_internal::parse_record;
  struct Case {
    std::string record;
    bool ok;
  };
  const Case cases[] = {
      {" ip6:::1 ip4:192.0.2.1/24 -all", true},
      {std::string(" ip6:::\0garbage -all", 20), false},
      {std::string(" ip4:192.0.2.1\0/8 -all", 22), false},
      {std::string(" +ip4:10.0.0.1\0", 15), false},
  };
  // The size tells the cases apart (30, 20, 22, 15), as the text itself may hold a NUL.
  for (const auto& c : cases) EXPECT_EQ(parse_record(c.record).has_value(), c.ok) << c.record.size();
}

}  // namespace
}  // namespace mirvak::mailauth
