/*
 * Runs whole deliveries against servers on this machine and checks both the Outcome and what each
 * peer received. A DNS server answers from kZone, SmtpPeer objects play MX hosts and relays, and a
 * MappedConnector leads host names to their loopback ports; the address-policy test uses real
 * connectors instead. A request thus passes through resolving, TLS planning and an SMTP session as
 * it would in service. Peers keep what they receive for as long as they live, so later size checks
 * in a test include its earlier deliveries.
 */
#include "mta/remote.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <set>

#include "mta/testing/smtp_peer.hpp"
#include "net/connector.hpp"
#include "net/http_client.hpp"
#include "net/reach.hpp"
#include "net/resolver.hpp"
#include "net/testing/dns_zone_server.hpp"
#include "net/testing/http_test_server.hpp"

namespace mirvak::mta {
namespace {

using testing::SmtpPeer;
namespace nt = mirvak::net::testing;

// remote.example.net lists preference 20 first, so the right order can only come from sorting. The
// TXT record of sts.example.net is split into two strings, which have to be joined before parsing.
// Names under servfail.example.net have no entry: the tests count on the server answering them
// with a failure and not with "no such name".
const char* kZone = R"(
remote.example.net.          300 IN MX  20 a.remote.example.net.
remote.example.net.          300 IN MX  10 b.remote.example.net.
remote.example.net.          300 IN MX  10 c.remote.example.net.
plain.remote.example.net.    300 IN A   127.0.0.1
two.example.net.             300 IN MX  10 first.two.example.net.
two.example.net.             300 IN MX  20 second.two.example.net.
nullmx.example.net.          300 IN MX  0 .
sts.example.net.             300 IN MX  5 rogue.other.example.net.
sts.example.net.             300 IN MX  10 mx1.sts.example.net.
_mta-sts.sts.example.net.    300 IN TXT "v=STSv1; " "id=one"
sts2.example.net.            300 IN MX  10 mx1.sts2.example.net.
_mta-sts.sts2.example.net.   300 IN TXT "v=STSv1; id=two"
tlsafail.example.net.        300 IN MX  10 mx.servfail.example.net.
inward.example.net.          300 IN MX  10 lo.inward.example.net.
inward.example.net.          300 IN MX  20 pv.inward.example.net.
lo.inward.example.net.       300 IN A   127.0.0.1
pv.inward.example.net.       300 IN A   10.0.0.1
halfway.example.net.         300 IN MX  10 lo.inward.example.net.
halfway.example.net.         300 IN MX  20 gone.halfway.example.net.
)";

boost::asio::ip::tcp::endpoint loopback(std::uint16_t port) {
  return {boost::asio::ip::make_address("127.0.0.1"), port};
}

// Throws when the resolver cannot be made, because a gtest ASSERT can be used only in functions
// returning void.
std::shared_ptr<net::Resolver> resolver_for(const nt::DnsZoneServer& dns) {
  net::ResolverConfig config;
  config.upstreams = {dns.upstream()};
  config.timeout = std::chrono::milliseconds(3000);
  auto r = net::Resolver::create(config);
  if (!r) throw std::runtime_error(r.error().message());
  return *r;
}

// dns must stay declared before resolver, whose initialiser reads the server's address. Every
// delivery made from one fixture shares its resolver and connector, and so the same name mappings.
struct Fixture {
  nt::DnsZoneServer dns{kZone};
  std::shared_ptr<net::Resolver> resolver = resolver_for(dns);
  std::shared_ptr<net::MappedConnector> connector = std::make_shared<net::MappedConnector>();

