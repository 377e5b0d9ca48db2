/*
 * Turns a P-256 private key into what an ACME account needs: its public JWK, the thumbprint hashed
 * from that JWK, the DNS challenge value hashed from the thumbprint, and signed request bodies.
 * Both ways of making a key end in from_pkcs8, which admits only P-256 keys and stores the public
 * point in a fixed layout that jwk_json slices by offset. The key is not changed after loading,
 * and copies of an AccountKey share it. OpenSSL does the signing, and its DER signature is then
 * recoded to the fixed-width form that JWS requires.
 */
#include "acme/jose.hpp"

#include "core/bytes.hpp"
#include "core/crypto.hpp"

#include <boost/json.hpp>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace mirvak::acme {

namespace json = boost::json;

// Encodes as ordinary base64, then drops the padding and swaps the two characters that are special
// in URLs. "{}" encodes to "e30=" and comes out as "e30".
std::string b64u(std::string_view bytes) {
  std::string s = core::base64_encode(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return s;
}

// Owns pkey and frees it once, when the last AccountKey sharing it goes. It must not be copied,
// since both copies would free the same key.
struct AccountKey::Impl {
  EVP_PKEY* pkey = nullptr;
  std::string pub;  // 65 bytes: 04 || X || Y
  ~Impl() { EVP_PKEY_free(pkey); }
};

std::expected<AccountKey, std::string> AccountKey::from_pkcs8(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  if (!info) return std::unexpected("load account key (bad PKCS#8)");
  EVP_PKEY* pkey = EVP_PKCS82PKEY(info);
  PKCS8_PRIV_KEY_INFO_free(info);
  // Impl takes the key before it is tested, so each early return below frees it; freeing a null
  // key does nothing.
  auto impl = std::make_shared<Impl>();
  impl->pkey = pkey;
  if (!pkey || EVP_PKEY_get_base_id(pkey) != EVP_PKEY_EC) return std::unexpected("load account key (bad PKCS#8)");
  char group[64] = {0};
  std::size_t glen = 0;
  // Being an EC key is not enough: ES256 is tied to P-256, which OpenSSL names prime256v1, so
  // other curves are refused.
  if (EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &glen) != 1 ||
      std::string_view(group, glen) != "prime256v1")
    return std::unexpected("load account key (bad PKCS#8)");
  unsigned char buf[133];
  std::size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, buf, sizeof buf, &len) != 1)
    return std::unexpected("unexpected public key encoding");
  // Only the uncompressed point passes: one byte 04 and two coordinates of 32 bytes, 65 in all.
  // jwk_json relies on these offsets.
  if (len != 65 || buf[0] != 0x04) return std::unexpected("unexpected public key encoding");
  impl->pub.assign(reinterpret_cast<const char*>(buf), len);
  AccountKey k;
  k.impl_ = std::move(impl);
  return k;
}

// The new key is written out as PKCS#8 and loaded again, so it passes the same checks as a key
// read from disk, and the returned document is known to load.
std::expected<std::pair<AccountKey, std::string>, std::string> AccountKey::generate() {
  EVP_PKEY* pkey = EVP_EC_gen("P-256");
  if (!pkey) return std::unexpected("generate account key");
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(pkey);
  EVP_PKEY_free(pkey);
  if (!info) return std::unexpected("generate account key");
  unsigned char* out = nullptr;
  const int n = i2d_PKCS8_PRIV_KEY_INFO(info, &out);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (n <= 0) return std::unexpected("generate account key");
  std::string der(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
  // OpenSSL allocated this buffer and it holds the private key, so it is wiped as it is freed. The
  // copy in der goes to the caller.
  OPENSSL_clear_free(out, static_cast<std::size_t>(n));
  auto key = from_pkcs8(der);
  if (!key) return std::unexpected(key.error());
  return std::pair{std::move(*key), std::move(der)};
}

// The thumbprint hashes these exact bytes, so the member order and the lack of spaces must not
// change. Coordinates keep their leading zeros, so each is always 32 bytes, or 43 characters.
std::string AccountKey::jwk_json() const {
  const std::string_view pub(impl_->pub);
  return "{\"crv\":\"P-256\",\"kty\":\"EC\",\"x\":\"" + b64u(pub.substr(1, 32)) + "\",\"y\":\"" +
         b64u(pub.substr(33, 32)) + "\"}";
}

std::string AccountKey::thumbprint() const { return b64u(core::sha256(jwk_json())); }

std::string AccountKey::dns01_txt(std::string_view token) const {
  std::string auth(token);
  auth += '.';
  auth += thumbprint();
  return b64u(core::sha256(auth));
}

namespace {

std::string quoted(std::string_view s) { return json::serialize(json::string(s)); }

}  // namespace

std::expected<std::string, std::string> AccountKey::jws(std::string_view url, std::string_view nonce,
                                                        std::optional<std::string_view> payload,
                                                        std::optional<std::string_view> kid) const {
  std::string header = "{\"alg\":\"ES256\",";
  // The kid names an account the authority already knows; without one, the public key itself must
  // travel in the header.
  if (kid)
    header += "\"kid\":" + quoted(*kid) + ",";
  else
    header += "\"jwk\":" + jwk_json() + ",";
  header += "\"nonce\":" + quoted(nonce) + ",\"url\":" + quoted(url) + "}";
  const std::string protected_b64 = b64u(header);
  // An absent payload becomes an empty string, which is how ACME marks a signed fetch; it differs
  // from an empty JSON object, which encodes to "e30".
  const std::string payload_b64 = payload ? b64u(*payload) : std::string();
  const std::string input = protected_b64 + "." + payload_b64;

  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (!md) return std::unexpected("sign");
  // A DER signature for P-256 takes at most 72 bytes. der_len goes in as the capacity and comes
  // back as the length used, which varies between signatures.
  std::string der(80, '\0');
  std::size_t der_len = der.size();
  const bool ok = EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, impl_->pkey) == 1 &&
                  EVP_DigestSign(md, reinterpret_cast<unsigned char*>(der.data()), &der_len,
                                 reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(md);
  if (!ok) return std::unexpected("sign");
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_len));
  if (!sig) return std::unexpected("sign");
  unsigned char raw[64];
  // JWS wants r and s as 32 bytes each, while DER drops leading zeros. An r that fits in 31 bytes
  // is therefore written with a zero byte in front.
  const bool fixed = BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw, 32) == 32 &&
                     BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw + 32, 32) == 32;
  ECDSA_SIG_free(sig);
  if (!fixed) return std::unexpected("sign");
  const std::string signature = b64u(std::string_view(reinterpret_cast<const char*>(raw), 64));
  return "{\"payload\":" + quoted(payload_b64) + ",\"protected\":" + quoted(protected_b64) +
         ",\"signature\":" + quoted(signature) + "}";
}

}  // namespace mirvak::acme
