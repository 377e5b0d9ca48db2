// The ACME account key (ECDSA P-256, "ES256"), its JSON Web Key and
// thumbprint, the flattened JWS of every signed request, and the dns-01
// challenge value. No input or output: the caller reads and writes the key
// file (an unencrypted PKCS#8 document in DER).
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace mirvak::acme {

// Unpadded base64url.
std::string b64u(std::string_view bytes);

class AccountKey {
 public:
  // Errors: "load account key (bad PKCS#8)", "unexpected public key encoding".
  static std::expected<AccountKey, std::string> from_pkcs8(std::string_view der);
  // A new key and its PKCS#8 document; error "generate account key".
  static std::expected<std::pair<AccountKey, std::string>, std::string> generate();

  // {"crv":"P-256","kty":"EC","x":"…","y":"…"}
  std::string jwk_json() const;
  // RFC 7638 thumbprint, base64url (43 characters).
  std::string thumbprint() const;
  // The flattened JWS {"payload":…,"protected":…,"signature":…}. Without
  // kid the protected header carries the JWK. Error "sign".
  std::expected<std::string, std::string> jws(std::string_view url, std::string_view nonce,
                                              std::optional<std::string_view> payload,
                                              std::optional<std::string_view> kid) const;
  // b64u(SHA-256(token "." thumbprint)).
  std::string dns01_txt(std::string_view token) const;

  // The key pair is never shown.
  std::string debug() const { return "AccountKey"; }

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

}  // namespace mirvak::acme
