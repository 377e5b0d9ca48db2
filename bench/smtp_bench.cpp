// SMTP transactions per second accepted up to the hand-off to acceptance,
// 2 KB messages, at 1 and 64 connections: our server (inbound role, a
// counting acceptance) beside a trivial SMTP sink written here, the ceiling
// of the loopback SMTP path on this machine, driven by the same load driver.
//
// The driver (SmtpLoad) speaks plain SMTP with PIPELINING over blocking
// sockets, one thread per connection, so it can serve as an SMTP injector of
// the load generator later.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "net/runtime.hpp"
#include "smtp/server.hpp"

using namespace mirvak;
using Clock = std::chrono::steady_clock;

namespace {

int dial(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Reads one reply (all its lines); its code, or 0 on a closed connection.
struct ReplyReader {
  int fd;
  std::string buf;
  int next() {
    for (;;) {
      std::size_t start = 0;
      for (;;) {
        auto lf = buf.find('\n', start);
        if (lf == std::string::npos) break;
        if (lf - start >= 4 && buf[start + 3] == '-') {
          start = lf + 1;
          continue;
        }
        int code = lf - start >= 3 ? std::atoi(buf.substr(start, 3).c_str()) : 0;
        buf.erase(0, lf + 1);
        return code;
      }
      char tmp[8192];
      auto n = ::read(fd, tmp, sizeof tmp);
      if (n <= 0) return 0;
      buf.append(tmp, static_cast<std::size_t>(n));
    }
  }
};

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    auto n = ::write(fd, data.data(), data.size());
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

struct LoadResult {
  std::uint64_t transactions = 0, errors = 0;
  double seconds = 0;
};

// `connections` clients, each running transactions back to back for `duration`.
LoadResult run_load(std::uint16_t port, int connections, std::chrono::milliseconds duration, const std::string& body) {
  std::atomic<std::uint64_t> done{0}, errors{0};
  const auto start = Clock::now(), end = start + duration;
  std::vector<std::thread> threads;
  for (int i = 0; i < connections; ++i) {
    threads.emplace_back([&] {
      int fd = dial(port);
      if (fd < 0) {
        ++errors;
        return;
      }
      ReplyReader r{fd, {}};
      if (r.next() != 220 || !send_all(fd, "EHLO load.test\r\n") || r.next() != 250) {
        ++errors;
        ::close(fd);
        return;
      }
      const std::string head = "MAIL FROM:<load@load.test>\r\nRCPT TO:<user@example.org>\r\nDATA\r\n";
      while (Clock::now() < end) {
        if (!send_all(fd, head) || r.next() != 250 || r.next() != 250 || r.next() != 354 || !send_all(fd, body) ||
            r.next() != 250) {
          ++errors;
          break;
        }
        ++done;
      }
      send_all(fd, "QUIT\r\n");
      r.next();
      ::close(fd);
    });
  }
  for (auto& t : threads) t.join();
  return {done.load(), errors.load(), std::chrono::duration<double>(Clock::now() - start).count()};
}

// The trivial sink: a thread per connection, fixed answers, a dot line ends DATA.
class Sink {
 public:
  Sink() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 256);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accept_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::thread([c] { serve(c); }).detach();
      }
    });
  }
  ~Sink() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    accept_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  static void serve(int c) {
    int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    send_all(c, "220 sink ESMTP\r\n");
    std::string buf;
    bool data = false;
    char tmp[16384];
    for (;;) {
      auto n = ::read(c, tmp, sizeof tmp);
      if (n <= 0) break;
      buf.append(tmp, static_cast<std::size_t>(n));
      std::string out;
      std::size_t lf;
      bool quit = false;
      while ((lf = buf.find('\n')) != std::string::npos) {
        std::string line = buf.substr(0, lf + 1);
        buf.erase(0, lf + 1);
        if (data) {
          if (line == ".\r\n") {
            data = false;
            out += "250 2.0.0 OK\r\n";
          }
        } else if (line.starts_with("DATA")) {
          data = true;
          out += "354 go\r\n";
        } else if (line.starts_with("QUIT")) {
          out += "221 bye\r\n";
          quit = true;
        } else {
          out += "250 OK\r\n";
        }
      }
      if (!out.empty() && !send_all(c, out)) break;
      if (quit) break;
    }
    ::close(c);
  }
  int fd_;
  std::uint16_t port_ = 0;
  std::thread accept_;
};

class Counting : public smtp::Acceptance {
 public:
  boost::asio::awaitable<std::string> accept(const smtp::TransactionRecord&, std::string message) override {
    bytes_ += message.size();
    co_return "250 2.0.0 queued";
  }
  std::atomic<std::uint64_t> bytes_{0};
};

}  // namespace

int main() {
  std::string body = "Subject: load\r\nFrom: load@load.test\r\n\r\n";
  while (body.size() < 2048) body += "0123456789 abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ 01234\r\n";
  body += ".\r\n";

  net::Runtime rt(4);
  smtp::SmtpConfig cfg;
  cfg.hostname = "bench.test";
  cfg.max_connections_per_ip = 0;
  auto acceptance = std::make_shared<Counting>();
  auto listener = smtp::Listener::start(rt.executor(), smtp::SmtpServer(cfg).with_acceptance(acceptance),
                                        "127.0.0.1", 0);
  if (!listener) {
    std::fprintf(stderr, "%s\n", listener.error().c_str());
    return 1;
  }
  Sink sink;
  const auto duration = std::chrono::milliseconds(2000);
  std::printf("%-22s %12s %14s %8s\n", "target", "connections", "transactions/s", "errors");
  for (int conns : {1, 64}) {
    for (auto [name, port] : {std::pair{"mirvak smtp", (*listener)->port()}, std::pair{"trivial sink", sink.port()}}) {
      auto r = run_load(port, conns, duration, body);
      std::printf("%-22s %12d %14.0f %8llu\n", name, conns, static_cast<double>(r.transactions) / r.seconds,
                  static_cast<unsigned long long>(r.errors));
    }
  }
  (*listener)->stop();
  rt.stop();
  return 0;
}
