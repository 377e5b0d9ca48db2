#include "mta/transport.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "mta/testing/smtp_peer.hpp"
#include "net/blocking.hpp"
#include "net/connector.hpp"
#include "net/resolver.hpp"
#include "net/testing/dns_zone_server.hpp"
#include "net/testing/http_test_server.hpp"
#include "store/blob.hpp"

namespace mirvak::mta {
namespace {

namespace nt = mirvak::net::testing;

TEST(SmtpTransport, ReadsTheQueuedMessageAndDeliversIt) {
  nt::DnsZoneServer dns("dest.example.net. 300 IN MX 10 mx.dest.example.net.\n");
  net::ResolverConfig config;
  config.upstreams = {dns.upstream()};
  auto resolver = net::Resolver::create(config);
  ASSERT_TRUE(resolver);
  testing::SmtpPeer peer({"--defer-first", "1"});
  auto connector = std::make_shared<net::MappedConnector>();
  connector->map("mx.dest.example.net", {boost::asio::ip::make_address("127.0.0.1"), peer.port()});
  auto client = std::make_shared<SmtpClient>(SmtpClientOptions{}, connector);
  auto delivery = std::make_shared<RemoteDelivery>(client, std::make_shared<MxResolver>(*resolver), nullptr, nullptr,
                                                   RemoteDeliveryConfig{});
  net::BlockingPool pool(2);
  auto blobs = store::BlobStore::open_files(nt::temp_dir("mta-blobs"), pool);
  ASSERT_TRUE(nt::run(blobs->ensure_bucket()));
  const std::string body = "From: a@example.org\r\nSubject: queued\r\n\r\nhello\r\n";
  auto id = nt::run(blobs->put(body));
  ASSERT_TRUE(id);

  SmtpTransport transport(blobs, delivery);
  queue::QueueEntry entry;
  entry.id = "q-1";
  entry.sender = "a@example.org";
  entry.next_hop_domain = "dest.example.net";
  entry.recipients = {"x@dest.example.net", "y@dest.example.net"};
  entry.blob = *id;

  // The first attempt is deferred by the server, the retry goes through.
  auto out = nt::run(transport.deliver(entry));
  EXPECT_EQ(out.kind, queue::OutcomeKind::Deferred);
  EXPECT_EQ(out.remote, "mx.dest.example.net");
  EXPECT_EQ(out.diagnostic, "451 4.3.0 try again later\r\n");
  out = nt::run(transport.deliver(entry));
  EXPECT_EQ(out.kind, queue::OutcomeKind::Delivered) << out.diagnostic;
  auto got = peer.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, body);
  EXPECT_EQ(got[0].rcpt_tos, entry.recipients);

  entry.blob = store::BlobId::for_bytes("never stored");
  out = nt::run(transport.deliver(entry));
  EXPECT_EQ(out.kind, queue::OutcomeKind::Deferred);
  EXPECT_EQ(out.remote, "");
  EXPECT_EQ(out.diagnostic, "local: message blob unavailable");
  EXPECT_EQ(peer.received().size(), 1u);
}

}  // namespace
}  // namespace mirvak::mta
