// SMTP transactions per second accepted up to the hand-off to acceptance,
// 2 KB messages, at 1 and 64 connections: our server (inbound role, a
// counting acceptance) beside a trivial SMTP sink written here, the ceiling
// of the loopback SMTP path on this machine. The load comes from the built
// mirvak-loadgen (inject mode, unpaced, one command at a time), which also
// reports the latency of the reply to each message's end of data.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "net/runtime.hpp"
#include "smtp/server.hpp"

using namespace mirvak;

namespace {

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    auto n = ::write(fd, data.data(), data.size());
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

struct LoadResult {
  std::string line;  // the load generator's summary of the run
  bool ok = false;
};

// mirvak-loadgen with `connections` unpaced SMTP connections for `seconds`.
LoadResult run_loadgen(std::uint16_t port, int connections, int seconds) {
  const std::string cmd = std::string(MIRVAK_LOADGEN_BIN) + " inject --smtp 127.0.0.1:" + std::to_string(port) +
                          " --inject-conns " + std::to_string(connections) +
                          " --inject-rate 0 --body-size 2048 --mailboxes 1 --domain example.org --duration " +
                          std::to_string(seconds) + " --prom-addr 127.0.0.1:0 2>&1";
  LoadResult r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[1024];
  while (std::fgets(buf, sizeof buf, p) != nullptr) {
    std::string line(buf);
    if (line.starts_with("inject:")) {
      while (!line.empty() && line.back() == '\n') line.pop_back();
      r.line = line.substr(8);
      r.ok = true;
    }
  }
  ::pclose(p);
  return r;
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
  const char* secs = std::getenv("MIRVAK_BENCH_SECONDS");
  const int seconds = secs != nullptr && std::atoi(secs) > 0 ? std::atoi(secs) : 2;
  for (int conns : {1, 64}) {
    for (auto [name, port] : {std::pair{"mirvak smtp", (*listener)->port()}, std::pair{"trivial sink", sink.port()}}) {
      auto r = run_loadgen(port, conns, seconds);
      std::printf("%-14s %3d connections: %s\n", name, conns, r.ok ? r.line.c_str() : "the load generator failed");
    }
  }
  (*listener)->stop();
  rt.stop();
  return 0;
}
