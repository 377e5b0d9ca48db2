// HTTP/1.1 client for outbound requests (object store, webhooks, JWKS, ACME,
// AI endpoints, feeds, MTA-STS policies).
//
// http and https. By default one request per connection (sent with
// "Connection: close"); with reuse_connections, idle connections are kept per
// origin (scheme, host, port) for a while and used again, and a request whose
// kept connection proves closed by the server is sent once more on a new one
// when its method may be repeated (GET, HEAD, PUT, DELETE, OPTIONS). Kept
// connections are closed when the runtime that opened them shuts down.
// Every step has a time-out: connect (resolution included), the TLS handshake,
// and the exchange (sending the request and receiving the whole response).
// Response headers and body are size-limited. Redirects are returned to the
// caller as they are unless max_redirects allows following them. Server
// certificates are verified against the client's TrustStore, with the URL's
// host as the name to match (and as SNI).
//
//   net::HttpClient client;                       // system connector and roots
//   auto resp = co_await client.send({.method = "GET", .url = "https://x.example/"});
//   if (resp && resp->status == 200) use(resp->body);
#pragma once

#include "net/connector.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::net {

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url{};  // absolute http:// or https:// URL
  // Sent in this order. The client adds Host (the URL's host and explicit
  // port), Content-Length (when there is a body or the method carries one),
  // User-Agent and Connection unless given here.
  std::vector<HttpHeader> headers{};
  std::string body{};
};

struct HttpResponse {
  unsigned status = 0;
  std::string reason;
  std::vector<HttpHeader> headers;  // in the order received
  std::string body{};

  // The first header of that name (ASCII case-insensitive).
  std::optional<std::string_view> header(std::string_view name) const;
};

struct HttpClientOptions {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};  // resolve + TCP connect
  std::chrono::milliseconds tls_timeout{std::chrono::seconds(10)};      // TLS handshake
  std::chrono::milliseconds exchange_timeout{std::chrono::seconds(60)};  // request out, response in
  std::uint64_t max_body = 16u << 20;    // response body bytes
  std::uint32_t max_header = 64u << 10;  // response status line and headers
  unsigned max_redirects = 0;            // 0: a 3xx answer is the result
  bool reuse_connections = false;        // keep idle connections for further requests
  std::string user_agent = "mirvak";
};

// Cheap to copy; copies share the connector and the trust store. Safe to use
// from any number of tasks at once.
class HttpClient {
 public:
  // Null connector / trust store: the system ones.
  explicit HttpClient(HttpClientOptions options = {}, std::shared_ptr<Connector> connector = nullptr,
                      std::shared_ptr<const TrustStore> trust = nullptr);

  const HttpClientOptions& options() const;

  // Sends the request with the client's options. A response of any status is
  // a success; only failure to get a complete response is an error.
  boost::asio::awaitable<std::expected<HttpResponse, NetError>> send(HttpRequest request) const;
  // The same with options for this request only.
  boost::asio::awaitable<std::expected<HttpResponse, NetError>> send(
      HttpRequest request, HttpClientOptions options) const;

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

}  // namespace mirvak::net
