/*
 * Runs a private slapd process for a test. The constructor fills a temporary directory with
 * certificates, a configuration and a base tree, loads that tree offline, then forks the server
 * and polls until both ports accept connections. The child's pid is the state the methods share:
 * pause() and resume() send it signals, and the destructor ends and reaps it before deleting the
 * directory.
 */
#include "ldap/testing/slapd.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "net/testing/http_test_server.hpp"

namespace mirvak::ldap::testing {

namespace fs = std::filesystem;

// Binding to port 0 makes the kernel pick an unused port, which getsockname then reads back. The
// socket is closed on return, so the port is not reserved for the caller.
std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

namespace {

void write_file(const fs::path& p, const std::string& text) {
  std::ofstream out(p);
  out << text;
}

// A completed TCP connect is the whole test. The kernel completes it as soon as the port listens,
// so true says nothing yet about LDAP or TLS answers.
bool listening(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

int run(const std::string& cmd) { return std::system(cmd.c_str()); }

}  // namespace

Slapd::Slapd(const std::string& extra_ldif) {
  dir_ = net::testing::temp_dir("slapd");
  auto pki = net::testing::make_test_pki(dir_, "ldap", {"127.0.0.1", "localhost"});
  ca_pem_ = pki.ca_pem;
  write_file(dir_ / "ca.pem", pki.ca_pem);
  // The mdb backend does not create its directory, so it has to exist before slapadd opens the
  // database.
  fs::create_directories(dir_ / "db");
  const std::string d = dir_.string();
  // slapd applies the first access rule whose target matches, so their order matters. Passwords
  // come first, then entries such as uid=private1 under ou=people, which can be used to bind but
  // not read, then the rule that lets everyone read the rest. The rootdn bypasses these rules. All
  // test data must fit in maxsize, 16 MiB.
  write_file(dir_ / "slapd.conf",
             "include /etc/ldap/schema/core.schema\n"
             "include /etc/ldap/schema/cosine.schema\n"
             "include /etc/ldap/schema/inetorgperson.schema\n"
             "include /etc/ldap/schema/nis.schema\n"
             "pidfile " + d + "/slapd.pid\n"
             "modulepath /usr/lib/ldap\n"
             "moduleload back_mdb\n"
             "TLSCACertificateFile " + d + "/ca.pem\n"
             "TLSCertificateFile " + pki.server.cert_file + "\n"
             "TLSCertificateKeyFile " + pki.server.key_file + "\n"
             "database mdb\n"
             "maxsize 16777216\n"
             "suffix \"dc=example,dc=org\"\n"
             "rootdn \"" + kAdminDn + "\"\n"
             "rootpw " + kAdminPassword + "\n"
             "directory " + d + "/db\n"
             "access to attrs=userPassword by self read by anonymous auth by * none\n"
             "access to dn.regex=\"^uid=private[^,]*,ou=people,dc=example,dc=org$\" by * auth\n"
             "access to * by * read\n");
  // A blank line ends each LDIF record, so extra_ldif can start directly with its own "dn:" line.
  // Parents precede children.
  write_file(dir_ / "base.ldif",
             "dn: dc=example,dc=org\nobjectClass: dcObject\nobjectClass: organization\no: Example\ndc: example\n\n"
             "dn: ou=people,dc=example,dc=org\nobjectClass: organizationalUnit\nou: people\n\n" +
                 extra_ldif);
  // slapadd writes the database files directly, so it runs before any server has them open. A
  // throw here skips the destructor, which leaves the log in place to be read.
  if (run("/usr/sbin/slapadd -q -f " + d + "/slapd.conf -l " + d + "/base.ldif >" + d +
          "/slapadd.log 2>&1") != 0)
    throw std::runtime_error("slapadd failed; see " + d + "/slapadd.log");

  const std::string conf = d + "/slapd.conf";
  const std::string log = d + "/slapd.log";
  // slapd binds the ports it is given, which are free when chosen but may
  // be taken before it binds them (the kernel hands the same range to every
  // outgoing connection on the machine): a start that ends at once is made
  // again on two other ports, which are chosen together so that they differ.
  for (int attempt = 0; attempt < 5; ++attempt) {
    {
      // This socket holds the first port while free_port() picks the second, so the kernel cannot
      // give out the same one twice. It is closed before the fork so that slapd can bind the port.
      int held = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      socklen_t len = sizeof addr;
      ::getsockname(held, reinterpret_cast<sockaddr*>(&addr), &len);
      ldap_port_ = ntohs(addr.sin_port);
      ldaps_port_ = free_port();
      ::close(held);
    }
    const std::string urls = "ldap://127.0.0.1:" + std::to_string(ldap_port_) + "/ ldaps://127.0.0.1:" +
                             std::to_string(ldaps_port_) + "/";
    pid_ = ::fork();
    // The -d option, even at 0, keeps slapd in the foreground, so pid_ remains the server's own
    // pid. If exec fails, _exit ends the child without running the parent's exit handlers.
    if (pid_ == 0) {
      // Mode "w" empties the log on each attempt, so it describes the latest one; stderr then
      // appends to the same file.
      std::freopen(log.c_str(), "w", stdout);
      std::freopen(log.c_str(), "a", stderr);
      ::execl("/usr/sbin/slapd", "slapd", "-d", "0", "-f", conf.c_str(), "-h", urls.c_str(), nullptr);
      ::_exit(127);
    }
    bool exited = false;
    // Up to 200 looks, 50 ms apart, give each attempt about 10 seconds.
    for (int i = 0; i < 200 && !exited; ++i) {
      if (listening(ldap_port_) && listening(ldaps_port_)) return;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // The child is reaped here, so its pid must not be signalled again: the kernel may give
        // the number to another process.
        pid_ = -1;
        exited = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!exited) break;
  }
  if (pid_ < 0) throw std::runtime_error("slapd exited at start; see " + log);
  throw std::runtime_error("slapd did not start listening; see " + log);
}

Slapd::~Slapd() {
  // A paused server would not act on SIGTERM until continued, hence SIGCONT first. It then has
  // about 5 seconds (100 looks of 50 ms) to exit before SIGKILL.
  if (pid_ > 0) {
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (i == 99) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
    }
  }
  // The error_code overload reports a failed removal without throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void Slapd::pause() {
  ::kill(pid_, SIGSTOP);
  // The stop reaches every thread a little later; wait until all of them
  // are stopped, so nothing is answered after pause() returns.
  const fs::path tasks = "/proc/" + std::to_string(pid_) + "/task";
  for (int i = 0; i < 400; ++i) {
    bool all_stopped = true;
    std::error_code ec;
    for (const auto& t : fs::directory_iterator(tasks, ec)) {
      std::ifstream stat(t.path() / "stat");
      std::string line;
      std::getline(stat, line);
      // The state letter follows the thread name, which is in parentheses and may itself contain
      // spaces or parentheses, so the last ')' is the one to find. In "4211 (slapd) T" it is at
      // index 11 and the state at 13.
      const auto close = line.rfind(')');
      if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'T') all_stopped = false;
    }
    // An unreadable task directory yields no threads and would leave all_stopped true, so ec is
    // checked as well.
    if (!ec && all_stopped) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}
void Slapd::resume() { ::kill(pid_, SIGCONT); }

}  // namespace mirvak::ldap::testing
