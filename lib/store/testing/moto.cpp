/*
 * Runs moto_server as a child process for as long as a MotoServer object lives. After the
 * constructor has made a temporary directory, start forks the server, waits until its port accepts
 * connections, and runs a Python script against it whose JSON output fills the key members. pid_
 * and dir_ tell stop what there is to clean up, so both must be set as soon as the process or
 * directory exists. A failed start and the destructor both end in stop.
 */
#include "store/testing/moto.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace mirvak::store::testing {

namespace fs = std::filesystem;

namespace {

// A variable that is set but empty counts as unset and gives the fallback.
std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

std::uint16_t free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // sin_port is still 0 here, so the kernel picks an unused port, and getsockname reads its number
  // back into the same structure.
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(s);
    throw std::runtime_error("no free loopback port");
  }
  ::close(s);
  return ntohs(a.sin_port);
}

// Opens a connection and closes it without sending a request, so polling with it uses up none of
// the server's unsigned calls.
bool accepting(std::uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

fs::path setup_script() {
  const char* src = std::getenv("MIRVAK_SOURCE_DIR");
  fs::path p = src != nullptr ? fs::path(src) / "lib/store/testing/moto_setup.py"
                              : fs::path(__FILE__).parent_path() / "moto_setup.py";
  if (!fs::exists(p)) throw std::runtime_error("moto set-up script not found at " + p.string());
  return p;
}

}  // namespace

MotoServer::MotoServer() {
  std::string moto = env_or("MIRVAK_TEST_MOTO_SERVER", "/root/.pyenv/shims/moto_server");
  std::string python = env_or("MIRVAK_TEST_PYTHON", "/root/.pyenv/shims/python3");
  if (::access(moto.c_str(), X_OK) != 0)
    throw std::runtime_error("moto_server not found at " + moto + " (set MIRVAK_TEST_MOTO_SERVER)");
  // mkdtemp replaces the six X's in place, so it needs a writable string, and dir holds the real
  // name afterwards.
  std::string dir = (fs::temp_directory_path() / "mirvak-moto-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) throw std::runtime_error("cannot make a temporary directory " + dir);
  dir_ = dir;
  // A failed start stops what it started and removes the directory.
  try {
    start(moto, python);
  } catch (...) {
    // The destructor does not run for an object whose constructor threw, so the clean-up has to
    // happen here.
    stop();
    throw;
  }
}

void MotoServer::start(const std::string& moto, const std::string& python) {
  fs::path log = dir_ / "moto.log";

  port = free_port();
  endpoint = fmt::format("http://127.0.0.1:{}", port);
  std::string port_text = std::to_string(port);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::setpgid(0, 0);
    // The server ends with the test process, however that ends.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    FILE* out = std::freopen(log.c_str(), "w", stdout);
    (void)out;
    ::dup2(STDOUT_FILENO, STDERR_FILENO);
    // Exactly the six IAM calls of the set-up script go unsigned.
    ::setenv("INITIAL_NO_AUTH_ACTION_COUNT", "6", 1);
    ::execl(moto.c_str(), moto.c_str(), "-H", "127.0.0.1", "-p", port_text.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!accepting(port)) {
    int status = 0;
    // waitpid gives 0 while the child runs. Once it gives the pid, the child is reaped and the
    // number may be reused, so pid_ goes back to -1 to keep stop from signalling it. A failed
    // execl also shows up here, as exit status 127.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("moto_server exited at start: " + slurp(log));
    }
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("moto_server did not start within 60 s: " + slurp(log));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  // Standard error goes to a file of its own, so that the text read from the pipe can be parsed as
  // JSON.
  std::string cmd = fmt::format("'{}' '{}' '{}' 2>'{}'", python, setup_script().string(), endpoint,
                                (dir_ / "setup.err").string());
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) throw std::runtime_error("cannot run " + python);
  std::string output;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) output.append(buf, n);
  int rc = ::pclose(p);
  if (rc != 0)
    throw std::runtime_error("moto set-up failed: " + slurp(dir_ / "setup.err") + output);
  auto doc = boost::json::parse(output).as_object();
  access_key = doc.at("own").at("access_key").as_string().c_str();
  secret_key = doc.at("own").at("secret_key").as_string().c_str();
  foreign_access_key = doc.at("foreign").at("access_key").as_string().c_str();
  foreign_secret_key = doc.at("foreign").at("secret_key").as_string().c_str();
}

MotoServer::~MotoServer() { stop(); }

void MotoServer::stop() {
  // The child leads its own process group, so the negative pid also reaches processes it started
  // in that group. When pid_ is -1 only the directory is left to remove.
  if (pid_ > 0) {
    ::kill(-pid_, SIGTERM);
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    pid_ = -1;
  }
  // The error_code overload reports failure without throwing, which matters because stop runs in
  // the destructor and while another exception is being handled.
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

}  // namespace mirvak::store::testing