  // TLSA look-up is always supplied, so dane_mode alone decides whether it is used. STS is
  // different: with sts left null the constructor turns sts_mode off whatever the config says. No
  // hop client is given, so the same client serves MX hosts and explicit hops.
  RemoteDelivery delivery(RemoteDeliveryConfig config = {}, std::shared_ptr<const net::TrustStore> trust = nullptr,
                          std::shared_ptr<StsPolicies> sts = nullptr) {
    auto client = std::make_shared<SmtpClient>(SmtpClientOptions{}, connector, trust);
    return RemoteDelivery(client, std::make_shared<MxResolver>(resolver), std::move(sts),
                          std::make_shared<LiveTlsa>(resolver), std::move(config));
  }
};

// One recipient, bob, at the domain that MX routing resolves. Without a hop the route depends on
// the delivery's smarthost, if it has one.
DeliveryRequest request_for(std::string domain, std::optional<std::string> hop = std::nullopt) {
  return DeliveryRequest{"q1", "alice@example.org", {"bob@" + domain}, domain, std::move(hop)};
}

TEST(MxResolution, OrderImplicitMxAndDomainsThatTakeNoMail) {
  Fixture f;
  MxResolver mx(f.resolver);
  // The query has a trailing dot, but the hosts come back without one, the form in which they are
  // mapped and compared.
  auto hosts = nt::run(mx.hosts_for("remote.example.net."));
  ASSERT_TRUE(hosts) << hosts.error().to_string();
  // By preference; the resolver may rotate records of equal preference.
  ASSERT_EQ(hosts->size(), 3u);
  // A set, because the first two hosts may come in either order; only the host with preference 20
  // has a fixed place.
  EXPECT_EQ((std::set<std::string>{(*hosts)[0], (*hosts)[1]}),
            (std::set<std::string>{"b.remote.example.net", "c.remote.example.net"}));
  EXPECT_EQ((*hosts)[2], "a.remote.example.net");
  // The name has an address but no MX record, so the domain itself is the only host.
  hosts = nt::run(mx.hosts_for("plain.remote.example.net"));
  ASSERT_TRUE(hosts);
  EXPECT_EQ(*hosts, std::vector<std::string>{"plain.remote.example.net"});

  // The kind matters as much as the text: deliver defers on Dns and bounces on the other two.
  struct Bad {
    std::string domain;
    MxError::Kind kind;
    std::string text;
  } bad[] = {
      {"nowhere.example.net", MxError::Kind::NoDomain, "domain nowhere.example.net does not exist"},
      {"nullmx.example.net", MxError::Kind::NullMx, "domain nullmx.example.net accepts no mail (null MX)"},
      {"x.servfail.example.net", MxError::Kind::Dns, "dns: "},
  };
  for (const auto& b : bad) {
    auto got = nt::run(mx.hosts_for(b.domain));
    ASSERT_FALSE(got) << b.domain;
    EXPECT_EQ(got.error().kind, b.kind) << b.domain;
    // Only the beginning is compared, as the detail after "dns: " comes from the resolver.
    EXPECT_TRUE(got.error().to_string().starts_with(b.text)) << got.error().to_string();
  }
}

// Follows the host list past a host that cannot be reached, then shows which resolver errors end
// the delivery and which leave it in the queue.
TEST(RemoteDelivery, TriesMxHostsInOrderAndBouncesDomainsThatTakeNoMail) {
  Fixture f;
  SmtpPeer peer;
  // b.remote.example.net does not answer; c.remote.example.net is next.
  f.connector->map("c.remote.example.net", loopback(peer.port()));
  auto d = f.delivery();
  auto out = nt::run(d.deliver(request_for("remote.example.net"), "Subject: t\r\n\r\nbody\r\n"));
  // The result is the same whether b or c comes first: b defers its recipient, which is then
  // offered to c, and a is not needed.
  EXPECT_EQ(out.kind, OutcomeKind::Delivered) << out.diagnostic;
  EXPECT_EQ(out.remote, "c.remote.example.net");
  auto got = peer.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].mail_from, "bounces@example.org");  // the return path of the sender's domain

  for (std::string domain : {"nowhere.example.net", "nullmx.example.net"}) {
    out = nt::run(d.deliver(request_for(domain), "x\r\n"));
    EXPECT_EQ(out.kind, OutcomeKind::Bounced) << domain;
    // The remote is empty because resolving failed before there was a host to try.
    EXPECT_EQ(out.remote, "");
    EXPECT_TRUE(out.diagnostic.starts_with("local: domain " + domain)) << out.diagnostic;
  }
  // The DNS server failed instead of denying the name, so the mail may still go through later.
  out = nt::run(d.deliver(request_for("x.servfail.example.net"), "x\r\n"));
  EXPECT_EQ(out.kind, OutcomeKind::Deferred);
  EXPECT_TRUE(out.diagnostic.starts_with("local: mx resolution failed: dns: ")) << out.diagnostic;
}

