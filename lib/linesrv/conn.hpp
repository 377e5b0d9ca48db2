// One client connection of a line-oriented server (IMAP, POP3, ManageSieve):
// plain TCP, or TLS from the start or after STARTTLS, with a buffer of
// received bytes not yet taken. Every read and write has a deadline; a read
// can also be interrupted by another task of the same strand.
//
// lib/linesrv: what the line servers (IMAP, POP3, ManageSieve) share: the
// connection, the line reader, the listeners and the accept loop, the end of
// a session, the state of a server's front (front.hpp), the upstream of
// proxied sessions. It may include core/, net/, cellproxy/ and hygiene/.
#pragma once

#include <sys/ioctl.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cellproxy/dialer.hpp"

namespace mirvak::linesrv {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

enum class Fill { Data, Eof, TimedOut, Interrupted };

struct IoClosed {};  // the session ends quietly (end of input)

class Conn {
 public:
  explicit Conn(tcp::socket sock) : sock_(std::move(sock)), timer_(sock_.get_executor()) {}

  tcp::socket& socket() { return tls_ ? tls_->next_layer() : sock_; }

  // A time by which every read and write ends, whatever their own limits
  // (the pre-login deadline: bytes that trickle in do not move it), until
  // cleared.
  void set_deadline(std::chrono::steady_clock::time_point at) { deadline_ = at; }
  void clear_deadline() { deadline_.reset(); }
  // Whether a read or write was ended by the deadline (not by its own limit).
  bool deadline_hit() const { return deadline_hit_; }
  bool secure() const { return tls_ != nullptr; }
  cellproxy::TlsStream* tls() { return tls_.get(); }
  std::string& buffer() { return buf_; }

  // Starts TLS on the connection; false when the handshake failed or took
  // too long.
  awaitable<bool> start_tls(ssl::context& ctx, std::chrono::seconds limit) {
    tls_ = std::make_unique<cellproxy::TlsStream>(std::move(sock_), ctx);
    arm(limit);
    boost::system::error_code ec;
    co_await tls_->async_handshake(ssl::stream_base::server, asio::redirect_error(use_awaitable, ec));
    ++generation_;
    timer_.cancel();
    co_return !ec && !timed_out_;
  }

  // Reads more bytes into the buffer.
  awaitable<Fill> fill(std::chrono::seconds limit) {
    char chunk[16384];
    arm(limit);
    interrupted_ = false;
    reading_ = true;
    boost::system::error_code ec;
    std::size_t n = 0;
    if (tls_)
      n = co_await tls_->async_read_some(asio::buffer(chunk), asio::redirect_error(use_awaitable, ec));
    else
      n = co_await socket().async_read_some(asio::buffer(chunk), asio::redirect_error(use_awaitable, ec));
    reading_ = false;
    ++generation_;
    timer_.cancel();
    buf_.append(chunk, n);
    if (n > 0) co_return Fill::Data;
    if (timed_out_) co_return Fill::TimedOut;
    if (ec == asio::error::operation_aborted && interrupted_) co_return Fill::Interrupted;
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated || ec == asio::error::connection_reset)
      co_return Fill::Eof;
    if (ec) throw boost::system::system_error(ec);
    co_return Fill::Data;
  }

  // Cancels a pending read, which then answers Interrupted; does nothing
  // while no read is pending (a write in progress is left alone).
  void interrupt() {
    if (!reading_) return;
    interrupted_ = true;
    boost::system::error_code ec;
    socket().cancel(ec);
  }

  // The next line, LF included, or none at end of input. A line longer
  // than `max` is a LineTooLong.
  struct LineTooLong {};
  struct TimedOut {};
  std::optional<std::string> take_line(std::size_t max) {
    auto lf = buf_.find('\n');
    if (lf == std::string::npos) {
      if (buf_.size() >= max) throw LineTooLong{};
      return std::nullopt;
    }
    if (lf + 1 > max) throw LineTooLong{};
    std::string line = buf_.substr(0, lf + 1);
    buf_.erase(0, lf + 1);
    return line;
  }

