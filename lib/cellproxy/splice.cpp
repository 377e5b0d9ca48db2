#include "cellproxy/dialer.hpp"
#include "core/awaitable_ops.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/ssl.h>

#include <array>
#include <optional>
#include <stdexcept>

// GCC 12 takes Asio's coroutine frames (allocated and freed by Asio's own
// operator new/delete pair) for a mismatched pair: a known false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace mirvak::cellproxy {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace mirvak::core::awaitable_ops;

namespace {

// True once this task has been asked to stop.
asio::awaitable<bool> cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

// Shuts down the sending side of a plain connection.
asio::awaitable<void> shutdown_writer(tcp::socket& s) {
  boost::system::error_code ignored;
  s.shutdown(tcp::socket::shutdown_send, ignored);
  co_return;
}

// Shuts down the sending side of a TLS connection: the close notification,
// then the TCP half-close, while the receiving side stays open.
//
// A plain TLS shutdown would, after sending its close notification, wait for
// the peer's and discard any application data arriving meanwhile. To send
// only, the "peer has closed" flag is set for the moment the shutdown starts
// (so the library completes the shutdown after writing the alert) and cleared
// again before anything else runs on this strand, so later reads still
// deliver what the peer sends.
asio::awaitable<void> shutdown_writer(TlsStream& s) {
  SSL* ssl = s.native_handle();
  const int before = SSL_get_shutdown(ssl);
  if ((before & SSL_SENT_SHUTDOWN) == 0) {
    struct Wait {
      explicit Wait(asio::any_io_executor ex) : timer(ex, asio::steady_timer::time_point::max()) {}
      asio::steady_timer timer;
      bool done = false;
    };
    auto ex = co_await asio::this_coro::executor;
    auto wait = std::make_shared<Wait>(ex);
    SSL_set_shutdown(ssl, before | SSL_RECEIVED_SHUTDOWN);
    // Initiated here, synchronously: the alert is produced before the flag
    // is restored below.
    s.async_shutdown(asio::bind_executor(ex, [wait](boost::system::error_code) {
      wait->done = true;
      wait->timer.cancel();
    }));
    SSL_set_shutdown(ssl, (SSL_get_shutdown(ssl) & ~SSL_RECEIVED_SHUTDOWN) |
                              (before & SSL_RECEIVED_SHUTDOWN));
    while (!wait->done) {
      co_await wait->timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (wait->done) break;
      const bool stop = co_await cancelled();
      if (stop) co_return;
    }
  }
  boost::system::error_code ignored;
  s.next_layer().shutdown(tcp::socket::shutdown_send, ignored);
}

// What the two directions share: when the first ended, and the first failure.
struct Control {
  explicit Control(asio::any_io_executor ex) : timer(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;  // the watchdog's deadline
  std::chrono::milliseconds drain_limit{0};
  bool draining = false;
  std::optional<std::string> failure;

  // One direction has ended: the other has the drain limit left.
  void ended() {
    if (draining || failure) return;
    draining = true;
    timer.expires_after(drain_limit);  // wakes the watchdog to wait for the new time
  }
  // A direction failed: the splice ends now.
  void failed(std::string text) {
    if (failure) return;
    failure = std::move(text);
    timer.expires_at(asio::steady_timer::time_point::min());
  }
};

template <class From, class To>
asio::awaitable<void> pump(From& from, To& to, Control& control, const char* what) {
  std::array<char, 8192> buf;
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (n > 0) {
      auto [wec, written] =
          co_await asio::async_write(to, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
      if (wec) {
        const bool stop = co_await cancelled();
        if (!stop) control.failed(std::string(what) + ": " + wec.message());
        co_return;
      }
    }
    if (ec == asio::error::eof) break;
    if (ec) {
      // Cancelled: the other direction failed or the drain limit passed.
      const bool stop = co_await cancelled();
      if (!stop) control.failed(std::string(what) + ": " + ec.message());
      co_return;
    }
  }
  co_await shutdown_writer(to);
  control.ended();
}

// Ends when a direction failed, or when the drain limit has passed after the
// first direction ended; cancelled when both directions ended.
asio::awaitable<void> watchdog(Control& control) {
  for (;;) {
    co_await control.timer.async_wait(asio::as_tuple(asio::use_awaitable));
    const bool stop = co_await cancelled();
    if (stop || control.failure) co_return;
    if (control.draining && control.timer.expiry() <= asio::steady_timer::clock_type::now()) {
      co_return;
    }
  }
}

template <class Client>
asio::awaitable<std::expected<void, std::string>> splice_on_strand(Client& client,
                                                                   TlsStream& upstream,
                                                                   std::string pending,
                                                                   SpliceOptions options) {
  if (!pending.empty()) {
    auto [ec, n] = co_await asio::async_write(upstream, asio::buffer(pending),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected("client to upstream: " + ec.message());
  }
  Control control(co_await asio::this_coro::executor);
  control.drain_limit = options.drain_timeout;
  try {
    // The watchdog ending cancels whatever direction still runs.
    co_await ((pump(client, upstream, control, "client to upstream") &&
               pump(upstream, client, control, "upstream to client")) ||
              watchdog(control));
  } catch (const std::exception& e) {
    // Only a cancelled step can throw here; a real failure is recorded.
    if (!control.failure) control.failure = e.what();
  }
  if (control.failure) co_return std::unexpected(std::move(*control.failure));
  co_return std::expected<void, std::string>{};
}

template <class Client>
asio::awaitable<std::expected<void, std::string>> splice_any(Client& client, TlsStream& upstream,
                                                             std::string pending,
                                                             SpliceOptions options) {
  // Both directions use the TLS state of the same streams: they run on one
  // strand so no two of their steps ever run at the same time.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(
      strand, splice_on_strand(client, upstream, std::move(pending), options), asio::use_awaitable);
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> splice(tcp::socket& client, TlsStream& upstream,
                                                         std::string pending,
                                                         SpliceOptions options) {
  return splice_any(client, upstream, std::move(pending), options);
}

asio::awaitable<std::expected<void, std::string>> splice(TlsStream& client, TlsStream& upstream,
                                                         std::string pending,
                                                         SpliceOptions options) {
  return splice_any(client, upstream, std::move(pending), options);
}

}  // namespace mirvak::cellproxy