// Sends one message for x and y to a domain with two hosts and follows each recipient on its own.
TEST(RemoteDelivery, ADeferredRecipientGoesToTheNextHostAndNoOtherDoes) {
  using K = OutcomeKind;
  struct Want {
    K kind;
    std::string remote;
  };
  // want holds the final result for x and y in that order. first_took and second_took hold the
  // recipients each peer accepted; an empty list means that the peer stored no message.
  struct Case {
    const char* name;
    std::vector<std::string> first, second;  // the two MX hosts' behaviour
    std::vector<Want> want;                  // for x and y
    std::vector<std::string> first_took, second_took;
  } cases[] = {
      {"deferred at the first host, taken by the second",
       {"--refuse-rcpt", "y@two.example.net=450 4.2.1 busy"}, {},
       {{K::Delivered, "first.two.example.net"}, {K::Delivered, "second.two.example.net"}},
       {"x@two.example.net"}, {"y@two.example.net"}},
      {"refused for good at the first host: never offered again",
       {"--refuse-rcpt", "y@two.example.net=550 5.1.1 no y"}, {},
       {{K::Delivered, "first.two.example.net"}, {K::Bounced, "first.two.example.net"}},
       {"x@two.example.net"}, {}},
      {"the whole message deferred at the first host",
       {"--defer-first", "1"}, {},
       {{K::Delivered, "second.two.example.net"}, {K::Delivered, "second.two.example.net"}},
       {}, {"x@two.example.net", "y@two.example.net"}},
      {"deferred everywhere",
       {"--refuse-rcpt", "y@two.example.net=450 4.2.1 busy"}, {"--refuse-rcpt", "y@two.example.net=451 4.3.0 later"},
       {{K::Delivered, "first.two.example.net"}, {K::Deferred, "second.two.example.net"}},
       {"x@two.example.net"}, {}},
  };
  // New servers for each case, so that the counts start at zero and no refusal rule carries over.
  for (const auto& c : cases) {
    Fixture f;
    SmtpPeer first(c.first), second(c.second);
    f.connector->map("first.two.example.net", loopback(first.port()));
    f.connector->map("second.two.example.net", loopback(second.port()));
    auto d = f.delivery();
    // Both recipients travel in one request. When the first host answers 450 for y, x is settled
    // there and only position 1 stays pending, so the second host is offered y alone.
    DeliveryRequest request{"q1", "alice@example.org", {"x@two.example.net", "y@two.example.net"}, "two.example.net"};
    auto out = nt::run(d.deliver(request, "Subject: t\r\n\r\nbody\r\n"));
    ASSERT_EQ(out.recipients.size(), 2u) << c.name;
    for (std::size_t i = 0; i < 2; ++i) {
      // The order of the request is kept even when the recipients are settled by different hosts.
      EXPECT_EQ(out.recipients[i].address, request.recipients[i]) << c.name;
      EXPECT_EQ(out.recipients[i].kind, c.want[i].kind) << c.name << ": " << i;
      // For a recipient deferred by both hosts this is the second one, since each later answer
      // replaces the earlier one.
      EXPECT_EQ(out.recipients[i].remote, c.want[i].remote) << c.name << ": " << i;
    }
    // The peers are passed by pointer, so the loop reads the running servers themselves.
    for (auto [peer, took] : {std::pair{&first, &c.first_took}, std::pair{&second, &c.second_took}}) {
      auto got = peer->received();
      // At most one message per peer: a repeated attempt at the same host would show up as a
      // second. A peer that refused its only recipient has none.
      EXPECT_EQ(got.size(), took->empty() ? 0u : 1u) << c.name;
      if (!got.empty()) {
        EXPECT_EQ(got[0].rcpt_tos, *took) << c.name;
      }
    }
  }
}

