// HTTP/2 on nghttp2 over a byte stream: the server runs it over the TLS
// stream whose ALPN chose "h2"; anything else that carries bytes (a test's
// memory) can run the same frames, callbacks and limits. Private to the
// server's own sources (and to tests of them).
#pragma once

#include "http/router.hpp"
#include "http/server.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace mirvak::http {

// A connection's principal as the server keeps it: the places its account's
// cap and its tenant's share of the server's connections give it
// (core::take_login, under `per_account` and `per_tenant`; none: no cap),
// taken when a request's credentials hold and given back when the
// connection ends (release).
class ServerPrincipal final : public ConnectionPrincipal {
 public:
  // `on_authenticated`: run once, the first time a request's credentials
  // hold (under the lock: it must not call back).
  ServerPrincipal(std::shared_ptr<core::KeyedCap> per_tenant, std::function<void()> on_authenticated = {},
                  std::shared_ptr<core::KeyedCap> per_account = {})
      : per_tenant_(std::move(per_tenant)), per_account_(std::move(per_account)),
        on_authenticated_(std::move(on_authenticated)) {}
  std::optional<Refusal> admit(const std::string& tenant, const std::string& account) override;
  bool authenticated() const { return authenticated_.load(std::memory_order_acquire); }
  // How many admissions were refused: the server closes the connection
  // after an answer during which one was.
  std::uint64_t refusals() const { return refusals_.load(std::memory_order_acquire); }
  // The connection has ended: its place is given back, and nothing is
  // admitted any more.
  void release();

 private:
  std::mutex mu_;
  std::shared_ptr<core::KeyedCap> per_tenant_, per_account_;
  std::function<void()> on_authenticated_;
  core::LoginPlaces places_;
  std::string tenant_, account_;  // whom the places are for
  bool ended_ = false;
  std::atomic<bool> authenticated_{false};
  std::atomic<std::uint64_t> refusals_{0};
};

// One connection as the server sees it from outside. Every member is used
// on the connection's strand only.
struct ConnControl {
  boost::asio::any_io_executor strand;
  std::function<void()> on_drain;  // graceful stop began: finish what runs, take nothing new
  std::function<void()> on_close;  // close the socket now
  bool busy = false;               // a request is being served
  // Who the connection's requests have authenticated as (none: no request
  // can tell it, and the connection never counts as authenticated).
  std::shared_ptr<ServerPrincipal> principal;
  // Taken from the part of the cap kept for logins: kept alive only once
  // it has carried an authenticated request.
  bool in_reserve = false;
  // Whether a request's credentials have held on this connection.
  bool authenticated() const { return principal && principal->authenticated(); }
};

// The bytes an HTTP/2 connection runs over.
class H2Transport {
 public:
  virtual ~H2Transport() = default;
  // Some bytes into `buf`: how many, or the error that ended the stream.
  virtual boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(
      boost::asio::mutable_buffer buf) = 0;
  // All of `data`, or the error that stopped it.
  virtual boost::asio::awaitable<boost::system::error_code> write(boost::asio::const_buffer data) = 0;
  // Ends the stream now: a read or write under way fails.
  virtual void close() noexcept = 0;
  // The octets written that the peer has not taken yet (the socket's send
  // queue); none when not known.
  virtual std::optional<std::size_t> queued() { return std::nullopt; }
};

// Runs the connection to its end: the server's preface and settings
// (at most options.http2_max_streams concurrent streams, header lists up to
// options.max_header_bytes), every request stream through `router`, and the
// idle and write time-outs of `options`. `ctl` gets the drain and close hooks
// while it runs. Must run on a single-threaded executor (a strand).
boost::asio::awaitable<void> serve_http2(const Router& router, const ServerOptions& options, H2Transport& transport,
                                         ConnControl& ctl, std::shared_ptr<const ConnectionInfo> info);

}  // namespace mirvak::http
