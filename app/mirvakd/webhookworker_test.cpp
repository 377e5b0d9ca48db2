/*
 * Runs the delivery worker against a real registry on the test database and a local HTTPS receiver
 * with its own test certificate authority. Most tests register an endpoint, write a delivery
 * straight into the queue and run one claim with its attempts. They then compare what the receiver
 * saw, what is left in the queue, the stored endpoint and the metrics. The endless loops are not
 * started, so each round is a single blocking call. Metrics outlast a single test, so they are
 * compared with a value read beforehand.
 */
#include "webhookworker.hpp"

#include "admin/dkimkeys/master_key.hpp"
#include "admin/testing/registry_fixture.hpp"
#include "core/metrics.hpp"
#include "net/connector.hpp"
#include "net/testing/http_test_server.hpp"
#include "store/keys/keyspace.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

namespace mirvak::daemon::webhookworker {
namespace {

namespace wh = admin::webhooks;
using admin::testing::ok;
using kv::testing::run_sync;
using store::Keyspace;

constexpr std::string_view kKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// The value of one header of a raw request; empty when absent.
std::string header_of(const std::string& request, std::string_view name) {
  // The leading line break ties the match to the start of a header line, so asking for "Id" does
  // not find "X-Webhook-Id". The match is case-sensitive.
  const std::string needle = "\r\n" + std::string(name) + ": ";
  auto at = request.find(needle);
  if (at == std::string::npos) return {};
  at += needle.size();
  return request.substr(at, request.find("\r\n", at) - at);
}
// Needs a request that contains the blank line ending its headers; the 4 skips that separator.
std::string body_of(const std::string& request) { return request.substr(request.find("\r\n\r\n") + 4); }

// Member order matters: the certificates are made in `dir_`, and the receiver's handler reads
// `answered_`, `fail_first_` and `fail_status_`, so these are declared before `receiver_` and
// destroyed after it.
class WebhookWorker : public admin::testing::RegistryTest {
 protected:
  WebhookWorker()
      : dir_(net::testing::temp_dir("webhook-worker")),
        pki_(net::testing::make_test_pki(dir_, "receiver", {"localhost", "127.0.0.1"})),
        receiver_([this](const std::string&) {
          // fetch_add returns the count before this request. With `fail_first_` at 1, the first
          // request sees 0 and gets `fail_status_`, the second sees 1 and gets 204.
          const int n = answered_.fetch_add(1);
          const unsigned status = n < fail_first_ ? fail_status_ : 204;
          return net::testing::Reply::bytes(net::testing::http_response(status, ""));
        }, pki_.server),
        registry_(db_, std::make_shared<const admin::MasterKey>(admin::MasterKey::from_hex(kKeyHex).value())),
        sender_(std::make_shared<HttpsSender>(wh::AddressPolicy{.allow_loopback = true},
                                              net::TrustStore::from_pem(pki_.ca_pem).value())) {}

  std::string url() const { return "https://127.0.0.1:" + std::to_string(receiver_.port()) + "/hook?x=1"; }

