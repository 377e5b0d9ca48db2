#include "core/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace mirvak::core {
namespace {

std::string digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) {
    std::fputs("fatal: digest computation failed\n", stderr);
    std::abort();
  }
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), out, &len) == nullptr) {
    std::fputs("fatal: HMAC computation failed\n", stderr);
    std::abort();
  }
  return std::string(reinterpret_cast<char*>(out), len);
}

// SHA-256 fetched from the default provider once, not at every digest
// (EVP_sha256() is fetched anew by each digest computation); the built-in
// method should the fetch fail.
const EVP_MD* sha256_md() {
  static const EVP_MD* const md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    return fetched ? fetched : EVP_sha256();
  }();
  return md;
}

}  // namespace

std::string sha256(std::string_view data) { return digest(sha256_md(), data); }
// SHA-1 on the stack: EVP_sha1() is fetched from the provider store at every
// digest, under the store's lock shared by every thread (an absent name's
// NSEC3 proofs take three digests per query). Deprecated in OpenSSL 3 like
// the SHA-256 functions below, same bytes; the EVP path should they fail.
std::string sha1(std::string_view data) {
  unsigned char out[SHA_DIGEST_LENGTH];
  SHA_CTX ctx;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  const bool done = SHA1_Init(&ctx) == 1 && SHA1_Update(&ctx, data.data(), data.size()) == 1 && SHA1_Final(out, &ctx) == 1;
#pragma GCC diagnostic pop
  if (!done) return digest(EVP_sha1(), data);
  return std::string(reinterpret_cast<char*>(out), sizeof out);
}
// HMAC-SHA-256 (RFC 2104) over SHA-256's own functions on the stack: the
// one-shot HMAC() fetches the MAC and its digest from the provider at every
// call (some 20 us under a few threads at once, where the four blocks of
// hashing of a short message take about one). OpenSSL 3 marks these
// functions deprecated in favour of the fetched EVP methods, which are what
// cost here; they stay available and give the same bytes (the test compares
// both ways).
std::string hmac_sha256(std::string_view key, std::string_view data) {
  constexpr std::size_t kBlock = SHA256_CBLOCK;
  unsigned char k[kBlock] = {};
  unsigned char pad[kBlock];
  unsigned char inner[SHA256_DIGEST_LENGTH];
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256_CTX ctx;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  // A key longer than a block is its digest.
  bool done = true;
  if (key.size() > kBlock)
    done = SHA256_Init(&ctx) == 1 && SHA256_Update(&ctx, key.data(), key.size()) == 1 && SHA256_Final(k, &ctx) == 1;
  else if (!key.empty())
    std::memcpy(k, key.data(), key.size());
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = static_cast<unsigned char>(k[i] ^ 0x36);
  done = done && SHA256_Init(&ctx) == 1 && SHA256_Update(&ctx, pad, kBlock) == 1 &&
         SHA256_Update(&ctx, data.data(), data.size()) == 1 && SHA256_Final(inner, &ctx) == 1;
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = static_cast<unsigned char>(k[i] ^ 0x5c);
  done = done && SHA256_Init(&ctx) == 1 && SHA256_Update(&ctx, pad, kBlock) == 1 &&
         SHA256_Update(&ctx, inner, sizeof inner) == 1 && SHA256_Final(out, &ctx) == 1;
#pragma GCC diagnostic pop
  OPENSSL_cleanse(k, sizeof k);
  OPENSSL_cleanse(pad, sizeof pad);
  OPENSSL_cleanse(inner, sizeof inner);
  OPENSSL_cleanse(&ctx, sizeof ctx);
  if (!done) return hmac(EVP_sha256(), key, data);
  return std::string(reinterpret_cast<char*>(out), sizeof out);
}
std::string hmac_sha1(std::string_view key, std::string_view data) { return hmac(EVP_sha1(), key, data); }

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), sha256_md(), nullptr) != 1) {
    std::fputs("fatal: SHA-256 initialisation failed\n", stderr);
    std::abort();
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(std::string_view data) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}

std::string Sha256::finish() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (n != 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    std::fputs("fatal: the random source failed\n", stderr);
    std::abort();
  }
  return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string openssl_error(std::string_view fallback) {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

}  // namespace mirvak::core
