// The connection of one SMTP session: the TCP stream, optionally upgraded
// to TLS, a read buffer with bounded lines and exact reads, and a watchdog
// that cancels the operation under way when its deadline passes. Private to
// lib/smtp (and the fuzz targets of its framing).
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <openssl/obj_mac.h>
#include <openssl/ssl.h>
#include <openssl/tls1.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "smtp/trace.hpp"

namespace mirvak::smtp {

struct TlsConfig {
  std::shared_ptr<boost::asio::ssl::context> ctx;
};

namespace conn_detail {
namespace asio = boost::asio;
using asio::ip::tcp;

enum class ReadError { None, Closed, TimedOut, TooLong, Io };

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(tcp::socket sock) : sock_(std::move(sock)), timer_(sock_.get_executor()) {
    // Replies are first written straight away (write); the asynchronous
    // operations are unaffected by the mode.
    boost::system::error_code ignored;
    sock_.non_blocking(true, ignored);
  }

  bool is_tls() const { return tls_ != nullptr; }
  // What a TLS connection negotiated: the protocol version ("TLSv1.3",
  // ...), the cipher suite by its registered name (tls_cipher_name) and the
  // key-exchange group (tls_group_name); empty texts and no group on a
  // cleartext connection or before a suite is agreed.
  struct TlsParams {
    std::string version;
    std::string cipher;
    std::optional<std::string> group;
  };
  TlsParams tls_params() const {
    if (!tls_) return {};
    SSL* ssl = const_cast<asio::ssl::stream<tcp::socket&>&>(*tls_).native_handle();
    const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
    if (!cipher) return {};
    TlsParams p;
    p.version = SSL_get_version(ssl);
    p.cipher = tls_cipher_name(SSL_CIPHER_get_protocol_id(cipher));
    if (auto code = group_code(static_cast<int>(SSL_get_negotiated_group(ssl)))) p.group = tls_group_name(*code);
    return p;
  }
  // The registered code of a group as the TLS library reports it (its own
  // object id, or the code itself marked unknown); none when not known.
  static std::optional<std::uint16_t> group_code(int nid) {
    if (nid <= 0) return std::nullopt;
    if (nid & TLSEXT_nid_unknown) return static_cast<std::uint16_t>(nid & 0xFFFF);
    switch (nid) {
      case NID_X9_62_prime256v1: return 23;
      case NID_secp384r1: return 24;
      case NID_secp521r1: return 25;
      case NID_X25519: return 29;
      case NID_X448: return 30;
      case NID_ffdhe2048: return 256;
      case NID_ffdhe3072: return 257;
      case NID_ffdhe4096: return 258;
      case NID_ffdhe6144: return 259;
      case NID_ffdhe8192: return 260;
      default: return std::nullopt;
    }
  }
  bool timed_out() const { return timed_out_; }

  // The watchdog: while armed, the socket's operations are cancelled once
  // the deadline passes. Arming and disarming only move the deadline: the
  // one timer wait already under way (if it ends no later than the new
  // deadline) checks it when it fires and waits again for a deadline that
  // moved on. Cancelling and restarting the timer for every command would
  // post a completion and reprogram the timer each time.
  void arm(std::chrono::milliseconds d) {
    deadline_ = WatchClock::now() + d;
    armed_ = true;
    if (watching_ && timer_.expiry() <= deadline_) return;
    watch();
  }
  void disarm() { armed_ = false; }

  // A line up to and including LF, at most `max` bytes; Closed at the end
  // of the stream (a partial line before it is dropped). A longer line is read to its LF and dropped: TooLong, with the
  // line's ending ("\r\n" or "\n") as the text.
  asio::awaitable<std::pair<ReadError, std::string>> read_line(std::size_t max, std::chrono::milliseconds limit) {
    // The watchdog runs only while the buffer holds no whole line.
    bool armed = false;
    timed_out_ = false;
    for (;;) {
      auto lf = buf_.find('\n');
      if (lf != std::string::npos && lf + 1 <= max) {
        std::string line = buf_.substr(0, lf + 1);
        buf_.erase(0, lf + 1);
        if (armed) disarm();
        co_return std::pair{ReadError::None, std::move(line)};
      }
      if (!armed) {
        arm(limit);
        armed = true;
      }
      if (buf_.size() >= max) {
        // Too long: drop the rest of the line, then report it with its ending.
        char before = 0;  // the last byte dropped so far
        for (;;) {
          auto nl = buf_.find('\n');
          if (nl != std::string::npos) {
            const bool crlf = nl > 0 ? buf_[nl - 1] == '\r' : before == '\r';
            buf_.erase(0, nl + 1);
            disarm();
            co_return std::pair{ReadError::TooLong, std::string(crlf ? "\r\n" : "\n")};
          }
          if (!buf_.empty()) before = buf_.back();
          buf_.clear();
          auto e = co_await fill();
          if (e != ReadError::None) co_return std::pair{e, std::string()};
        }
      }
      auto e = co_await fill();
      if (e != ReadError::None) {
        // The end of input ends the session in every state: a last line
        // without its LF is dropped with the rest of what was read.
        disarm();
        buf_.clear();
        buf_.shrink_to_fit();
        co_return std::pair{e, std::string()};
      }
    }
  }

