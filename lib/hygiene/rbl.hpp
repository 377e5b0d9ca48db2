// DNS blocklist client: looks an SMTP client's IPv4 address up in blocklist
// zones through one configured recursive resolver and caches each outcome.
// Every lookup failure fails open (Unknown).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace mirvak::net {
class Resolver;
}

namespace mirvak::hygiene {

struct RblConfig {
  std::vector<std::string> zones;                // queried in order; lower-case, no trailing dot
  std::chrono::milliseconds timeout{2000};       // one DNS query
  std::string resolver;                          // "address@port" of the recursive resolver
  bool enforce = false;
  bool check_loopback = false;                   // look 127.0.0.0/8 up too (tests)
};

struct RblOutcome {
  enum class Kind { Clean, Listed, Unknown, NotChecked };
  Kind kind = Kind::NotChecked;
  std::string zone;    // Listed
  std::string answer;  // Listed: the first answer address
  bool operator==(const RblOutcome&) const = default;
};

class Rbl {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  // Builds the client; a resolver that cannot be set up leaves every check Unknown.
  explicit Rbl(RblConfig config);
  ~Rbl();

  const RblConfig& config() const { return config_; }

  boost::asio::awaitable<RblOutcome> check(std::string ip) const;
  boost::asio::awaitable<RblOutcome> query(std::string ipv4, std::string zone) const;
  std::optional<RblOutcome> cached(std::string_view ip, Instant now) const;
  void store(std::string_view ip, const RblOutcome& outcome, Instant now) const;
  std::size_t cache_size() const;

  static std::string query_name(std::string_view ipv4, std::string_view zone);
  static RblOutcome classify(const std::vector<std::string>& answers, std::string_view zone);

 private:
  struct Cache;
  RblConfig config_;
  std::shared_ptr<net::Resolver> resolver_;
  std::unique_ptr<Cache> cache_;
};

}  // namespace mirvak::hygiene
