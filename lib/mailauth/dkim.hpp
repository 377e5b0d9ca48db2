// DKIM: canonicalization, signing (RSA-SHA256, Ed25519-SHA256) and
// verification of every DKIM-Signature field of a message.
#pragma once

#include "mailauth/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirvak::net {
class Resolver;
}

namespace mirvak::mailauth {

// The header fields every signer signs, in this order.
inline constexpr std::string_view kSignedHeaders[] = {"From", "To", "Cc", "Subject", "Date",
                                                      "Message-ID", "MIME-Version", "Content-Type"};

enum class Canon : std::uint8_t { Simple, Relaxed };

// Canonical forms (CR LF line ends expected).
std::string canon_header(std::string_view field, Canon canon);  // one whole field, without its final CR LF; result ends in CR LF
std::string canon_body(std::string_view body, Canon canon);

// A tag=value list; nullopt when malformed (duplicate tags, missing '=').
std::optional<std::vector<std::pair<std::string, std::string>>> parse_tags(std::string_view text);

class PrivateKey;  // OpenSSL key, opaque here

enum class SignAlgorithm : std::uint8_t { RsaSha256, Ed25519Sha256 };

// A DKIM signer with fixed domain, selector, algorithm and relaxed/relaxed
// canonicalization over kSignedHeaders. Immutable; share it freely.
class DkimSigner {
 public:
  // The first private-key block of the PEM text (other blocks skipped).
  // RSA keys (PKCS#8 or PKCS#1) give rsa-sha256, Ed25519 keys ed25519-sha256.
  static std::expected<DkimSigner, MailAuthError> from_pem(std::string_view pem, std::string domain,
                                                           std::string selector);
  // The complete DKIM-Signature field, ending in CR LF; `now` is the t= value.
  std::expected<std::string, MailAuthError> signature_header(std::string_view message, std::int64_t now) const;
  std::expected<std::string, MailAuthError> signature_header(std::string_view message) const;
  // The signature field followed by the unchanged message.
  std::expected<std::string, MailAuthError> sign(std::string_view message) const;
  SignAlgorithm algorithm() const { return algorithm_; }
  const std::string& domain() const { return domain_; }
  const std::string& selector() const { return selector_; }

  // Signs data (already the header-hash input) with the key; for ARC too.
  std::expected<std::string, MailAuthError> sign_data(std::string_view data) const;

 private:
  std::shared_ptr<PrivateKey> key_;
  SignAlgorithm algorithm_ = SignAlgorithm::RsaSha256;
  std::string domain_, selector_;
};

// RSA-SHA256 signer: refuses every key that is not RSA.
class DkimSignerRsa {
 public:
  static std::expected<DkimSignerRsa, MailAuthError> from_pkcs8_pem(std::string_view pem, std::string domain,
                                                                    std::string selector);
  std::expected<std::string, MailAuthError> signature_header(std::string_view message) const {
    return inner_.signature_header(message);
  }
  std::expected<std::string, MailAuthError> sign(std::string_view message) const { return inner_.sign(message); }
  const DkimSigner& signer() const { return inner_; }

 private:
  explicit DkimSignerRsa(DkimSigner s) : inner_(std::move(s)) {}
  DkimSigner inner_;
};

enum class DkimResult : std::uint8_t { Pass, Fail, Neutral, None, TempError, PermError };
std::string_view to_string(DkimResult r);

struct DkimOutcome {
  DkimResult result = DkimResult::None;
  std::optional<std::string> domain;    // d=, when the field parses
  std::optional<std::string> selector;  // s=
  std::string reason;
};

struct DkimVerifyOptions {
  std::size_t max_signatures = 10;  // further fields are not checked
  std::int64_t now = -1;            // Unix seconds; -1 = the clock
};

// Verifies every DKIM-Signature field of the raw message (CR LF line ends).
// One outcome per field checked, in field order; empty when unsigned.
boost::asio::awaitable<std::vector<DkimOutcome>> verify_dkim(std::string_view message, net::Resolver& resolver,
                                                             DkimVerifyOptions options = {});

// Internal pieces, shared with the ARC code.
namespace detail {
struct Field {
  std::string_view name;
  std::string_view raw;  // the whole field without its final CR LF
};
std::vector<Field> header_fields(std::string_view message, std::size_t* body_start);
// Fields named in `names`, each picked bottom-up once, canonicalized.
std::string select_headers(const std::vector<Field>& fields, const std::vector<std::string>& names, Canon canon);
// The field with its b= value removed.
std::string without_b(std::string_view raw_field);
bool verify_signature(std::string_view key_record_p, bool ed25519, std::string_view data, std::string_view sig);
// A key record (selector._domainkey.domain TXT).
struct KeyRecord {
  std::string key;             // decoded p=; empty: revoked
  std::string type;            // k=, "rsa" by default
  bool sha256_allowed = true;  // h= absent or listing sha256
  bool strict = false;         // t=s: i= must not be a subdomain of d=
};
// One TXT text as a key record, or why it is not a valid one.
std::expected<KeyRecord, std::pair<DkimResult, std::string>> parse_key_record(std::string_view text);
// The key record of selector s in domain d (the first valid one of several),
// or the result and reason it ends in.
boost::asio::awaitable<std::expected<KeyRecord, std::pair<DkimResult, std::string>>> fetch_key(
    net::Resolver& resolver, std::string d, std::string s, bool ed25519);
// One DKIM-Signature field (arc = false) or ARC-Message-Signature field (arc = true).
boost::asio::awaitable<DkimOutcome> verify_one(std::string_view message, const std::vector<Field>& fields,
                                               std::size_t body_start, const Field& sigfield,
                                               net::Resolver& resolver, std::int64_t now, bool arc);
}  // namespace detail

}  // namespace mirvak::mailauth
