// OAuth 2.0 bearer tokens from an outside OpenID Connect provider: the
// settings, the provider's key set (JWKS), and the verification of a JSON Web
// Token signed with RS256 or ES256. Pure functions; fetching the key set and
// mapping a token to an account belong to the registry.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.hpp"

namespace mirvak::auth {

struct OauthConfig {
  std::string issuer;
  std::string audience;
  std::string jwks_uri;
  std::string address_claim = "email";
  std::uint64_t reauth_max_age_secs = 300;
  // How long a fetched key set is used before the next use fetches it again
  // (MIRVAK_OAUTH_JWKS_FRESH_SECS).
  std::uint64_t jwks_fresh_secs = 300;

  // nullopt: OAuth is off. Error: "missing MIRVAK_OAUTH_AUDIENCE, ..."
  static std::expected<std::optional<OauthConfig>, std::string> from_env(const core::env::Source& env);
  static std::expected<std::optional<OauthConfig>, std::string> from_process_env();
};

struct Jwk {
  std::string kty, kid, n, e, crv, x, y, use;
};
struct Jwks {
  std::vector<Jwk> keys;
  // Strict: a repeated member or a key without "kty" makes the set unreadable.
  static std::optional<Jwks> parse(std::string_view json);
};

// Where the key set comes from; the daemon's source fetches it over HTTPS.
class JwksSource {
 public:
  virtual ~JwksSource() = default;
  // The current key set, or nullopt when none is available.
  virtual boost::asio::awaitable<std::optional<Jwks>> jwks() = 0;
};

// A fixed key set (tests, and deployments that pin the provider's keys).
class StaticJwks final : public JwksSource {
 public:
  explicit StaticJwks(std::optional<Jwks> keys) : keys_(std::move(keys)) {}
  boost::asio::awaitable<std::optional<Jwks>> jwks() override;

 private:
  std::optional<Jwks> keys_;
};

struct OauthVerifier {
  OauthConfig config;
  std::shared_ptr<JwksSource> jwks;
};

enum class JwtError : std::uint8_t {
  Malformed,
  UnknownKey,
  BadAlgorithm,
  BadSignature,
  Expired,
  NotYetValid,
  WrongIssuer,
  WrongAudience,
  NoIdentity,
};
std::string_view jwt_error_text(JwtError e);

struct VerifiedToken {
  std::string address;                  // trimmed, lower-cased, contains "@"
  std::optional<std::uint64_t> auth_time;  // auth_time, else iat
};

// Strict base64url: trailing "=" removed, then the URL alphabet without padding.
std::optional<std::string> decode_b64url(std::string_view text);

std::expected<const Jwk*, JwtError> select_key(const Jwks& keys, std::string_view kid);
std::expected<void, JwtError> verify_es256(const Jwk& key, std::string_view input, std::string_view sig);
std::expected<void, JwtError> verify_rs256(const Jwk& key, std::string_view input, std::string_view sig);
std::expected<VerifiedToken, JwtError> verify_jwt(std::string_view token, const Jwks& keys,
                                                  const OauthConfig& config, std::uint64_t now);

// SASL XOAUTH2 and OAUTHBEARER client responses (base64): (user, token).
struct SaslBearer {
  std::string user;   // trimmed, lower-cased
  std::string token;  // trimmed
  friend bool operator==(const SaslBearer&, const SaslBearer&) = default;
};
std::optional<SaslBearer> parse_sasl_bearer(std::string_view mechanism, std::string_view response);
std::optional<SaslBearer> parse_xoauth2(std::string_view bytes);
std::optional<SaslBearer> parse_oauthbearer(std::string_view bytes);

}  // namespace mirvak::auth
