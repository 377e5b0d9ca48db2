// Which addresses a connection to a host that someone else named may reach.
//
// An MX host or an MTA-STS policy host is named by whoever publishes the
// recipient domain's DNS, so outbound delivery judges every address such a
// name resolves to before it connects: loopback, unspecified and this
// machine's own addresses would hand the message back to this server (a mail
// loop) or to a service that listens only here; link-local, multicast,
// broadcast and reserved addresses are never reached; the other ranges that
// are not globally routable (private, shared, unique-local, documentation)
// only when the operator names a network that holds them (an intranet relay).
// A ReachConnector resolves through a given DNS resolver, keeps the addresses
// the policy allows and connects to exactly those.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/connector.hpp"

namespace mirvak::net {

class Resolver;

// One network: an address and the length of its prefix.
struct Network {
  boost::asio::ip::address base;
  unsigned bits = 0;
  // An IPv4-mapped IPv6 address is judged as its IPv4 address.
  bool contains(const boost::asio::ip::address& address) const;
  friend bool operator==(const Network&, const Network&) = default;
};

// A list of networks separated by commas or white space, each an IPv4 or
// IPv6 address with an optional "/prefix" (none: that address alone). The
// error names the entry: "\"<entry>\" is not an IP address or network".
std::expected<std::vector<Network>, std::string> parse_networks(std::string_view list);

// The addresses of this machine's network interfaces (none when they cannot
// be read).
std::vector<boost::asio::ip::address> interface_addresses();

// An IPv4-mapped IPv6 address as its IPv4 address; any other as it is.
boost::asio::ip::address unmapped(const boost::asio::ip::address& address);

enum class Reach : std::uint8_t {
  Allowed,
  Loop,        // loopback, unspecified, or one of this machine's addresses
  Unroutable,  // link-local, multicast, broadcast or reserved: never reached
  Private,     // not globally routable, and in no network the operator allows
};

class ReachPolicy {
 public:
  using OwnAddresses = std::function<std::vector<boost::asio::ip::address>()>;
  // `own` gives this machine's addresses when a host is judged (read afresh
  // each time: interfaces come and go).
  explicit ReachPolicy(std::vector<Network> allowed = {}, OwnAddresses own = interface_addresses);

  Reach judge(const boost::asio::ip::address& address,
              std::span<const boost::asio::ip::address> own_addresses) const;
  std::vector<boost::asio::ip::address> own_addresses() const { return own_ ? own_() : std::vector<boost::asio::ip::address>{}; }
  const std::vector<Network>& allowed() const { return allowed_; }

 private:
  std::vector<Network> allowed_;
  OwnAddresses own_;
};

// Resolves a host's IPv4 then its IPv6 addresses through the resolver (an IP
// literal, brackets or not, is taken as it is), judges each with the policy
// and tries exactly the allowed ones in that order within the time-out. No
// address allowed: Blocked, with a message that names the host, one refused
// address and why, beginning with an enhanced status code ("5.4.6 mail loop:
// ..." for Loop, "5.4.4 ..." otherwise); no address at all: Resolve.
class ReachConnector final : public Connector {
 public:
  ReachConnector(std::shared_ptr<Resolver> resolver, ReachPolicy policy);

  boost::asio::awaitable<std::expected<boost::asio::ip::tcp::socket, NetError>> connect(
      std::string host, std::uint16_t port, std::chrono::milliseconds timeout) override;

 private:
  std::shared_ptr<Resolver> resolver_;
  ReachPolicy policy_;
};

// The Blocked message of a host whose addresses the policy refused, for the
// most serious refusal among them (Loop before Unroutable before Private).
std::string refusal_text(std::string_view host, const boost::asio::ip::address& address, Reach reach);

}  // namespace mirvak::net
