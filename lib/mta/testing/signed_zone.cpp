/*
 * Signs a DNS zone in a temporary directory and runs nsd over it. The constructor works in a fixed
 * order: write the plain zone, make a key, sign, let the caller alter the signed text, pick a
 * port, write the nsd configuration, then fork and wait until the server has read its zones and
 * accepts connections. The destructor stops the child before it deletes the directory the child
 * works in.
 */
#include "mta/testing/signed_zone.hpp"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "net/testing/http_test_server.hpp"

namespace mirvak::mta::testing {

namespace {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void write(const std::filesystem::path& p, const std::string& text) {
  std::ofstream f(p);
  f << text;
}

void run(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("failed: " + cmd);
}

// Binding TCP to port 0 lets the kernel choose a port, which getsockname writes back into `a`. The
// same address is then tried for UDP, as a DNS server needs one number on both. A port already
// taken on UDP costs one of the 50 attempts.
std::uint16_t free_udp_tcp_port() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    int t = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(t, reinterpret_cast<sockaddr*>(&a), &len);
    int u = ::socket(AF_INET, SOCK_DGRAM, 0);
    const bool udp_free = ::bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(u);
    ::close(t);
    if (udp_free) return ntohs(a.sin_port);
  }
  throw std::runtime_error("no free port");
}

std::string zone_head(const std::string& origin) {
  return origin + ". 300 IN SOA ns." + origin + ". hostmaster." + origin + ". 1 3600 600 86400 300\n" + origin +
         ". 300 IN NS ns." + origin + ".\nns." + origin + ". 300 IN A 127.0.0.1\n";
}

bool answers(std::uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

}  // namespace

SignedZones::SignedZones(std::string origin, std::string records, std::map<std::string, std::string> unsigned_zones,
                         std::function<std::string(std::string)> tamper)
    : dir_(net::testing::temp_dir("signed-zone")) {
  const std::string d = dir_.string();
  write(dir_ / (origin + ".zone"), zone_head(origin) + records);
  run("cd " + d + " && ldns-keygen -a ECDSAP256SHA256 -k " + origin + " > keyname");
  // ldns-keygen prints the base name of the key files. Its newline must go, or it would split the
  // shell command below inside the cp arguments.
  std::string key = slurp(dir_ / "keyname");
  while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
  run("cd " + d + " && cp " + key + ".key anchor.key && ldns-signzone -o " + origin + " " + origin + ".zone " + key);
  std::string signed_text = slurp(dir_ / (origin + ".zone.signed"));
  // Runs after signing, so an edit to a signed record leaves its signature stale.
  if (tamper) signed_text = tamper(std::move(signed_text));
  write(dir_ / (origin + ".zone.signed"), signed_text);

  port_ = free_udp_tcp_port();
  std::string conf = "server:\n  ip-address: 127.0.0.1@" + std::to_string(port_) + "\n  port: " +
                     std::to_string(port_) + "\n  username: \"\"\n  chroot: \"\"\n  zonesdir: \"" + d +
                     "\"\n  database: \"\"\n  pidfile: \"" + d + "/nsd.pid\"\n  xfrdfile: \"" + d +
                     "/xfrd.state\"\n  zonelistfile: \"" + d + "/zone.list\"\n  logfile: \"" + d +
                     "/nsd.log\"\n  server-count: 1\n  verbosity: 1\nremote-control:\n  control-enable: no\n";
  conf += "zone:\n  name: " + origin + "\n  zonefile: \"" + origin + ".zone.signed\"\n";
  for (const auto& [name, text] : unsigned_zones) {
    write(dir_ / (name + ".zone"), zone_head(name) + text);
    conf += "zone:\n  name: " + name + "\n  zonefile: \"" + name + ".zone\"\n";
  }
  write(dir_ / "nsd.conf", conf);

  pid_ = ::fork();
  // -d keeps nsd in the foreground, so pid_ is the server itself and the destructor can signal it.
  if (pid_ == 0) {
    const std::string conf_path = (dir_ / "nsd.conf").string();
    ::execlp("nsd", "nsd", "-d", "-c", conf_path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // nsd listens before it has read its zones: wait for every zone's line.
  const std::size_t zones = 1 + unsigned_zones.size();
  // With two unsigned zones the log must hold three success lines before the port is even tried.
  auto loaded = [&] {
    const std::string log = slurp(dir_ / "nsd.log");
    std::size_t n = 0;
    for (std::size_t at = 0; (at = log.find("read with success", at)) != std::string::npos; ++at) ++n;
    return n >= zones && answers(port_);
  };
  // At most 300 pauses of 50 ms, about 15 seconds.
  for (int i = 0; i < 300 && !loaded(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (!loaded()) throw std::runtime_error("nsd did not load its zones: " + slurp(dir_ / "nsd.log"));
}

SignedZones::~SignedZones() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string SignedZones::upstream() const { return "127.0.0.1@" + std::to_string(port_); }

}  // namespace mirvak::mta::testing
