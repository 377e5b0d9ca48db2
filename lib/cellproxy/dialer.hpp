// Cross-cell connections. When a client reaches a cell that does not hold its
// account, the IMAP, POP3 and ManageSieve proxies (and the link-download
// proxy) open a TLS connection to the owning cell with `CellDialer` and join
// the two connections with `splice`.
//
// Trust: a dialer trusts exactly the certificates of the cell-proxy CA file
// (MIRVAK_CELL_PROXY_CA); the system's roots are never used, no client
// certificate is presented, and the peer's certificate must name the host
// the endpoint gives. Endpoints must therefore be names, never IP literals.
//
// Errors are texts: callers log them and answer their client with their own
// temporary-failure reply.
//
// lib/cellproxy: the dialer and splice of cross-cell sessions. It may include
// core/ and net/ only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace mirvak::net {
class Connector;
class TrustStore;
}  // namespace mirvak::net

namespace mirvak::cellproxy {

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

struct DialerOptions {
  // Opens the TCP connections; null: the operating system's resolver, trying
  // each address in turn. Tests inject a connector that maps names to
  // loopback listeners.
  std::shared_ptr<net::Connector> connector;
  // Limit for resolving and connecting together.
  std::chrono::milliseconds connect_timeout{10'000};
  // Limit for the TLS handshake (a peer that accepts and then stalls must
  // not hold the session for ever).
  std::chrono::milliseconds handshake_timeout{10'000};
};

// Splits an endpoint as published in a cell record: "host", "host:port",
// "[v6]" or "[v6]:port". Gives (host, port) or an error text; a host that is
// an IP literal is refused (a peer must publish a name its certificate can
// be checked against).
std::expected<std::pair<std::string, std::uint16_t>, std::string> split_endpoint(
    std::string_view endpoint, std::uint16_t default_port);

// A shared, read-only TLS client configuration; copies share it.
class CellDialer {
 public:
  // Reads the PEM file of the cell-proxy CA. Sections other than
  // certificates (keys and the like) are skipped. Errors:
  //   "{path}: {reason}"   unreadable file, bad PEM section or certificate
  //   "{path}: no certificates — nothing would be trusted"
  static std::expected<CellDialer, std::string> create(const std::string& ca_path,
                                                       DialerOptions options = {});

  // Connects to the endpoint (default_port when it names none) and runs the
  // TLS handshake with the host as server name. Errors:
  //   the split_endpoint text; "server name \"{host}\": {reason}";
  //   "connect to {host}:{port} timed out"; "connect to {host}:{port}: {reason}";
  //   "tls handshake with {host}: {reason}" (also "...: timed out").
  boost::asio::awaitable<std::expected<TlsStream, std::string>> connect(
      std::string endpoint, std::uint16_t default_port) const;

  struct Impl;

 private:
  explicit CellDialer(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

struct SpliceOptions {
  // After one direction has ended (its reader saw end of stream and its
  // writer was shut down), how long the other direction may go on delivering
  // what is still in flight before the splice ends.
  std::chrono::milliseconds drain_timeout{30'000};
};

// Joins a client connection and an upstream connection. `pending` (bytes
// already read from the client) is written to the upstream first. Then both
// directions copy at once with an 8192-byte buffer each; a direction whose
// reader reaches end of stream shuts its writer down (TLS close notification
// and TCP half-close) and the other direction keeps delivering until it ends
// too, or the drain time-out passes. An I/O error in either direction ends
// the splice at once with that error ("client to upstream: ..." or
// "upstream to client: ..."). The connections are left to the caller.
boost::asio::awaitable<std::expected<void, std::string>> splice(
    boost::asio::ip::tcp::socket& client, TlsStream& upstream, std::string pending,
    SpliceOptions options = {});
boost::asio::awaitable<std::expected<void, std::string>> splice(TlsStream& client,
                                                                TlsStream& upstream,
                                                                std::string pending,
                                                                SpliceOptions options = {});

}  // namespace mirvak::cellproxy
