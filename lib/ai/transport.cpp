// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "ai/transport.hpp"

#include "net/connector.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>
#include <chrono>

namespace mirvak::ai::transport {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Opening a connection is bounded by the gateway's budget; this only keeps a
// transport used on its own from waiting forever on a host that never answers.
constexpr std::chrono::seconds kConnectTimeout{30};

// A host TLS can name: an IP address or a DNS name (letters, digits,
// hyphens, dots; labels of 1 to 63 bytes; at most 253 bytes).
bool valid_tls_host(const std::string& host) {
  boost::system::error_code ec;
  (void)asio::ip::make_address(host, ec);
  if (!ec) return true;
  std::string_view name(host);
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_';
    if (!ok || ++label > 63) return false;
  }
  return label > 0;
}

// Reads until the peer closes, keeping at most kMaxResponse bytes.
template <class Stream>
asio::awaitable<std::expected<std::string, TransportError>> read_to_close(Stream& stream) {
  std::string response;
  std::array<char, 8192> buffer;
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    response.append(buffer.data(), n);
    if (response.size() > kMaxResponse) co_return std::unexpected(TransportError{TransportError::Kind::TooLarge});
    if (ec == asio::error::eof) break;
    // A TLS peer that closes the TCP connection without close_notify still
    // ends the response: the body is checked as JSON afterwards.
    if (ec == asio::ssl::error::stream_truncated) break;
    if (ec) co_return std::unexpected(TransportError{TransportError::Kind::Http});
  }
  co_return response;
}

template <class Stream>
asio::awaitable<std::expected<std::string, TransportError>> round_trip(Stream& stream, const std::string& request) {
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
  if (ec || (n == 0 && !request.empty())) co_return std::unexpected(TransportError{TransportError::Kind::Http});
  co_return co_await read_to_close(stream);
}

}  // namespace

HttpsTransport::HttpsTransport(std::shared_ptr<net::Connector> connector, std::shared_ptr<const net::TrustStore> trust)
    : connector_(connector ? std::move(connector) : net::Connector::system()),
      trust_(std::move(trust)) {}

asio::awaitable<std::expected<std::string, TransportError>> HttpsTransport::chat(const Backend& backend,
                                                                                Purpose purpose,
                                                                                std::string_view prompt) {
  const std::string body = build_body(backend, purpose, prompt);
  auto endpoint = split_url(backend.endpoint);
  if (!endpoint || !key_sendable(backend)) co_return std::unexpected(TransportError{TransportError::Kind::Connect});
  std::string request = request_text(*endpoint, backend, body);
  // (No co_await inside a conditional expression: GCC 12 destroys its
  // temporary twice.)
  std::expected<std::string, TransportError> response;
  if (endpoint->tls)
    response = co_await send_tls(endpoint->host, endpoint->port, std::move(request));
  else
    response = co_await send_plain(endpoint->host, endpoint->port, std::move(request));
  if (!response) co_return std::unexpected(response.error());
  co_return read_response(*response);
}

asio::awaitable<std::expected<std::string, TransportError>> HttpsTransport::send_plain(std::string host,
                                                                                      std::uint16_t port,
                                                                                      std::string request) const {
  auto socket = co_await connector_->connect(host, port, kConnectTimeout);
  if (!socket) co_return std::unexpected(TransportError{TransportError::Kind::Connect});
  tcp::socket stream = std::move(*socket);
  co_return co_await round_trip(stream, request);
}

asio::awaitable<std::expected<std::string, TransportError>> HttpsTransport::send_tls(std::string host,
                                                                                    std::uint16_t port,
                                                                                    std::string request) const {
  if (!valid_tls_host(host)) co_return std::unexpected(TransportError{TransportError::Kind::Connect});
  auto socket = co_await connector_->connect(host, port, kConnectTimeout);
  if (!socket) co_return std::unexpected(TransportError{TransportError::Kind::Connect});
  // The public roots unless a trust store was given; peer verification and
  // TLS 1.2 or later come with the store's context.
  std::shared_ptr<const net::TrustStore> trust = trust_ ? trust_ : net::TrustStore::system();
  asio::ssl::stream<tcp::socket> tls(std::move(*socket), trust->context());
  SSL* ssl = tls.native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  boost::system::error_code addr_ec;
  (void)asio::ip::make_address(host, addr_ec);
  if (!addr_ec) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, host.c_str());
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
  }
  tls.set_verify_mode(asio::ssl::verify_peer);
  auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (hec) co_return std::unexpected(TransportError{TransportError::Kind::Connect});
  co_return co_await round_trip(tls, request);
}

}  // namespace mirvak::ai::transport
