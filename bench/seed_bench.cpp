// mirvak_bench_seed: messages per second that the store filler mirvak-seed
// writes, measured by running the built program into a scratch data
// directory (embedded store with synced commits, bodies in files).
//
// Scenarios: one 100,000-message mailbox of 256-byte messages, with and
// without conversation threading; 200 accounts x 500 messages of 2 KB; 2,000
// accounts x 20 messages of 2 KB (account creation and Argon2id hashing of
// each password included).
//
// Usage: mirvak_bench_seed [directory (default: the system's temporary one)] [divisor]
// (a divisor shrinks every scenario's mailboxes and messages by that factor).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "daemon.hpp"

namespace {

struct Scenario {
  const char* name;
  std::vector<std::string> args;
  bool threads;
  double messages;
};

int run(const std::string& bin, const std::vector<std::string>& args, const std::string& data,
        bool threads, const std::string& err_path) {
  std::vector<std::string> env{"MIRVAK_DATA_DIR=" + data, "MIRVAK_SEED_PASSWORD=bench-password-1"};
  if (threads) env.push_back("MIRVAK_THREADS=on");
  return mirvak::bench::run(bin, args, env, err_path, mirvak::bench::kInherit);
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  const std::string bin = MIRVAK_SEED_BIN_PATH;
  const long divisor = argc > 2 ? std::max(1L, std::atol(argv[2])) : 1;
  std::vector<Scenario> scenarios = {
      {"1 mailbox x 100000 msgs x 256 B", {"--mailboxes", "1", "--msgs-per-mailbox", "100000"}, false, 100000},
      {"1 mailbox x 100000 msgs x 256 B, threading on", {"--mailboxes", "1", "--msgs-per-mailbox", "100000"}, true, 100000},
      {"200 accounts x 500 msgs x 2 KB", {"--mailboxes", "200", "--msgs-per-mailbox", "500", "--bytes-per-mailbox", "1000000"}, false, 100000},
      {"2000 accounts x 20 msgs x 2 KB", {"--mailboxes", "2000", "--msgs-per-mailbox", "20", "--bytes-per-mailbox", "40000"}, false, 40000},
  };
  if (divisor > 1)
    for (Scenario& s : scenarios) {
      for (std::size_t i = 0; i + 1 < s.args.size(); ++i)
        if (s.args[i].starts_with("--"))
          s.args[i + 1] = std::to_string(std::max(1L, std::atol(s.args[i + 1].c_str()) / divisor));
      s.messages = std::max(1.0, s.messages / static_cast<double>(divisor));
    }
  int failures = 0;
  for (const Scenario& s : scenarios) {
    const fs::path dir = base / ("mirvak-bench-seed-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const auto start = std::chrono::steady_clock::now();
    const int status = run(bin, s.args, (dir / "data").string(), s.threads, (dir / "err").string());
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::ifstream err(dir / "err");
    std::string line, done;
    while (std::getline(err, line))
      if (line.rfind("done:", 0) == 0) done = line;
    if (status != 0) {
      std::printf("%-50s failed (exit %d)\n", s.name, status);
      ++failures;
    } else {
      std::printf("%-50s %8.2f s  %9.0f msg/s   [%s]\n", s.name, secs, s.messages / secs, done.c_str());
    }
    std::fflush(stdout);
    fs::remove_all(dir);
  }
  return failures == 0 ? 0 : 1;
}
