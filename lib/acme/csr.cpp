/*
 * Builds certificate signing requests and self-signed placeholder certificates with OpenSSL, and
 * checks that a certificate belongs to a private key. Both builders turn the DNS names into one
 * subject alternative name extension, sign as the last change to the object, and return the
 * private key as PKCS#8 PEM beside the result. A request uses a fresh P-256 key or the first
 * private key found in PEM text, while a placeholder gets a fresh one. Failures come back as text,
 * often taken from OpenSSL's per-thread error queue, so steps whose errors are handled here clear
 * that queue to keep stale entries out of later messages.
 */
#include "acme/csr.hpp"

#include "core/bytes.hpp"
#include "core/crypto.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace mirvak::acme::csr {

namespace {

// Returned both for a private key under another label and for a PRIVATE KEY block that does not
// decode.
constexpr std::string_view kReuseKeyHelp =
    "reuse key: the key to reuse must be a PKCS#8 private key (PEM label PRIVATE KEY); keys in SEC1 form "
    "(PEM label EC PRIVATE KEY) or PKCS#1 form cannot be loaded for signing. Convert it once, keeping the key, "
    "with: openssl pkcs8 -topk8 -nocrypt -in old.key -out new.key";

std::string ssl_error() { return core::openssl_error("unknown error"); }

// Lets Pkey free the key on each early return.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Encodes the key as unencrypted PKCS#8. An empty string means failure, which callers must check.
// The OpenSSL buffer is wiped as it is freed because it holds the private key.
std::string pkcs8_der(EVP_PKEY* key) {
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
  if (!info) return {};
  unsigned char* out = nullptr;
  const int n = i2d_PKCS8_PRIV_KEY_INFO(info, &out);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (n <= 0) return {};
  std::string der(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
  OPENSSL_clear_free(out, static_cast<std::size_t>(n));
  return der;
}

// The SAN extension value "DNS:a,DNS:b"; names with characters that would
// change its meaning are refused.
std::expected<std::string, std::string> san_text(const std::vector<std::string>& names) {
  std::string san;
  for (const auto& n : names) {
    // The length 5 is given explicitly because the set contains a NUL, which would otherwise end
    // it before the space. A comma would begin another entry, and a NUL would cut the text short
    // where it is passed on as a C string.
    if (n.empty() || n.find_first_of(std::string_view(",\r\n\0 ", 5)) != std::string::npos)
      return std::unexpected("not a DNS name: \"" + n + "\"");
    if (!san.empty()) san += ',';
    san += "DNS:" + n;
  }
  return san;
}

// One decoded block: the label from its BEGIN line and the bytes between the markers. PEM header
// lines are not kept.
struct PemBlock {
  std::string label;
  std::string der;
};

// Every PEM block of the text, in order; an error when a block is broken.
std::expected<std::vector<PemBlock>, std::string> pem_blocks(std::string_view text) {
  std::vector<PemBlock> out;
  // The BIO reads the caller's text in place without copying it, so the text must stay valid until
  // the BIO is freed.
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (!bio) return std::unexpected("out of memory");
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) {
      // Read before the queue is cleared, as this code tells the normal end from a broken block.
      const unsigned long e = ERR_peek_last_error();
      ERR_clear_error();
      BIO_free(bio);
      // No further BEGIN line is how OpenSSL reports the end of the text. Text without any block
      // therefore gives an empty list, not an error.
      if (ERR_GET_REASON(e) == PEM_R_NO_START_LINE || e == 0) return out;
      char buf[256];
      ERR_error_string_n(e, buf, sizeof buf);
      return std::unexpected(std::string(buf));
    }
    out.push_back({name, std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len))});
    OPENSSL_free(name);
    OPENSSL_free(header);
    // The block may be a private key, so its buffer is wiped as well as freed.
    OPENSSL_clear_free(data, static_cast<std::size_t>(len));
  }
}

}  // namespace

std::string pem_wrap(std::string_view label, std::string_view der) {
  const std::string b64 = core::base64_encode(der);
  std::string out = "-----BEGIN " + std::string(label) + "-----\n";
  // The last append takes what is left: 68 characters give one line of 64 and one of 4. Empty
  // input gives no line at all.
  for (std::size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64);
    out += '\n';
  }
  out += "-----END " + std::string(label) + "-----\n";
  return out;
}