// Compares the same kind of domain under an enforced policy and a reported one. Policies are
// really fetched over HTTPS, so the certificates have to cover the policy hosts too.
TEST(RemoteDelivery, EnforcedStsPolicyRefusesHostsOutsideIt) {
  Fixture f;
  // The certificate names mx1.sts.example.net and the two policy hosts. mx1.sts2.example.net is
  // left out, which does not matter, as planning drops that host before any connection.
  auto pki = nt::make_test_pki(nt::temp_dir("mta-sts"), "sts", {"mx1.sts.example.net", "mta-sts.sts.example.net", "mta-sts.sts2.example.net"});
  auto trust = net::TrustStore::from_pem(pki.ca_pem);
  ASSERT_TRUE(trust);
  // One server stands for both policy hosts and tells them apart by the Host header. The second
  // policy allows only.sts2.example.net, while the MX record names mx1.sts2.example.net, so no
  // host of that domain can match.
  nt::HttpTestServer policy_server(
      [](const std::string& req) {
        if (req.find("GET /.well-known/mta-sts.txt") == std::string::npos) return nt::Reply::bytes(nt::http_response(404, ""));
        const bool second = req.find("Host: mta-sts.sts2.example.net") != std::string::npos;
        return nt::Reply::bytes(nt::http_response(
            200, second ? "version: STSv1\nmode: enforce\nmx: only.sts2.example.net\nmax_age: 86400\n"
                        : "version: STSv1\r\nmode: enforce\r\nmx: mx1.sts.example.net\r\nmax_age: 86400\r\n",
            {{"Content-Type", "text/plain"}}));
      },
      pki.server);
  f.connector->map("mta-sts.sts.example.net", loopback(policy_server.port()));
  f.connector->map("mta-sts.sts2.example.net", loopback(policy_server.port()));
  // The rogue peer has no certificate, and its MX preference of 5 puts it ahead of the good host
  // at 10. Without the policy it would get the mail.
  SmtpPeer rogue;
  SmtpPeer good({"--tls-cert", pki.server.cert_file, "--tls-key", pki.server.key_file});
  f.connector->map("rogue.other.example.net", loopback(rogue.port()));
  f.connector->map("mx1.sts.example.net", loopback(good.port()));
  // Mapped to a working peer, so that a delivery made in spite of the policy would succeed and
  // raise the count checked below.
  f.connector->map("mx1.sts2.example.net", loopback(good.port()));

  // The policy fetch uses the same name mapping and test CA as the mail itself.
  auto http = std::make_shared<net::HttpClient>(net::HttpClientOptions{}, f.connector, *trust);
  auto sts = std::make_shared<StsPolicies>(std::make_shared<LiveSts>(f.resolver, http));
  auto d = f.delivery({.sts_mode = SecMode::Enforce}, *trust, sts);

  auto out = nt::run(d.deliver(request_for("sts.example.net"), "x\r\n"));
  EXPECT_EQ(out.kind, OutcomeKind::Delivered) << out.diagnostic;
  EXPECT_EQ(out.remote, "mx1.sts.example.net");
  // The rogue host was dropped in planning, so it received nothing although it came first in the
  // MX order.
  EXPECT_TRUE(rogue.received().empty());
  auto got = good.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].tls);

  out = nt::run(d.deliver(request_for("sts2.example.net"), "x\r\n"));
  EXPECT_EQ(out.kind, OutcomeKind::Deferred);
  EXPECT_EQ(out.diagnostic, "local: no MX for sts2.example.net satisfies the MTA-STS policy");
  // Still the one message from the first domain: the deferral came before any SMTP session.
  EXPECT_EQ(good.received().size(), 1u);

  // In report mode the policy changes nothing: the lower-preference rogue host gets it.
  auto reporting = f.delivery({.sts_mode = SecMode::Report}, *trust, sts);
  // The rogue peer has no TLS to offer, so this also shows that a merely reported policy lets the
  // mail go in the clear.
  out = nt::run(reporting.deliver(request_for("sts.example.net"), "x\r\n"));
  EXPECT_EQ(out.kind, OutcomeKind::Delivered);
  EXPECT_EQ(out.remote, "rogue.other.example.net");
}

