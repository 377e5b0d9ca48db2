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
#include "smtp_load.hpp"

using namespace mirvak;

namespace {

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
  bench::LoopbackSink sink;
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
