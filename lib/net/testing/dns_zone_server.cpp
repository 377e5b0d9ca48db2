/*
 * Runs a Python DNS server as a child process and talks to it through a pipe and two files in a
 * fresh temporary directory. The constructor writes the zone, forks, and blocks until the child
 * prints its port as the first line of its output. Queries are read back from the log file whose
 * path the child was given.
 */
#include "net/testing/dns_zone_server.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace mirvak::net::testing {

namespace {

std::string script_path() {
  const char* src = std::getenv("MIRVAK_SOURCE_DIR");
  std::filesystem::path base = src ? src : MIRVAK_TEST_SOURCE_DIR;
  return (base / "lib/net/testing/dns_zone_server.py").string();
}

}  // namespace

DnsZoneServer::DnsZoneServer(const std::string& zone_text) {
  char tmpl[] = "/tmp/mirvak-dnszone-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  std::ofstream(dir_ + "/zone") << zone_text;
  std::string zone = dir_ + "/zone", log = dir_ + "/queries", script = script_path();
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ == 0) {
    // Asks the kernel to end the child when its parent dies, so an aborted test leaves no server
    // running.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    execl("/usr/bin/python3", "python3", script.c_str(), zone.c_str(), log.c_str(), nullptr);
    // Reached only when execl fails; _exit skips the exit handlers and stream buffers copied from
    // the parent.
    _exit(127);
  }
  // With this write end still open, the read loop would never see end of file if the child died
  // before printing a port.
  close(fds[1]);
  std::string line;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  close(fds[0]);
  if (line.empty()) {
    // The destructor does not run when a constructor throws, so the child is reaped here.
    stop();
    throw std::runtime_error("dns zone server did not start (python3 with dnslib needed)");
  }
  port_ = static_cast<unsigned short>(std::stoi(line));
}

DnsZoneServer::~DnsZoneServer() {
  stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void DnsZoneServer::stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    // Makes a second call do nothing, as when the destructor follows an explicit stop().
    pid_ = -1;
  }
}

std::string DnsZoneServer::upstream() const { return "127.0.0.1@" + std::to_string(port_); }

std::vector<std::string> DnsZoneServer::queries() const {
  std::vector<std::string> out;
  std::ifstream in(dir_ + "/queries");
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace mirvak::net::testing
