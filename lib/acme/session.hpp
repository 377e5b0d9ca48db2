// The conversation with an ACME certificate authority (RFC 8555, dns-01
// challenges only): directory, replay nonces, the signed POST with one
// bad-nonce resend, account, order, authorizations, finalization, bounded
// polling and the chain download; and `issue`, the one entry point, which
// always retracts the challenge records it published.
//
//   auto got = co_await acme::issue(config, account_key, provider);
//   if (got) install(got->cert_pem, got->key_pem);
//   else log(got.error().to_string());
//
// Nothing persists between calls: each attempt reads the directory again
// and looks the account up by its key.
#pragma once

#include "acme/http.hpp"
#include "acme/jose.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::acme {

struct AcmeError {
  enum class Kind { Http, Crypto, Dns, Ca, Protocol, Timeout, Json };
  Kind kind;
  HttpError http = HttpError::Io;  // Http
  std::uint16_t status = 0;        // Ca
  std::string text;                // detail (Ca), message (Crypto, Dns, Json), constant (Protocol, Timeout)

  static AcmeError from_http(HttpError e) { return {Kind::Http, e, 0, {}}; }
  static AcmeError crypto(std::string t) { return {Kind::Crypto, HttpError::Io, 0, std::move(t)}; }
  static AcmeError dns(std::string t) { return {Kind::Dns, HttpError::Io, 0, std::move(t)}; }
  static AcmeError ca(std::uint16_t s, std::string d) { return {Kind::Ca, HttpError::Io, s, std::move(d)}; }
  static AcmeError protocol(const char* t) { return {Kind::Protocol, HttpError::Io, 0, t}; }
  static AcmeError timeout(const char* t) { return {Kind::Timeout, HttpError::Io, 0, t}; }
  static AcmeError json(std::string t) { return {Kind::Json, HttpError::Io, 0, std::move(t)}; }

  // "http: io", "ca error 400: {…}", "protocol: …", "timeout waiting for …", …
  std::string to_string() const;
  friend bool operator==(const AcmeError&, const AcmeError&) = default;
};

// Publishes and withdraws the dns-01 TXT record of a challenge name
// ("_acme-challenge." + identifier). set_txt returns once the record is
// published (and, where the provider checks it, visible).
class Dns01Provider {
 public:
  virtual ~Dns01Provider() = default;
  virtual boost::asio::awaitable<std::expected<void, std::string>> set_txt(std::string name, std::string value) = 0;
  virtual boost::asio::awaitable<std::expected<void, std::string>> clear_txt(std::string name) = 0;
};

struct AcmeConfig {
  std::string directory_url;
  std::vector<std::string> domains;
  std::optional<std::string> contact;  // sent as "mailto:" + contact
  std::optional<std::string> key_pem;  // certificate key to reuse
  std::chrono::milliseconds propagation_wait{std::chrono::seconds(30)};
  std::chrono::milliseconds poll_interval{std::chrono::seconds(3)};
  std::chrono::milliseconds poll_timeout{std::chrono::seconds(120)};
  Requester http{};  // the transport (its trust store)
};

struct Directory {
  std::string new_nonce;
  std::string new_account;
  std::string new_order;
};

struct Order {
  std::string url;
  std::vector<std::string> authorizations;
  std::string finalize_url;
};

// What an authorization asks for.
struct AuthorizationView {
  bool valid = false;          // already valid: nothing to do
  std::string identifier;      // identifier value
  std::string token;           // of the first dns-01 challenge
  std::string challenge_url;
};

struct Issued {
  std::string cert_pem;
  std::string key_pem;
};

// Pure readers of the CA's JSON answers (the body text). Exposed for tests.
std::expected<Directory, AcmeError> parse_directory(std::string_view body);
// The order answer without its Location (set by the caller).
std::expected<Order, AcmeError> parse_order(std::string_view body);
std::expected<AuthorizationView, AcmeError> parse_authorization(std::string_view body);
// The member as a string, or Protocol with the member's text.
std::expected<std::string, AcmeError> str_field(const boost::json::value& v, std::string_view name);

boost::asio::awaitable<std::expected<Directory, AcmeError>> fetch_directory(const Requester& http,
                                                                            std::string url);
boost::asio::awaitable<std::expected<std::string, AcmeError>> fresh_nonce(const Requester& http, std::string url);

class Session {
 public:
  Session(Directory directory, std::string nonce, const AccountKey& key, Dns01Provider& provider,
          const AcmeConfig& config)
      : directory_(std::move(directory)), nonce_(std::move(nonce)), key_(key), provider_(provider), config_(config) {}

  // A signed POST (payload absent: POST-as-GET) answered with 2xx.
  boost::asio::awaitable<std::expected<Response, AcmeError>> post(std::string url, std::optional<std::string> payload);
  boost::asio::awaitable<std::expected<Issued, AcmeError>> run();
  boost::asio::awaitable<std::expected<void, AcmeError>> solve_authorization(std::string url);
  // Withdraws every published record, in publication order; failures are logged.
  boost::asio::awaitable<void> cleanup_all();

  const std::vector<std::string>& published() const { return published_; }

 private:
  Directory directory_;
  std::string nonce_;
  std::vector<std::string> published_;
  std::optional<std::string> kid_;
  const AccountKey& key_;
  Dns01Provider& provider_;
  const AcmeConfig& config_;
};

boost::asio::awaitable<std::expected<Issued, AcmeError>> issue(const AcmeConfig& config, const AccountKey& key,
                                                              Dns01Provider& provider);

}  // namespace mirvak::acme
