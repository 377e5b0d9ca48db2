// mirvak_bench_jmap_query: Email/query (inMailbox INBOX, sort receivedAt
// descending, limit 50) and the same query without a sort (the fast path
// that reads only the UID list) over 16 keep-alive HTTP connections, against
// the built mirvakd over one mailbox filled by the built mirvak-seed, for
// each mailbox size given (mailbox counters trusted, MIRVAK_MBOX_COUNT=on);
// prints queries/s and how many times slower than at the smallest size. The
// sorted query takes the general path, which refuses mailboxes of more than
// 20,000 messages (the answer is then a method error, still counted).
//
// Usage: mirvak_bench_jmap_query [sizes (default 1000,10000,100000)] [seconds per query (default 5)] [directory]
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
};

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  std::vector<long> sizes;
  {
    std::string list = argc > 1 ? argv[1] : "1000,10000,100000";
    for (std::size_t at = 0; at < list.size();) {
      auto comma = list.find(',', at);
      sizes.push_back(std::atol(list.substr(at, comma - at).c_str()));
      at = comma == std::string::npos ? list.size() : comma + 1;
    }
  }
  const double seconds = argc > 2 ? std::atof(argv[2]) : 5;
  const fs::path base = argc > 3 ? fs::path(argv[3]) : fs::temp_directory_path();
  constexpr int kConnections = 16;
  const std::string password = "bench-password-1";
  const std::string user = "user0@bench.example";
  int failures = 0;
  struct Query {
    const char* name;
    std::string args;
  };
  const std::vector<Query> queries = {
      {"Email/query inMailbox, receivedAt desc, 50",
       R"("filter":{"inMailbox":"@INBOX@"},"sort":[{"property":"receivedAt","isAscending":false}],"limit":50)"},
      {"Email/query inMailbox, no sort (fast path), 50", R"("filter":{"inMailbox":"@INBOX@"},"limit":50)"},
  };
  std::vector<std::vector<double>> rates(queries.size());
  for (long messages : sizes) {
    const fs::path dir = base / ("mirvak-bench-jmap-query-" + std::to_string(::getpid()) + "-" + std::to_string(messages));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string data = (dir / "data").string();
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
                          "MIRVAK_JMAP_ADDR=127.0.0.1:" + std::to_string(jmap_port),
                          "MIRVAK_LOG=warn", "NO_COLOR=1", "MIRVAK_MBOX_COUNT=on"}),
                         (dir / "mirvakd.err").string());
    const bool up = wait_for_port(imap_port);
    if (!up) {
      std::printf("mirvakd did not listen (see %s)\n", (dir / "mirvakd.err").c_str());
      ++failures;
    }
    // The INBOX's Mailbox id, which the queries name.
    std::string inbox;
    if (up) {
      Client c;
      c.greeting = false;
      const std::string body = "{\"using\":[\"urn:ietf:params:jmap:core\",\"urn:ietf:params:jmap:mail\"],"
                               "\"methodCalls\":[[\"Mailbox/query\",{\"accountId\":\"" + user +
                               "\",\"filter\":{\"role\":\"inbox\"}},\"m\"]]}";
      std::string answer;
      if (c.connect_to(jmap_port))
        c.http("POST /jmap HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
               "Authorization: Basic " + mirvak::core::base64_encode(user + ":" + password) +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body, &answer);
      const auto at = answer.find("\"ids\":[\"");
      if (at != std::string::npos) inbox = answer.substr(at + 8, answer.find('"', at + 8) - (at + 8));
      if (inbox.empty()) {
        std::printf("the INBOX's Mailbox id could not be read\n");
        ++failures;
      }
    }
    for (std::size_t q = 0; q < queries.size() && up && !inbox.empty(); ++q) {
      std::string args = queries[q].args;
      for (auto at = args.find("@INBOX@"); at != std::string::npos; at = args.find("@INBOX@"))
        args.replace(at, 7, inbox);
      const std::string body = "{\"using\":[\"urn:ietf:params:jmap:core\",\"urn:ietf:params:jmap:mail\"],"
                               "\"methodCalls\":[[\"Email/query\",{\"accountId\":\"" + user + "\"," +
                               args + "},\"q\"]]}";
      const std::string request = "POST /jmap HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                                  "Authorization: Basic " + mirvak::core::base64_encode(user + ":" + password) +
                                  "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      Side side;
      std::vector<std::thread> threads;
      const auto start = Clock::now();
      const auto until = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
      for (int i = 0; i < kConnections; ++i)
        threads.emplace_back([&] {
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
          }
        });
      for (auto& t : threads) t.join();
      const double rate = side.done / seconds_since(start);
      rates[q].push_back(rate);
      std::printf("%7ld msgs  %-48s %9.1f queries/s  (x%.2f of the smallest size; %ld failed connections)\n", messages,
                  queries[q].name, rate, rates[q].front() / (rate > 0 ? rate : 1), side.failed.load());
      std::fflush(stdout);
      if (side.failed) ++failures;
    }
    stop(daemon);
    fs::remove_all(dir);
  }
  return failures == 0 ? 0 : 1;
}
