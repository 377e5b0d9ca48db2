// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "net/reach.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>

#include "net/resolver.hpp"

namespace mirvak::net {

namespace asio = boost::asio;
using asio::ip::address;
using asio::ip::tcp;

address unmapped(const address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

bool Network::contains(const address& candidate) const {
  const address a = unmapped(candidate);
  if (a.is_v4() != base.is_v4()) return false;
  auto prefix_equal = [&](const auto& x, const auto& y) {
    unsigned left = bits;
    for (std::size_t i = 0; i < x.size() && left > 0; ++i) {
      const unsigned take = left >= 8 ? 8 : left;
      const auto mask = static_cast<unsigned char>(0xFF << (8 - take));
      if ((x[i] & mask) != (y[i] & mask)) return false;
      left -= take;
    }
    return true;
  };
  if (a.is_v4()) return prefix_equal(a.to_v4().to_bytes(), base.to_v4().to_bytes());
  return prefix_equal(a.to_v6().to_bytes(), base.to_v6().to_bytes());
}

// One bad entry fails the whole list, so no partial result is returned. An empty list is valid and
// gives no networks.
std::expected<std::vector<Network>, std::string> parse_networks(std::string_view list) {
  std::vector<Network> out;
  std::size_t i = 0;
  auto separator = [](char c) { return c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (i < list.size()) {
    while (i < list.size() && separator(list[i])) ++i;
    std::size_t j = i;
    while (j < list.size() && !separator(list[j])) ++j;
    if (j == i) break;
    const std::string_view entry = list.substr(i, j - i);
    i = j;
    const auto slash = entry.find('/');
    boost::system::error_code ec;
    // Without a slash, find() gives npos and substr() returns the whole entry. Unmapping comes
    // before `full` is chosen, so a mapped base is held to 32 bits.
    const address base = unmapped(asio::ip::make_address(std::string(entry.substr(0, slash)), ec));
    const std::string bad = "\"" + std::string(entry) + "\" is not an IP address or network";
    if (ec) return std::unexpected(bad);
    const unsigned full = base.is_v4() ? 32 : 128;
    unsigned bits = full;
    if (slash != std::string_view::npos) {
      const std::string_view digits = entry.substr(slash + 1);
      auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
      if (digits.empty() || err != std::errc{} || end != digits.data() + digits.size() || bits > full)
        return std::unexpected(bad);
    }
    out.push_back(Network{base, bits});
  }
  return out;
}

std::vector<address> interface_addresses() {
  std::vector<address> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // getifaddrs() may list an interface without an address.
    if (i->ifa_addr == nullptr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* s = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      asio::ip::address_v4::bytes_type b;
      // `sin_addr` is already in network byte order, the order bytes_type expects, so the bytes
      // are copied without swapping.
      std::memcpy(b.data(), &s->sin_addr, 4);
      out.emplace_back(asio::ip::address_v4(b));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* s = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &s->sin6_addr, 16);
      out.emplace_back(asio::ip::address_v6(b));
    }
  }
  ::freeifaddrs(list);
  return out;
}

ReachPolicy::ReachPolicy(std::vector<Network> allowed, OwnAddresses own)
    : allowed_(std::move(allowed)), own_(std::move(own)) {}

Reach ReachPolicy::judge(const address& candidate, std::span<const address> own_addresses) const {
  const address a = unmapped(candidate);
  if (a.is_unspecified() || a.is_loopback()) return Reach::Loop;
  if (a.is_v4()) {
    const std::uint32_t v = a.to_v4().to_uint();
    if ((v >> 24) == 0) return Reach::Loop;                 // 0.0.0.0/8: this host
    if ((v >> 16) == 0xA9FE) return Reach::Unroutable;      // 169.254.0.0/16
    // The top four bits are 0xE or 0xF, that is, a first octet from 224 to 255.
    if ((v >> 28) >= 0xE) return Reach::Unroutable;         // multicast, reserved, broadcast
  } else {
    const auto v6 = a.to_v6();
    if (v6.is_link_local() || v6.is_multicast()) return Reach::Unroutable;
  }
  for (const address& own : own_addresses)
    if (unmapped(own) == a) return Reach::Loop;
  if (is_global_address(a)) return Reach::Allowed;
  for (const Network& n : allowed_)
    if (n.contains(a)) return Reach::Allowed;
  return Reach::Private;
}

std::string refusal_text(std::string_view host, const address& a, Reach reach) {
  const std::string where = unmapped(a).to_string();
  switch (reach) {
    case Reach::Loop:
      return fmt::format("5.4.6 mail loop: {} resolves to {}, an address of this server itself; nothing was sent to it",
                         host, where);
    case Reach::Unroutable:
      return fmt::format("5.4.4 {} resolves to {}, a link-local, multicast or reserved address, which outbound "
                         "connections never reach; nothing was sent to it",
                         host, where);
    case Reach::Private:
    case Reach::Allowed: break;
  }
  return fmt::format("5.4.4 {} resolves to {}, inside a private network, which outbound connections do not reach; "
                     "nothing was sent to it",
                     host, where);
}

ReachConnector::ReachConnector(std::shared_ptr<Resolver> resolver, ReachPolicy policy)
    : resolver_(std::move(resolver)), policy_(std::move(policy)) {}

namespace {

// Allowed ranks 0, so in connect() any refusal outranks the starting value of `worst_reach`.
int severity(Reach r) {
  switch (r) {
    case Reach::Loop: return 3;
    case Reach::Unroutable: return 2;
    case Reach::Private: return 1;
    case Reach::Allowed: break;
  }
  return 0;
}

}  // namespace

asio::awaitable<std::expected<tcp::socket, NetError>> ReachConnector::connect(std::string host, std::uint16_t port,
                                                                              std::chrono::milliseconds timeout) {
  // Fixed before the lookups, so time spent resolving is taken off what remains for connecting.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string bare = host;
  // "[::1]" becomes "::1"; the messages below use this bare form too.
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  std::vector<address> found;
  boost::system::error_code ec;
  const address literal = asio::ip::make_address(bare, ec);
  if (!ec) {
    found.push_back(literal);
  } else {
    // IPv4 first, then IPv6; one family failing leaves the other.
    auto v4 = co_await resolver_->a(bare);
    // Asked even when the IPv4 lookup succeeded, so that the addresses of both families are
    // judged.
    auto v6 = co_await resolver_->aaaa(bare);
    for (auto* got : {&v4, &v6}) {
      if (!*got) continue;
      for (const std::string& text : **got) {
        boost::system::error_code parse_ec;
        const address a = asio::ip::make_address(text, parse_ec);
        // Texts that do not parse are skipped, and a repeated address is kept once, so it is not
        // tried twice.
        if (!parse_ec && std::find(found.begin(), found.end(), a) == found.end()) found.push_back(a);
      }
    }
    if (found.empty()) {
      // A lookup error is reported only when both families failed, and then it is the IPv4 one. If
      // either lookup succeeded without a usable address, the result is "no address".
      if (!v4 && !v6)
        co_return std::unexpected(NetError{v4.error().kind == DnsError::Kind::Timeout ? NetError::Kind::Timeout
                                                                                      : NetError::Kind::Resolve,
                                           fmt::format("{}: {}", bare, v4.error().message())});
      co_return std::unexpected(NetError{NetError::Kind::Resolve, bare + ": no address"});
    }
  }
  // Read once per call, so all addresses of the host are judged against the same list.
  const std::vector<address> own = policy_.own_addresses();
  std::vector<address> allowed;
  // Points into `found`, which must not change while this is in use.
  const address* worst = nullptr;
  Reach worst_reach = Reach::Allowed;
  for (const address& a : found) {
    const Reach r = policy_.judge(a, own);
    if (r == Reach::Allowed) {
      allowed.push_back(a);
    } else if (severity(r) > severity(worst_reach)) {
      worst = &a;
      worst_reach = r;
    }
  }
  // `found` is not empty here, so if nothing was allowed, at least one address was refused and
  // `worst` is set. When some addresses are allowed, the refused ones are dropped without an
  // error.
  if (allowed.empty()) co_return std::unexpected(NetError{NetError::Kind::Blocked, refusal_text(bare, *worst, worst_reach)});
  std::optional<NetError> last;
  for (const address& a : allowed) {
    // Each attempt gets all the time still left, not an equal share, so a slow first address can
    // use up the time of the later ones.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) co_return std::unexpected(NetError{NetError::Kind::Timeout, fmt::format("connect to {}:{}", bare, port)});
    auto socket = co_await connect_endpoint(tcp::endpoint(a, port), left);
    if (socket) co_return std::move(*socket);
    last = std::move(socket).error();
  }
  // `allowed` is not empty and each pass either returns or sets `last`, so it holds the error of
  // the final attempt.
  co_return std::unexpected(std::move(*last));
}

}  // namespace mirvak::net
