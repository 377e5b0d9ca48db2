// A real OpenLDAP server for tests: configured in a temporary directory with
// a small tree, listening on loopback with StartTLS (ldap://) and implicit
// TLS (ldaps://) under a test CA, started and stopped by the test.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace mirvak::ldap::testing {

class Slapd {
 public:
  // `ldif` is added below the suffix "dc=example,dc=org" (whose entry, and
  // "ou=people", exist already). Starts the server and waits until it listens.
  explicit Slapd(const std::string& extra_ldif = {});
  ~Slapd();
  Slapd(const Slapd&) = delete;
  Slapd& operator=(const Slapd&) = delete;

  std::uint16_t ldap_port() const { return ldap_port_; }
  std::uint16_t ldaps_port() const { return ldaps_port_; }
  const std::string& ca_pem() const { return ca_pem_; }
  std::string ldap_url() const { return "ldap://127.0.0.1:" + std::to_string(ldap_port_); }
  std::string ldaps_url() const { return "ldaps://127.0.0.1:" + std::to_string(ldaps_port_); }
  // SIGSTOP / SIGCONT: the server keeps its sockets but stops answering.
  void pause();
  void resume();

  static constexpr const char* kAdminDn = "cn=admin,dc=example,dc=org";
  static constexpr const char* kAdminPassword = "admin-secret";

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::uint16_t ldap_port_ = 0;
  std::uint16_t ldaps_port_ = 0;
  std::string ca_pem_;
};

// A free TCP port on 127.0.0.1 (bound and released).
std::uint16_t free_port();

}  // namespace mirvak::ldap::testing
