// Running the built programs from a benchmark: a child started with a clean
// environment and its output sent to files, its exit awaited, a free
// loopback port for its listeners, waiting for it to listen (or to log that
// it is up), and stopping it. Header-only: each benchmark is one program.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace mirvak::bench {

// Where a child's standard output goes, beside its standard error in
// err_path: kDiscard, kInherit (this program's own), kWithErr (the same file
// as standard error, one shared offset) or a file of its own.
inline constexpr std::string_view kDiscard = "/dev/null";
inline constexpr std::string_view kInherit = "";
inline constexpr std::string_view kWithErr = "<err>";

// Starts bin with args; the environment is this program's less every
// MIRVAK_ variable, plus extra_env ("NAME=value"). The child's pid, or -1.
inline pid_t spawn(const std::string& bin, const std::vector<std::string>& args,
                   const std::vector<std::string>& extra_env, const std::string& err_path,
                   std::string_view out_path = kDiscard) {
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
  const std::string out(out_path);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (out_path == kWithErr) {
    posix_spawn_file_actions_addopen(&fa, 1, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  } else {
    if (out_path == kDiscard) posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    else if (out_path != kInherit)
      posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  pid_t pid = -1;
  int rc = posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// The daemon's settings with every listener it would open on a fixed port
// by default moved to a free one ("127.0.0.1:0") unless `settings` names it,
// so that a benchmark's daemon never meets another one's ports.
inline std::vector<std::string> free_listeners(std::vector<std::string> settings) {
  static constexpr std::string_view kListeners[] = {
      "MIRVAK_SMTP_ADDR",    "MIRVAK_SUBMISSION_ADDR",  "MIRVAK_IMAP_ADDR",   "MIRVAK_POP3_ADDR",
      "MIRVAK_JMAP_ADDR",    "MIRVAK_MANAGESIEVE_ADDR", "MIRVAK_METRICS_ADDR",
  };
  const std::size_t given = settings.size();
  for (std::string_view name : kListeners) {
    bool named = false;
    for (std::size_t i = 0; i < given && !named; ++i)
      named = settings[i].size() > name.size() && settings[i].compare(0, name.size(), name) == 0 &&
              settings[i][name.size()] == '=';
    if (!named) settings.push_back(std::string(name) + "=127.0.0.1:0");
  }
  return settings;
}

// Waits for the child to end; its exit status, or -1 when a signal ended it.
inline int wait_exit(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// spawn, then wait_exit: the exit status, or -1 when it could not start or
// did not exit by itself.
inline int run(const std::string& bin, const std::vector<std::string>& args,
               const std::vector<std::string>& extra_env, const std::string& err_path,
               std::string_view out_path = kDiscard) {
  const pid_t pid = spawn(bin, args, extra_env, err_path, out_path);
  return pid < 0 ? -1 : wait_exit(pid);
}

// Asks the child to stop (SIGINT, as at the terminal) and waits for it; one
// still running after grace is killed.
inline void stop(pid_t pid, std::chrono::seconds grace = std::chrono::seconds(60)) {
  if (pid <= 0) return;
  ::kill(pid, SIGINT);
  const auto until = std::chrono::steady_clock::now() + grace;
  while (::waitpid(pid, nullptr, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A loopback TCP port nothing listens on at the moment.
inline int free_port() {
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

// A TCP connection to the loopback port: its descriptor, -1 when refused.
inline int dial_loopback(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// Tries a TCP connection to the loopback port every 100 ms, 300 times at
// most (30 s); whether one was accepted.
inline bool wait_for_port(int port) {
  for (int i = 0; i < 300; ++i) {
    const int s = dial_loopback(port);
    if (s >= 0) {
      ::close(s);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// The whole file, empty when it cannot be read.
inline std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Reads the log file every 100 ms, 300 times at most (30 s), until it holds
// `line`; the log as last read.
inline std::string wait_for_log(const std::string& path, std::string_view line) {
  std::string log;
  for (int i = 0; i < 300 && log.find(line) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    log = slurp(path);
  }
  return log;
}

// The standard output of a shell command.
inline std::string capture(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// An environment variable's value, or the fallback when it is unset or empty.
inline std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

}  // namespace mirvak::bench
