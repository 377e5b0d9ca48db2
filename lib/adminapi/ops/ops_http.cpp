// The small HTTP/1.1 GET the alerts route asks Alertmanager with.
#include "adminapi/ops/ops.hpp"
#include "core/awaitable_ops.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace mirvak::adminapi::ops {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace mirvak::core::awaitable_ops;

// Covers name resolution and the TCP connect together, since both run inside one raced coroutine.
constexpr auto kConnectLimit = std::chrono::seconds(5);
constexpr auto kReadLimit = std::chrono::seconds(5);
constexpr std::size_t kChunk = 8192;
// Counts raw bytes, so the status line, headers and any chunk framing use up part of it.
constexpr std::size_t kMaxResponse = 4194304;

}  // namespace

asio::awaitable<std::expected<std::string, std::string>> http_get_json(std::string url) {
  constexpr std::string_view scheme = "http://";
  if (url.size() < scheme.size() || !url.starts_with(scheme)) co_return std::unexpected(std::string("only http:// urls"));
  const std::string rest = url.substr(scheme.size());
  const std::size_t slash = rest.find('/');
  const std::string authority = rest.substr(0, slash);
  const std::string target = "/" + (slash == std::string::npos ? std::string() : rest.substr(slash + 1));

  auto ex = co_await asio::this_coro::executor;
  // The last colon is the one before the port, even in an IPv6 literal: "[::1]:9093" gives host
  // "::1" and port "9093". The port is mandatory; there is no fallback to 80.
  const std::size_t colon = authority.rfind(':');
  if (colon == std::string::npos) co_return std::unexpected(std::string("invalid socket address"));
  std::string host = authority.substr(0, colon);
  // The resolver needs the bare address, while the Host header below keeps the brackets through
  // authority.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string port = authority.substr(colon + 1);

  tcp::socket socket(ex);
  {
    asio::steady_timer timer(ex, kConnectLimit);
    tcp::resolver resolver(ex);
    // Failures come back as an error code rather than an exception, so the caller can turn them
    // into the unexpected text.
    auto connect = [&]() -> asio::awaitable<boost::system::error_code> {
      auto [rec, endpoints] = co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
      if (rec) co_return rec;
      auto [cec, ep] = co_await asio::async_connect(socket, endpoints, asio::as_tuple(asio::use_awaitable));
      (void)ep;
      co_return cec;
    };
    // The variant's index tells who finished first: 0 is the connect with its error code, 1 the
    // timer.
    auto raced = co_await (connect() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (raced.index() == 1) co_return std::unexpected(std::string("connect timeout"));
    if (auto ec = std::get<0>(raced)) co_return std::unexpected(ec.message());
  }

  // "Connection: close" matters: the read loop ends successfully only when the peer closes.
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + authority +
                              "\r\nAccept: application/json\r\nConnection: close\r\n\r\n";
  auto [wec, written] = co_await asio::async_write(socket, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
  (void)written;
  if (wec) co_return std::unexpected(wec.message());

  // Created once, outside the loop, so the limit spans all reads together and a slow trickle
  // cannot renew it.
  asio::steady_timer deadline(ex, kReadLimit);
  std::string buf;
  buf.reserve(16384);
  char chunk[kChunk];
  while (true) {
    auto raced = co_await (socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable)) ||
                           deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (raced.index() == 1) co_return std::unexpected(std::string("read timeout"));
    auto [ec, n] = std::get<0>(raced);
    // Append before looking at ec, so bytes delivered along with an error code are counted and
    // kept.
    buf.append(chunk, n);
    if (buf.size() > kMaxResponse) co_return std::unexpected(std::string("response too large"));
    if (ec == asio::error::eof) break;
    if (ec) co_return std::unexpected(ec.message());
  }
  co_return parse_json_response(buf);
}

}  // namespace mirvak::adminapi::ops
