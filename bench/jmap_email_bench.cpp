// mirvak_bench_jmap_email: Email/get of 50 ids (subject, from, receivedAt,
// preview, keywords) over 16 keep-alive HTTP connections, beside IMAP UID
// FETCH of the same 50 messages (ENVELOPE FLAGS INTERNALDATE) over 16 IMAP
// connections, in the same run, against the built mirvakd over one mailbox
// filled by the built mirvak-seed (10,000 messages by default).
//
// Usage: mirvak_bench_jmap_email [messages (default 10000)] [seconds per side (default 10)] [directory]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/bytes.hpp"
#include "store/ids/object_ids.hpp"
#include "daemon.hpp"
#include "line_client.hpp"

namespace {

using namespace mirvak::bench;
using Clock = std::chrono::steady_clock;
using Client = LineClient;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct Side {
  std::atomic<long> done{0};
  std::atomic<long> failed{0};
  std::atomic<long long> bytes{0};
};

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  const long messages = argc > 1 ? std::atol(argv[1]) : 10000;
  const double seconds = argc > 2 ? std::atof(argv[2]) : 10;
  const fs::path base = argc > 3 ? fs::path(argv[3]) : fs::temp_directory_path();
  const fs::path dir = base / ("mirvak-bench-jmap-email-" + std::to_string(::getpid()));
  constexpr int kConnections = 16;
  constexpr long kBatch = 50;
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string data = (dir / "data").string();
  const std::string password = "bench-password-1";
  const std::string user = "user0@bench.example";

  auto t0 = Clock::now();
  if (run(MIRVAK_SEED_BIN_PATH,
          {"--tenant", "Bench", "--domain", "bench.example", "--mailboxes", "1", "--msgs-per-mailbox",
           std::to_string(messages), "--bytes-per-mailbox", std::to_string(messages * 1500)},
          {"MIRVAK_DATA_DIR=" + data, "MIRVAK_SEED_PASSWORD=" + password}, (dir / "seed.err").string()) != 0) {
    std::printf("mirvak-seed failed (see %s)\n", (dir / "seed.err").c_str());
    return 1;
  }
  std::printf("seeded %ld messages in %.2f s\n", messages, seconds_since(t0));

  const int imap_port = free_port();
  const int jmap_port = free_port();
  pid_t daemon = spawn(MIRVAKD_BIN_PATH, {},
                       free_listeners({"MIRVAK_DATA_DIR=" + data, "MIRVAK_IMAP_ADDR=127.0.0.1:" + std::to_string(imap_port),
                        "MIRVAK_JMAP_ADDR=127.0.0.1:" + std::to_string(jmap_port), "MIRVAK_LOG=warn", "NO_COLOR=1"}),
                       (dir / "mirvakd.err").string());
  int failures = 0;
  if (!wait_for_port(imap_port)) {
    std::printf("mirvakd did not listen (see %s)\n", (dir / "mirvakd.err").c_str());
    ++failures;
  }
  // The same 50 messages on both sides: UIDs first..first+49 of the INBOX.
  const long first = messages > kBatch ? messages / 2 : 1;
  std::string ids;
  // Their Email ids: those a message gets where it was stored.
  for (long u = first; u < first + kBatch; ++u)
    ids += std::string(ids.empty() ? "" : ",") + "\"E" +
           mirvak::core::hex_encode(mirvak::store::email_id_at("INBOX", static_cast<std::uint64_t>(u))) + "\"";
  const std::string body = "{\"using\":[\"urn:ietf:params:jmap:core\",\"urn:ietf:params:jmap:mail\"],"
                           "\"methodCalls\":[[\"Email/get\",{\"accountId\":\"" + user + "\",\"ids\":[" + ids +
                           "],\"properties\":[\"subject\",\"from\",\"receivedAt\",\"preview\",\"keywords\"]},\"g\"]]}";
  const std::string request = "POST /jmap HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                              "Authorization: Basic " + mirvak::core::base64_encode(user + ":" + password) +
                              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  const std::string fetch = "UID FETCH " + std::to_string(first) + ":" + std::to_string(first + kBatch - 1) +
                            " (ENVELOPE FLAGS INTERNALDATE)";

  auto run_jmap = [&](Side& side, Clock::time_point until) {
    Client c;
    c.greeting = false;
    if (!c.connect_to(jmap_port)) {
      ++side.failed;
      return;
    }
    while (Clock::now() < until) {
      auto r = c.http(request);
      if (r.first.rfind("HTTP/1.1 200", 0) != 0) {
        ++side.failed;
        return;
      }
      ++side.done;
      side.bytes += static_cast<long long>(r.second);
    }
  };
  auto run_imap = [&](Side& side, Clock::time_point until) {
    Client c;
    if (!c.connect_to(imap_port) || c.cmd("l", "LOGIN " + user + " \"" + password + "\"").first.rfind("l OK", 0) != 0 ||
        c.cmd("s", "SELECT INBOX").first.rfind("s OK", 0) != 0) {
      ++side.failed;
      return;
    }
    while (Clock::now() < until) {
      auto r = c.cmd("f", fetch);
      if (r.first.rfind("f OK", 0) != 0) {
        ++side.failed;
        return;
      }
      ++side.done;
      side.bytes += static_cast<long long>(r.second);
    }
    c.cmd("o", "LOGOUT");
  };
  auto measure = [&](const char* name, auto& fn) {
    Side side;
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    const auto until = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (int i = 0; i < kConnections; ++i) threads.emplace_back([&] { fn(side, until); });
    for (auto& t : threads) t.join();
    const double took = seconds_since(start);
    std::printf("%-44s %9.0f requests/s  %7.2f MB/s  (%ld requests, %ld failed connections, %d connections)\n", name,
                side.done / took, side.bytes / took / 1e6, side.done.load(), side.failed.load(), kConnections);
    std::fflush(stdout);
    if (side.failed) ++failures;
    return side.done / took;
  };
  if (failures == 0) {
    for (int round = 0; round < 2; ++round) {
      const double j = measure("JMAP Email/get 50 ids", run_jmap);
      const double i = measure("IMAP UID FETCH 50 (ENVELOPE FLAGS INTERNALDATE)", run_imap);
      std::printf("%ld msgs: JMAP/IMAP %.2f\n", messages, i > 0 ? j / i : 0.0);
    }
  }
  stop(daemon);
  fs::remove_all(dir);
  return failures == 0 ? 0 : 1;
}
