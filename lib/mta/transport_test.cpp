/*
 * Tests the transport over loopback: a test DNS server answers the MX lookup, a mapped connector
 * leads the MX name to the test SMTP peer, and the body comes from a blob store. The first test
 * calls deliver() directly and compares the outcomes; the second lets the queue runner drive it
 * and checks what stays queued, what the peer got and what is reported to the sender. The queue
 * test passes the time in as plain numbers, so its retry needs no waiting.
 */
#include "mta/transport.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "mta/testing/smtp_peer.hpp"
#include "net/blocking.hpp"
#include "net/connector.hpp"
#include "net/resolver.hpp"
#include "net/testing/dns_zone_server.hpp"
#include "net/testing/http_test_server.hpp"
#include "queue/testing/queue_fixture.hpp"
#include "store/blobs/blob.hpp"
#include "store/keys/values.hpp"

namespace mirvak::mta {
namespace {

namespace nt = mirvak::net::testing;

TEST(SmtpTransport, ReadsTheQueuedMessageAndDeliversIt) {
  // The zone has an MX but no address record; the mapped connector below supplies the address and
  // the peer's port.
  nt::DnsZoneServer dns("dest.example.net. 300 IN MX 10 mx.dest.example.net.\n");
  net::ResolverConfig config;
  config.upstreams = {dns.upstream()};
  auto resolver = net::Resolver::create(config);
  ASSERT_TRUE(resolver);
  // Makes the peer put off the first message, so one entry shows both a temporary failure and a
  // success.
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
  // The diagnostic keeps the server's reply whole, line ending included.
  EXPECT_EQ(out.diagnostic, "451 4.3.0 try again later\r\n");
  out = nt::run(transport.deliver(entry));
  EXPECT_EQ(out.kind, queue::OutcomeKind::Delivered) << out.diagnostic;
  auto got = peer.received();
  // Two attempts but one record: the peer records only what it accepted.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, body);
  EXPECT_EQ(got[0].rcpt_tos, entry.recipients);

  // This id is computed from bytes that were never put, so the fetch fails before delivery starts:
  // no remote is named, and the peer's count stays at 1.
  entry.blob = store::BlobId::for_bytes("never stored");
  out = nt::run(transport.deliver(entry));
  EXPECT_EQ(out.kind, queue::OutcomeKind::Deferred);
  EXPECT_EQ(out.remote, "");
  EXPECT_EQ(out.diagnostic, "local: message blob unavailable");
  EXPECT_EQ(peer.received().size(), 1u);
}

// The queue runner over this transport against a real server that takes one
// recipient, refuses one for good and defers one once.
class TransportQueue : public queue::testing::QueueTest {
 protected:
  // Joins the text of every message in the account's inbox, so one find() can search them all.
  std::string inbox_text(const std::string& account) {
    std::string all;
    for (auto uid : queue::testing::ok(run(store_.list_uids("t1", account, "INBOX"))))
      all += *queue::testing::ok(run(store_.fetch("t1", account, "INBOX", uid)));
    return all;
  }
};

TEST_F(TransportQueue, RecipientsAreSettledApartAndOnlyTheDeferredOneIsSentAgain) {
  nt::DnsZoneServer dns("dest.example.net. 300 IN MX 10 mx.dest.example.net.\n");
  net::ResolverConfig config;
  config.upstreams = {dns.upstream()};
  auto resolver = net::Resolver::create(config);
  ASSERT_TRUE(resolver);
  // Each option takes address=reply. a has no rule and is accepted.
  testing::SmtpPeer peer({"--refuse-rcpt", "b@dest.example.net=550 5.1.1 no such user b", "--defer-rcpt-once",
                          "c@dest.example.net=450 4.2.1 c is busy"});
  auto connector = std::make_shared<net::MappedConnector>();
  connector->map("mx.dest.example.net", {boost::asio::ip::make_address("127.0.0.1"), peer.port()});
  auto client = std::make_shared<SmtpClient>(SmtpClientOptions{}, connector);
  auto transport = std::make_shared<SmtpTransport>(
      blobs_, std::make_shared<RemoteDelivery>(client, std::make_shared<MxResolver>(*resolver), nullptr, nullptr,
                                               RemoteDeliveryConfig{}));

  const std::string body = "From: alice@example.org\r\nSubject: to three\r\n\r\nhello\r\n";
  auto blob = queue::testing::ok(run(blobs_->put(body)));
  queue::QueueEntry e = queue::testing::make_entry(
      "q3", "alice@example.org", {"a@dest.example.net", "b@dest.example.net", "c@dest.example.net"});
  e.next_hop_domain = "dest.example.net";
  e.blob = blob;
  enqueue(e, 1000);

  // First pass: a is delivered, b is refused and reported, c waits.
  EXPECT_EQ(queue::testing::ok(run(queue_.run_once(store_, transport, "w1", 1000, 16))), 2u);
  // Of the three recipients the peer accepted one, so its record lists a alone.
  auto got = peer.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].rcpt_tos, std::vector<std::string>{"a@dest.example.net"});
  // The report for b is in the sender's inbox after this single pass. It must not mention a, which
  // succeeded, or c, which is still waiting.
  const std::string dsn = inbox_text("alice@example.org");
  EXPECT_NE(dsn.find("Final-Recipient: rfc822; b@dest.example.net\r\nAction: failed\r\nStatus: 5.1.1\r\n"
                     "Remote-MTA: dns; mx.dest.example.net\r\n"
                     "Diagnostic-Code: smtp; 550 5.1.1 no such user b\r\n"),
            std::string::npos)
      << dsn;
  EXPECT_EQ(dsn.find("a@dest.example.net"), std::string::npos);
  EXPECT_EQ(dsn.find("c@dest.example.net"), std::string::npos);
  auto items = queue::testing::ok(run(queue_.list(16)));
  ASSERT_EQ(items.size(), 1u);
  // What stays queued is cut down to c. After one attempt at time 1000 the retry is due at 1060,
  // so the run at 1059 finds nothing and the run at 1060 sends.
  EXPECT_EQ(items[0].recipients, std::vector<std::string>{"c@dest.example.net"});
  EXPECT_EQ(items[0].attempts, 1u);
  EXPECT_EQ(items[0].next_retry_at, 1060u);
  EXPECT_EQ(audit_of("acc-q3"), 0);

  // Nothing is due before the retry time.
  EXPECT_EQ(queue::testing::ok(run(queue_.run_once(store_, transport, "w1", 1059, 16))), 0u);
  // The retry carries c alone; a is not sent a second time.
  EXPECT_EQ(queue::testing::ok(run(queue_.run_once(store_, transport, "w1", 1060, 16))), 1u);
  got = peer.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].rcpt_tos, std::vector<std::string>{"c@dest.example.net"});
  // The retry carries the full original body, although a's copy went out in the first pass.
  EXPECT_EQ(got[1].data, body);
  EXPECT_TRUE(queue::testing::ok(run(queue_.list(16))).empty());
  // Still the one report from the first pass: c's delay and later delivery add nothing to the
  // sender's inbox.
  EXPECT_EQ(queue::testing::ok(run(store_.list_uids("t1", "alice@example.org", "INBOX"))).size(), 1u);
}

}  // namespace
}  // namespace mirvak::mta
