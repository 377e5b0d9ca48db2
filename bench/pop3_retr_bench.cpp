// mirvak_bench_pop3_retr: RETR of every message of an INBOX over one POP3
// session, in MB/s, beside IMAP FETCH BODY[] of the same messages (one at a
// time, then FETCH 1:*) in the same run, against the built mirvakd over a
// mailbox filled by the built mirvak-seed in a scratch data directory.
//
// Usage: mirvak_bench_pop3_retr [messages (default 1000)] [bytes per message
// (default 51200)] [directory]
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
    return !line().empty();
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Sends a POP3 command and reads its status line and, when `multi` and the
  // status is +OK, the multi-line body up to its "." line; gives the status
  // line and the body bytes read.
  std::pair<std::string, std::size_t> pop(const std::string& text, bool multi) {
    std::string out = text + "\r\n";
    if (::send(fd_, out.data(), out.size(), 0) < 0) return {"", 0};
    std::string status = line();
    if (!multi || status.rfind("+OK", 0) != 0) return {status, 0};
    std::size_t total = 0;
    for (;;) {
      std::string l = line();
      if (l.empty()) return {"", total};
      if (l == ".\r\n") return {status, total};
      total += l.size();
    }
  }
  // Sends a command and reads to its tagged reply; gives the reply line and
  // the bytes read.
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

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  const long messages = argc > 1 ? std::atol(argv[1]) : 1000;
  const long message_bytes = argc > 2 ? std::atol(argv[2]) : 50 * 1024;
  const fs::path base = argc > 3 ? fs::path(argv[3]) : fs::temp_directory_path();
  const fs::path dir = base / ("mirvak-bench-pop3-retr-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string data = (dir / "data").string();
  const std::string password = "bench-password-1";
  const std::string user = "user0@bench.example";

  auto t0 = Clock::now();
  pid_t seed = spawn(MIRVAK_SEED_BIN_PATH,
                     {"--tenant", "Bench", "--domain", "bench.example", "--mailboxes", "1", "--msgs-per-mailbox",
                      std::to_string(messages), "--bytes-per-mailbox", std::to_string(messages * message_bytes)},
                     {"MIRVAK_DATA_DIR=" + data, "MIRVAK_SEED_PASSWORD=" + password}, (dir / "seed.err").string());
  if (seed < 0 || wait_exit(seed) != 0) {
    std::printf("mirvak-seed failed (see %s)\n", (dir / "seed.err").c_str());
    return 1;
  }
  std::printf("seeded %ld messages of about %ld bytes in %.2f s\n", messages, message_bytes, seconds_since(t0));

  const int imap_port = free_port();
  const int pop3_port = free_port();
  pid_t daemon = spawn(MIRVAKD_BIN_PATH, {},
                       {"MIRVAK_DATA_DIR=" + data, "MIRVAK_IMAP_ADDR=127.0.0.1:" + std::to_string(imap_port),
                        "MIRVAK_POP3_ADDR=127.0.0.1:" + std::to_string(pop3_port), "MIRVAK_SMTP_ADDR=127.0.0.1:0",
                        "MIRVAK_SUBMISSION_ADDR=127.0.0.1:0", "MIRVAK_JMAP_ADDR=127.0.0.1:0",
                        "MIRVAK_MANAGESIEVE_ADDR=127.0.0.1:0", "MIRVAK_METRICS_ADDR=127.0.0.1:0", "NO_COLOR=1"},
                       (dir / "mirvakd.err").string());
  int failures = 0;
  {
    Client imap, pop;
    bool up = false;
    for (int i = 0; i < 300 && !up; ++i) {
      up = imap.connect_to(imap_port);
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!up || !pop.connect_to(pop3_port)) {
      std::printf("mirvakd did not listen (see %s)\n", (dir / "mirvakd.err").c_str());
      ++failures;
    } else {
      auto login = imap.cmd("l", "LOGIN " + user + " \"" + password + "\"");
      auto sel = imap.cmd("s", "SELECT INBOX");
      pop.pop("USER " + user, false);
      auto pass = pop.pop("PASS " + password, false);
      if (login.first.find("l OK") != 0 || sel.first.find("s OK") != 0 || pass.first.rfind("+OK", 0) != 0) {
        std::printf("login failed: %s %s %s", login.first.c_str(), sel.first.c_str(), pass.first.c_str());
        ++failures;
      } else {
        auto report = [&](const char* what, std::size_t bytes, double s) {
          std::printf("%ld msgs: %-34s %8.3f s  %8.1f MB/s  %7.0f msg/s  %7.1f MB\n", messages, what, s,
                      bytes / s / 1e6, messages / s, bytes / 1e6);
          std::fflush(stdout);
        };
        for (int round = 0; round < 3; ++round) {
          // POP3: one RETR after the other over the one session.
          auto t = Clock::now();
          std::size_t pop_bytes = 0;
          for (long n = 1; n <= messages; ++n) {
            auto r = pop.pop("RETR " + std::to_string(n), true);
            if (r.first.rfind("+OK", 0) != 0) {
              std::printf("RETR %ld failed: %s", n, r.first.c_str());
              ++failures;
              break;
            }
            pop_bytes += r.second;
          }
          report("POP3 RETR 1..N (one at a time)", pop_bytes, seconds_since(t));
          // IMAP: the same messages, one FETCH per message, then all at once.
          t = Clock::now();
          std::size_t imap_bytes = 0;
          for (long n = 1; n <= messages; ++n) {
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
        pop.pop("QUIT", false);
        imap.cmd("o", "LOGOUT");
      }
    }
  }
  if (daemon > 0) {
    ::kill(daemon, SIGINT);
    wait_exit(daemon);
  }
  fs::remove_all(dir);
  return failures == 0 ? 0 : 1;
}