// Takes the routes that do not depend on MX records, including those that end before a connection
// is made. One relay stands behind all of them, and its count of 1 must not change after the
// smarthost delivery.
TEST(RemoteDelivery, ExplicitHopsSmarthostLoopsAndTlsaFailures) {
  Fixture f;
  SmtpPeer relay;
  f.connector->map("relay.example.net", 2525, loopback(relay.port()));
  // Also leads to the working relay: if the failed TLSA look-up at the end were ignored, the
  // delivery would succeed and be counted.
  f.connector->map("mx.servfail.example.net", loopback(relay.port()));

  // An explicit hop requires TLS; this relay offers none.
  auto d = f.delivery();
  // The remote is filled in because the host was reached and then turned down for lack of
  // STARTTLS. The mail is deferred, not sent in the clear.
  auto out = nt::run(d.deliver(request_for("remote.example.net", "relay.example.net:2525"), "x\r\n"));
  EXPECT_EQ(out.kind, OutcomeKind::Deferred);
  EXPECT_EQ(out.remote, "relay.example.net");
  EXPECT_EQ(out.diagnostic, "local: STARTTLS required by TLS policy but relay.example.net did not offer it");

  // An opportunistic smarthost takes every message, MX records or not.
  auto smart = f.delivery({.smarthost = Smarthost{"relay.example.net", 2525, HopTls::Opportunistic}});
  // By MX this domain would bounce, as it does not exist. Delivery shows that MX is not asked when
  // a smarthost is set.
  out = nt::run(smart.deliver(request_for("nowhere.example.net"), "x\r\n"));
  EXPECT_EQ(out.kind, OutcomeKind::Delivered) << out.diagnostic;
  EXPECT_EQ(relay.received().size(), 1u);

  std::string looped;
  // Exactly 25 fields, the lowest count treated as a loop. The empty line added after them ends
  // the header.
  for (int i = 0; i < 25; ++i) looped += "Received: from hop" + std::to_string(i) + "\r\n";
  looped += "\r\nbody\r\n";
  out = nt::run(smart.deliver(request_for("remote.example.net"), looped));
  EXPECT_EQ(out.kind, OutcomeKind::Bounced);
  EXPECT_EQ(out.diagnostic, "local: mail loop detected (25 Received: hops); refusing to relay it again");

  // The smarthost would work, yet the entry's own broken hop is not replaced by it. In the
  // diagnostic the hop appears quoted first, then again inside the parser's reason.
  out = nt::run(smart.deliver(request_for("remote.example.net", "[::1"), "x\r\n"));
  EXPECT_EQ(out.kind, OutcomeKind::Deferred);
  EXPECT_EQ(out.diagnostic, "local: unusable next hop \"[::1\": unbalanced '[' in [::1");
  // Covers both the loop and the unusable hop: neither reached the relay.
  EXPECT_EQ(relay.received().size(), 1u);

  // DANE on: a TLSA look-up that fails defers instead of going without DANE.
  auto dane = f.delivery({.dane_mode = SecMode::Enforce, .smarthost = Smarthost{"mx.servfail.example.net", 25, HopTls::Opportunistic}});
  // The smarthost is itself the host whose TLSA look-up fails, so the explicit path defers before
  // it connects.
  out = nt::run(dane.deliver(request_for("remote.example.net"), "x\r\n"));
  EXPECT_EQ(out.kind, OutcomeKind::Deferred);
  EXPECT_TRUE(out.diagnostic.starts_with("local: TLSA lookup for mx.servfail.example.net failed: ")) << out.diagnostic;
  EXPECT_EQ(relay.received().size(), 1u);
}


