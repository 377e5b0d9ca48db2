// mirvak_bench_imap_fetch: SELECT, FETCH 1:* (FLAGS ENVELOPE BODYSTRUCTURE),
// FETCH 1:* (ENVELOPE), UID FETCH of BODYSTRUCTURE, FETCH 1:* (UID FLAGS
// INTERNALDATE RFC822.SIZE), UID FETCH of BODY.PEEK[] (of one run of UIDs
// and of scattered ones), header, date and body
// SEARCH, SORT, STORE of a flag on (and off) up to 10,000 messages, and 50
// sessions at once each doing SELECT and FETCH 1:* (FLAGS), against the
// built mirvakd, over one mailbox
// filled by the built mirvak-seed in a scratch data directory.
//
// Two passes over the same data: "messages" with the summary backfill off
// (the messages are seeded without summary records, so every envelope,
// structure and searched header is read from the message), then "summaries" after a
// daemon with the backfill on has written them (the time it took is printed).
//
// Usage: mirvak_bench_imap_fetch [messages (default 2000)] [directory]
// The 100,000-message figure: mirvak_bench_imap_fetch 100000
// MIRVAK_BENCH_PASSES=summaries runs that pass only; MIRVAK_BENCH_MIRVAKD
// names another mirvakd to time (an earlier build, for a before/after on
// the same seeded data and machine load).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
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

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  const long messages = argc > 1 ? std::atol(argv[1]) : 2000;
  const fs::path base = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path();
  const fs::path dir = base / ("mirvak-bench-imap-fetch-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string data = (dir / "data").string();
  const std::string password = "bench-password-1";

  auto t0 = Clock::now();
  pid_t seed = spawn(MIRVAK_SEED_BIN_PATH,
                     {"--tenant", "Bench", "--domain", "bench.example", "--mailboxes", "1", "--msgs-per-mailbox",
                      std::to_string(messages), "--bytes-per-mailbox", std::to_string(messages * 1500),
                      "--summaries", "off"},
                     {"MIRVAK_DATA_DIR=" + data, "MIRVAK_SEED_PASSWORD=" + password}, (dir / "seed.err").string());
  if (seed < 0 || wait_exit(seed) != 0) {
    std::printf("mirvak-seed failed (see %s)\n", (dir / "seed.err").c_str());
    return 1;
  }
  std::printf("seeded %ld messages in %.2f s\n", messages, seconds_since(t0));

  int failures = 0;
  // One daemon over the data: waits for the backfill's end when asked to,
  // then times every operation three times.
  auto pass = [&](const char* label, bool backfill) {
    const int port = free_port();
    const std::string err_path = (dir / (std::string("mirvakd-") + label + ".err")).string();
    const std::string log_path = (dir / (std::string("mirvakd-") + label + ".log")).string();
    const auto started = Clock::now();
    const std::string daemon_bin = env_or("MIRVAK_BENCH_MIRVAKD", MIRVAKD_BIN_PATH);
    pid_t daemon = spawn(daemon_bin.c_str(), {},
                         free_listeners({"MIRVAK_DATA_DIR=" + data, "MIRVAK_IMAP_ADDR=127.0.0.1:" + std::to_string(port),
                          "MIRVAK_SMTP_ADDR=127.0.0.1:0", "MIRVAK_SUBMISSION_ADDR=127.0.0.1:0",
                          "MIRVAK_JMAP_ADDR=127.0.0.1:0", "MIRVAK_METRICS_ADDR=127.0.0.1:0", "NO_COLOR=1",
                          std::string("MIRVAK_SUMMARY_BACKFILL_BATCH=") + (backfill ? "512" : "0"),
                          "MIRVAK_SUMMARY_BACKFILL_PAUSE_MS=0"}),
                         err_path, log_path);
    if (backfill) {
      // The daemon logs the backfill's end (the log goes to standard output).
      bool done = false;
      for (int i = 0; i < 36000 && !done; ++i) {
        std::FILE* f = std::fopen(log_path.c_str(), "r");
        if (f != nullptr) {
          char chunk[65536];
          std::string text;
          while (auto n = std::fread(chunk, 1, sizeof chunk, f)) text.append(chunk, n);
          std::fclose(f);
          done = text.find("summary backfill done") != std::string::npos;
        }
        if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (!done) {
        std::printf("the summary backfill did not finish (see %s)\n", log_path.c_str());
        ++failures;
      } else {
        std::printf("summary backfill of %ld messages done %.2f s after start\n", messages, seconds_since(started));
      }
    }
    Client c;
    const bool up = wait_for_port(port) && c.connect_to(port);
    if (!up) {
      std::printf("mirvakd did not listen (see %s)\n", err_path.c_str());
      ++failures;
    } else {
      auto login = c.cmd("l", "LOGIN user0@bench.example \"" + password + "\"");
      if (login.first.find("l OK") != 0) {
        std::printf("login failed: %s", login.first.c_str());
        ++failures;
      } else {
        for (int round = 0; round < 3; ++round) {
          auto t = Clock::now();
          auto sel = c.cmd("s", "SELECT INBOX");
          double select_s = seconds_since(t);
          t = Clock::now();
          auto fetch = c.cmd("f", "FETCH 1:* (FLAGS ENVELOPE BODYSTRUCTURE)");
          double fetch_s = seconds_since(t);
          if (fetch.first.find("f OK") != 0 || sel.first.find("s OK") != 0) {
            std::printf("select/fetch failed: %s %s", sel.first.c_str(), fetch.first.c_str());
            ++failures;
            break;
          }
          std::printf("%-9s %ld msgs: SELECT %8.3f s   FETCH 1:* (FLAGS ENVELOPE BODYSTRUCTURE) %8.3f s  %9.0f msg/s  %6.1f MB\n",
                      label, messages, select_s, fetch_s, messages / fetch_s, fetch.second / 1e6);
          // The metadata a client syncs, envelopes and structures, header
          // searches and sorts, then a flag set on and taken off a range (one
          // reply line per command: .SILENT).
          const long stored = messages < 10000 ? messages : 10000;
          const std::string range = "1:" + std::to_string(stored);
          // Scattered UIDs (every k-th message): a client's selection is rarely
          // one run, and such sets are read key by key rather than as ranges.
          auto scattered = [messages](long want) {
            const long step = messages / want > 1 ? messages / want : 1;
            std::string set;
            for (long u = 1, n = 0; u <= messages && n < want; u += step, ++n) {
              if (!set.empty()) set += ',';
              set += std::to_string(u);
            }
            return set;
          };
          const std::vector<std::string> ops{
              "FETCH 1:* (UID FLAGS INTERNALDATE RFC822.SIZE)",
              "FETCH 1:* (ENVELOPE)",
              "UID FETCH 1:" + std::to_string(messages < 1000 ? messages : 1000) + " (BODYSTRUCTURE)",
              "UID FETCH 1:" + std::to_string(messages < 2000 ? messages : 2000) + " (BODY.PEEK[])",
              "UID FETCH <1000 scattered> (BODYSTRUCTURE)",
              "UID FETCH <2000 scattered> (BODY.PEEK[])",
              "SEARCH SUBJECT \"seed 0/7\"",
              "SEARCH FROM sender3@",
              "SEARCH SINCE 1-Jan-2026",
              "SEARCH BODY \"seed 0/7\"",
              "SORT (DATE) UTF-8 ALL",
              "SORT (SUBJECT) UTF-8 ALL",
              "SORT (SIZE) UTF-8 ALL",
              "STORE " + range + " +FLAGS.SILENT (\\Flagged)",
              "STORE " + range + " -FLAGS.SILENT (\\Flagged)",
          };
          for (const auto& op : ops) {
            // The scattered sets are spelled out only when sent.
            std::string sent = op;
            if (auto at = sent.find("<1000 scattered>"); at != std::string::npos)
              sent.replace(at, 16, scattered(1000));
            if (auto at = sent.find("<2000 scattered>"); at != std::string::npos)
              sent.replace(at, 16, scattered(2000));
            t = Clock::now();
            auto r = c.cmd("m", sent);
            double op_s = seconds_since(t);
            if (r.first.find("m OK") != 0) {
              std::printf("%-9s %ld msgs: %-48s %s", label, messages, op.c_str(), r.first.c_str());
              if (r.first.find("[LIMIT]") == std::string::npos) ++failures;
              continue;
            }
            // Four decimals: a scattered structure fetch takes a few milliseconds.
            std::printf("%-9s %ld msgs: %-48s %9.4f s\n", label, messages, op.c_str(), op_s);
          }
          std::fflush(stdout);
        }
        // Many clients syncing at once: 50 sessions each SELECT the mailbox
        // and FETCH 1:* (FLAGS), every command sent before any reply is read.
        constexpr int kSessions = 50;
        std::vector<std::unique_ptr<Client>> sessions;
        for (int k = 0; k < kSessions; ++k) {
          auto s = std::make_unique<Client>();
          if (!s->connect_to(port) ||
              s->cmd("l", "LOGIN user0@bench.example \"" + password + "\"").first.find("l OK") != 0)
            break;
          sessions.push_back(std::move(s));
        }
        if (sessions.size() != kSessions) {
          std::printf("%-9s %ld msgs: only %zu of %d sessions logged in\n", label, messages, sessions.size(), kSessions);
          ++failures;
        } else {
          for (int round = 0; round < 3; ++round) {
            auto t = Clock::now();
            bool ok = true;
            for (auto& s : sessions) ok = s->send_cmd("s", "SELECT INBOX") && ok;
            for (auto& s : sessions) ok = s->reply("s").first.find("s OK") == 0 && ok;
            for (auto& s : sessions) ok = s->send_cmd("f", "FETCH 1:* (FLAGS)") && ok;
            for (auto& s : sessions) ok = s->reply("f").first.find("f OK") == 0 && ok;
            const double all_s = seconds_since(t);
            if (!ok) {
              std::printf("%-9s %ld msgs: a session's SELECT or FETCH failed\n", label, messages);
              ++failures;
              break;
            }
            std::printf("%-9s %ld msgs: %d sessions SELECT + FETCH 1:* (FLAGS)        %8.3f s\n", label, messages,
                        kSessions, all_s);
          }
          for (auto& s : sessions) s->cmd("o", "LOGOUT");
        }
        std::fflush(stdout);
        c.cmd("o", "LOGOUT");
      }
    }
    stop(daemon);
  };
  const std::string passes = env_or("MIRVAK_BENCH_PASSES", "messages,summaries");
  if (passes.find("messages") != std::string::npos) pass("messages", false);
  if (passes.find("summaries") != std::string::npos) pass("summaries", true);
  fs::remove_all(dir);
  return failures == 0 ? 0 : 1;
}