  awaitable<std::optional<std::string>> read_line(std::size_t max, std::chrono::seconds limit) {
    for (;;) {
      if (auto line = take_line(max)) co_return line;
      auto f = co_await fill(limit);
      if (f == Fill::Eof) co_return std::nullopt;
      if (f == Fill::TimedOut) throw TimedOut{};
      if (f == Fill::Interrupted) continue;
    }
  }

  // Exactly n octets.
  awaitable<std::string> read_exact(std::size_t n, std::chrono::seconds limit) {
    std::string out(n, '\0');
    std::size_t have = std::min(n, buf_.size());
    std::copy_n(buf_.data(), have, out.data());
    buf_.erase(0, have);
    while (have < n) {
      auto f = co_await fill(limit);
      if (f == Fill::Eof) throw IoClosed{};
      if (f == Fill::TimedOut) throw TimedOut{};
      std::size_t take = std::min(n - have, buf_.size());
      std::copy_n(buf_.data(), take, out.data() + have);
      buf_.erase(0, take);
      have += take;
    }
    co_return out;
  }

  // A write ends in a system_error: asio::error::timed_out when the peer
  // took nothing of it for `limit` (what it takes, however slowly, keeps
  // it going), else the socket's error.
  awaitable<void> write(std::string_view text, std::chrono::seconds limit) {
    // What the socket takes at once is written without a wait: no timer,
    // no hand-over to the reactor and back.
    if (!tls_) {
      text.remove_prefix(write_now(text));
      if (text.empty()) co_return;
    }
    arm_stall(limit);
    boost::system::error_code ec;
    if (tls_)
      co_await asio::async_write(*tls_, asio::buffer(text), progress(), asio::redirect_error(use_awaitable, ec));
    else
      co_await asio::async_write(socket(), asio::buffer(text), progress(), asio::redirect_error(use_awaitable, ec));
    ++generation_;
    timer_.cancel();
    if (timed_out_) throw boost::system::system_error(asio::error::timed_out);
    if (ec) throw boost::system::system_error(ec);
  }

  // The buffers in order, as one write (gathered by the kernel, not copied
  // into one piece first).
  awaitable<void> write(const std::vector<asio::const_buffer>& pieces, std::chrono::seconds limit) {
    std::vector<asio::const_buffer> rest;
    const std::vector<asio::const_buffer>* left = &pieces;
    if (!tls_) {
      std::size_t done = 0, total = 0;
      for (const auto& b : pieces) total += b.size();
      while (done < total) {
        // The pieces not yet written (the first one cut where it stopped).
        rest.clear();
        std::size_t skip = done;
        for (const auto& b : pieces) {
          if (skip >= b.size()) {
            skip -= b.size();
            continue;
          }
          rest.push_back(b + skip);
          skip = 0;
        }
        const std::size_t n = write_some_now(rest);
        if (n == 0) break;
        done += n;
      }
      if (done == total) co_return;
      left = &rest;
    }
    arm_stall(limit);
    boost::system::error_code ec;
    if (tls_)
      co_await asio::async_write(*tls_, *left, progress(), asio::redirect_error(use_awaitable, ec));
    else
      co_await asio::async_write(socket(), *left, progress(), asio::redirect_error(use_awaitable, ec));
    ++generation_;
    timer_.cancel();
    if (timed_out_) throw boost::system::system_error(asio::error::timed_out);
    if (ec) throw boost::system::system_error(ec);
  }

  // The octets written that the peer has not taken yet (the socket's send
  // queue); none when that cannot be read. What core::stream_paced paces a
  // streamed answer by.
  std::optional<std::size_t> queued() {
    auto n = unsent();
    if (!n || *n < 0) return std::nullopt;
    return static_cast<std::size_t>(*n);
  }

  awaitable<void> shutdown() {
    boost::system::error_code ec;
    if (tls_) {
      arm(std::chrono::seconds(5));
      co_await tls_->async_shutdown(asio::redirect_error(use_awaitable, ec));
      timer_.cancel();
    }
    socket().shutdown(tcp::socket::shutdown_both, ec);
    socket().close(ec);
  }

