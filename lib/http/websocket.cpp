// The WebSocket sessions: the server runs one after the 101 response of
// WebSocketUpgrade::accept (websocket_upgrade.cpp).
#include "http/websocket.hpp"

#include "core/unicode.hpp"
#include "http/server_internal.hpp"
#include "http/websocket_internal.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace mirvak::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
// Operations give their error code as part of a tuple instead of throwing, so receive() and send()
// can turn it into a WsClosed.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// Hides the stream type from WebSocket, so that plain and TLS connections share one public class.
class WebSocket::Impl {
 public:
  virtual ~Impl() = default;
  virtual asio::awaitable<std::expected<WsMessage, WsClosed>> receive() = 0;
  virtual asio::awaitable<std::expected<void, WsClosed>> send(std::string data, bool text) = 0;
  virtual asio::awaitable<void> close(std::uint16_t code, std::string reason) = 0;
  virtual asio::any_io_executor executor() const = 0;
  std::string protocol;
};

namespace {

// Wraps a stream it does not own: the connection's stream has to outlive any use of this object.
// closed_ records how the session ended; once set, receive() and send() return it without touching
// the stream, and close() does nothing.
template <class Stream>
class WsImpl final : public WebSocket::Impl {
 public:
  explicit WsImpl(Stream& next) : ws_(next) {}
  ws::stream<Stream&>& stream() { return ws_; }

  asio::awaitable<std::expected<WsMessage, WsClosed>> receive() override {
    if (closed_) co_return std::unexpected(*closed_);
    // async_read completes with a whole message, its fragments joined in this buffer.
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws_.async_read(buffer, tuple_awaitable);
    if (ec) {
      co_return std::unexpected(ended(ec));
    }
    WsMessage m;
    m.text = ws_.got_text();
    m.data = beast::buffers_to_string(buffer.data());
    // The stream checks the UTF-8 of a text message frame by frame, but not
    // always to the end (a message whose last frame is empty passes with a
    // sequence cut short): the whole message is checked here.
    if (m.text && !core::is_valid_utf8(m.data)) {
      const WsClosed invalid{1007, "invalid UTF-8 in a text message"};
      // close() has to come before the assignment, since it returns at once when closed_ is set.
      // The assignment also covers a stream that was no longer open, where close() records
      // nothing.
      co_await close(invalid.code, invalid.reason);
      closed_ = invalid;
      co_return std::unexpected(invalid);
    }
    co_return m;
  }

  asio::awaitable<std::expected<void, WsClosed>> send(std::string data, bool text) override {
    if (closed_) co_return std::unexpected(*closed_);
    // The flag is a setting of the stream and holds for the write that follows. data is a by-value
    // parameter, so it lives in the coroutine until the write completes.
    ws_.text(text);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(data), tuple_awaitable);
    if (ec) co_return std::unexpected(ended(ec));
    co_return std::expected<void, WsClosed>{};
  }

  asio::awaitable<void> close(std::uint16_t code, std::string reason) override {
    if (closed_ || !ws_.is_open()) co_return;
    ws::close_reason why(static_cast<ws::close_code>(code), reason);
    auto result = co_await ws_.async_close(why, tuple_awaitable);
    (void)result;
    // Recorded even when async_close reports an error, so later calls do not try the stream again.
    closed_ = WsClosed{code, reason};
  }

  asio::any_io_executor executor() const override { return const_cast<WsImpl*>(this)->ws_.get_executor(); }

 private:
  // Turns a failed operation into a closing code and remembers it. A close frame from the peer
  // gives the peer's code and reason, a message over the limit gives 1009, and anything else, such
  // as a dropped connection, gives 1006 with the error's text.
  WsClosed ended(const boost::system::error_code& ec) {
    WsClosed c;
    if (ec == ws::error::closed) {
      c.code = ws_.reason().code;
      c.reason = std::string(ws_.reason().reason.c_str());
    } else if (ec == ws::error::message_too_big || ec == ws::error::buffer_overflow) {
      c.code = 1009;
      c.reason = "message too big";
    } else {
      c.code = 1006;
      c.reason = ec.message();
    }
    closed_ = c;
    return c;
  }

  ws::stream<Stream&> ws_;
  std::optional<WsClosed> closed_;
};

template <class Stream>
asio::awaitable<void> run_ws(Upgrade& upgrade, Stream& stream, const UpgradeRequest& request) {
  // The cast is unchecked: upgrade has to be a detail::WsUpgradeAction.
  auto& action = static_cast<detail::WsUpgradeAction&>(upgrade);
  auto impl = std::make_shared<WsImpl<Stream>>(stream);
  impl->protocol = action.protocol;
  auto& s = impl->stream();
  // The limit is for the whole message, not for one frame; going over it ends receive() with 1009.
  s.read_message_max(action.options.max_message);
  s.auto_fragment(false);
  ws::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = std::chrono::seconds(30);
  timeouts.idle_timeout = ws::stream_base::none();
  timeouts.keep_alive_pings = false;
  s.set_option(timeouts);
  const std::string protocol = action.protocol;
  s.set_option(ws::stream_base::decorator([protocol](ws::response_type& res) {
    res.set(beast::http::field::server, "mirvak");
    if (!protocol.empty()) res.set(beast::http::field::sec_websocket_protocol, protocol);
  }));
  // The tcp_stream's own expiry would cut a quiet WebSocket; the session
  // decides how long it stays.
  beast::get_lowest_layer(stream).expires_never();
  // The request has already been read from the stream, so the handshake takes its header from here
  // instead of reading one.
  ws::request_type req;
  req.base() = request;
  auto [ec] = co_await s.async_accept(req, tuple_awaitable);
  if (ec) co_return;
  WebSocket socket(impl);
  // A standard exception from the session is caught here so that the close below still runs; the
  // client then sees the same 1000 as after a normal return.
  try {
    co_await action.session(socket);
  } catch (const std::exception&) {
  }
  if (s.is_open()) co_await impl->close(1000, "");
}

}  // namespace

asio::awaitable<std::expected<WsMessage, WsClosed>> WebSocket::receive() { return impl_->receive(); }
asio::awaitable<std::expected<void, WsClosed>> WebSocket::send_text(std::string text) {
  return impl_->send(std::move(text), true);
}
asio::awaitable<std::expected<void, WsClosed>> WebSocket::send_binary(std::string data) {
  return impl_->send(std::move(data), false);
}
asio::awaitable<void> WebSocket::close(std::uint16_t code, std::string reason) {
  return impl_->close(code, std::move(reason));
}
const std::string& WebSocket::protocol() const { return impl_->protocol; }
asio::any_io_executor WebSocket::executor() const { return impl_->executor(); }

// Hands back run_ws's coroutine, which keeps references to upgrade, stream and request; the caller
// must keep all three alive until it finishes.
asio::awaitable<void> run_websocket(Upgrade& upgrade, PlainStream& stream, const UpgradeRequest& request,
                                    beast::flat_buffer&) {
  return run_ws(upgrade, stream, request);
}

asio::awaitable<void> run_websocket(Upgrade& upgrade, TlsStream& stream, const UpgradeRequest& request,
                                    beast::flat_buffer&) {
  return run_ws(upgrade, stream, request);
}

}  // namespace mirvak::http
