// Shared private declarations of the server: its state, the control block
// of one connection, and the protocol loops (HTTP/1.1, HTTP/2, WebSocket)
// over the two stream types. Includes Asio and Beast: only the server's own
// sources include it.
#pragma once

#include "http/server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace mirvak::http {

using PlainStream = boost::beast::tcp_stream;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// One connection as the server sees it from outside. Every member is used
// on the connection's strand only.
struct ConnControl {
  boost::asio::any_io_executor strand;
  std::function<void()> on_drain;  // graceful stop began: finish what runs, take nothing new
  std::function<void()> on_close;  // close the socket now
  bool busy = false;               // a request is being served
};

struct Server::State : std::enable_shared_from_this<State> {
  boost::asio::any_io_executor executor;
  Router router;
  ServerOptions options;
  Admission admit;  // none: every connection up to max_connections

  std::mutex mu;
  std::vector<std::shared_ptr<boost::asio::ip::tcp::acceptor>> acceptors;
  std::map<std::uint64_t, std::shared_ptr<ConnControl>> conns;
  std::uint64_t next_id = 0;
  std::atomic<bool> draining{false};
  std::atomic<std::size_t> open{0};

  // Registers a connection; the guard removes it.
  std::uint64_t enter(std::shared_ptr<ConnControl> ctl);
  void leave(std::uint64_t id);
};

// The time a request body may keep the server waiting for it:
// body_deadline, plus a second for every body_min_rate bytes received. Only
// the time spent waiting for the client counts, not the handler's own work.
class BodyBudget {
 public:
  using Clock = std::chrono::steady_clock;
  explicit BodyBudget(const ServerOptions& options) : options_(&options) {}
  // What is left (zero or less: the body is too slow).
  Clock::duration left() const {
    auto budget = std::chrono::duration_cast<Clock::duration>(options_->body_deadline);
    if (options_->body_min_rate > 0)
      budget += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
          static_cast<double>(received_) / static_cast<double>(options_->body_min_rate)));
    return budget - waited_;
  }
  // How long the next wait may last: the between-pieces time-out or what is left, the sooner.
  Clock::duration next_wait() const {
    return std::min<Clock::duration>(left(), std::chrono::duration_cast<Clock::duration>(options_->body_timeout));
  }
  void waited(Clock::duration d) { waited_ += d; }
  void received(std::uint64_t bytes) { received_ += bytes; }
  std::uint64_t bytes() const { return received_; }

 private:
  const ServerOptions* options_;
  std::uint64_t received_ = 0;
  Clock::duration waited_{};
};

// Runs the router on one request; a handler that throws is answered 500.
boost::asio::awaitable<Response> dispatch(const Router& router, Request& request);

// The HTTP/1.1 loop over a connected (and, for TLS, handshaken) stream.
boost::asio::awaitable<void> serve_http1(Server::State& state, PlainStream& stream, ConnControl& ctl,
                                         std::shared_ptr<const ConnectionInfo> info);
boost::asio::awaitable<void> serve_http1(Server::State& state, TlsStream& stream, ConnControl& ctl,
                                         std::shared_ptr<const ConnectionInfo> info);
// The HTTP/2 loop over a TLS stream whose ALPN chose "h2".
boost::asio::awaitable<void> serve_http2(Server::State& state, TlsStream& stream, ConnControl& ctl,
                                         std::shared_ptr<const ConnectionInfo> info);

// Switches an HTTP/1.1 connection to WebSocket after the handler accepted the
// upgrade; runs the session to its end.
using UpgradeRequest = boost::beast::http::request_header<boost::beast::http::fields>;
boost::asio::awaitable<void> run_websocket(Upgrade& upgrade, PlainStream& stream, const UpgradeRequest& request,
                                           boost::beast::flat_buffer& buffer);
boost::asio::awaitable<void> run_websocket(Upgrade& upgrade, TlsStream& stream, const UpgradeRequest& request,
                                           boost::beast::flat_buffer& buffer);

// True for header values that may go on the wire (no CR, LF or NUL).
bool safe_header_value(std::string_view v) noexcept;
bool safe_header_name(std::string_view v) noexcept;

}  // namespace mirvak::http
