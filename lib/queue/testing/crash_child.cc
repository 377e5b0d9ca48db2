// A queue runner in a process of its own, for the test that kills it with
// SIGKILL in the middle of its deliveries.
//
//   mirvak_queue_crash_child <store dir> <delivery log>
//
// Runs the runner on the embedded store in <store dir>/db (objects in
// <store dir>/blobs) with a transport that appends each delivered queue id to
// <delivery log> (one line, flushed to disk before it reports success) after a
// short pause. Runs until killed.
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <thread>
#include <vector>

#include "net/blocking.hpp"
#include "queue/runner.hpp"
#include "store/blobs/blob.hpp"
#include "store/store.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace asio = boost::asio;
using namespace mirvak;

class LoggingTransport : public queue::Transport {
 public:
  explicit LoggingTransport(int fd) : fd_(fd) {}
  asio::awaitable<queue::DeliveryOutcome> deliver(const queue::QueueEntry& entry) override {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(3));
    co_await t.async_wait(asio::use_awaitable);
    const std::string line = entry.id + "\n";
    if (::write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size()) || ::fsync(fd_) != 0)
      co_return queue::DeliveryOutcome{queue::OutcomeKind::Deferred, "", "log write failed"};
    co_return queue::DeliveryOutcome{queue::OutcomeKind::Delivered, "mx.test", "250 ok"};
  }

 private:
  int fd_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <store dir> <delivery log>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const int fd = ::open(argv[2], O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) return 3;
  auto db = kv::Database::open(dir + "/db");
  if (!db) {
    std::fprintf(stderr, "open: %s\n", db.error().message().c_str());
    return 4;
  }
  net::BlockingPool pool(2);
  store::Store st(*db, store::BlobStore::open_files(dir + "/blobs", pool));
  queue::OutboundQueue q(*db);
  queue::RunnerOptions o;
  o.worker = queue::runner_name("crash-child");
  o.concurrency = 8;
  o.idle = std::chrono::milliseconds(50);
  queue::QueueRunner runner(q, st, std::make_shared<LoggingTransport>(fd), o);
  asio::io_context io;
  asio::co_spawn(io, runner.run(), asio::detached);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  return 0;
}
