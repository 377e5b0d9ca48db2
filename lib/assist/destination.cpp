// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "assist/destination.hpp"

#include "core/unicode.hpp"
#include "net/connector.hpp"


#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <optional>
#include <chrono>

namespace mirvak::assist::destination {

namespace asio = boost::asio;
using asio::ip::address;

using net::unmapped;

// One failed parse refuses the whole list, so a caller gets a complete policy or the error text of
// net::parse_networks, never a policy with some entries missing.
std::expected<Policy, std::string> Policy::parse(std::string_view list) {
  auto networks = net::parse_networks(list);
  if (!networks) return std::unexpected(std::move(networks).error());
  Policy p;
  p.allowed_ = std::move(*networks);
  return p;
}

bool Policy::allows(const address& candidate) const {
  const address a = unmapped(candidate);
  if (net::is_global_address(a)) return true;
  for (const Network& n : allowed_)
    if (n.contains(a)) return true;
  return false;
}

namespace {

// The address a host text is read as without DNS, if it is one.
std::optional<address> literal_of(std::string_view host) {
  // Brackets go only as a pair, and "[]" leaves an empty text, which counts as no literal.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return std::nullopt;
  const std::string text(host);
  boost::system::error_code ec;
  const address literal = asio::ip::make_address(text, ec);
  if (!ec) return literal;
  // inet_aton reads what getaddrinfo reads as a numeric IPv4 host: one to
  // four parts, each decimal, octal (leading 0) or hexadecimal (0x).
  if (text.find_first_not_of("0123456789abcdefABCDEFxX.") != std::string::npos) return std::nullopt;
  // Text such as "deadbeef" passes the character filter but has no 0x in front, so inet_aton
  // rejects it and it stays a name for DNS.
  in_addr v4{};
  if (::inet_aton(text.c_str(), &v4) == 0) return std::nullopt;
  asio::ip::address_v4::bytes_type b;
  // s_addr is in network byte order, the order bytes_type expects, so the bytes are copied without
  // a swap: "127.1" gives 7f 00 00 01, which is 127.0.0.1.
  std::memcpy(b.data(), &v4.s_addr, 4);
  return address(asio::ip::address_v4(b));
}

}  // namespace

std::expected<void, std::string> check_literal(std::string_view host, const Policy& policy) {
  const auto literal = literal_of(host);
  if (!literal || policy.allows(*literal)) return {};
  return std::unexpected(std::string(kInternalHost));
}

std::expected<void, std::string> check_endpoint(std::string_view url, const Policy& policy) {
  if (url.starts_with("https://"))
    url.remove_prefix(8);
  else if (url.starts_with("http://"))
    url.remove_prefix(7);
  else
    return {};
  std::string_view host = url.substr(0, url.find_first_of("/?#"));
  // A bracketed host is cut after its "]", since its own colons would mislead the port search:
  // "[fe80::1]:8443" gives "[fe80::1]". Other hosts lose the part from the last colon on, so
  // "127.1:45464" gives "127.1".
  if (host.starts_with('[')) {
    host = host.substr(0, host.find(']') == std::string_view::npos ? host.size() : host.find(']') + 1);
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  return check_literal(host, policy);
}

namespace {

// Resolves (an IP literal is taken as it is), keeps the addresses the policy
// allows and tries exactly those, in the resolver's order, within the time-out.
class PolicyConnector final : public net::Connector {
 public:
  explicit PolicyConnector(Policy policy) : policy_(std::move(policy)) {}

  asio::awaitable<std::expected<asio::ip::tcp::socket, net::NetError>> connect(
      std::string host, std::uint16_t port, std::chrono::milliseconds timeout) override {
    using net::NetError;
    // The deadline is set before the name is resolved, so time spent on DNS is taken from what the
    // connection attempts may use.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<address> found;
    boost::system::error_code ec;
    const address literal = asio::ip::make_address(host, ec);
    if (!ec) {
      found.push_back(literal);
    } else {
      asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
      const std::string service = std::to_string(port);
      // redirect_error stores the outcome in ec instead of throwing, and replaces the parse error
      // that make_address left there.
      auto results = co_await resolver.async_resolve(host, service, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return std::unexpected(NetError{NetError::Kind::Resolve, host + ": " + ec.message()});
      for (const auto& entry : results) found.push_back(entry.endpoint().address());
    }
    bool allowed = false;
    for (const address& a : found) {
      if (!policy_.allows(a)) continue;
      allowed = true;
      // Each attempt gets what remains of the whole budget: with 5000 ms, 1200 spent on DNS and
      // 3000 on a failed first address, the second gets 800. The cast drops fractions, so less
      // than one millisecond counts as a time-out.
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) co_return std::unexpected(NetError{NetError::Kind::Timeout, "connect to " + host});
      auto socket = co_await net::connect_endpoint(asio::ip::tcp::endpoint(a, port), left);
      if (socket) co_return std::move(*socket);
    }
    // The flag separates two failures: Blocked when no address passed the policy, an empty result
    // included, and Connect when permitted addresses were tried and none answered.
    if (!allowed)
      co_return std::unexpected(NetError{NetError::Kind::Blocked, host + " has no address the server may reach"});
    co_return std::unexpected(NetError{NetError::Kind::Connect, "connect to " + host});
  }

 private:
  Policy policy_;
};

}  // namespace

std::shared_ptr<net::Connector> connector(Policy policy) {
  return std::make_shared<PolicyConnector>(std::move(policy));
}

}  // namespace mirvak::assist::destination
