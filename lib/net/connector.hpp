// Outbound connections: every client in the system (HTTP, S3, SMTP, feeds,
// webhooks) opens its TCP connections through a Connector and checks server
// certificates against a TrustStore. Production uses Connector::system() and
// TrustStore::system(); tests inject a MappedConnector that sends test host
// names to loopback listeners and a TrustStore made from a test CA.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace boost::asio::ssl {
class context;
}

namespace mirvak::net {

// Why an outbound exchange failed.
struct NetError {
  enum class Kind {
    InvalidRequest,  // the request could not be built (bad URL, scheme, header)
    Timeout,         // a time-out ran out (connect, TLS handshake or exchange)
    Resolve,         // the host name did not resolve
    Connect,         // no address accepted the connection
    Tls,             // TLS handshake or certificate check failed
    Io,              // sending or receiving failed, or the peer closed early
    Protocol,        // the answer could not be understood
    TooLarge,        // the answer exceeded a size limit
    Redirect,        // too many redirects
    Blocked,         // every address of the host lies in a range not to be reached
  };
  Kind kind;
  std::string message;

  // "<kind word>: <message>", e.g. "timed out: connect to example.org:443".
  std::string to_string() const;
  friend bool operator==(const NetError&, const NetError&) = default;
};

// The host and port of a peer written "host:port" or "[v6]:port" (the
// brackets dropped); none when there is no port, the port is not a decimal
// number that fits 16 bits, or the host is empty. The host is not checked
// further: resolution decides whether it names anything.
std::optional<std::pair<std::string, std::uint16_t>> split_host_port(std::string_view text);

// Opens TCP connections. Implementations are safe to use from any task
// concurrently; connect gives up with Timeout when the whole attempt
// (resolution included) takes longer than the time-out.
class Connector {
 public:
  virtual ~Connector() = default;

  virtual boost::asio::awaitable<std::expected<boost::asio::ip::tcp::socket, NetError>> connect(
      std::string host, std::uint16_t port, std::chrono::milliseconds timeout) = 0;

  // Resolves through the operating system and tries each address in turn.
  static std::shared_ptr<Connector> system();
  // For addresses that come from users or the network (webhooks, probes, AI
  // endpoints): resolves like system(), drops every address that is not
  // globally routable (is_global_address), and connects to exactly the
  // addresses it checked. No address left: Blocked.
  static std::shared_ptr<Connector> global_only();
};

// True for publicly routable unicast addresses; false for loopback,
// unspecified, private, shared (100.64/10), link-local, unique-local,
// multicast, broadcast, documentation, benchmarking and reserved ranges, and
// for IPv6 forms that embed such an IPv4 address (mapped, NAT64, 6to4).
bool is_global_address(const boost::asio::ip::address& address);

// A connector for tests: host names (optionally with a port) are mapped to
// fixed endpoints, normally loopback listeners. A name without a mapping does
// not resolve.
class MappedConnector final : public Connector {
 public:
  // Maps host (any port) to target.
  void map(std::string host, boost::asio::ip::tcp::endpoint target);
  // Maps host:port to target; takes precedence over a mapping of the host alone.
  void map(std::string host, std::uint16_t port, boost::asio::ip::tcp::endpoint target);

  boost::asio::awaitable<std::expected<boost::asio::ip::tcp::socket, NetError>> connect(
      std::string host, std::uint16_t port, std::chrono::milliseconds timeout) override;

 private:
  std::mutex mutex_;
  std::map<std::pair<std::string, int>, boost::asio::ip::tcp::endpoint> targets_;
};

// Connects to exactly the given endpoint within the time-out (used by
// connectors that have already chosen an address).
boost::asio::awaitable<std::expected<boost::asio::ip::tcp::socket, NetError>> connect_endpoint(
    boost::asio::ip::tcp::endpoint target, std::chrono::milliseconds timeout);

// The certificates a client trusts, as a client TLS context: peer
// verification on, TLS 1.2 or later. Immutable once built; share it freely.
class TrustStore {
 public:
  // The operating system's root certificates, read once (the first call).
  static std::shared_ptr<const TrustStore> system();
  // The same, read afresh: OpenSSL's default certificate file and directory,
  // or those SSL_CERT_FILE and SSL_CERT_DIR name.
  static std::shared_ptr<const TrustStore> load_system();
  // Exactly the CA certificates in the PEM text (one or more).
  static std::expected<std::shared_ptr<const TrustStore>, NetError> from_pem(std::string_view pem);
  // The operating system's roots plus the CA certificates in the PEM text
  // (a private certificate authority trusted next to the public ones).
  static std::expected<std::shared_ptr<const TrustStore>, NetError> system_and_pem(std::string_view pem);

  // The client context to build TLS streams with. Callers set the server name
  // (SNI) and the name to verify per connection.
  boost::asio::ssl::context& context() const { return *context_; }
  // Whether any certificate is trusted at all: without one, every check of a
  // certificate chain fails.
  bool has_anchors() const { return anchors_; }

  explicit TrustStore(std::shared_ptr<boost::asio::ssl::context> context, bool anchors = true)
      : context_(std::move(context)), anchors_(anchors) {}

 private:
  std::shared_ptr<boost::asio::ssl::context> context_;
  bool anchors_ = true;
};

}  // namespace mirvak::net
