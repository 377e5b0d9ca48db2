// mirvak_bench_webhook: webhook deliveries per second to a fast local HTTPS
// receiver, on the embedded store with synced commits as in the daemon.
//
// Two figures: events staged per second (one account-style event per
// transaction into a snapshot of one subscribed endpoint), and deliveries
// per second through the delivery loop's own steps (claims of 16, one
// attempt at a time: endpoint read, secret opened, URL vetted, signed HTTPS
// POST on a fresh TLS connection, settle). The receiver answers 204 at once.
//
// Usage: mirvak_bench_webhook [deliveries (default 2000)] [directory]
#include "webhookworker.hpp"

#include "admin/dkimkeys/master_key.hpp"
#include "core/log.hpp"
#include "kv/database.hpp"
#include "net/connector.hpp"
#include "net/testing/http_test_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace asio = boost::asio;
using namespace mirvak;
namespace wh = admin::webhooks;
using Clock = std::chrono::steady_clock;

template <class T>
T block_on(asio::awaitable<T> task) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return fut.get();
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2000;
  const std::filesystem::path dir =
      argc > 2 ? std::filesystem::path(argv[2]) : net::testing::temp_dir("mirvak-bench-webhook");
  std::filesystem::create_directories(dir);
  auto pki = net::testing::make_test_pki(dir, "receiver", {"127.0.0.1"});
  net::testing::HttpTestServer receiver(
      [](const std::string&) { return net::testing::Reply::bytes(net::testing::http_response(204, "")); }, pki.server);

  auto db = kv::Database::open((dir / "db").string(), kv::EmbeddedOptions{});
  if (!db) {
    std::fprintf(stderr, "store: %s\n", db.error().message().c_str());
    return 1;
  }
  auto key = std::make_shared<const admin::MasterKey>(admin::MasterKey::from_hex(std::string(64, 'a')).value());
  wh::WebhookRegistry registry = wh::WebhookRegistry(*db, key).with_address_policy({.allow_loopback = true});
  auto created = block_on(registry.create_endpoint("https://127.0.0.1:" + std::to_string(receiver.port()) + "/hook",
                                                   {wh::EventKind::AccountCreated}, admin::Subject::platform()));
  if (!created) {
    std::fprintf(stderr, "endpoint: %s\n", created.error().to_string().c_str());
    return 1;
  }

  // Staging: one event per transaction.
  const std::string data = R"({"accountId":"a","address":"user@bench.example","tenantId":"t1"})";
  const auto stage_start = Clock::now();
  for (std::size_t i = 0; i < count; ++i) {
    auto r = block_on(db->run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<std::size_t>> {
      const auto now = wh::now_ms();
      co_return registry.enqueue_in_txn(tr, wh::EventKind::AccountCreated, "tenant", "t1",
                                        wh::envelope(wh::EventKind::AccountCreated, "tenant", "t1", now, data), now);
    }));
    if (!r || *r != 1) {
      std::fprintf(stderr, "staging failed\n");
      return 1;
    }
  }
  const double stage_secs = std::chrono::duration<double>(Clock::now() - stage_start).count();

  // Delivery: the loop's claim-and-attempt steps until the queue is empty.
  auto sender = std::make_shared<daemon::webhookworker::HttpsSender>(
      registry.address_policy(), net::TrustStore::from_pem(pki.ca_pem).value());
  const auto deliver_start = Clock::now();
  std::size_t done = 0;
  for (;;) {
    auto n = block_on(daemon::webhookworker::claim_and_attempt(registry, sender));
    if (!n || *n == 0) break;
    done += *n;
  }
  const double deliver_secs = std::chrono::duration<double>(Clock::now() - deliver_start).count();
  const std::size_t received = receiver.requests().size();

  std::printf("webhook events staged:   %zu in %.2f s = %.0f events/s\n", count, stage_secs, count / stage_secs);
  std::printf("webhook deliveries:      %zu in %.2f s = %.0f deliveries/s (receiver saw %zu, HTTPS, one TLS "
              "connection each)\n",
              done, deliver_secs, done / deliver_secs, received);
  db->close();
  if (argc <= 2) std::filesystem::remove_all(dir);
  return done == count && received == count ? 0 : 1;
}
