/*
 * Runs the Python SMTP server as a child process and reads back what it accepted. Parent and child
 * exchange data through files in a temporary directory: the port file says that the server is up
 * and where, the log explains a failed start, and received.jsonl holds one JSON object per
 * message. The destructor kills the child before it removes that directory.
 */
#include "mta/testing/smtp_peer.hpp"

#include <boost/json.hpp>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/bytes.hpp"

namespace mirvak::mta::testing {

namespace fs = std::filesystem;

namespace {

std::string slurp_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// MIRVAK_SOURCE_DIR wins when set; otherwise the script is looked for beside this source file, at
// the path the compiler saw.
fs::path script() {
  const char* src = std::getenv("MIRVAK_SOURCE_DIR");
  fs::path p = src != nullptr ? fs::path(src) / "lib/mta/testing/smtp_peer.py"
                              : fs::path(__FILE__).parent_path() / "smtp_peer.py";
  if (!fs::exists(p)) throw std::runtime_error("SMTP peer script not found at " + p.string());
  return p;
}

}  // namespace

SmtpPeer::SmtpPeer(std::vector<std::string> flags) {
  std::random_device rd;
  dir_ = fs::temp_directory_path() / ("mirvak-smtp-peer-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
  fs::create_directories(dir_);
  const fs::path port_file = dir_ / "port";
  const fs::path log = dir_ / "peer.log";
  std::vector<std::string> argv{"/usr/bin/python3", script().string(), "--port-file", port_file.string(), "--out",
                                (dir_ / "received.jsonl").string()};
  argv.insert(argv.end(), flags.begin(), flags.end());
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  // The child leads its own process group, so the destructor's kill(-pid_) also reaches processes
  // it starts. PR_SET_PDEATHSIG ends it if the test process dies without running the destructor.
  if (pid_ == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    FILE* out = std::freopen(log.c_str(), "w", stdout);
    (void)out;
    ::dup2(STDOUT_FILENO, STDERR_FILENO);
    // execv wants a null-terminated array of char*. The pointers go into argv's strings, which the
    // child's copy keeps alive until the exec.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Checking the child on each turn reports an early exit at once with its log, not after the 30
  // seconds.
  while (!fs::exists(port_file)) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("SMTP peer exited at start: " + slurp_file(log));
    }
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("SMTP peer did not start within 30 s: " + slurp_file(log));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  port_ = static_cast<std::uint16_t>(std::stoi(slurp_file(port_file)));
}

SmtpPeer::~SmtpPeer() {
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

// Reads the whole file anew on each call, so later calls see later messages. The body is decoded
// from base64, which lets JSON carry arbitrary bytes.
std::vector<Received> SmtpPeer::received() const {
  std::vector<Received> out;
  std::istringstream lines(slurp_file(dir_ / "received.jsonl"));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    auto doc = boost::json::parse(line).as_object();
    Received r;
    r.mail_from = doc.at("mail_from").as_string().c_str();
    for (auto& v : doc.at("rcpt_tos").as_array()) r.rcpt_tos.emplace_back(v.as_string().c_str());
    for (auto& v : doc.at("mail_options").as_array()) r.mail_options.emplace_back(v.as_string().c_str());
    r.tls = doc.at("tls").as_bool();
    auto data = core::base64_decode(std::string(doc.at("data").as_string().c_str()));
    if (!data) throw std::runtime_error("bad base64 from the SMTP peer");
    r.data = std::move(*data);
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace mirvak::mta::testing
