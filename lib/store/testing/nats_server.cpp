/*
 * Starts a real nats-server as a child process and talks to one over a plain socket. NatsServer
 * learns the port from a file the server writes into its temporary directory, and pid_ is what
 * freeze, thaw and the destructor signal. In RawNatsClient, received data goes through buf_: fill
 * appends to it, line and bytes cut from its front, and next and round_trip interpret the result.
 * Since messages and replies share that one stream, waiting messages must be read with next before
 * another subscribe or publish_empty.
 */
#include "store/testing/nats_server.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace mirvak::store::testing {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// A file that cannot be opened reads as an empty string, so the start-up errors can still be built
// when there is no log yet.
std::string read_text_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

}  // namespace

// ---- NatsServer ----------------------------------------------------------------

NatsServer::NatsServer() {
  const char* env = std::getenv("MIRVAK_TEST_NATS_SERVER");
  std::string binary = env != nullptr && *env != '\0' ? env : "/usr/sbin/nats-server";
  if (::access(binary.c_str(), X_OK) != 0)
    throw std::runtime_error("nats-server not found at " + binary + " (set MIRVAK_TEST_NATS_SERVER)");
  std::random_device rd;
  // The process id and a random number keep the directories of parallel test runs and of several
  // servers in one test apart.
  dir_ = fs::temp_directory_path() / fmt::format("mirvak-nats-{}-{:x}", ::getpid(), rd());
  fs::create_directories(dir_);
  const std::string log = (dir_ / "nats.log").string();
  const std::string ports_dir = dir_.string();

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // ends with the test process
    ::execl(binary.c_str(), binary.c_str(), "-a", "127.0.0.1", "-p", "-1", "--ports_file_dir",
            ports_dir.c_str(), "-l", log.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The server names its port in "<executable>_<pid>.ports" once it listens.
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  for (;;) {
    for (const auto& entry : fs::directory_iterator(dir_)) {
      if (entry.path().extension() != ".ports") continue;
      std::string text = read_text_file(entry.path());
      auto at = text.find("nats://127.0.0.1:");
      // The ports file can be seen before its content is complete, so a file without the address
      // is read again on the next pass.
      if (at == std::string::npos) continue;
      port = static_cast<std::uint16_t>(std::stoi(text.substr(at + 17)));
      url = fmt::format("nats://127.0.0.1:{}", port);
      return;
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child has been reaped, so its pid no longer belongs to this object.
      pid_ = -1;
      throw std::runtime_error("nats-server exited at start: " + read_text_file(log));
    }
    if (Clock::now() > deadline) throw std::runtime_error("nats-server did not start: " + read_text_file(log));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

NatsServer::~NatsServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // The directory goes only after waitpid, when the server can no longer write its log into it.
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void NatsServer::freeze() {
  ::kill(pid_, SIGSTOP);
  // The stop takes effect when every thread of the server has been
  // interrupted, which on a busy machine can be well after kill() returns:
  // until then it may still answer. Wait for the stop itself.
  int status = 0;
  // WUNTRACED makes waitpid return for a child that has stopped as well as for one that has ended.
  // A stopped child is not reaped, so pid_ stays valid for thaw and the destructor. A signal that
  // interrupts the wait only repeats it.
  while (::waitpid(pid_, &status, WUNTRACED) < 0 && errno == EINTR) {
  }
}
// Returns once the signal is sent, without waiting for the server to run again.
void NatsServer::thaw() { ::kill(pid_, SIGCONT); }

// ---- RawNatsClient -------------------------------------------------------------

RawNatsClient::RawNatsClient(std::uint16_t port) {
  // SOCK_CLOEXEC keeps the socket out of programs the test starts later, which would otherwise
  // hold the connection open after this client closes it.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    throw std::runtime_error("raw NATS client: connect failed");
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  auto info = line(deadline);
  if (!info || info->rfind("INFO ", 0) != 0) throw std::runtime_error("raw NATS client: no INFO");
  send("CONNECT {\"verbose\":false,\"pedantic\":false,\"name\":\"raw-test-client\",\"lang\":\"raw\","
       "\"version\":\"0\",\"protocol\":1}\r\n");
  // The PONG shows that the server has handled CONNECT; a refusal arrives as -ERR and throws.
  round_trip();
}

RawNatsClient::~RawNatsClient() {
  if (fd_ >= 0) ::close(fd_);
}

void RawNatsClient::send(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    // The kernel may take only part of the text, so the loop goes on from done. MSG_NOSIGNAL turns
    // a closed connection into an error return, where SIGPIPE would end the test process.
    ssize_t n = ::send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("raw NATS client: send failed");
    done += static_cast<std::size_t>(n);
  }
}

bool RawNatsClient::fill(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // The remainder is cut to whole milliseconds, so 0.6 ms left already counts as time-out.
  if (left.count() <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char chunk[65536];
  ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  // A return of 0 means the server closed the connection. That throws, while false leaves the
  // caller to report that nothing came in time.
  if (n <= 0) throw std::runtime_error("raw NATS client: connection closed");
  buf_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

std::optional<std::string> RawNatsClient::line(Clock::time_point deadline) {
  for (;;) {
    auto end = buf_.find("\r\n");
    // Buffered lines are served before the deadline is looked at. With "PING\r\nMSG a" in the
    // buffer this returns "PING" and leaves "MSG a", which a later call completes.
    if (end != std::string::npos) {
      std::string l = buf_.substr(0, end);
      buf_.erase(0, end + 2);
      return l;
    }
    if (!fill(deadline)) return std::nullopt;
  }
}

std::optional<std::string> RawNatsClient::bytes(std::size_t n, Clock::time_point deadline) {
  // Payloads are cut by length because they may contain CR LF themselves. The extra 2 is the CR LF
  // that ends each payload, so even an empty one waits for two bytes.
  while (buf_.size() < n + 2)
    if (!fill(deadline)) return std::nullopt;
  std::string b = buf_.substr(0, n);
  buf_.erase(0, n + 2);
  return b;
}

// The server answers a connection's commands in order, so PONG means that it has processed what
// was sent before the PING.
void RawNatsClient::round_trip() {
  send("PING\r\n");
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  for (;;) {
    auto l = line(deadline);
    if (!l) throw std::runtime_error("raw NATS client: no PONG");
    if (*l == "PONG") return;
    if (*l == "PING") {
      send("PONG\r\n");
      continue;
    }
    if (l->rfind("-ERR", 0) == 0) throw std::runtime_error("raw NATS client: " + *l);
    // Skipping only this line would leave the payload in the buffer to be taken for protocol
    // lines.
    if (l->rfind("MSG ", 0) == 0 || l->rfind("HMSG ", 0) == 0)
      throw std::runtime_error("raw NATS client: message while waiting for PONG (read it first)");
  }
}

void RawNatsClient::subscribe(const std::string& subject, const std::string& sid) {
  send("SUB " + subject + " " + sid + "\r\n");
  round_trip();
}

void RawNatsClient::publish_empty(const std::string& subject) {
  send("PUB " + subject + " 0\r\n\r\n");
  round_trip();
}

std::optional<RawMsg> RawNatsClient::next(std::chrono::milliseconds timeout) {
  // One deadline covers the whole call, so PINGs and skipped lines do not extend it.
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto l = line(deadline);
    if (!l) return std::nullopt;
    if (*l == "PING") {
      send("PONG\r\n");
      continue;
    }
    if (*l == "PONG" || *l == "+OK") continue;
    auto words = split(*l);
    if (words.empty()) continue;
    // The optional reply subject makes the fifth word, and the size is last either way: "MSG a.b 1
    // 5" and "MSG a.b 1 r 5" both carry 5 bytes.
    if (words[0] == "MSG" && (words.size() == 4 || words.size() == 5)) {
      RawMsg m{words[1], words[2], {}, false};
      auto payload = bytes(std::stoul(words.back()), deadline);
      if (!payload) return std::nullopt;
      m.payload = *payload;
      return m;
    }
    if (words[0] == "HMSG" && (words.size() == 5 || words.size() == 6)) {
      RawMsg m{words[1], words[2], {}, true};
      auto all = bytes(std::stoul(words.back()), deadline);
      if (!all) return std::nullopt;
      // The last two words are the header size and the total size. "HMSG a.b 1 12 17" reads 17
      // bytes and drops the first 12, which leaves a payload of 5.
      m.payload = all->substr(std::stoul(words[words.size() - 2]));
      return m;
    }
    if (words[0] == "-ERR") throw std::runtime_error("raw NATS client: " + *l);
  }
}

}  // namespace mirvak::store::testing