  // Exactly n bytes, handed to `sink` in pieces of at most 16384 bytes.
  template <class Sink>
  asio::awaitable<ReadError> read_exact(std::uint64_t n, std::chrono::milliseconds limit, Sink sink) {
    while (n > 0) {
      if (buf_.empty()) {
        arm(limit);
        timed_out_ = false;
        auto e = co_await fill();
        disarm();
        if (e != ReadError::None) co_return e;
      }
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, buf_.size()));
      sink(std::string_view(buf_).substr(0, take));
      buf_.erase(0, take);
      n -= take;
    }
    co_return ReadError::None;
  }

  asio::awaitable<bool> write(std::string_view data, std::chrono::milliseconds limit) {
    if (!tls_) {
      // A reply nearly always fits in the socket's send buffer: written at
      // once, without a round through the event loop; the rest, if any,
      // goes the asynchronous way.
      boost::system::error_code ec;
      const std::size_t n = sock_.write_some(asio::buffer(data), ec);
      if (!ec && n == data.size()) co_return true;
      if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return false;
      data.remove_prefix(n);
    }
    arm(limit);
    boost::system::error_code ec;
    if (tls_)
      std::tie(ec, std::ignore) =
          co_await asio::async_write(*tls_, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
    else
      std::tie(ec, std::ignore) =
          co_await asio::async_write(sock_, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
    disarm();
    co_return !ec;
  }

  asio::awaitable<bool> upgrade_tls(std::shared_ptr<TlsConfig> config, std::chrono::milliseconds limit) {
    buf_.clear();  // nothing sent before the handshake is read as a command
    tls_config_ = std::move(config);
    tls_ = std::make_unique<asio::ssl::stream<tcp::socket&>>(sock_, *tls_config_->ctx);
    arm(limit);
    boost::system::error_code ec;
    co_await tls_->async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    disarm();
    co_return !ec;
  }

  void close() {
    disarm();
    timer_.cancel();
    boost::system::error_code ignored;
    sock_.shutdown(tcp::socket::shutdown_both, ignored);
    sock_.close(ignored);
  }

 private:
  using WatchClock = asio::steady_timer::clock_type;

  void watch() {
    timer_.expires_at(deadline_);  // a wait under way ends, its generation stale
    const std::uint64_t gen = ++gen_;
    watching_ = true;
    timer_.async_wait([weak = weak_from_this(), gen](boost::system::error_code ec) {
      auto self = weak.lock();
      if (!self || self->gen_ != gen) return;
      self->watching_ = false;
      if (ec || !self->armed_) return;
      if (WatchClock::now() < self->deadline_) {
        self->watch();
        return;
      }
      self->armed_ = false;
      self->timed_out_ = true;
      boost::system::error_code ignored;
      self->sock_.cancel(ignored);
    });
  }

  asio::awaitable<ReadError> fill() {
    char tmp[16384];
    boost::system::error_code ec;
    std::size_t n = 0;
    if (tls_)
      std::tie(ec, n) = co_await tls_->async_read_some(asio::buffer(tmp), asio::as_tuple(asio::use_awaitable));
    else
      std::tie(ec, n) = co_await sock_.async_read_some(asio::buffer(tmp), asio::as_tuple(asio::use_awaitable));
    if (n > 0) buf_.append(tmp, n);
    if (!ec) co_return ReadError::None;
    if (timed_out_) co_return ReadError::TimedOut;
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) co_return ReadError::Closed;
    co_return ReadError::Io;
  }

  tcp::socket sock_;
  std::shared_ptr<TlsConfig> tls_config_;
  std::unique_ptr<asio::ssl::stream<tcp::socket&>> tls_;
  asio::steady_timer timer_;
  std::string buf_;
  std::uint64_t gen_ = 0;
  WatchClock::time_point deadline_{};
  bool armed_ = false;
  bool watching_ = false;  // a timer wait is under way
  bool timed_out_ = false;
};

}  // namespace conn_detail

using conn_detail::Conn;
using conn_detail::ReadError;

}  // namespace mirvak::smtp
