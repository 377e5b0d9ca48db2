// The HTTP server: listeners (plain, TLS, mutual TLS) serving one Router
// over HTTP/1.1 (keep-alive, pipelining) and, on TLS listeners whose client
// chooses it by ALPN, HTTP/2. Handlers are the same for both.
//
//   http::Server server(runtime.executor(), std::move(app));
//   auto bound = server.listen("127.0.0.1:8080");          // port 0: any free port
//   auto feed = server.listen_tls("0.0.0.0:8443", mtls);   // TlsConfig with a client CA
//   ...
//   co_await server.shutdown(std::chrono::seconds(10));    // graceful stop
//
// Every read has a limit and a time-out (ServerOptions); a client that is
// slow or stalls costs a suspended coroutine and a few small buffers, never
// a thread: on a plain listener a connection waiting for bytes holds a read
// buffer of 512 bytes, and a body piece is sized by what has arrived. A
// failed accept is logged and the listener keeps accepting. Connections
// beyond max_connections are closed at once; with an admission check (with_admission, the daemon's per-address
// limiter) a refused client gets 503 "too many connections, try later" on a
// plain listener, a bare close on a TLS one.
//
// Refusals of the server itself (before any handler): header section beyond
// max_header_bytes or with more than max_header_count fields: 431; a request
// that does not parse: 400; Transfer-Encoding (RFC 9112) with codings in
// front of a final "chunked": 501; any other Transfer-Encoding but one
// "chunked", or one with Content-Length or on an HTTP/1.0 request: 400; all
// close the connection. A client that sends no complete header section
// within header_timeout (from its first byte on a kept-alive connection) is
// disconnected; so is a kept-alive connection idle for idle_timeout.
//
// A handler's body read fails, and on HTTP/1.1 the connection closes, when
// the body stalls for body_timeout or outruns its budget (body_deadline plus
// one second per body_min_rate bytes received; only the time spent waiting
// for the client counts), when a chunk size is not plain hexadecimal or does
// not fit 64 bits, and (as too large) when a chunk would take the body past
// the route's limit, before its bytes are read.
//
// lib/http: the HTTP server framework (router, layers, extractors, SSE,
// WebSocket, HTTP/2, TLS). It may include core/ and net/ only, and knows no
// route of the system.
#pragma once

#include "core/admission.hpp"
#include "core/env.hpp"
#include "http/router.hpp"
#include "http/tls.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::http {

struct ServerOptions {
  std::size_t max_header_bytes = 16u << 10;  // request line and header fields together
  std::size_t max_header_count = 100;        // header fields per request
  std::chrono::milliseconds header_timeout{std::chrono::seconds(10)};   // whole header section
  std::chrono::milliseconds body_timeout{std::chrono::seconds(30)};     // between pieces of a body
  std::chrono::milliseconds body_deadline{std::chrono::seconds(30)};    // a whole body, before the rate extends it
  std::uint64_t body_min_rate = 16u << 10;  // bytes per second that earn a body one more second; 0: none
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};     // kept-alive, between requests
  // A response's write ends once the client has taken nothing of it for so
  // long (octets the socket took, or the peer took of its send queue, move
  // it on): what it takes, however slowly, keeps it going.
  std::chrono::milliseconds write_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds handshake_timeout{std::chrono::seconds(10)};  // TLS handshake
  std::size_t max_connections = 10000;  // open connections over all listeners
  // A cap shared with other servers (none: max_connections alone); past
  // either, a cleartext connection is answered 503 and a TLS one closed.
  std::shared_ptr<core::ConnCap> conn_cap;
  // The connections one client address may hold open (none: no cap); past
  // it, as past the caps, a cleartext connection is answered 503 and a TLS
  // one closed.
  std::shared_ptr<core::KeyedCap> per_address;
  // The connections that have carried no authenticated request one client
  // address may hold open (none: no cap), and how long such a connection
  // is kept alive between requests. A request is authenticated when its
  // route found its credentials good and told the connection so
  // (http::admit_principal), whatever it answered.
  std::shared_ptr<core::KeyedCap> pending_per_address;
  std::chrono::milliseconds unauth_idle_timeout{0};  // 0: idle_timeout
  // The connections one tenant's accounts may hold open (none: no cap): a
  // connection takes its tenant's place when a request authenticates as one
  // of its accounts, and keeps it until it closes. A request past it is
  // answered 503 (http::admit_principal) and its connection closed,
  // counted in mirvak_sessions_refused_per_tenant_http_total.
  std::shared_ptr<core::KeyedCap> per_tenant;
  // The connections one account's requests may hold open (none: no cap),
  // taken and given back as its tenant's place; past it a request is
  // answered 503 "too many connections for this account, try later" and
  // its connection closed, counted in
  // mirvak_sessions_refused_per_account_http_total.
  std::shared_ptr<core::KeyedCap> per_account;
  std::uint32_t http2_max_streams = 100;  // concurrent HTTP/2 streams per connection

  // The defaults above with MIRVAK_HTTP_HEADER_TIMEOUT_SECS (1 to 3600),
  // MIRVAK_HTTP_BODY_DEADLINE_SECS (1 to 86400), MIRVAK_HTTP_BODY_MIN_RATE
  // (bytes per second, 0 to 4294967295) and MIRVAK_HTTP_WRITE_TIMEOUT_SECS
  // (1 to 3600) applied; a value that does not read
  // or lies outside its range keeps the default and adds a warning.
  static ServerOptions from_env(const core::env::Source& env, std::vector<std::string>* warnings = nullptr);
};

// Admits or refuses a new connection by its peer's address ("192.0.2.1",
// "2001:db8::1"), before anything is read from it. Admitted: a holder kept
// for the connection's whole life (its destruction gives the place back; may
// be null). Refused: the reason, for the log. Called on the accepting
// thread; must not block.
using Admission = std::function<std::expected<std::shared_ptr<void>, std::string>(const std::string& peer_address)>;

// An address the server listens on.
struct BoundAddress {
  std::string address;  // "127.0.0.1" or "::1"
  std::uint16_t port = 0;
  std::string to_string() const;  // "127.0.0.1:8080", "[::1]:8080"
};

class Server {
 public:
  Server(boost::asio::any_io_executor executor, Router router, ServerOptions options = {});
  // Closes the listeners and every connection at once (see shutdown for a
  // graceful end).
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Every later accepted connection passes `admit` first (call before listen).
  Server& with_admission(Admission admit);

  // Binds "host:port" ("127.0.0.1:0", "[::1]:8080", "localhost:8080": the
  // first address that binds) and starts accepting.
  std::expected<BoundAddress, std::string> listen(std::string_view address);
  // The same with TLS; the listener reads tls->context() for every new connection.
  std::expected<BoundAddress, std::string> listen_tls(std::string_view address, std::shared_ptr<TlsConfig> tls);

  // Stops accepting, closes idle connections, lets running requests finish
  // (then closes their connections) and, after `grace`, closes whatever is
  // still open. Completes when every connection has ended.
  boost::asio::awaitable<void> shutdown(std::chrono::milliseconds grace);

  // Connections open right now.
  std::size_t connections() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace mirvak::http
