// mirvak_bench_search: IMAP SEARCH, SORT and FETCH of ENVELOPE and
// BODYSTRUCTURE over one mailbox filled by the store filler mirvak-seed,
// served by the IMAP server on loopback and timed from a plain socket
// client: SEARCH TEXT (every message read and matched), SEARCH on a header
// (SUBJECT, FROM) and a date, SORT by ARRIVAL and SIZE (metadata only), by
// DATE and SUBJECT (header keys) and by DATE over a header search.
//
// Each command runs twice: first over the messages seeded without
// summary records (every header and structure read from the message; SORT
// opens at most 2,000 messages, so a larger mailbox answers the LIMIT
// refusal, printed instead of a time), then after the summary backfill has
// written the records (its rate is printed too), when they answer instead:
// once with the key cache (the first of the three rounds fills it; its time
// is printed beside the best) and once with the cache off.
//
// Usage: mirvak_bench_search [messages (default 2000)] [directory (default: the system's temporary one)]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "admin/registry/registry.hpp"
#include "auth/verify.hpp"
#include "imap/server.hpp"
#include "imap/summary.hpp"
#include "kv/database.hpp"
#include "net/runtime.hpp"
#include "store/blobs/blob.hpp"
#include "store/store.hpp"

#include "daemon.hpp"

namespace {

using namespace mirvak;
namespace fs = std::filesystem;

constexpr const char* kPassword = "bench-password-1";

int seed(const fs::path& data, std::uint64_t messages, const fs::path& err) {
  return bench::run(MIRVAK_SEED_BIN_PATH,
                    {"--tenant", "Bench", "--domain", "bench.test", "--mailboxes", "1", "--msgs-per-mailbox",
                     std::to_string(messages), "--bytes-per-mailbox", std::to_string(messages * 2000),
                     "--concurrency", "4", "--summaries", "off"},
                    {"MIRVAK_DATA_DIR=" + data.string(), std::string("MIRVAK_SEED_PASSWORD=") + kPassword},
                    err.string(), bench::kInherit);
}

// A blocking line client.
class Client {
 public:
  explicit Client(std::uint16_t port) {
    fd_ = bench::dial_loopback(port);
    if (fd_ < 0) throw std::runtime_error("connect failed");
    line();
  }
  ~Client() { ::close(fd_); }

  std::string line() {
    for (;;) {
      auto lf = buf_.find('\n');
      if (lf != std::string::npos) {
        std::string l = buf_.substr(0, lf + 1);
        buf_.erase(0, lf + 1);
        return l;
      }
      char chunk[65536];
      auto n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) throw std::runtime_error("connection closed");
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // The untagged lines and the tagged reply of one command.
  std::pair<std::vector<std::string>, std::string> run(const std::string& text) {
    const std::string tag = "b" + std::to_string(++n_);
    const std::string out = tag + " " + text + "\r\n";
    if (::send(fd_, out.data(), out.size(), 0) != static_cast<ssize_t>(out.size()))
      throw std::runtime_error("send failed");
    std::vector<std::string> untagged;
    for (;;) {
      auto l = line();
      if (l.rfind(tag + " ", 0) == 0) return {untagged, l.substr(tag.size() + 1)};
      untagged.push_back(std::move(l));
    }
  }

 private:
  int fd_ = -1;
  std::string buf_;
  int n_ = 0;
};

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t messages = argc > 1 ? std::stoull(argv[1]) : 2000;
  const fs::path base = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path();
  const fs::path dir = base / ("mirvak-bench-search-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  struct Cleanup {
    fs::path dir;
    ~Cleanup() { fs::remove_all(dir); }
  } cleanup{dir};

  const auto seeded_at = std::chrono::steady_clock::now();
  if (int status = seed(dir / "data", messages, dir / "err"); status != 0) {
    std::printf("mirvak-seed failed (exit %d)\n", status);
    return 1;
  }
  std::printf("seeded 1 mailbox x %llu messages x ~2 KB in %.1f s\n", static_cast<unsigned long long>(messages),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - seeded_at).count());

