// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "assist/destination.hpp"

#include "core/unicode.hpp"
#include "net/connector.hpp"


#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>
#include <chrono>

namespace mirvak::assist::destination {

namespace asio = boost::asio;
using asio::ip::address;

namespace {

address unmapped(const address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

}  // namespace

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

std::expected<Policy, std::string> Policy::parse(std::string_view list) {
  Policy p;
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
    p.allowed_.push_back(Network{base, bits});
  }
  return p;
}

bool Policy::allows(const address& candidate) const {
  const address a = unmapped(candidate);
  if (net::is_global_address(a)) return true;
  for (const Network& n : allowed_)
    if (n.contains(a)) return true;
  return false;
}

std::expected<void, std::string> check_literal(std::string_view host, const Policy& policy) {
  boost::system::error_code ec;
  const address literal = asio::ip::make_address(std::string(host), ec);
  if (ec || policy.allows(literal)) return {};
  return std::unexpected(std::string(kInternalHost));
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
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<address> found;
    boost::system::error_code ec;
    const address literal = asio::ip::make_address(host, ec);
    if (!ec) {
      found.push_back(literal);
    } else {
      asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
      const std::string service = std::to_string(port);
      auto results = co_await resolver.async_resolve(host, service, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return std::unexpected(NetError{NetError::Kind::Resolve, host + ": " + ec.message()});
      for (const auto& entry : results) found.push_back(entry.endpoint().address());
    }
    bool allowed = false;
    for (const address& a : found) {
      if (!policy_.allows(a)) continue;
      allowed = true;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) co_return std::unexpected(NetError{NetError::Kind::Timeout, "connect to " + host});
      auto socket = co_await net::connect_endpoint(asio::ip::tcp::endpoint(a, port), left);
      if (socket) co_return std::move(*socket);
    }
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
