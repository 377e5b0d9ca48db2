#include "net/connector.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

namespace mirvak::net {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

std::string NetError::to_string() const {
  const char* word = "error";
  switch (kind) {
    case Kind::InvalidRequest: word = "invalid request"; break;
    case Kind::Timeout: word = "timed out"; break;
    case Kind::Resolve: word = "resolve failed"; break;
    case Kind::Connect: word = "connect failed"; break;
    case Kind::Tls: word = "tls failed"; break;
    case Kind::Io: word = "i/o failed"; break;
    case Kind::Protocol: word = "protocol error"; break;
    case Kind::TooLarge: word = "too large"; break;
    case Kind::Redirect: word = "redirect refused"; break;
  }
  return fmt::format("{}: {}", word, message);
}

namespace {

using Deadline = std::chrono::steady_clock::time_point;

template <class Endpoints>
asio::awaitable<std::expected<tcp::socket, NetError>> connect_until(const Endpoints& endpoints,
                                                                    Deadline deadline,
                                                                    std::string what) {
  boost::beast::tcp_stream stream(co_await asio::this_coro::executor);
  stream.expires_at(deadline);
  auto [ec, ep] = co_await stream.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
  if (ec == boost::beast::error::timeout)
    co_return std::unexpected(NetError{NetError::Kind::Timeout, "connect to " + what});
  if (ec)
    co_return std::unexpected(
        NetError{NetError::Kind::Connect, fmt::format("{}: {}", what, ec.message())});
  stream.expires_never();
  co_return stream.release_socket();
}

class SystemConnector final : public Connector {
 public:
  asio::awaitable<std::expected<tcp::socket, NetError>> connect(
      std::string host, std::uint16_t port, std::chrono::milliseconds timeout) override {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    auto ex = co_await asio::this_coro::executor;
    std::string what = fmt::format("{}:{}", host, port);
    tcp::resolver resolver(ex);
    asio::steady_timer timer(ex);
    timer.expires_at(deadline);
    auto outcome = co_await (
        resolver.async_resolve(host, std::to_string(port), asio::as_tuple(asio::use_awaitable)) ||
        timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (outcome.index() == 1)
      co_return std::unexpected(NetError{NetError::Kind::Timeout, "resolve " + host});
    auto [ec, results] = std::get<0>(std::move(outcome));
    if (ec)
      co_return std::unexpected(
          NetError{NetError::Kind::Resolve, fmt::format("{}: {}", host, ec.message())});
    co_return co_await connect_until(results, deadline, what);
  }
};

}  // namespace

std::shared_ptr<Connector> Connector::system() {
  static auto instance = std::make_shared<SystemConnector>();
  return instance;
}

asio::awaitable<std::expected<tcp::socket, NetError>> connect_endpoint(
    tcp::endpoint target, std::chrono::milliseconds timeout) {
  std::array<tcp::endpoint, 1> one{target};
  std::string what = fmt::format("{}:{}", target.address().to_string(), target.port());
  co_return co_await connect_until(one, std::chrono::steady_clock::now() + timeout, what);
}

void MappedConnector::map(std::string host, tcp::endpoint target) {
  std::lock_guard lock(mutex_);
  targets_[{std::move(host), -1}] = target;
}

void MappedConnector::map(std::string host, std::uint16_t port, tcp::endpoint target) {
  std::lock_guard lock(mutex_);
  targets_[{std::move(host), port}] = target;
}

asio::awaitable<std::expected<tcp::socket, NetError>> MappedConnector::connect(
    std::string host, std::uint16_t port, std::chrono::milliseconds timeout) {
  std::optional<tcp::endpoint> target;
  {
    std::lock_guard lock(mutex_);
    if (auto it = targets_.find({host, port}); it != targets_.end())
      target = it->second;
    else if (auto it2 = targets_.find({host, -1}); it2 != targets_.end())
      target = it2->second;
  }
  if (!target)
    co_return std::unexpected(NetError{NetError::Kind::Resolve, host + ": no such test host"});
  co_return co_await connect_endpoint(*target, timeout);
}

namespace {

std::shared_ptr<asio::ssl::context> client_context() {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_compression);
  ctx->set_verify_mode(asio::ssl::verify_peer);
  return ctx;
}

}  // namespace

std::shared_ptr<const TrustStore> TrustStore::system() {
  static std::shared_ptr<const TrustStore> instance = [] {
    auto ctx = client_context();
    boost::system::error_code ec;
    ctx->set_default_verify_paths(ec);  // without roots every check fails: safe
    return std::make_shared<const TrustStore>(ctx);
  }();
  return instance;
}

std::expected<std::shared_ptr<const TrustStore>, NetError> TrustStore::from_pem(
    std::string_view pem) {
  auto ctx = client_context();
  boost::system::error_code ec;
  ctx->add_certificate_authority(asio::buffer(pem.data(), pem.size()), ec);
  if (ec)
    return std::unexpected(
        NetError{NetError::Kind::InvalidRequest, "CA certificates: " + ec.message()});
  return std::make_shared<const TrustStore>(ctx);
}

}  // namespace mirvak::net
