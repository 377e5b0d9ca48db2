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
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;


pid_t spawn(const std::string& bin, const std::vector<std::string>& args, const std::vector<std::string>& extra_env,
            const std::string& err_path) {
  std::vector<std::string> argv_s{bin};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<std::string> env_s;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::string_view(*e).rfind("MIRVAK_", 0) != 0) env_s.emplace_back(*e);
  env_s.insert(env_s.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> argv, envp;
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : env_s) envp.push_back(s.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

int wait_exit(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

class Client {
 public:
  bool connect_to(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      return false;
    }
    return greeting ? !line().empty() : true;
  }
  bool greeting = true;
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Sends a command and reads to its tagged reply; gives the reply line and
  // the bytes read.
  // One HTTP/1.1 request on the kept-alive connection; gives the status
  // line and the body size.
  std::pair<std::string, std::size_t> http(const std::string& request) {
    if (::send(fd_, request.data(), request.size(), 0) < 0) return {"", 0};
    std::string status = line();
    std::size_t length = 0;
    for (;;) {
      std::string l = line();
      if (l.empty()) return {"", 0};
      if (l == "\r\n") break;
      if (l.size() > 15 && strncasecmp(l.c_str(), "content-length:", 15) == 0)
        length = std::strtoull(l.c_str() + 15, nullptr, 10);
    }
    return {status, skip(length)};
  }
  std::pair<std::string, std::size_t> cmd(const std::string& tag, const std::string& text) {
    std::string out = tag + " " + text + "\r\n";
    if (::send(fd_, out.data(), out.size(), 0) < 0) return {"", 0};
    std::size_t total = 0;
    for (;;) {
      std::string l = line();
      if (l.empty()) return {"", total};
      total += l.size();
      // Literals inside FETCH responses.
      if (l.size() > 3 && l.ends_with("}\r\n")) {
        auto open = l.rfind('{');
        std::size_t n = std::strtoull(l.c_str() + open + 1, nullptr, 10);
        total += skip(n);
        continue;
      }
      if (l.rfind(tag + " ", 0) == 0) return {l, total};
    }
  }

 private:
  bool fill() {
    char chunk[65536];
    auto n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  std::string line() {
    for (;;) {
      auto lf = buf_.find('\n', pos_);
      if (lf != std::string::npos) {
        std::string l = buf_.substr(pos_, lf + 1 - pos_);
        pos_ = lf + 1;
        if (pos_ > (1 << 20)) {
          buf_.erase(0, pos_);
          pos_ = 0;
        }
        return l;
      }
      if (!fill()) return {};
    }
  }
  std::size_t skip(std::size_t n) {
    while (buf_.size() - pos_ < n)
      if (!fill()) return 0;
    pos_ += n;
    return n;
  }
  int fd_ = -1;
  std::string buf_;
  std::size_t pos_ = 0;
};


double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::string base64(const std::string& in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += t[v >> 18];
    out += t[(v >> 12) & 63];
    out += t[(v >> 6) & 63];
    out += t[v & 63];
  }
  if (i + 1 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16;
    out += t[v >> 18];
    out += t[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += t[v >> 18];
    out += t[(v >> 12) & 63];
    out += t[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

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
       R"("filter":{"inMailbox":"INBOX"},"sort":[{"property":"receivedAt","isAscending":false}],"limit":50)"},
      {"Email/query inMailbox, no sort (fast path), 50", R"("filter":{"inMailbox":"INBOX"},"limit":50)"},
  };
  std::vector<std::vector<double>> rates(queries.size());
  for (long messages : sizes) {
    const fs::path dir = base / ("mirvak-bench-jmap-query-" + std::to_string(::getpid()) + "-" + std::to_string(messages));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string data = (dir / "data").string();
    auto t0 = Clock::now();
    pid_t seed = spawn(MIRVAK_SEED_BIN_PATH,
                       {"--tenant", "Bench", "--domain", "bench.example", "--mailboxes", "1", "--msgs-per-mailbox",
                        std::to_string(messages), "--bytes-per-mailbox", std::to_string(messages * 1500)},
                       {"MIRVAK_DATA_DIR=" + data, "MIRVAK_SEED_PASSWORD=" + password}, (dir / "seed.err").string());
    if (seed < 0 || wait_exit(seed) != 0) {
      std::printf("mirvak-seed failed (see %s)\n", (dir / "seed.err").c_str());
      return 1;
    }
    std::printf("seeded %ld messages in %.2f s\n", messages, seconds_since(t0));
    const int imap_port = free_port();
    const int jmap_port = free_port();
    pid_t daemon = spawn(MIRVAKD_BIN_PATH, {},
                         {"MIRVAK_DATA_DIR=" + data, "MIRVAK_IMAP_ADDR=127.0.0.1:" + std::to_string(imap_port),
                          "MIRVAK_SMTP_ADDR=127.0.0.1:0", "MIRVAK_SUBMISSION_ADDR=127.0.0.1:0",
                          "MIRVAK_POP3_ADDR=127.0.0.1:0", "MIRVAK_JMAP_ADDR=127.0.0.1:" + std::to_string(jmap_port),
                          "MIRVAK_METRICS_ADDR=127.0.0.1:0", "MIRVAK_LOG=warn", "NO_COLOR=1", "MIRVAK_MBOX_COUNT=on"},
                         (dir / "mirvakd.err").string());
    bool up = false;
    for (int i = 0; i < 300 && !up; ++i) {
      Client probe;
      up = probe.connect_to(imap_port);
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!up) {
      std::printf("mirvakd did not listen (see %s)\n", (dir / "mirvakd.err").c_str());
      ++failures;
    }
    for (std::size_t q = 0; q < queries.size() && up; ++q) {
      const std::string body = "{\"using\":[\"urn:ietf:params:jmap:core\",\"urn:ietf:params:jmap:mail\"],"
                               "\"methodCalls\":[[\"Email/query\",{\"accountId\":\"" + user + "\"," +
                               queries[q].args + "},\"q\"]]}";
      const std::string request = "POST /jmap HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                                  "Authorization: Basic " + base64(user + ":" + password) +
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
    if (daemon > 0) {
      ::kill(daemon, SIGINT);
      wait_exit(daemon);
    }
    fs::remove_all(dir);
  }
  return failures == 0 ? 0 : 1;
}
