// The certificate signing request that finalizes an order (reusing the key
// in service when it can, so a DANE TLSA record pinned to it survives
// renewal), the self-signed placeholder served until the first issuance,
// and PEM framing.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirvak::acme::csr {

struct CertRequest {
  std::string key_pem;  // PKCS#8, "PRIVATE KEY" label
  std::string der;      // PKCS#10 request
};

// Empty subject, one DNS subject alternative name per name (in order), a
// reused PKCS#8 key or a new ECDSA P-256 key, signed with SHA-256.
std::expected<CertRequest, std::string> generate_with_key(const std::vector<std::string>& names,
                                                          std::optional<std::string_view> key_pem);

// A self-signed certificate for the names with a new P-256 key:
// (certificate PEM, key PEM).
std::expected<std::pair<std::string, std::string>, std::string> self_signed(const std::vector<std::string>& names);

// RFC 7468 framing: 64-character base64 lines, LF line ends.
std::string pem_wrap(std::string_view label, std::string_view der);

// Whether the first certificate of the chain carries the public key of the
// private key in key_pem; the error says what could not be read or that
// they differ.
std::expected<void, std::string> chain_matches_key(std::string_view chain_pem, std::string_view key_pem);

}  // namespace mirvak::acme::csr
