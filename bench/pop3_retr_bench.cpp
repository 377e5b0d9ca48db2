// mirvak_bench_pop3_retr: RETR of every message of an INBOX over one POP3
// session, in MB/s, beside IMAP FETCH BODY[] of the same messages (one at a
// time, then FETCH 1:*) in the same run, against the built mirvakd over a
// mailbox filled by the built mirvak-seed in a scratch data directory.
//
// Usage: mirvak_bench_pop3_retr [messages (default 1000)] [bytes per message
// (default 51200)] [directory]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "daemon.hpp"
#include "line_client.hpp"

namespace {

using namespace mirvak::bench;
using Clock = std::chrono::steady_clock;
using Client = LineClient;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

// Seeds a mailbox, starts the daemon on it, logs in over both protocols and then times three
// rounds of downloads. Errors after the daemon has started are counted in failures instead of
// returning at once, so that the daemon is still stopped and the directory removed.
int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  const long messages = argc > 1 ? std::atol(argv[1]) : 1000;
  const long message_bytes = argc > 2 ? std::atol(argv[2]) : 50 * 1024;
  const fs::path base = argc > 3 ? fs::path(argv[3]) : fs::temp_directory_path();
  // The process id keeps simultaneous runs apart. The directory is cleared first because an
  // earlier process may have had the same id.
  const fs::path dir = base / ("mirvak-bench-pop3-retr-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string data = (dir / "data").string();
  const std::string password = "bench-password-1";
  const std::string user = "user0@bench.example";

  auto t0 = Clock::now();
  // The seeder gets the mailbox total, not the message size: 1000 messages of 51,200 bytes make
  // 51,200,000. It must succeed before the daemon is started on the same data directory.
  if (run(MIRVAK_SEED_BIN_PATH,
          {"--tenant", "Bench", "--domain", "bench.example", "--mailboxes", "1", "--msgs-per-mailbox",
           std::to_string(messages), "--bytes-per-mailbox", std::to_string(messages * message_bytes)},
          {"MIRVAK_DATA_DIR=" + data, "MIRVAK_SEED_PASSWORD=" + password}, (dir / "seed.err").string()) != 0) {
    std::printf("mirvak-seed failed (see %s)\n", (dir / "seed.err").c_str());
    // Returns without removing the directory, so the seed.err named in the message can still be
    // read.
    return 1;
  }
  std::printf("seeded %ld messages of about %ld bytes in %.2f s\n", messages, message_bytes, seconds_since(t0));

  // The ports are picked before the daemon starts because it learns them from its environment.
  const int imap_port = free_port();
  const int pop3_port = free_port();
  pid_t daemon = spawn(MIRVAKD_BIN_PATH, {},
                       free_listeners({"MIRVAK_DATA_DIR=" + data, "MIRVAK_IMAP_ADDR=127.0.0.1:" + std::to_string(imap_port),
                        "MIRVAK_POP3_ADDR=127.0.0.1:" + std::to_string(pop3_port), "NO_COLOR=1"}),
                       (dir / "mirvakd.err").string());
  int failures = 0;
  {
    // The inner block destroys both clients before the daemon is stopped.
    Client imap, pop;
    if (!wait_for_port(imap_port) || !imap.connect_to(imap_port) || !pop.connect_to(pop3_port)) {
      std::printf("mirvakd did not listen (see %s)\n", (dir / "mirvakd.err").c_str());
      ++failures;
    } else {
      // The first argument is the IMAP tag. The reply's first member must start with that tag and
      // OK, so the checks compare the find position with 0 and not merely with npos.
      auto login = imap.cmd("l", "LOGIN " + user + " \"" + password + "\"");
      auto sel = imap.cmd("s", "SELECT INBOX");
      // The flag is true only for RETR, the one POP3 command here whose successful reply runs over
      // several lines.
      pop.pop("USER " + user, false);
      auto pass = pop.pop("PASS " + password, false);
      if (login.first.find("l OK") != 0 || sel.first.find("s OK") != 0 || pass.first.rfind("+OK", 0) != 0) {
        std::printf("login failed: %s %s %s", login.first.c_str(), sel.first.c_str(), pass.first.c_str());
        ++failures;
      } else {
        // MB are decimal: 51,200,000 bytes in 0.5 s print as 102.4 MB/s, and 1000 messages as 2000
        // msg/s.
        auto report = [&](const char* what, std::size_t bytes, double s) {
          std::printf("%ld msgs: %-34s %8.3f s  %8.1f MB/s  %7.0f msg/s  %7.1f MB\n", messages, what, s,
                      bytes / s / 1e6, messages / s, bytes / 1e6);
          std::fflush(stdout);
        };
        // Each round prints its own three rows; nothing is averaged. All rounds reuse the same two
        // sessions and messages.
        for (int round = 0; round < 3; ++round) {
          // POP3: one RETR after the other over the one session.
          auto t = Clock::now();
          std::size_t pop_bytes = 0;
          for (long n = 1; n <= messages; ++n) {
            auto r = pop.pop("RETR " + std::to_string(n), true);
            if (r.first.rfind("+OK", 0) != 0) {
              std::printf("RETR %ld failed: %s", n, r.first.c_str());
              ++failures;
              // Leaves only this loop. The remaining measurements of the round still run, and the
              // exit status reports the failure.
              break;
            }
            pop_bytes += r.second;
          }
          report("POP3 RETR 1..N (one at a time)", pop_bytes, seconds_since(t));
          // IMAP: the same messages, one FETCH per message, then all at once.
          t = Clock::now();
          std::size_t imap_bytes = 0;
          for (long n = 1; n <= messages; ++n) {
            // BODY[] without PEEK also asks the server to set \Seen, so in the first round this
            // loop can include flag changes that later rounds no longer need.
            auto r = imap.cmd("f", "FETCH " + std::to_string(n) + " BODY[]");
            if (r.first.find("f OK") != 0) {
              std::printf("FETCH %ld failed: %s", n, r.first.c_str());
              ++failures;
              break;
            }
            imap_bytes += r.second;
          }
          report("IMAP FETCH n BODY[] (one at a time)", imap_bytes, seconds_since(t));
          t = Clock::now();
          auto all = imap.cmd("a", "FETCH 1:* BODY[]");
          if (all.first.find("a OK") != 0) {
            std::printf("FETCH 1:* failed: %s", all.first.c_str());
            ++failures;
          }
          report("IMAP FETCH 1:* BODY[]", all.second, seconds_since(t));
        }
        // Both sessions are ended by command while the daemon is still running.
        pop.pop("QUIT", false);
        imap.cmd("o", "LOGOUT");
      }
    }
  }
  // The daemon has to stop before its data directory is deleted.
  stop(daemon);
  fs::remove_all(dir);
  return failures == 0 ? 0 : 1;
}
