// S/MIME certificates of the key ring: the checks an uploaded certificate
// passes (one RSA certificate of at least 2048 bits, usable for encryption
// and for mail, inside its dates), the recognisers of private material, and
// CMS enveloped data to a list of certificates (OpenSSL).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "p11/keys.hpp"

typedef struct x509_st X509;

namespace mirvak::p11::smime {

// A parsed certificate, shared.
using Cert = std::shared_ptr<X509>;

// One PEM certificate; the decoder's description on failure.
std::expected<Cert, std::string> read_pem(std::string_view text);

struct Checked {
  std::int64_t not_after_ms = 0;
  std::string fingerprint;  // SHA-256 of the DER, upper-case hex
  std::optional<std::string> label;
};
std::expected<Checked, KeyError> validate(std::string_view text);
// The same at the given time (milliseconds since the epoch).
std::expected<Checked, KeyError> validate_at(std::string_view text, std::int64_t now);

// Some PEM block of the text is labelled as a private key (any kind, any case).
bool carries_pem_private_key(std::string_view text);
// The text without white space is base64 of data holding the PKCS #12 marker.
bool looks_like_pkcs12(std::string_view text);

// ContentInfo(EnvelopedData) DER: one RSA PKCS #1 v1.5 key transport per
// certificate (issuer and serial number), AES-256-CBC content.
std::expected<std::string, KeyError> encrypt_cms(const std::vector<Cert>& certs, std::string_view message);

// The same for certificates whose RSA key was already checked.
std::expected<std::string, KeyError> encrypt_cms_checked(const std::vector<Cert>& certs, std::string_view message);
// The stored certificates of an S/MIME recipient set, read and checked
// (Invalid "stored certificate: ..." for one that does not read).
std::expected<std::vector<Cert>, KeyError> stored_certificates(const std::vector<UserKey>& keys);

// The certificate's RSA key is readable (Invalid / Unusable otherwise).
std::expected<void, KeyError> rsa_public_key(const Cert& cert);

// DER bytes are CMS enveloped (or authenticated-enveloped) data with a key
// transport recipient for one of the certificates.
bool enveloped_for(std::string_view der, const std::vector<Cert>& certs);

}  // namespace mirvak::p11::smime
