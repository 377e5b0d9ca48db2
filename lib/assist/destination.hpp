// Where the server may send the requests of an account's own
// (server-proxied) backend. The endpoint comes from the account holder, so
// by default only publicly routable addresses are reached: loopback,
// private, link-local and every other range that is not global
// (net::is_global_address) are refused after resolution, and the connection
// goes to exactly an address that was checked. The operator may name
// networks that are reached all the same (MIRVAK_ASSIST_ALLOW_NETWORKS).
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/reach.hpp"

namespace mirvak::assist::destination {

// One network: an address and the length of its prefix.
using Network = net::Network;

class Policy {
 public:
  Policy() = default;
  // A list of networks separated by commas or white space, each an IPv4 or
  // IPv6 address with an optional "/prefix" (none: that address alone). An
  // empty list allows only global addresses. The error names the entry.
  static std::expected<Policy, std::string> parse(std::string_view list);

  // Globally routable, or inside one of the allowed networks. An
  // IPv4-mapped IPv6 address is judged as its IPv4 address.
  bool allows(const boost::asio::ip::address& address) const;
  const std::vector<Network>& allowed() const { return allowed_; }

 private:
  std::vector<Network> allowed_;
};

// The refusal of a host none of whose addresses the policy allows.
inline constexpr std::string_view kInternalHost =
    "it names an internal address (loopback, private or link-local), which the server does not call";

// The check a host gets when the endpoint is saved: an IP literal the
// policy refuses gives kInternalHost. A literal is every form the system's
// resolver reads as an address without asking DNS: IPv6 in brackets or not,
// dotted IPv4, and the shortened, decimal, octal and hexadecimal IPv4 forms
// ("127.1", "2130706433", "0177.0.0.1", "0x7f000001"). A name passes here;
// its addresses are checked on every connection (connector), so a name that
// later resolves to an internal address is refused then.
std::expected<void, std::string> check_literal(std::string_view host, const Policy& policy);

// The same for the host of an endpoint URL ("http://" or "https://", the
// host up to its port, path, query or fragment; brackets around IPv6).
std::expected<void, std::string> check_endpoint(std::string_view url, const Policy& policy);

// A connector that resolves like the system's, keeps only the addresses the
// policy allows and connects to exactly those.
std::shared_ptr<net::Connector> connector(Policy policy);

}  // namespace mirvak::assist::destination
