// The TLS policy of every listener this system serves (the mail listeners,
// HTTPS, the link downloads, the cell and zone feeds): TLS 1.2 at least;
// under TLS 1.2 only forward-secret AEAD suites (ECDHE key exchange with
// AES-GCM or ChaCha20-Poly1305), in the server's order; TLS 1.3's suites are
// all of that kind and keep the library's list.
#pragma once

#include <openssl/ssl.h>

#include <string>

namespace mirvak::net {

inline constexpr const char* kTls12ServerCiphers = "ECDHE+AESGCM:ECDHE+CHACHA20";

// Applies the policy to a server context; false (and the library's error
// queue) when the library takes none of the suites.
inline bool apply_server_tls_policy(SSL_CTX* ctx) {
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return false;
  if (SSL_CTX_set_cipher_list(ctx, kTls12ServerCiphers) != 1) return false;
  SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
  return true;
}

}  // namespace mirvak::net