  int failures = 0;
  {
    net::Runtime rt(2);
    auto blobs = store::BlobStore::from_env(dir / "data", rt.blocking_pool());
    auto db = kv::Database::open((dir / "data" / "kv").string());
    if (!db) {
      std::printf("store: %s\n", db.error().message().c_str());
      return 1;
    }
    store::Store st(*db, blobs);
    st.with_inline_max(65536);
    admin::ProvisionRegistry registry(*db);
    imap::ImapServer server(st);
    server.with_credentials(auth::Credentials(registry));
    auto port = server.listen(rt.executor(), "127.0.0.1:0", false);
    if (!port) {
      std::printf("listen: %s\n", port.error().c_str());
      return 1;
    }
    Client c(*port);
    c.run(std::string("LOGIN user0@bench.test ") + kPassword);
    auto [sel, done] = c.run("SELECT INBOX");
    std::printf("%s", done.c_str());

    const char* commands[] = {
        "SEARCH TEXT \"seed 0/7\"",
        "SEARCH SUBJECT \"seed 0/7\"",
        "SEARCH FROM sender3@",
        "SEARCH SINCE 1-Jan-2026",
        "SEARCH SENTSINCE 1-Jan-2026",
        "SORT (ARRIVAL) UTF-8 ALL",
        "SORT (SIZE) UTF-8 ALL",
        "SORT (DATE) UTF-8 ALL",
        "SORT (SUBJECT) UTF-8 ALL",
        "SORT (REVERSE DATE) UTF-8 FROM sender3@",
        "SORT (SUBJECT) UTF-8 SUBJECT \"seed 0/7\"",
        "SORT (DATE FROM) UTF-8 ALL",
        "FETCH 1:* (ENVELOPE)",
        "UID FETCH 1:1000 (BODYSTRUCTURE)",
    };
    auto time_all = [&](const char* label) {
      for (const char* cmd : commands) {
        double best = 1e18, first = 0;
        std::string reply;
        for (int round = 0; round < 3; ++round) {
          const auto start = std::chrono::steady_clock::now();
          auto [lines, tagged] = c.run(cmd);
          const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
          if (round == 0) first = ms;
          best = std::min(best, ms);
          reply = trim(tagged);
        }
        if (reply.rfind("OK", 0) == 0) {
          std::printf("%-9s %-40s %10.1f ms  %10.0f msg/s  (first %.1f ms)\n", label, cmd, best,
                      static_cast<double>(messages) * 1000.0 / best, first);
        } else {
          std::printf("%-9s %-34s %s\n", label, cmd, reply.c_str());
          if (reply.find("[LIMIT]") == std::string::npos) ++failures;
        }
        std::fflush(stdout);
      }
    };
    time_all("messages");

    // The summary backfill over the seeded mailbox, then the same commands.
    store::Store filler(*db, blobs);
    filler.with_inline_max(65536).with_summarizer(std::make_shared<imap::ImapSummarizer>());
    const auto filled_at = std::chrono::steady_clock::now();
    std::uint64_t written = 0;
    for (;;) {
      auto step = rt.block_on(filler.summary_backfill_step(256));
      if (!step) {
        std::printf("backfill: %s\n", step.error().to_string().c_str());
        ++failures;
        break;
      }
      written += step->written;
      if (step->done) break;
    }
    const double fill_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - filled_at).count();
    std::printf("summary backfill: %llu records in %.2f s  %10.0f msg/s\n",
                static_cast<unsigned long long>(written), fill_s, static_cast<double>(written) / fill_s);
    time_all("summaries");
    // The same without the key cache: SORT and header SEARCH read the
    // records every time.
    imap::ImapLimits no_cache;
    no_cache.key_cache_bytes = 0;
    server.with_limits(no_cache);
    time_all("records");
    c.run("LOGOUT");
    rt.stop();
  }
  return failures == 0 ? 0 : 1;
}