// MX hosts go through the address policy: a domain whose every host is
// refused bounces with the reason and nothing was sent; one with a host that
// merely failed stays queued; the smarthost is the operator's and reached.
TEST(RemoteDelivery, RefusedMxAddressesBounceAndTheSmarthostIsExempt) {
  // The fixture is used only for its DNS server and resolver here; its mapped connector plays no
  // part, since the addresses themselves are what gets judged.
  Fixture f;
  SmtpPeer relay;
  auto reach = std::make_shared<net::ReachConnector>(f.resolver, net::ReachPolicy({}, [] {
    return std::vector<boost::asio::ip::address>{};
  }));
  // Two clients that differ only in their connector: MX hosts go through the reach policy,
  // explicit hops through the system's connector.
  auto mx_client = std::make_shared<SmtpClient>(SmtpClientOptions{}, reach);
  auto hop_client = std::make_shared<SmtpClient>(SmtpClientOptions{}, net::Connector::system());
  // The null STS and TLSA sources are fine here, as the default config has both modes off.
  RemoteDelivery d(mx_client, std::make_shared<MxResolver>(f.resolver), nullptr, nullptr, {}, hop_client);
  auto out = nt::run(d.deliver(request_for("inward.example.net"), "x\r\n"));
  EXPECT_EQ(out.kind, OutcomeKind::Bounced) << out.diagnostic;
  EXPECT_EQ(out.remote, "pv.inward.example.net");
  EXPECT_TRUE(out.diagnostic.starts_with("local: 5.4.4 pv.inward.example.net resolves to 10.0.0.1, inside a private network"))
      << out.diagnostic;
  ASSERT_EQ(out.recipients.size(), 1u);
  // The recipient's own result has to change along with the overall kind, or the two would
  // disagree about the bounce.
  EXPECT_EQ(out.recipients[0].kind, OutcomeKind::Bounced);

  // The first host is refused as before, but the second only fails to resolve. One refusal out of
  // two hosts leaves the mail deferred, with the second host's error as the reason.
  out = nt::run(d.deliver(request_for("halfway.example.net"), "x\r\n"));
  EXPECT_EQ(out.kind, OutcomeKind::Deferred) << out.diagnostic;
  EXPECT_TRUE(out.diagnostic.starts_with("local: resolve failed: gone.halfway.example.net")) << out.diagnostic;

  RemoteDelivery smart(mx_client, std::make_shared<MxResolver>(f.resolver), nullptr, nullptr,
                       {.smarthost = Smarthost{"127.0.0.1", relay.port(), HopTls::Opportunistic}}, hop_client);
  out = nt::run(smart.deliver(request_for("inward.example.net"), "x\r\n"));
  EXPECT_EQ(out.kind, OutcomeKind::Delivered) << out.diagnostic;
  EXPECT_EQ(relay.received().size(), 1u);
}

// A TLSA look-up that fails defers only when DANE is enforced; in report mode
// the delivery goes on as planned, over MX and over an explicit hop alike.
TEST(RemoteDelivery, FailedTlsaLookupsDeferOnlyWhenEnforced) {
  // One peer serves all four cases, so its count grows from case to case and the order of the
  // table matters to the running total.
  Fixture f;
  SmtpPeer peer;
  f.connector->map("mx.servfail.example.net", loopback(peer.port()));
  // smarthost selects the code path: false goes through the MX loop in deliver, true through
  // deliver_explicit.
  struct Case {
    std::string name;
    SecMode mode;
    bool smarthost;
    OutcomeKind want;
  } cases[] = {
      {"report, MX", SecMode::Report, false, OutcomeKind::Delivered},
      {"report, smarthost", SecMode::Report, true, OutcomeKind::Delivered},
      {"enforce, MX", SecMode::Enforce, false, OutcomeKind::Deferred},
      {"enforce, smarthost", SecMode::Enforce, true, OutcomeKind::Deferred},
  };
  std::size_t delivered = 0;
  for (const auto& c : cases) {
    RemoteDeliveryConfig config{.dane_mode = c.mode};
    // The same host as the only MX of tlsafail.example.net, so both paths meet the same failing
    // look-up.
    if (c.smarthost) config.smarthost = Smarthost{"mx.servfail.example.net", 25, HopTls::Opportunistic};
    auto d = f.delivery(config);
    auto out = nt::run(d.deliver(request_for("tlsafail.example.net"), "x\r\n"));
    EXPECT_EQ(out.kind, c.want) << c.name << ": " << out.diagnostic;
    // Holds for the deferred cases too: the host is named although no connection was made to it.
    EXPECT_EQ(out.remote, "mx.servfail.example.net") << c.name;
    if (c.want == OutcomeKind::Deferred)
      EXPECT_TRUE(out.diagnostic.starts_with("local: TLSA lookup for mx.servfail.example.net failed: ")) << c.name;
    else
      ++delivered;
    // Runs 1, 2, 2, 2 over the cases. The last two prove that an enforced failure sends nothing,
    // even though the peer would have accepted the mail.
    EXPECT_EQ(peer.received().size(), delivered) << c.name;
  }
}

}  // namespace
}  // namespace mirvak::mta
