// The chat-completions transport: one HTTP/1.1 request per call on a fresh
// connection (plain or TLS, as the endpoint URL says), written and read
// directly on the stream. The wire format is fixed and small: a handful of
// header lines and a JSON body out; the JSON body after the first blank line
// in. The transport has no time limit of its own: the gateway runs it under
// its budget and abandons it (connection and all) when the budget runs out.
#pragma once

#include "ai/backend.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace mirvak::net {
class Connector;
class TrustStore;
}  // namespace mirvak::net

namespace mirvak::ai::transport {

struct TransportError {
  enum class Kind {
    Connect,   // unusable endpoint URL, host unreachable, TLS handshake failed
    Http,      // writing or reading failed, or no blank line ends the response header
    Decode,    // the response body is not the expected JSON
    TooLarge,  // the response is longer than kMaxResponse bytes
  };
  Kind kind;
  // "connect", "http", "decode", "too_large".
  std::string_view name() const;
  friend bool operator==(const TransportError&, const TransportError&) = default;
};

inline constexpr std::size_t kMaxPrompt = 32768;     // prompt bytes sent
inline constexpr std::size_t kMaxResponse = 262144;  // response bytes read

// A parsed endpoint URL.
struct Endpoint {
  std::string host;
  std::string path;  // begins with "/"
  std::uint16_t port = 0;
  bool tls = false;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// "http://" or "https://" (lower case), host, optional ":port", optional
// path. No user information, brackets or percent decoding; none for a URL
// with a space or a control character.
std::optional<Endpoint> split_url(std::string_view url);

// The purpose's system message.
std::string_view system_text(Purpose purpose);

// The compact JSON request body: messages (system, user), model, temperature.
std::string build_body(const Backend& backend, Purpose purpose, std::string_view prompt);

// The request path for an endpoint path: trailing slashes removed, then
// "/chat/completions".
std::string request_path(std::string_view endpoint_path);

// Whether the backend's key can go in a header line (no CR, LF or NUL);
// a request with a key that cannot is not sent.
bool key_sendable(const Backend& backend);

// The full request text (head and body) for a backend's endpoint.
std::string request_text(const Endpoint& endpoint, const Backend& backend, std::string_view body);

// choices[0].message.content of a completion, trimmed of white space.
std::expected<std::string, TransportError> parse_completion(std::string_view body);

// The answer in a raw response: the body after the first blank line.
std::expected<std::string, TransportError> read_response(std::string_view response);

class Transport {
 public:
  virtual ~Transport() = default;
  // The model's answer, trimmed of white space at both ends. The borrowed
  // arguments must outlive the call.
  virtual boost::asio::awaitable<std::expected<std::string, TransportError>> chat(const Backend& backend,
                                                                                 Purpose purpose,
                                                                                 std::string_view prompt) = 0;
};

// The system's transport. Stateless; every call opens its own connection.
// Connections go through the connector (null: the system's, which resolves
// with the operating system and tries each address in turn); TLS servers are
// verified against the trust store (null: the system's public roots) and the
// endpoint's host name.
class HttpsTransport final : public Transport {
 public:
  explicit HttpsTransport(std::shared_ptr<net::Connector> connector = nullptr,
                          std::shared_ptr<const net::TrustStore> trust = nullptr);

  boost::asio::awaitable<std::expected<std::string, TransportError>> chat(const Backend& backend, Purpose purpose,
                                                                         std::string_view prompt) override;

  // The complete raw response to `request`, read until the peer closes.
  boost::asio::awaitable<std::expected<std::string, TransportError>> send_plain(std::string host,
                                                                               std::uint16_t port,
                                                                               std::string request) const;
  boost::asio::awaitable<std::expected<std::string, TransportError>> send_tls(std::string host,
                                                                             std::uint16_t port,
                                                                             std::string request) const;

 private:
  std::shared_ptr<net::Connector> connector_;
  std::shared_ptr<const net::TrustStore> trust_;
};

}  // namespace mirvak::ai::transport
