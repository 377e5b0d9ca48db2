// The load generator against the real mirvakd: seeds a store with
// mirvak-seed, starts mirvakd on it with loopback listeners, and runs
// mirvak-loadgen in its combined mode (SMTP injection into the accounts it
// also holds in IMAP IDLE), then prints the figures the tool reports: the
// inject rate reached with its latency percentiles, the IDLE sessions held,
// and the push latency from a message's end of data to its EXISTS.
//
// Environment: MIRVAK_BENCH_SECONDS (default 5), MIRVAK_BENCH_IDLE (IDLE
// sessions, default 500), MIRVAK_BENCH_CONNS (SMTP connections, default 16),
// MIRVAK_BENCH_ACCOUNTS (default 50).
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "daemon.hpp"

using namespace mirvak::bench;

int main() {
  const std::string seconds = env_or("MIRVAK_BENCH_SECONDS", "5");
  const std::string idle = env_or("MIRVAK_BENCH_IDLE", "500");
  const std::string conns = env_or("MIRVAK_BENCH_CONNS", "16");
  const std::string accounts = env_or("MIRVAK_BENCH_ACCOUNTS", "50");
  const std::string password = "loadgen-bench-pw";
  const std::string domain = "bench.example";

  char tmpl[] = "/tmp/mirvak_loadgen_bench_XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  const std::string data = dir + "/data";

  if (run(MIRVAK_SEED_BIN,
          {"--tenant", "Bench", "--domain", domain, "--mailboxes", accounts, "--msgs-per-mailbox", "1",
           "--bytes-per-mailbox", "2000", "--concurrency", "8"},
          {"MIRVAK_DATA_DIR=" + data, "MIRVAK_SEED_PASSWORD=" + password}, dir + "/seed.log", kInherit) != 0) {
    std::fprintf(stderr, "seeding failed:\n%s", slurp(dir + "/seed.log").c_str());
    return 1;
  }
  const pid_t pid = spawn(MIRVAKD_BIN, {},
                          free_listeners({"MIRVAK_DATA_DIR=" + data, "MIRVAK_LOG=warn,mirvakd=info", "NO_COLOR=1"}),
                          dir + "/mirvakd.log", kWithErr);
  const std::string log = wait_for_log(dir + "/mirvakd.log", "mirvakd up");
  std::smatch smtp, imap;
  if (!std::regex_search(log, smtp, std::regex("smtp_addr=(\\S+)")) ||
      !std::regex_search(log, imap, std::regex("imap_addr=(\\S+)"))) {
    std::fprintf(stderr, "mirvakd did not start:\n%s", log.c_str());
    stop(pid, std::chrono::seconds(0));
    return 1;
  }

  std::printf("mirvak-loadgen all: %s s, %s accounts, %s IDLE sessions, %s SMTP connections (unpaced)\n",
              seconds.c_str(), accounts.c_str(), idle.c_str(), conns.c_str());
  std::fflush(stdout);
  run(MIRVAK_LOADGEN_BIN,
      {"all", "--smtp", smtp[1].str(), "--imap", imap[1].str(), "--domain", domain, "--mailboxes", accounts, "--idle",
       idle, "--ramp", "100", "--inject-conns", conns, "--inject-rate", "0", "--body-size", "4096", "--duration",
       seconds, "--prom-addr", "127.0.0.1:0"},
      {"MIRVAK_LOADGEN_PASSWORD=" + password}, dir + "/loadgen.log", kInherit);
  const std::string report = slurp(dir + "/loadgen.log");
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("inject:") || line.starts_with("idle:")) std::printf("  %s\n", line.c_str());

  stop(pid, std::chrono::seconds(10));
  std::system(("rm -rf " + dir).c_str());
  return 0;
}
