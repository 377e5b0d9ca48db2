// Shared private declarations of the server: its state, the control block
// of one connection, and the protocol loops (HTTP/1.1, HTTP/2, WebSocket)
// over the two stream types. Includes Asio and Beast: only the server's own
// sources include it.
#pragma once

#include "http/dispatch.hpp"
#include "http/h2.hpp"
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

}  // namespace mirvak::http
