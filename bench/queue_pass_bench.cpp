// mirvak_bench_queue_pass: the whole outbound path, queue to remote server.
//
// N messages (4 KB bodies in the blob store) are enqueued on the embedded
// store, then queue passes claim them, read each body, deliver it with the
// SMTP client through remote delivery to a python3-aiosmtpd server on
// loopback (the next hop is a smarthost, so no DNS is involved), and settle
// each entry. Figures: entries delivered and settled per second with 1 and
// with 64 deliveries running at once. Commits are synced, as in the daemon.
//
// Usage: mirvak_bench_queue_pass [entries per run (default 500)]
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "kv/database.hpp"
#include "mta/remote.hpp"
#include "mta/testing/smtp_peer.hpp"
#include "mta/transport.hpp"
#include "net/blocking.hpp"
#include "net/connector.hpp"
#include "net/resolver.hpp"
#include "queue/queue.hpp"
#include "store/store.hpp"

namespace {

namespace asio = boost::asio;
using namespace mirvak;
using Clock = std::chrono::steady_clock;

// Runs one coroutine per task to its end on four threads. make is held by value until the threads
// are joined, which matters because a coroutine made from a lambda reaches its captures through
// the lambda object: were it gone earlier, the captures would dangle.
template <class F>
void run_tasks(int tasks, F make) {
  asio::io_context io;
  // Everything is spawned before the threads start, since run() returns as soon as the context has
  // no work.
  for (int i = 0; i < tasks; ++i) asio::co_spawn(io, make(), asio::detached);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
}

// The index in Subject and Message-ID makes every body different. Whole filler lines of 73 bytes
// are added until the size reaches 4096, so a body has between 4096 and 4168 bytes.
std::string body(std::size_t i) {
  std::string b = "From: sender@example.org\r\nTo: r@sink.example\r\nSubject: queue pass " + std::to_string(i) +
                  "\r\nMessage-ID: <" + std::to_string(i) + "@bench>\r\n\r\n";
  while (b.size() < 4096) b += "The quick brown fox jumps over the lazy dog, again and again and again.\r\n";
  return b;
}

}  // namespace

// The sink, the client and the delivery object serve both runs, while each run gets its own
// database, blob store and queue. Filling the queue is not timed; only the passes that empty it
// are.
int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 500;
  // A value already in the environment wins over the compiled-in one. This is done before the
  // pool, the sink and the task threads are created, because setenv must not race with getenv in
  // another thread.
  if (std::getenv("MIRVAK_SOURCE_DIR") == nullptr) ::setenv("MIRVAK_SOURCE_DIR", MIRVAK_SOURCE_DIR, 1);
  core::log::set_filter(*core::log::Filter::parse("warn"));
  const auto dir = std::filesystem::temp_directory_path() / ("mirvak_bench_queue_pass_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  net::BlockingPool pool(2);

  mta::testing::SmtpPeer sink;
  auto connector = std::make_shared<net::MappedConnector>();
  // The name must equal the smarthost's below. The mapping leads it to the port the sink really
  // listens on, whatever port the smarthost setting gives.
  connector->map("mx.sink.example", asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), sink.port()));
  auto resolver = net::Resolver::create(net::ResolverConfig{});
  if (!resolver) {
    std::fprintf(stderr, "resolver: %s\n", resolver.error().message().c_str());
    return 1;
  }
  auto client = std::make_shared<mta::SmtpClient>(mta::SmtpClientOptions{}, connector, nullptr);
  auto delivery = std::make_shared<mta::RemoteDelivery>(
      client, std::make_shared<mta::MxResolver>(*resolver), nullptr, nullptr,
      mta::RemoteDeliveryConfig{.smarthost = mta::Smarthost{"mx.sink.example", 25, mta::HopTls::Opportunistic}});

  std::printf("queue pass to an aiosmtpd server, %zu entries of 4 KB per run, synced commits\n", n);
  // The sink's list grows over both runs, so each run reports a difference: with 500 entries the
  // totals are 500 and then 1000, and the second run prints 1000 - 500.
  std::size_t received_before = 0;
  for (std::size_t concurrency : {std::size_t{1}, std::size_t{64}}) {
    const auto run_dir = dir / ("c" + std::to_string(concurrency));
    auto db = kv::Database::open(run_dir.string());
    if (!db) {
      std::fprintf(stderr, "open: %s\n", db.error().message().c_str());
      return 1;
    }
    auto blobs = store::BlobStore::open_files(run_dir / "blobs", pool);
    store::Store st(*db, blobs);
    queue::OutboundQueue q(*db);
    std::atomic<std::size_t> next{0}, failed{0};
    run_tasks(16, [&]() -> asio::awaitable<void> {
      // The shared counter hands each index to exactly one task. Every task draws one index too
      // many before it stops, so with 500 entries and 16 tasks the counter ends at 516.
      for (std::size_t i; (i = next++) < n;) {
        // The body is stored first because the entry carries its blob id, and delivery reads the
        // body through that id.
        auto id = co_await blobs->put(body(i));
        if (!id) {
          ++failed;
          // Skips the enqueue, so an entry is counted as failed at most once.
          continue;
        }
        queue::QueueEntry e;
        e.id = "pass-" + std::to_string(i);
        e.message_id = "acc-" + e.id;
        e.tenant_id = "t1";
        e.sender = "sender@example.org";
        e.next_hop_domain = "sink.example";
        e.recipients = {"r@sink.example"};
        e.blob = *id;
        e.size = 4096;
        if (!co_await q.enqueue(std::move(e), 1)) ++failed;
      }
    });

    // Must be given the same blob store that the bodies were put in.
    auto transport = std::make_shared<mta::SmtpTransport>(blobs, delivery);
    queue::PassOptions opts;
    opts.concurrency = concurrency;
    const auto t0 = Clock::now();
    std::size_t settled = 0;
    // One task drives the passes. The number of simultaneous deliveries comes from
    // opts.concurrency, not from run_tasks.
    run_tasks(1, [&]() -> asio::awaitable<void> {
      for (;;) {
        auto r = co_await q.run_once(st, transport, "bench", 100, 64, opts);
        // An empty pass ends the run, and so does an error, which then shows as a settled count
        // below the number of entries. With 500 entries and full passes of 64, seven passes settle
        // 448, the eighth 52, and the ninth finds nothing. That last pass is inside the measured
        // time.
        if (!r || *r == 0) break;
        settled += *r;
      }
    });
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    const std::size_t received = sink.received().size();
    std::printf("  %2zu concurrent deliveries: %8.0f entries/s  (%zu settled, %zu received by the server, %zu failed "
                "to enqueue)\n",
                concurrency, settled / secs, settled, received - received_before, failed.load());
    received_before = received;
  }
  // By now the database and stores of each run have gone out of scope with their loop iteration.
  std::filesystem::remove_all(dir);
  return 0;
}
