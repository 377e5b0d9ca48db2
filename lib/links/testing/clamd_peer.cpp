/*
 * Runs a private clamd process for the lifetime of one object. The constructor writes a
 * one-signature database and a config into a fresh temporary directory, forks, executes the daemon
 * and polls its local socket until it answers. The destructor kills the daemon, reaps it and then
 * removes the directory.
 */
#include "links/testing/clamd_peer.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace mirvak::links::testing {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Binding to port 0 lets the kernel pick a port, which getsockname then reads back. The socket is
// closed again so that clamd can bind the number itself.
std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool pings(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    // The leading "z" tells clamd that the command ends in a zero byte, so sizeof, which counts
    // the terminator, sends exactly the six bytes needed.
    const char ping[] = "zPING";
    if (::write(fd, ping, sizeof ping) == static_cast<ssize_t>(sizeof ping)) {
      // Reading one byte less than the zeroed buffer holds keeps the answer terminated for the
      // string_view.
      char buf[16] = {};
      ok = ::read(fd, buf, sizeof buf - 1) > 0 && std::string_view(buf).starts_with("PONG");
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

ClamdPeer::ClamdPeer() {
  const std::string binary = "/usr/sbin/clamd";
  if (::access(binary.c_str(), X_OK) != 0)
    throw std::runtime_error("clamd not found at " + binary + " (Debian package clamav-daemon)");
  std::random_device rd;
  dir_ = fs::temp_directory_path() / fmt::format("mirvak-clamd-{}-{:x}", ::getpid(), rd());
  fs::create_directories(dir_ / "db");
  // Signatures in an .ndb file are written in hex: the marker's first letter "M" becomes "4d".
  // Target 0 and offset * match it in any file at any position.
  std::string hex;
  for (unsigned char c : kTestMarker) hex += fmt::format("{:02x}", c);
  std::ofstream(dir_ / "db" / "mirvak.ndb") << "Mirvak.Test.Marker:0:*:" << hex << "\n";
  port = free_port();
  socket_path = (dir_ / "clamd.sock").string();
  const fs::path conf = dir_ / "clamd.conf";
  std::ofstream(conf) << "DatabaseDirectory " << (dir_ / "db").string() << "\n"
                      << "TCPSocket " << port << "\nTCPAddr 127.0.0.1\n"
                      << "LocalSocket " << socket_path << "\n"
                      << "Foreground yes\nLogFile " << (dir_ / "clamd.log").string() << "\n"
                      << "StreamMaxLength 1M\nMaxThreads 4\n";
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // ends with the test process
    const std::string c = conf.string();
    const std::string out = (dir_ / "clamd.out").string();
    // If execl fails, the child exits with 127, which the parent's wait loop below notices.
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    ::execl(binary.c_str(), binary.c_str(), "-c", c.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (!pings(socket_path)) {
    int status = 0;
    // WNOHANG keeps the check from blocking, so a daemon that dies early is reported with its log
    // at once instead of after the full minute.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("clamd exited at start: " + slurp(dir_ / "clamd.log"));
    }
    if (Clock::now() > deadline) throw std::runtime_error("clamd did not start: " + slurp(dir_ / "clamd.log"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

ClamdPeer::~ClamdPeer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    // Waiting for the killed process reaps it and ensures it no longer writes into the directory
    // removed next.
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // With an error_code the removal reports failure without throwing, which a destructor must not
  // do.
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

}  // namespace mirvak::links::testing
