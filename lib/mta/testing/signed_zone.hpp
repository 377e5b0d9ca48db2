// A DNSSEC-signed zone served by a real authoritative server for tests: the
// zone is signed with ldns-signzone under a fresh key and served by nsd on a
// loopback port, beside any unsigned zones. The key's DNSKEY is written as a
// trust-anchor file for a validating resolver.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include <sys/types.h>

namespace mirvak::mta::testing {

class SignedZones {
 public:
  // `signed_zone`: the origin (e.g. "dane.test") and its records, one per
  // line, names fully qualified; an SOA and NS are added. `tamper` may edit
  // the signed zone text before it is served (to break a signature).
  // `unsigned_zones`: origin -> records, served as they are.
  SignedZones(std::string origin, std::string records, std::map<std::string, std::string> unsigned_zones,
              std::function<std::string(std::string)> tamper = {});
  ~SignedZones();
  SignedZones(const SignedZones&) = delete;
  SignedZones& operator=(const SignedZones&) = delete;

  // "127.0.0.1@<port>", the resolver's upstream form.
  std::string upstream() const;
  // A file with the signing key's DNSKEY record.
  std::string trust_anchor_file() const { return (dir_ / "anchor.key").string(); }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace mirvak::mta::testing