 private:
  // One write of what the (plain) socket takes now: the bytes written, 0
  // when it takes none or fails (the waiting write that follows then meets
  // and reports the failure).
  template <class Buffers>
  std::size_t write_some_now(const Buffers& buffers) {
    boost::system::error_code ec;
    if (!non_blocking_) {
      socket().non_blocking(true, ec);
      if (ec) return 0;
      non_blocking_ = true;
    }
    const std::size_t n = socket().write_some(buffers, ec);
    return ec ? 0 : n;
  }
  std::size_t write_now(std::string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
      const std::size_t n = write_some_now(asio::buffer(text.data() + done, text.size() - done));
      if (n == 0) break;
      done += n;
    }
    return done;
  }

  // The completion condition of a write: each piece the socket took is
  // progress (the pieces are as large as Asio's own condition makes them).
  struct Progress {
    Conn* conn;
    std::size_t operator()(const boost::system::error_code& ec, std::size_t) const {
      conn->progress_ = std::chrono::steady_clock::now();
      return ec ? 0 : std::size_t{65536};
    }
  };
  Progress progress() { return Progress{this}; }

  // The timer of a write: it ends the write once `limit` has passed since
  // the last progress (or at the deadline), looking again whenever it
  // finds there was progress since it was set.
  void arm_stall(std::chrono::seconds limit) {
    timed_out_ = false;
    progress_ = std::chrono::steady_clock::now();
    unsent_ = unsent();
    stall_wait(limit, ++generation_, progress_ + limit);
  }
  // The bytes written to the socket that the peer has not taken yet (its
  // send queue); none when that cannot be read.
  std::optional<int> unsent() {
    int n = 0;
    if (::ioctl(socket().native_handle(), TIOCOUTQ, &n) != 0) return std::nullopt;
    return n;
  }
  void stall_wait(std::chrono::seconds limit, std::uint64_t generation, std::chrono::steady_clock::time_point at) {
    if (deadline_ && *deadline_ < at) at = *deadline_;
    timer_.expires_at(at);
    timer_.async_wait([this, limit, generation](const boost::system::error_code& ec) {
      if (ec || generation != generation_) return;
      const auto now = std::chrono::steady_clock::now();
      // The kernel hands the write more room only once the peer has taken
      // a good part of the send queue: what it took of the queue since the
      // last look is progress as well.
      const auto queued = unsent();
      if (queued && unsent_ && *queued < *unsent_) progress_ = now;
      unsent_ = queued;
      const auto due = progress_ + limit;
      if (due > now && !(deadline_ && *deadline_ <= now)) {
        stall_wait(limit, generation, due);
        return;
      }
      timed_out_ = true;
      if (deadline_ && *deadline_ <= now) deadline_hit_ = true;
      boost::system::error_code ignored;
      socket().cancel(ignored);
    });
  }

  void arm(std::chrono::seconds limit) {
    timed_out_ = false;
    auto expiry = std::chrono::steady_clock::now() + limit;
    if (deadline_ && *deadline_ < expiry) expiry = *deadline_;
    timer_.expires_at(expiry);
    // A wait that expired just as its operation finished must not cut the
    // next operation short.
    auto generation = ++generation_;
    timer_.async_wait([this, generation](const boost::system::error_code& ec) {
      if (ec || generation != generation_) return;
      timed_out_ = true;
      if (deadline_ && *deadline_ <= std::chrono::steady_clock::now()) deadline_hit_ = true;
      boost::system::error_code ignored;
      socket().cancel(ignored);
    });
  }

  tcp::socket sock_;
  asio::steady_timer timer_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::chrono::steady_clock::time_point progress_{};
  std::optional<int> unsent_;  // the send queue at the stall timer's last look
  std::unique_ptr<cellproxy::TlsStream> tls_;
  std::string buf_;
  bool timed_out_ = false;
  bool deadline_hit_ = false;
  bool interrupted_ = false;
  bool reading_ = false;
  bool non_blocking_ = false;
  std::uint64_t generation_ = 0;
};

}  // namespace mirvak::linesrv
