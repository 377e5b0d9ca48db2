// Per-client-address limits for the protocol front ends: open connections,
// connection rate (token bucket), and fixed windows of authentication and
// recipient failures. In memory only; one table shared by every clone.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

namespace mirvak::hygiene {

struct LimitsConfig {
  std::uint64_t window_secs = 900;  // failure windows
  std::uint32_t conns_per_ip = 0;   // open connections per address; 0 = no cap
  std::uint32_t conn_rate = 0;      // new connections per second (bucket capacity = rate); 0 = off
  std::uint32_t auth_fails = 0;     // failed authentications per window; 0 = off
  std::uint32_t rcpt_fails = 0;     // refused recipients per window; 0 = off
  // Most addresses kept; past it, entries without open connections are dropped
  // (idle ones first) so that a flood of addresses cannot grow the table without bound.
  std::size_t max_entries = 65536;

  // MIRVAK_LIMIT_CONNS_PER_IP, MIRVAK_LIMIT_CONN_RATE, MIRVAK_LIMIT_AUTH_FAILS,
  // MIRVAK_LIMIT_RCPT_FAILS: unsigned 32-bit decimals (optional leading "+");
  // anything else gives 0.
  static LimitsConfig from_env();

  // The failed-login throttle a login front end keeps of its own while no
  // shared limiter is installed: kOwnAuthFails refused logins per address
  // within the 900-second window, nothing else limited.
  static constexpr std::uint32_t kOwnAuthFails = 10;
  static LimitsConfig login_throttle() {
    LimitsConfig c;
    c.auth_fails = kOwnAuthFails;
    return c;
  }
};

// Parses an unsigned 32-bit decimal with an optional leading "+"; 0 for anything else.
std::uint32_t parse_limit(std::string_view text);

// A client address as the table's key. IPv4-mapped IPv6 addresses count as
// the IPv4 address they carry.
struct IpKey {
  std::array<unsigned char, 16> bytes{};
  bool v4 = false;
  static std::optional<IpKey> parse(std::string_view text);
  bool operator==(const IpKey&) const = default;
};

enum class ConnRefusal : std::uint8_t { TooManyConnections, ConnectionRate };
std::string_view to_string(ConnRefusal r);

class ConnLimiter;

// One admitted connection: gives its slot back when destroyed.
class ConnGuard {
 public:
  ConnGuard(ConnGuard&&) noexcept;
  ConnGuard& operator=(ConnGuard&&) noexcept;
  ~ConnGuard();

 private:
  friend class ConnLimiter;
  ConnGuard(std::shared_ptr<void> table, IpKey ip) : table_(std::move(table)), ip_(ip) {}
  std::shared_ptr<void> table_;
  IpKey ip_;
};

class ConnLimiter {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  explicit ConnLimiter(LimitsConfig config);

  std::variant<ConnGuard, ConnRefusal> try_connect(const IpKey& ip, Instant now) const;
  bool auth_blocked(const IpKey& ip, Instant now) const;
  bool rcpt_blocked(const IpKey& ip, Instant now) const;
  void record_auth_failure(const IpKey& ip, Instant now) const;
  void record_rcpt_failure(const IpKey& ip, Instant now) const;

  const LimitsConfig& config() const { return config_; }
  std::size_t entries() const;            // addresses in the table
  std::uint32_t open_connections(const IpKey& ip) const;

  struct Table;

 private:
  LimitsConfig config_;
  std::shared_ptr<Table> table_;
};

// Enables TCP keep-alive on an accepted session socket: idle time from
// MIRVAK_TCP_KEEPALIVE_SECS (default 120; "0" or "off" leaves the socket
// alone), 20-second probe interval. A refusal is only logged.
void set_session_keepalive(int socket_fd);
// The idle time that applies, or none when keep-alive stays off.
std::optional<std::uint64_t> keepalive_idle_secs();

}  // namespace mirvak::hygiene