std::expected<CertRequest, std::string> generate_with_key(const std::vector<std::string>& names,
                                                          std::optional<std::string_view> key_pem) {
  // Checked before the key, so an empty list is reported even when the key is unusable too.
  if (names.empty()) return std::unexpected("no dns names for CSR");
  Pkey key;
  if (key_pem) {
    auto blocks = pem_blocks(*key_pem);
    if (!blocks) return std::unexpected("reuse key pem: " + blocks.error());
    // Points into the block list, so it is valid only within this branch.
    const PemBlock* found = nullptr;
    for (const auto& b : *blocks)
      if (b.label.find("PRIVATE KEY") != std::string::npos) {
        found = &b;
        break;
      }
    if (!found) return std::unexpected("reuse key: no private key in PEM");
    if (found->label != "PRIVATE KEY") return std::unexpected(std::string(kReuseKeyHelp));
    const auto* p = reinterpret_cast<const unsigned char*>(found->der.data());
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(found->der.size()));
    if (info) {
      // The new key is separate from the decoded structure, which is freed on its own.
      key.reset(EVP_PKCS82PKEY(info));
      PKCS8_PRIV_KEY_INFO_free(info);
    }
    ERR_clear_error();
    if (!key) return std::unexpected(std::string(kReuseKeyHelp));
  } else {
    key.reset(EVP_EC_gen("P-256"));
    if (!key) return std::unexpected("keygen: " + ssl_error());
  }
  auto san = san_text(names);
  if (!san) return std::unexpected("params: " + san.error());

  X509_REQ* req = X509_REQ_new();
  if (!req) return std::unexpected("csr: " + ssl_error());
  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> guard(req, X509_REQ_free);
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  // The names become a single extension, in their given order and with duplicates kept.
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san->c_str());
  if (!ext) {
    // The stack is still empty here. Once the extension is pushed, the stack owns it and
    // sk_X509_EXTENSION_pop_free releases both.
    sk_X509_EXTENSION_free(exts);
    return std::unexpected("params: " + ssl_error());
  }
  sk_X509_EXTENSION_push(exts, ext);
  // Version 0 encodes v1. Signing comes last because the signature covers the key and extensions
  // set before it, and it returns a length, hence the test for more than 0. No subject is set, so
  // it stays empty.
  const bool ok = X509_REQ_set_version(req, 0) == 1 && X509_REQ_set_pubkey(req, key.get()) == 1 &&
                  X509_REQ_add_extensions(req, exts) == 1 && X509_REQ_sign(req, key.get(), EVP_sha256()) > 0;
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  if (!ok) return std::unexpected("csr: " + ssl_error());
  unsigned char* out = nullptr;
  const int n = i2d_X509_REQ(req, &out);
  if (n <= 0) return std::unexpected("csr: " + ssl_error());
  CertRequest result;
  result.der.assign(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  // Exported for a reused key too, so the caller gets the matching key in the same form either
  // way.
  const std::string kder = pkcs8_der(key.get());
  if (kder.empty()) return std::unexpected("csr: " + ssl_error());
  result.key_pem = pem_wrap("PRIVATE KEY", kder);
  return result;
}

// Returns the certificate PEM first and its private key PEM second.
std::expected<std::pair<std::string, std::string>, std::string> self_signed(const std::vector<std::string>& names) {
  if (names.empty()) return std::unexpected("no dns names for self-signed cert");
  auto san = san_text(names);
  if (!san) return std::unexpected("self-signed: " + san.error());
  Pkey key(EVP_EC_gen("P-256"));
  if (!key) return std::unexpected("self-signed: " + ssl_error());
  X509* cert = X509_new();
  if (!cert) return std::unexpected("self-signed: " + ssl_error());
  std::unique_ptr<X509, decltype(&X509_free)> guard(cert, X509_free);
  const std::string serial = core::random_bytes(16);
  BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(serial.data()), 16, nullptr);
  // Below 2^127 the serial fits in 16 DER bytes; with the top bit set, DER would need an extra
  // leading zero byte.
  BN_clear_bit(bn, 127);  // positive
  ASN1_INTEGER* sn = BN_to_ASN1_INTEGER(bn, nullptr);
  BN_free(bn);
  X509_NAME* subject = X509_NAME_new();
  // X.509 limits a common name to 64 characters and OpenSSL refuses longer ones. The full name is
  // still in the alternative names.
  const std::string cn = names.front().substr(0, 64);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                             -1, 0);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is both issuer and subject, as it signs itself.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  // Version 2 encodes v3, which extensions require. Validity starts an hour in the past, to allow
  // for clocks that run behind, and ends 90 days from now.
  bool ok = X509_set_version(cert, 2) == 1 && sn && X509_set_serialNumber(cert, sn) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(cert), -3600) && X509_gmtime_adj(X509_getm_notAfter(cert), 90L * 86400) &&
            X509_set_subject_name(cert, subject) == 1 && X509_set_issuer_name(cert, subject) == 1 &&
            X509_set_pubkey(cert, key.get()) == 1;
  // The setters above store copies, so the serial and the name are freed here whether or not they
  // succeeded.
  ASN1_INTEGER_free(sn);
  X509_NAME_free(subject);
  if (ok) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san->c_str());
    ok = ext && X509_add_ext(cert, ext, -1) == 1;
    // X509_add_ext also adds a copy, so this one is freed on both outcomes.
    X509_EXTENSION_free(ext);
  }
  if (!ok || X509_sign(cert, key.get(), EVP_sha256()) <= 0) return std::unexpected("self-signed: " + ssl_error());
  unsigned char* out = nullptr;
  const int n = i2d_X509(cert, &out);
  if (n <= 0) return std::unexpected("self-signed: " + ssl_error());
  std::string der(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  const std::string kder = pkcs8_der(key.get());
  if (kder.empty()) return std::unexpected("self-signed: " + ssl_error());
  return std::pair{pem_wrap("CERTIFICATE", der), pem_wrap("PRIVATE KEY", kder)};
}

// Compares only the first certificate in the chain text, so the leaf must come first. Success
// means the public keys match; names, dates and the rest of the chain are not looked at.
std::expected<void, std::string> chain_matches_key(std::string_view chain_pem, std::string_view key_pem) {
  BIO* cb = BIO_new_mem_buf(chain_pem.data(), static_cast<int>(chain_pem.size()));
  X509* leaf = cb ? PEM_read_bio_X509(cb, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(cb);
  ERR_clear_error();
  if (!leaf) return std::unexpected("the chain holds no readable certificate");
  std::unique_ptr<X509, decltype(&X509_free)> lg(leaf, X509_free);
  BIO* kb = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  // This reader also takes the older EC and RSA labels, so a key can pass here that
  // generate_with_key would refuse to reuse.
  EVP_PKEY* key = kb ? PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(kb);
  ERR_clear_error();
  if (!key) return std::unexpected("the private key cannot be read");
  Pkey kg(key);
  if (X509_check_private_key(leaf, key) != 1) {
    ERR_clear_error();
    return std::unexpected("the certificate does not carry the public key of the private key");
  }
  return {};
}

}  // namespace mirvak::acme::csr