  wh::CreatedEndpoint register_endpoint(std::string url) {
    return ok(run_sync(registry_.create_endpoint(std::move(url), {wh::EventKind::AccountCreated},
                                                 admin::Subject::platform())));
  }
  // Writes the record directly, with times long past, so that the next claim finds it due at once.
  wh::Delivery queue_delivery(const std::string& endpoint_id, std::string payload, std::string id = "d-1") {
    wh::Delivery d{std::move(id), endpoint_id, wh::EventKind::AccountCreated, std::move(payload), 0, 10, 0, 10};
    put(d.key(), d.encode());
    return d;
  }
  // Reads every delivery still stored, due or not, so an empty result means settled or dropped and
  // not merely waiting.
  std::vector<wh::Delivery> queue() {
    std::vector<wh::Delivery> out;
    const std::string begin = Keyspace::webhook_delivery_prefix();
    auto r = run_sync(db_.run([&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<kv::RangeResult>> {
      co_return co_await tr.get_range(begin, Keyspace::prefix_end(begin));
    }));
    for (const auto& row : r.value().rows) out.push_back(wh::Delivery::decode(row.value).value());
    return out;
  }
  wh::Endpoint stored(const std::string& id) {
    return wh::Endpoint::decode(get(Keyspace::webhook_endpoint(id)).value()).value();
  }
  std::optional<std::size_t> drain_once() { return run_sync(claim_and_attempt(registry_, sender_)); }

  std::filesystem::path dir_;
  net::testing::TestPki pki_;
  std::atomic<int> answered_{0};
  // Tests set this and `fail_status_` before the first request; at 0 every request is answered
  // with 204.
  int fail_first_ = 0;
  unsigned fail_status_ = 500;
  net::testing::HttpTestServer receiver_;
  wh::WebhookRegistry registry_;
  std::shared_ptr<WebhookSender> sender_;
};

TEST_F(WebhookWorker, DeliversSignedBodyAndClearsTheQueue) {
  auto created = register_endpoint(url());
  const std::string payload = R"({"data":{"accountId":"a1"},"event":"account.created"})";
  queue_delivery(created.endpoint.id, payload, "d-signed");
  const auto delivered = core::metrics::WEBHOOK_DELIVERED.value();
  // The signature carries whole seconds, so both bounds are cut to seconds too; a bound in
  // milliseconds could not be compared with it.
  const std::uint64_t before = wh::now_ms() / 1000;
  EXPECT_EQ(drain_once(), 1u);
  const std::uint64_t after = wh::now_ms() / 1000;

  auto requests = receiver_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& req = requests[0];
  EXPECT_TRUE(req.starts_with("POST /hook?x=1 HTTP/1.1\r\n")) << req;
  EXPECT_EQ(header_of(req, "Content-Type"), "application/json");
  EXPECT_EQ(header_of(req, "X-Webhook-Id"), "d-signed");
  EXPECT_EQ(header_of(req, "X-Webhook-Event"), "account.created");
  EXPECT_EQ(body_of(req), payload);
  // The receiver's check: recompute the HMAC with the secret it was given.
  const std::string sig = header_of(req, "X-Signature");
  ASSERT_TRUE(sig.starts_with("t=")) << sig;
  // The number lies between "t=" and the first comma. In "t=1700000000,..." the comma is at 12,
  // and 12 - 2 gives the 10 digits.
  const std::uint64_t t = std::stoull(sig.substr(2, sig.find(',') - 2));
  EXPECT_GE(t, before);
  EXPECT_LE(t, after);
  EXPECT_EQ(sig, wh::sign(created.secret, t, payload));

  EXPECT_TRUE(queue().empty());
  EXPECT_EQ(core::metrics::WEBHOOK_DELIVERED.value(), delivered + 1);
  EXPECT_EQ(stored(created.endpoint.id).consecutive_failures, 0u);
  // 0 and not an empty optional: the claim worked and found nothing.
  EXPECT_EQ(drain_once(), 0u);
}

TEST_F(WebhookWorker, ServerErrorIsRetriedOnTheScheduleThenDelivered) {
  fail_first_ = 1;
  auto created = register_endpoint(url());
  queue_delivery(created.endpoint.id, "{}");
  const auto failed = core::metrics::WEBHOOK_FAILED.value();
  const std::uint64_t before = wh::now_ms();
  EXPECT_EQ(drain_once(), 1u);
  const std::uint64_t after = wh::now_ms();
  auto q = queue();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].attempts, 1u);
  EXPECT_EQ(q[0].lease_until_ms, 0u);
  // The first retry is due 4 seconds after the attempt. The attempt's own clock reading lies
  // between `before` and `after`, so the due time must lie between those two plus 4000 ms.
  // Claiming with that due time as the clock, further down, avoids a real wait.
  EXPECT_GE(q[0].due_ms, before + 4000);
  EXPECT_LE(q[0].due_ms, after + 4000);
  EXPECT_EQ(core::metrics::WEBHOOK_FAILED.value(), failed + 1);
  EXPECT_EQ(stored(created.endpoint.id).consecutive_failures, 1u);
  EXPECT_EQ(drain_once(), 0u);  // not due yet

