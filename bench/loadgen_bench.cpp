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

namespace {

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

int sh(const std::string& cmd) {
  const int rc = std::system(cmd.c_str());
  return rc;
}

}  // namespace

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

  if (sh("MIRVAK_DATA_DIR=" + data + " MIRVAK_SEED_PASSWORD=" + password + " " MIRVAK_SEED_BIN +
         " --tenant Bench --domain " + domain + " --mailboxes " + accounts +
         " --msgs-per-mailbox 1 --bytes-per-mailbox 2000 --concurrency 8 2>" + dir + "/seed.log") != 0) {
    std::fprintf(stderr, "seeding failed:\n%s", slurp(dir + "/seed.log").c_str());
    return 1;
  }
  sh("cd " + dir + " && env MIRVAK_DATA_DIR=" + data +
     " MIRVAK_SMTP_ADDR=127.0.0.1:0 MIRVAK_SUBMISSION_ADDR=127.0.0.1:0 MIRVAK_IMAP_ADDR=127.0.0.1:0"
     " MIRVAK_JMAP_ADDR=127.0.0.1:0 MIRVAK_METRICS_ADDR=127.0.0.1:0 MIRVAK_LOG=warn,mirvakd=info NO_COLOR=1 " MIRVAKD_BIN
     " >" + dir + "/mirvakd.log 2>&1 & echo $! >" + dir + "/mirvakd.pid");
  const pid_t pid = static_cast<pid_t>(std::atol(slurp(dir + "/mirvakd.pid").c_str()));
  std::string log;
  for (int i = 0; i < 300 && log.find("mirvakd up") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    log = slurp(dir + "/mirvakd.log");
  }
  std::smatch smtp, imap;
  if (!std::regex_search(log, smtp, std::regex("smtp_addr=(\\S+)")) ||
      !std::regex_search(log, imap, std::regex("imap_addr=(\\S+)"))) {
    std::fprintf(stderr, "mirvakd did not start:\n%s", log.c_str());
    if (pid > 0) ::kill(pid, SIGKILL);
    return 1;
  }

  std::printf("mirvak-loadgen all: %s s, %s accounts, %s IDLE sessions, %s SMTP connections (unpaced)\n",
              seconds.c_str(), accounts.c_str(), idle.c_str(), conns.c_str());
  std::fflush(stdout);
  sh("MIRVAK_LOADGEN_PASSWORD=" + password + " " MIRVAK_LOADGEN_BIN + " all --smtp " + smtp[1].str() +
     " --imap " + imap[1].str() + " --domain " + domain + " --mailboxes " + accounts + " --idle " + idle +
     " --ramp 100 --inject-conns " + conns + " --inject-rate 0 --body-size 4096 --duration " + seconds +
     " --prom-addr 127.0.0.1:0 2>" + dir + "/loadgen.log");
  const std::string report = slurp(dir + "/loadgen.log");
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("inject:") || line.starts_with("idle:")) std::printf("  %s\n", line.c_str());

  if (pid > 0) {
    ::kill(pid, SIGINT);
    for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
  }
  sh("rm -rf " + dir);
  return 0;
}
