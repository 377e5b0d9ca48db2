// mirvak_bench_mta: messages per second carried by the SMTP client of remote
// delivery to a fast sink on loopback, with 1 and 64 deliveries at once.
//
// The sink (written here, one thread per connection) answers every command
// at once and discards the message. Each delivery is one whole dialogue on a
// new connection: greeting, EHLO, MAIL, RCPT, DATA, a 4 KB message, QUIT.
// The client runs on a 4-thread runtime, as in the daemon.
//
// Usage: mirvak_bench_mta [seconds per run (default 3)]
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "mta/client.hpp"
#include "net/connector.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace mirvak;

namespace {

void serve(tcp::socket sock) {
  boost::system::error_code ec;
  asio::streambuf buf;
  auto say = [&](std::string_view line) { asio::write(sock, asio::buffer(line), ec); };
  say("220 sink ESMTP\r\n");
  bool data = false;
  while (!ec) {
    std::size_t n = asio::read_until(sock, buf, "\n", ec);
    if (ec) break;
    std::string line(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + static_cast<std::ptrdiff_t>(n));
    buf.consume(n);
    if (data) {
      if (line == ".\r\n") {
        data = false;
        say("250 2.0.0 ok\r\n");
      }
      continue;
    }
    if (line.starts_with("EHLO")) say("250-sink\r\n250 8BITMIME\r\n");
    else if (line.starts_with("DATA")) { data = true; say("354 go\r\n"); }
    else if (line.starts_with("QUIT")) { say("221 bye\r\n"); break; }
    else say("250 ok\r\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 3;
  asio::io_context sink_ctx;
  tcp::acceptor acceptor(sink_ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = acceptor.local_endpoint().port();
  std::thread sink([&] {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s(sink_ctx);
      acceptor.accept(s, ec);
      if (ec) return;
      std::thread(serve, std::move(s)).detach();
    }
  });

  auto connector = std::make_shared<net::MappedConnector>();
  connector->map("sink.bench", tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  mta::SmtpClient client({}, connector);
  std::string body = "From: a@example.org\r\nTo: b@example.net\r\nSubject: bench\r\n\r\n";
  while (body.size() < 4096) body += "The quick brown fox jumps over the lazy dog, again and again.\r\n";

  const std::vector<std::string> rcpts{"b@example.net"};
  for (int concurrency : {1, 64}) {
    asio::io_context ctx;
    std::atomic<std::uint64_t> done{0}, failed{0};
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (int i = 0; i < concurrency; ++i) {
      asio::co_spawn(
          ctx,
          [&]() -> asio::awaitable<void> {
            while (std::chrono::steady_clock::now() < end) {
              auto r = co_await client.deliver_secured("sink.bench", mta::HostSecurity::opportunistic(),
                                                       "a@example.org", rcpts, body);
              (r.kind == mta::OutcomeKind::Delivered ? done : failed)++;
            }
          },
          asio::detached);
    }
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back([&] { ctx.run(); });
    for (auto& t : threads) t.join();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("concurrency %2d: %8.0f messages/s (%llu delivered, %llu failed)\n", concurrency,
                static_cast<double>(done) / secs, static_cast<unsigned long long>(done.load()),
                static_cast<unsigned long long>(failed.load()));
  }
  acceptor.close();
  sink_ctx.stop();
  std::fflush(stdout);
  std::_Exit(0);
}
