// Asynchronous DNS resolver on libunbound.
//
// One Resolver owns one unbound context: a cache shared by every lookup made
// through it, the upstream servers it forwards to (or the host's resolver
// configuration), optional DNSSEC trust anchors, and a time-out per lookup.
// A background thread drives unbound; lookups are awaited from any executor
// and complete on it. Thread-safe; share it through its shared_ptr.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::net {

enum class DnsType : std::uint16_t {
  A = 1,
  NS = 2,
  CNAME = 5,
  PTR = 12,
  MX = 15,
  TXT = 16,
  AAAA = 28,
  TLSA = 52,
};

struct ResolverConfig {
  // Upstream servers to forward every query to, each "address" or
  // "address@port". Empty: the host's /etc/resolv.conf (and /etc/hosts).
  std::vector<std::string> upstreams;
  // Each lookup completes within this time, with DnsError::Timeout if unbound
  // has no answer by then.
  std::chrono::milliseconds timeout{5000};
  // DNSSEC trust anchor file (zone-file DS/DNSKEY lines); empty: no validation,
  // and no answer is marked secure.
  std::string trust_anchor_file;

  // MIRVAK_DNS_UPSTREAM (comma-separated list), MIRVAK_DNS_TIMEOUT_MS,
  // MIRVAK_DNS_TRUST_ANCHOR.
  static ResolverConfig from_env();
};

struct DnsError {
  enum class Kind : std::uint8_t {
    Setup,     // the resolver could not be configured
    Timeout,   // no answer within the time-out
    Failure,   // SERVFAIL, REFUSED or a transport failure
    Bogus,     // DNSSEC validation failed
    Invalid,   // the name is not a valid domain name
  };
  Kind kind;
  std::string text;
  std::string message() const;
};

// One answer. An answer with nxdomain or no records is not an error: callers
// tell "no such data" apart from a lookup that failed.
struct DnsAnswer {
  int rcode = 0;            // 0 NOERROR, 3 NXDOMAIN
  bool nxdomain = false;
  bool secure = false;      // DNSSEC-validated
  std::uint32_t ttl = 0;
  std::string canonical_name;         // after CNAMEs, without the final dot
  std::vector<std::string> rdata;     // raw RDATA of each answer record, in order

  bool empty() const { return rdata.empty(); }
};

class Resolver {
 public:
  static std::expected<std::shared_ptr<Resolver>, DnsError> create(const ResolverConfig& config);
  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  boost::asio::awaitable<std::expected<DnsAnswer, DnsError>> query(std::string name, DnsType type);

  // Typed helpers; an empty list means the name has no such records.
  boost::asio::awaitable<std::expected<std::vector<std::string>, DnsError>> txt(std::string name);
  // Address texts ("192.0.2.1", "2001:db8::1").
  boost::asio::awaitable<std::expected<std::vector<std::string>, DnsError>> a(std::string name);
  boost::asio::awaitable<std::expected<std::vector<std::string>, DnsError>> aaaa(std::string name);
  struct Mx {
    std::uint16_t preference;
    std::string exchange;  // without the final dot
  };
  boost::asio::awaitable<std::expected<std::vector<Mx>, DnsError>> mx(std::string name);
  boost::asio::awaitable<std::expected<std::vector<std::string>, DnsError>> ptr(std::string name);

  struct Impl;

 private:
  explicit Resolver(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// RDATA helpers, also used by callers that query other types.
// TXT: the character-strings of one record joined without separator.
std::optional<std::string> txt_from_rdata(std::string_view rdata);
// A domain name in uncompressed wire form at the start of rdata, dotted,
// without the final dot; sets *used to the bytes it took. None when a label
// holds a dot, a blank or a control byte.
std::optional<std::string> name_from_wire(std::string_view rdata, std::size_t* used = nullptr);
// The reverse-lookup name of an address text ("4.3.2.1.in-addr.arpa", nibbles for IPv6).
std::optional<std::string> reverse_name(std::string_view address);

}  // namespace mirvak::net
