// mirvak_bench_queue: outbound queue throughput on the embedded store.
//
// Two figures per run: entries enqueued per second (64 tasks enqueueing at
// once, one transaction per entry), and entries claimed, delivered and
// settled per second by queue passes with a transport that accepts at once,
// with 1 and with 64 deliveries running concurrently. Commits are synced, as
// in the daemon.
//
// Usage: mirvak_bench_queue [entries (default 20000)] [directory]
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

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
#include "net/blocking.hpp"
#include "queue/queue.hpp"
#include "store/store.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace asio = boost::asio;
using namespace mirvak;
using Clock = std::chrono::steady_clock;

class AcceptAtOnce : public queue::Transport {
 public:
  asio::awaitable<queue::DeliveryOutcome> deliver(const queue::QueueEntry&) override {
    co_return queue::DeliveryOutcome{queue::OutcomeKind::Delivered, "mx.bench", "250 ok"};
  }
};

queue::QueueEntry entry(const std::string& id) {
  queue::QueueEntry e;
  e.id = id;
  e.message_id = "acc-" + id;
  e.tenant_id = "t1";
  e.sender = "sender@example.org";
  e.next_hop_domain = "remote.example";
  e.recipients = {"a@remote.example", "b@remote.example"};
  e.blob = store::BlobId::for_bytes(id);
  e.size = 2048;
  return e;
}

// Runs the coroutines made by `make` (one per task) to their end on four
// threads.
template <class F>
void run_tasks(int tasks, F make) {
  asio::io_context io;
  for (int i = 0; i < tasks; ++i) asio::co_spawn(io, make(), asio::detached);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20000;
  const std::filesystem::path dir =
      argc > 2 ? std::filesystem::path(argv[2])
               : std::filesystem::temp_directory_path() / ("mirvak_bench_queue_" + std::to_string(::getpid()));
  core::log::set_filter(*core::log::Filter::parse("warn"));
  std::filesystem::remove_all(dir);
  net::BlockingPool pool(2);
  std::printf("outbound queue, %zu entries per phase, synced commits\n", n);
  for (std::size_t concurrency : {std::size_t{1}, std::size_t{64}}) {
    const auto phase_dir = dir / ("c" + std::to_string(concurrency));
    auto db = kv::Database::open(phase_dir.string());
    if (!db) {
      std::fprintf(stderr, "open: %s\n", db.error().message().c_str());
      return 1;
    }
    store::Store st(*db, store::BlobStore::open_files(phase_dir / "blobs", pool));
    queue::OutboundQueue q(*db);
    // Enqueue: 64 tasks.
    auto t0 = Clock::now();
    std::atomic<std::size_t> next{0}, failed{0};
    run_tasks(64, [&]() -> asio::awaitable<void> {
      for (std::size_t i; (i = next++) < n;)
        if (!co_await q.enqueue(entry("bench-" + std::to_string(i)), 1)) ++failed;
    });
    const double enq_s = std::chrono::duration<double>(Clock::now() - t0).count();

    // Claim, deliver and settle in passes of up to 64 entries.
    auto transport = std::make_shared<AcceptAtOnce>();
    queue::PassOptions opts;
    opts.concurrency = concurrency;
    t0 = Clock::now();
    std::size_t settled = 0;
    run_tasks(1, [&]() -> asio::awaitable<void> {
      for (;;) {
        auto r = co_await q.run_once(st, transport, "bench", 100, 64, opts);
        if (!r || *r == 0) break;
        settled += *r;
      }
    });
    const double run_s = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("  enqueue (64 tasks):                      %9.0f entries/s  (%zu failed)\n", n / enq_s,
                failed.load());
    std::printf("  claim+deliver+settle, %2zu concurrent:     %9.0f entries/s  (%zu settled)\n", concurrency,
                settled / run_s, settled);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
