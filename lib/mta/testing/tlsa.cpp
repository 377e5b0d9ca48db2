/*
 * Computes the digest by which a TLSA record pins a certificate's public key.
 */
#include "mta/testing/tlsa.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>

namespace mirvak::mta::testing {

// i2d_X509_PUBKEY encodes the whole SubjectPublicKeyInfo, algorithm included, and allocates `der`,
// hence OPENSSL_free. The result is 32 raw bytes that may contain zeros.
std::string spki_sha256(const std::string& cert_file) {
  FILE* f = std::fopen(cert_file.c_str(), "r");
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  unsigned char* der = nullptr;
  int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  unsigned char md[32];
  unsigned int md_len = 0;
  EVP_Digest(der, static_cast<std::size_t>(len), md, &md_len, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  X509_free(cert);
  return std::string(reinterpret_cast<char*>(md), md_len);
}

}  // namespace mirvak::mta::testing