  // Once due, the second attempt is delivered under the same delivery id.
  run_sync(attempt_one(registry_, sender_, ok(run_sync(registry_.claim_due(q[0].due_ms, 16))).at(0)));
  EXPECT_TRUE(queue().empty());
  auto requests = receiver_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(header_of(requests[0], "X-Webhook-Id"), header_of(requests[1], "X-Webhook-Id"));
  // The delivered retry sets the failure count back from 1 to 0.
  EXPECT_EQ(stored(created.endpoint.id).consecutive_failures, 0u);
}

TEST_F(WebhookWorker, ClientErrorGivesUpAtOnce) {
  fail_first_ = 1;
  fail_status_ = 404;
  auto created = register_endpoint(url());
  queue_delivery(created.endpoint.id, "{}");
  const auto abandoned = core::metrics::WEBHOOK_ABANDONED.value();
  EXPECT_EQ(drain_once(), 1u);
  EXPECT_TRUE(queue().empty());
  EXPECT_EQ(stored(created.endpoint.id).last_error, "endpoint answered 404; a 4xx will not change on a retry");
  // attempt_one does not touch this counter itself; the increase comes from settling the give-up.
  EXPECT_EQ(core::metrics::WEBHOOK_ABANDONED.value(), abandoned + 1);
}

TEST_F(WebhookWorker, GoneOrDisabledEndpointsLoseTheirDeliveriesWithoutARequest) {
  queue_delivery("no-such-endpoint", "{}", "orphan");
  // A record that cannot be decoded must count as a missing endpoint. If it were reported as a
  // read error, its delivery would stay queued and the empty-queue check below would fail.
  put(Keyspace::webhook_endpoint("garbage"), "[]");
  queue_delivery("garbage", "{}", "garbage-one");
  auto created = register_endpoint(url());
  wh::Endpoint off = created.endpoint;
  off.enabled = false;
  put(Keyspace::webhook_endpoint(off.id), off.encode());
  queue_delivery(off.id, "{}", "disabled");
  // Dropped deliveries count too, since the result is the number claimed and not the number sent.
  EXPECT_EQ(drain_once(), 3u);
  EXPECT_TRUE(queue().empty());
  EXPECT_TRUE(receiver_.requests().empty());
}

TEST_F(WebhookWorker, PrivateAddressesAreNeverContacted) {
  // The production policy refuses the loopback receiver itself.
  auto created = register_endpoint(url());
  queue_delivery(created.endpoint.id, "{}");
  const auto refused = core::metrics::WEBHOOK_REFUSED.value();
  // Trusts the receiver's certificate authority, so the address policy is the only thing left that
  // can stop this delivery.
  auto strict = std::make_shared<HttpsSender>(wh::AddressPolicy{}, net::TrustStore::from_pem(pki_.ca_pem).value());
  EXPECT_EQ(run_sync(claim_and_attempt(registry_, strict)), 1u);
  EXPECT_TRUE(receiver_.requests().empty());
  // Stronger than the check for no requests, which a connection broken off during the handshake
  // would also pass.
  EXPECT_EQ(receiver_.connections(), 0u);
  EXPECT_EQ(core::metrics::WEBHOOK_REFUSED.value(), refused + 1);
  auto q = queue();
  ASSERT_EQ(q.size(), 1u);  // a refusal is retried like no answer
  EXPECT_EQ(q[0].attempts, 1u);

  // Even the test opening admits no private range.
  auto ten = register_endpoint("https://10.0.0.1:" + std::to_string(receiver_.port()) + "/");
  queue_delivery(ten.endpoint.id, "{}", "d-10");
  // Only the new delivery is claimed; the refused one is still waiting for its retry time.
  EXPECT_EQ(drain_once(), 1u);
  EXPECT_EQ(core::metrics::WEBHOOK_REFUSED.value(), refused + 2);
}

TEST_F(WebhookWorker, UntrustedReceiverCertificateIsAFailedAttempt) {
  auto created = register_endpoint(url());
  queue_delivery(created.endpoint.id, "{}");
  // Loopback is allowed but no trust store is given, so the system roots apply and the attempt
  // gets as far as the certificate check before it fails.
  auto system_roots = std::make_shared<HttpsSender>(wh::AddressPolicy{.allow_loopback = true});
  EXPECT_EQ(run_sync(claim_and_attempt(registry_, system_roots)), 1u);
  EXPECT_TRUE(receiver_.requests().empty());
  ASSERT_EQ(queue().size(), 1u);
  EXPECT_EQ(queue()[0].attempts, 1u);
}

TEST_F(WebhookWorker, OversizePayloadAndUnopenableSecretGiveUpWithoutARequest) {
  auto created = register_endpoint(url());
  // One byte over the limit; the next delivery has exactly the limit and must be sent.
  queue_delivery(created.endpoint.id, std::string(65537, 'x'), "big");
  EXPECT_EQ(drain_once(), 1u);
  EXPECT_EQ(stored(created.endpoint.id).last_error, "payload is 65537 bytes, over the 65536-byte limit");

  queue_delivery(created.endpoint.id, std::string(65536, 'x'), "just-fits");
  EXPECT_EQ(drain_once(), 1u);
  // The single request is the one that just fits, which shows that the oversize payload caused
  // none.
  EXPECT_EQ(receiver_.requests().size(), 1u);

  queue_delivery(created.endpoint.id, "{}", "keyless");
  // Shares the database but has no master key, so it finds the endpoint and the delivery yet
  // cannot open the secret.
  wh::WebhookRegistry keyless(db_, nullptr);
  EXPECT_EQ(run_sync(claim_and_attempt(keyless, sender_)), 1u);
  EXPECT_TRUE(queue().empty());
  EXPECT_EQ(stored(created.endpoint.id).last_error,
            "endpoint secret could not be opened: internal: no webhook master key on this node");
  EXPECT_EQ(receiver_.requests().size(), 1u);
}

TEST_F(WebhookWorker, BacklogIsWorkedInClaimsOfSixteen) {
  auto created = register_endpoint(url());
  // Two-digit ids make text order equal number order; unpadded, "d10" would sort before "d2".
  for (int i = 0; i < 40; ++i) queue_delivery(created.endpoint.id, "{}", fmt::format("d{:02}", i));
  EXPECT_EQ(drain_once(), 16u);
  EXPECT_EQ(drain_once(), 16u);
  EXPECT_EQ(drain_once(), 8u);
  EXPECT_EQ(drain_once(), 0u);
  auto requests = receiver_.requests();
  ASSERT_EQ(requests.size(), 40u);
  // Due order: one endpoint's deliveries arrive in queue order.
  for (int i = 0; i < 40; ++i) EXPECT_EQ(header_of(requests[i], "X-Webhook-Id"), fmt::format("d{:02}", i));
}

// Checks only the end of the id, because the part before it depends on the environment the test
// runs in.
TEST(WebhookWorkerId, HostnameAndPid) {
  const std::string id = worker_id();
  EXPECT_TRUE(id.ends_with(":" + std::to_string(::getpid()))) << id;
}

}  // namespace
}  // namespace mirvak::daemon::webhookworker
