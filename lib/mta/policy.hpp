// Where a message goes and how TLS must be used on the way: the explicit
// next hop or smarthost, security modes, MTA-STS policies (text forms and
// the policy cache) and the per-host TLS plan built from MTA-STS and DANE.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "mta/client.hpp"

namespace mirvak::mta {

// How strictly MTA-STS or DANE is applied.
enum class SecMode : std::uint8_t { Off, Report, Enforce };
// Trimmed, any case: "report" or "testing" give Report, "enforce" Enforce,
// anything else Off.
SecMode sec_mode_from(std::string_view value);

// TLS requirement of an explicit next hop.
enum class HopTls : std::uint8_t { Verify, Opportunistic };
// Blank gives Verify; other words than "verify" and "opportunistic" fail.
std::expected<HopTls, std::string> parse_hop_tls(std::string_view value);

struct Smarthost {
  std::string host;
  std::uint16_t port = 25;
  HopTls tls = HopTls::Verify;
  friend bool operator==(const Smarthost&, const Smarthost&) = default;
};

// From MIRVAK_SMARTHOST and MIRVAK_SMARTHOST_TLS (given as values; unset is
// an empty text). None when the host is blank; an error text when unusable.
std::expected<std::optional<Smarthost>, std::string> smarthost_from(std::string_view smarthost,
                                                                    std::string_view tls,
                                                                    std::string_view ehlo_name);

struct HostPort {
  std::string host;
  std::uint16_t port = 25;
  friend bool operator==(const HostPort&, const HostPort&) = default;
};
// host, host:port, [IPv6], [IPv6]:port; port 25 when none is written.
std::expected<HostPort, std::string> split_host_port(std::string_view text);

// Where one queue entry goes.
struct MxRouting {};
struct ExplicitHop {
  std::string host;
  std::uint16_t port = 25;
  bool tls_required = true;
  std::string source;  // "entry" or "smarthost"
};
struct LoopRoute {
  std::size_t hops = 0;
};
struct UnusableHop {
  std::string hop;
  std::string reason;
};
using Route = std::variant<MxRouting, ExplicitHop, LoopRoute, UnusableHop>;

// Explicit hops are refused once a message carries more Received fields than this.
constexpr std::size_t kMaxRelayHops = 24;
Route route(const std::optional<std::string>& explicit_next_hop, const std::optional<Smarthost>& smarthost,
            std::size_t received_count);

// The envelope sender towards remote servers: "bounces@" and the domain
// after the last "@" of the trimmed sender; empty (the null reverse path
// "<>") for a sender without "@" or with nothing after it. Late bounces
// from remote servers thus reach the sender's domain, not the person. A
// forward return address (core::forward_return_address: the return path
// the submission pipeline gives all mail passed on for an account, at the
// account's own domain) is kept as it is, so such bounces reach that
// account and no other domain's servers.
std::string return_path(std::string_view sender);

// Number of Received header fields in the message's header section.
std::size_t count_received(std::string_view message);

// --- MTA-STS ----------------------------------------------------------------

// The id of an MTA-STS TXT record ("v=STSv1; id=..."), or none.
std::optional<std::string> parse_sts_txt_id(std::string_view text);

enum class StsMode : std::uint8_t { Enforce, Testing, None };

struct MxPattern {
  std::string pattern;  // a lower-case name, or "*." followed by one
  bool matches(std::string_view host) const;
};

struct Policy {
  std::vector<MxPattern> mx;
  std::uint64_t max_age = 0;  // seconds, at most one year
  StsMode mode = StsMode::None;

  static std::optional<Policy> parse(std::string_view body);
  bool allows_mx(std::string_view host) const;
};

// Policies by domain. Bounded: once full, storing a new domain first drops
// the entry stored longest ago.
class PolicyCache {
 public:
  explicit PolicyCache(std::size_t capacity = 10000) : capacity_(capacity) {}
  // The stored policy while its max age has not passed and, when an id is
  // given, its id is that id.
  std::optional<Policy> get(const std::string& domain, const std::optional<std::string>& id,
                            std::uint64_t now) const;
  void insert(const std::string& domain, std::string id, Policy policy, std::uint64_t now);
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::string id;
    Policy policy;
    std::uint64_t fetched_at = 0;
    std::uint64_t seq = 0;
  };
  std::size_t capacity_;
  std::uint64_t next_seq_ = 0;
  std::unordered_map<std::string, Entry> entries_;
  std::map<std::uint64_t, std::string> order_;  // seq -> domain, oldest first
};

// --- Plans --------------------------------------------------------------------

struct TlsaResult {
  std::vector<TlsaRecord> records;
  bool secure = false;
  // Secure, with a record usable for SMTP (usage 2 or 3, selector 0 or 1,
  // matching type 0 to 2, data present).
  bool applicable() const;
};

struct HostPlan {
  std::string host;
  HostSecurity security;
};

HostSecurity hop_security(std::string_view host, bool tls_required, SecMode dane_mode, const TlsaResult& tlsa);

std::vector<HostPlan> plan_hosts(const std::vector<std::string>& hosts, SecMode sts_mode,
                                 const std::optional<Policy>& policy, SecMode dane_mode,
                                 const std::unordered_map<std::string, TlsaResult>& tlsa);

}  // namespace mirvak::mta
