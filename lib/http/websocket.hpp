// WebSocket (RFC 6455) on HTTP/1.1 connections.
//
//   Handler upgrade = [](http::Request& req) -> awaitable<http::Response> {
//     auto ws = http::WebSocketUpgrade::from_request(req);
//     if (!ws) co_return std::move(ws).error();       // the standard refusal
//     co_return ws->accept({.max_message = 1 << 20, .protocols = {"jmap"}},
//                          [](http::WebSocket socket) -> awaitable<void> {
//       while (auto msg = co_await socket.receive()) co_await socket.send_text(msg->data);
//     });
//   };
//
// from_request refuses what is not an upgrade request:
//   method other than GET                    405 "Request method must be `GET`"
//   "connection" without the token upgrade  400 "Connection header did not include 'upgrade'"
//   "upgrade" not websocket                 400 "`Upgrade` header did not include 'websocket'"
//   "sec-websocket-version" not 13          400 "`Sec-WebSocket-Version` header did not include '13'"
//   no "sec-websocket-key"                  400 "`Sec-WebSocket-Key` header missing"
//   an HTTP/2 request                       426 "WebSocket request couldn't be upgraded since no upgrade state was present"
//
// accept gives the 101 response; once the server has written it, the session
// runs on the connection's own strand with the WebSocket. Fragmented messages
// are put together; pings are answered and the closing handshake is done by
// the WebSocket itself; a message beyond max_message closes the connection
// with 1009. A session that returns without closing closes with 1000.
#pragma once

#include "http/message.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace mirvak::http {

struct WsMessage {
  bool text = true;
  std::string data;
};

// How a WebSocket ended: the peer's Close (code and reason), or a failure
// (code 1006, reason the error's text; 1009 for a message beyond the limit).
struct WsClosed {
  std::uint16_t code = 1006;
  std::string reason;
};

class WebSocket {
 public:
  class Impl;
  explicit WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  // The next whole message; the end of the conversation otherwise.
  boost::asio::awaitable<std::expected<WsMessage, WsClosed>> receive();
  boost::asio::awaitable<std::expected<void, WsClosed>> send_text(std::string text);
  boost::asio::awaitable<std::expected<void, WsClosed>> send_binary(std::string data);
  // Sends a Close with the code and reason (closing handshake).
  boost::asio::awaitable<void> close(std::uint16_t code, std::string reason);
  // The subprotocol chosen at the upgrade (empty when none).
  const std::string& protocol() const;
  // The connection's strand: tasks that use this WebSocket beside the
  // session (one reader and one writer at a time) must run on it.
  boost::asio::any_io_executor executor() const;

 private:
  std::shared_ptr<Impl> impl_;
};

struct WsOptions {
  std::size_t max_message = 16u << 20;  // the largest incoming message, bytes
  // Subprotocols the server speaks, in its order of preference; the first
  // that the client offered (compared exactly, after trimming blanks) is
  // chosen. Empty: none is chosen.
  std::vector<std::string> protocols{};
};

using WsSession = std::function<boost::asio::awaitable<void>(WebSocket)>;

class WebSocketUpgrade {
 public:
  static std::expected<WebSocketUpgrade, Response> from_request(const Request& request);

  // The tokens of "sec-websocket-protocol", trimmed, in the client's order.
  const std::vector<std::string>& offered_protocols() const noexcept { return offered_; }

  // The 101 response that switches the connection and then runs `session`.
  Response accept(WsOptions options, WsSession session) const;

 private:
  std::vector<std::string> offered_;
};

}  // namespace mirvak::http
