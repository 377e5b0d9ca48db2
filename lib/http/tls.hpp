// Server TLS for HTTP listeners: identity, optional client-certificate
// check (mutual TLS) and the application protocols offered by ALPN.
//
//   auto tls = http::TlsConfig::from_files("server.pem", "server.key");       // TLS
//   auto mtls = http::TlsConfig::from_files("server.pem", "server.key", "clients-ca.pem");
//   server.listen_tls("127.0.0.1:8443", *tls);
//   (*tls)->replace_files("new.pem", "new.key");   // later connections use the new identity
//
// TLS 1.2 and 1.3. With a client CA, a client must present a certificate
// that chains to one of the CA file's certificates, or the handshake fails;
// the certificate reaches handlers as ConnectionInfo::client_certificate.
// ALPN offers "h2" (when http2 is on) and "http/1.1"; a client that offers
// neither, or no ALPN at all, is served HTTP/1.1.
//
// A TlsConfig is shared by reference counting; replacing its identity is
// safe while connections use it: a connection keeps the identity it started
// its handshake with. Every context a TlsConfig has handed out presents the
// current identity at each new handshake (servers that took context() once
// at start-up serve a replaced certificate too); the client CA of such a
// context stays the one it was built with.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace boost::asio::ssl {
class context;
}

namespace mirvak::http {

struct TlsOptions {
  bool http2 = true;  // offer "h2" by ALPN
};

class TlsConfig {
 public:
  // The identity: every certificate of the chain text in order, and the first
  // private key of the key text. With client_ca_pem, clients must present a
  // certificate under one of its certificates. Errors name what failed:
  // "certificate: no certificate", "key: no private key", "client CA: no
  // certificates — every client would be refused", "server certificate and
  // key do not match: <TLS error>".
  static std::expected<std::shared_ptr<TlsConfig>, std::string> from_pem(
      std::string_view cert_chain_pem, std::string_view key_pem,
      std::optional<std::string_view> client_ca_pem = std::nullopt, TlsOptions options = {});
  // The same from files; errors begin with the path of the file at fault, and
  // a file that cannot be read gives "<path>: <system error>".
  static std::expected<std::shared_ptr<TlsConfig>, std::string> from_files(
      const std::string& cert_path, const std::string& key_path,
      const std::optional<std::string>& client_ca_path = std::nullopt, TlsOptions options = {});

  // Replaces the identity (and the client CA) for connections accepted from
  // now on. On error nothing changes.
  std::expected<void, std::string> replace_pem(std::string_view cert_chain_pem, std::string_view key_pem,
                                               std::optional<std::string_view> client_ca_pem = std::nullopt);
  std::expected<void, std::string> replace_files(const std::string& cert_path, const std::string& key_path,
                                                 const std::optional<std::string>& client_ca_path = std::nullopt);

  // The context new connections use.
  std::shared_ptr<boost::asio::ssl::context> context() const;
  const TlsOptions& options() const noexcept { return options_; }

  explicit TlsConfig(TlsOptions options);

  struct Slot;  // the current identity, shared with every context handed out

 private:
  std::expected<void, std::string> install(std::shared_ptr<boost::asio::ssl::context> ctx);

  TlsOptions options_;
  std::shared_ptr<Slot> slot_;
  mutable std::mutex mu_;
  std::shared_ptr<boost::asio::ssl::context> context_;
};

}  // namespace mirvak::http
