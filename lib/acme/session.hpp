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
#include "acme/replies.hpp"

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




struct Issued {
  std::string cert_pem;
  std::string key_pem;
};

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
