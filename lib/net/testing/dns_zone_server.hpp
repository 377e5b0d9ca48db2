// Test helper: an authoritative DNS server for one zone file, run as a child
// process (python3 with dnslib) on a loopback port. Names under a "drop" label
// are never answered; names under a "servfail" label get SERVFAIL.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

namespace mirvak::net::testing {

class DnsZoneServer {
 public:
  // zone_text in zone-file syntax, names fully qualified.
  explicit DnsZoneServer(const std::string& zone_text);
  ~DnsZoneServer();
  DnsZoneServer(const DnsZoneServer&) = delete;
  DnsZoneServer& operator=(const DnsZoneServer&) = delete;

  unsigned short port() const { return port_; }
  // "127.0.0.1@<port>", the form the resolver's upstream takes.
  std::string upstream() const;
  // Questions received so far, one "name TYPE" line each.
  std::vector<std::string> queries() const;
  void stop();

 private:
  std::string dir_;
  pid_t pid_ = -1;
  unsigned short port_ = 0;
};

}  // namespace mirvak::net::testing
