/*
 * Reads X.509 certificates, decides whether an uploaded one can serve as an S/MIME key, and builds
 * and recognises CMS enveloped data with OpenSSL. An upload passes through validate, which
 * supplies the clock, to validate_at, which ends with a trial run of encrypt_cms. Stored keys take
 * a shorter path: stored_certificates reads them and checks their keys, caching per thread, and
 * encrypt_cms_checked then encrypts without repeating that check, so its input must already have
 * passed rsa_public_key. enveloped_for works on finished data and only compares recipients.
 */
#include "p11/smime.hpp"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include <ctime>
#include <limits>
#include <unordered_map>

#include "core/bytes.hpp"
#include "core/crypto.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"

namespace mirvak::p11::smime {

namespace {

std::string ssl_error() { return core::openssl_error("unknown error"); }

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

// Milliseconds since 1970. An unreadable time gives 0, which validate_at takes as long expired
// when it is the end date.
std::int64_t asn1_ms(const ASN1_TIME* t) {
  std::tm tm{};
  // The null test has to come first: ASN1_TIME_to_tm fills in the current time for a null pointer.
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return 0;
  // timegm on the broken-down UTC time; years beyond the range saturate.
  const std::int64_t secs = static_cast<std::int64_t>(timegm(&tm));
  // Tested before multiplying, since the product would overflow. A saturated end date is one that
  // now cannot exceed.
  if (secs > std::numeric_limits<std::int64_t>::max() / 1000) return std::numeric_limits<std::int64_t>::max();
  return secs * 1000;
}

// With buf null, i2d_X509 allocates the buffer itself, so it is copied and then released with
// OPENSSL_free. An empty result means the encoding failed.
std::string der_of(X509* x) {
  unsigned char* buf = nullptr;
  const int len = i2d_X509(x, &buf);
  if (len <= 0) return {};
  std::string out(reinterpret_cast<char*>(buf), static_cast<std::size_t>(len));
  OPENSSL_free(buf);
  return out;
}

// Picks a name to show for the certificate: the first e-mail address among the alternative names
// that is not blank, else the first CN of the subject, else the whole subject. "CN=Mail Key,O=Org"
// gives "Mail Key".
std::optional<std::string> label_of(X509* x) {
  if (auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr))) {
    std::optional<std::string> email;
    for (int i = 0; i < sk_GENERAL_NAME_num(names) && !email; ++i) {
      const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
      if (g->type != GEN_EMAIL) continue;
      const ASN1_IA5STRING* s = g->d.rfc822Name;
      std::string v(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<std::size_t>(ASN1_STRING_length(s)));
      std::string trimmed(core::trim_white_space(v));
      if (!trimmed.empty()) email = std::move(trimmed);
    }
    // The address was copied into a string, so it outlives the list freed here.
    GENERAL_NAMES_free(names);
    if (email) return email;
  }
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio) return std::nullopt;
  // Clearing ASN1_STRFLGS_ESC_MSB lets non-ASCII letters come out as UTF-8 and not as backslash
  // escapes.
  X509_NAME_print_ex(bio.get(), X509_get_subject_name(x), 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  // BIO_get_mem_data only points into the BIO's own memory, hence the copy.
  std::string subject(data ? data : "", n > 0 ? static_cast<std::size_t>(n) : 0);
  std::string_view rest = subject;
  while (true) {
    const auto comma = rest.find(',');
    std::string_view piece = core::trim_white_space(rest.substr(0, comma));
    // The size test passes over an empty "CN=".
    if (piece.size() > 3 && piece.starts_with("CN=")) return std::string(piece.substr(3));
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  if (!subject.empty()) return subject;
  return std::nullopt;
}

}  // namespace

std::expected<Cert, std::string> read_pem(std::string_view text) {
  Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return std::unexpected(ssl_error());
  // Reads the first certificate block and skips text before it; later blocks go unnoticed, which
  // is why validate_at counts them itself.
  X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
  if (!x) return std::unexpected(ssl_error());
  return Cert(x, X509_free);
}

// Encodes the certificate's public key and decodes it afresh, so a key OpenSSL cannot take in
// shows up here and not in the middle of an encryption.
std::expected<void, KeyError> rsa_public_key(const Cert& cert) {
  unsigned char* buf = nullptr;
  const int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert.get()), &buf);
  if (len <= 0) return std::unexpected(KeyError::invalid("public key does not re-encode: " + ssl_error()));
  // d2i_PUBKEY moves the pointer it is given; the copy keeps buf at the start of the allocation
  // for OPENSSL_free.
  const unsigned char* p = buf;
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, len);
  OPENSSL_free(buf);
  if (!key) return std::unexpected(KeyError::unusable("public key is not usable RSA: " + ssl_error()));
  const bool rsa = EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA;
  EVP_PKEY_free(key);
  if (!rsa) return std::unexpected(KeyError::unusable("public key is not usable RSA: not an RSA key"));
  return {};
}

std::expected<Checked, KeyError> validate(std::string_view text) {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 counts as 0.
  return validate_at(text, ms < 0 ? 0 : static_cast<std::int64_t>(ms));
}

// now is in milliseconds since 1970. The checks go from the block count to the key, its permitted
// use and the dates, and the first one that fails gives the message.
std::expected<Checked, KeyError> validate_at(std::string_view text, std::int64_t now) {
  std::size_t count = 0;
  // 27 is the length of the marker. A count of zero is left for read_pem to refuse.
  for (std::size_t at = text.find("-----BEGIN CERTIFICATE-----"); at != std::string_view::npos;
       at = text.find("-----BEGIN CERTIFICATE-----", at + 27))
    ++count;
  if (count > 1)
    return std::unexpected(KeyError::unusable(fmt::format(
        "that block contains {} certificates. Upload only your own certificate, not the issuing chain — nothing here "
        "builds or checks a chain.",
        count)));
  auto cert = read_pem(text);
  if (!cert) return std::unexpected(KeyError::invalid("not an X.509 certificate: " + cert.error()));
  X509* x = cert->get();
  const std::string der = der_of(x);
  if (der.empty()) return std::unexpected(KeyError::invalid("certificate does not re-encode: " + ssl_error()));

  ASN1_OBJECT* alg = nullptr;
  X509_PUBKEY_get0_param(&alg, nullptr, nullptr, nullptr, X509_get_X509_PUBKEY(x));
  // Tested ahead of rsa_public_key so that another kind of key is reported with its algorithm; the
  // final 1 in OBJ_obj2txt asks for the dotted number.
  if (!alg || OBJ_obj2nid(alg) != NID_rsaEncryption) {
    char oid[128] = "unknown";
    if (alg) OBJ_obj2txt(oid, sizeof oid, alg, 1);
    return std::unexpected(KeyError::unusable(fmt::format(
        "that certificate's key is {} , and this server can only encrypt to RSA certificates. Elliptic-curve S/MIME "
        "uses key agreement (RFC 5753), which is not implemented here.",
        oid)));
  }
  if (auto rsa = rsa_public_key(*cert); !rsa) return std::unexpected(std::move(rsa).error());
  const int bits = EVP_PKEY_get_bits(X509_get0_pubkey(x));
  // 2048 bits pass, 2047 do not.
  if (bits < 2048)
    return std::unexpected(
        KeyError::unusable(fmt::format("that certificate's RSA key is {} bits; {} is the minimum.", bits, 2048)));

  const std::uint32_t flags = X509_get_extension_flags(x);
  // Only a key usage extension that is present can restrict the key; a certificate without one
  // passes on. Either of the two encipherment bits is enough.
  if ((flags & EXFLAG_KUSAGE) != 0 && (flags & EXFLAG_INVALID) == 0) {
    const std::uint32_t ku = X509_get_key_usage(x);
    if ((ku & (KU_KEY_ENCIPHERMENT | KU_DATA_ENCIPHERMENT)) == 0) {
      std::string text_out =
          "that certificate's key usage does not permit encryption — it is a signing certificate. Upload the "
          "encryption certificate instead.";
      if (ku & KU_KEY_AGREEMENT) text_out += " It permits key agreement, which needs RFC 5753 and is not implemented here.";
      return std::unexpected(KeyError::unusable(std::move(text_out)));
    }
  }
  if ((flags & EXFLAG_XKUSAGE) != 0 && (flags & EXFLAG_INVALID) == 0) {
    const std::uint32_t xku = X509_get_extended_key_usage(x);
    if ((xku & (XKU_SMIME | XKU_ANYEKU)) == 0)
      return std::unexpected(KeyError::unusable(
          "that certificate's extended key usage does not include e-mail protection, so its issuer did not intend it "
          "for mail (RFC 8551 §4.4.2)."));
  }
  const std::int64_t not_after = asn1_ms(X509_get0_notAfter(x));
  const std::int64_t not_before = asn1_ms(X509_get0_notBefore(x));
  // A certificate is still accepted at the exact millisecond of its end date.
  if (now > not_after)
    return std::unexpected(KeyError::unusable(
        "that certificate has expired. Upload the current one — an expired certificate is accepted for as long as it "
        "was uploaded valid, but a new upload has to be."));
  // 86400000 ms is 24 hours of tolerance: a certificate that starts in 23 hours is accepted, one
  // that starts in 25 is not.
  if (not_before > now + 86400000)
    return std::unexpected(
        KeyError::unusable("that certificate is not valid yet. Check the date on it, and on this machine."));
  // The output is thrown away. The run makes a certificate that CMS cannot encrypt to fail at
  // upload and not when the first message is to be sealed.
  auto probe = encrypt_cms({*cert}, "validation probe");
  if (!probe) return std::unexpected(std::move(probe).error());
  // The fingerprint is the SHA-256 of the DER form, 64 hex digits, so line breaks or text around
  // the PEM block do not change it.
  return Checked{not_after, core::ascii_upper(core::hex_encode(core::sha256(der))), label_of(x)};
}

// Looks at the labels alone and parses no block, so "RSA PRIVATE KEY" and "ENCRYPTED PRIVATE KEY"
// both match, as does a damaged key.
bool carries_pem_private_key(std::string_view text) {
  std::size_t at = text.find("-----BEGIN ");
  while (at != std::string_view::npos) {
    std::string_view piece = text.substr(at + 11);
    const auto next = piece.find("-----BEGIN ");
    // Cutting at the next block keeps a label without closing dashes from running into the one
    // after it.
    if (next != std::string_view::npos) piece = piece.substr(0, next);
    const auto end = piece.find("-----");
    const std::string label = core::ascii_upper(end == std::string_view::npos ? piece : piece.substr(0, end));
    if (label.find("PRIVATE KEY") != std::string::npos) return true;
    at = text.find("-----BEGIN ", at + 11);
  }
  return false;
}

// Expects bare base64: the dashes of a PEM block make the decoding fail and the answer false. The
// marker may stand anywhere in the decoded bytes and no structure is parsed, so true means a
// likeness and not a readable file.
bool looks_like_pkcs12(std::string_view text) {
  std::string compact;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (!(c == ' ' || (c >= 0x09 && c <= 0x0D))) compact.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // Non-ASCII: never base64, whether white space or not.
    return false;
  }
  auto bytes = core::base64_decode(compact, core::Base64::Standard, core::Padding::With);
  if (!bytes) return false;
  static constexpr std::string_view marker("\x2A\x86\x48\x86\xF7\x0D\x01\x0C", 8);
  return bytes->find(marker) != std::string::npos;
}

// For certificates not yet checked. All keys are tested before anything is built, so one bad
// certificate fails the whole call.
std::expected<std::string, KeyError> encrypt_cms(const std::vector<Cert>& certs, std::string_view message) {
  if (certs.empty()) return std::unexpected(KeyError::unusable("no certificates"));
  for (const Cert& c : certs)
    if (auto rsa = rsa_public_key(c); !rsa) return std::unexpected(std::move(rsa).error());
  return encrypt_cms_checked(certs, message);
}

// Gives the certificates in the order of the keys, or an error if a single one fails, so that no
// copy is sealed to only some of them.
std::expected<std::vector<Cert>, KeyError> stored_certificates(const std::vector<UserKey>& keys) {
  // Reading a certificate and taking out its key costs several times the
  // encryption of a message to it, and an account's every copy goes to the
  // same certificates: each thread keeps the ones it read last, by their
  // exact PEM texts, with the RSA key already checked.
  thread_local std::unordered_map<std::string, Cert> cache;
  std::vector<Cert> out;
  for (const UserKey& k : keys) {
    // The whole PEM text is the cache key, so a replaced certificate is read afresh and an old
    // entry cannot stand in for it.
    if (auto it = cache.find(k.armored); it != cache.end()) {
      out.push_back(it->second);
      continue;
    }
    auto cert = read_pem(k.armored);
    if (!cert) return std::unexpected(KeyError::invalid("stored certificate: " + cert.error()));
    if (auto rsa = rsa_public_key(*cert); !rsa) return std::unexpected(std::move(rsa).error());
    // A full cache is emptied at once; the certificates already in out are handles of their own
    // and stay valid.
    if (cache.size() >= 64) cache.clear();
    // The copy for the cache must come before the move below, which empties cert.
    cache.emplace(k.armored, *cert);
    out.push_back(std::move(*cert));
  }
  return out;
}

std::expected<std::string, KeyError> encrypt_cms_checked(const std::vector<Cert>& certs, std::string_view message) {
  if (certs.empty()) return std::unexpected(KeyError::unusable("no certificates"));
  Bio in(BIO_new_mem_buf(message.data(), static_cast<int>(message.size())));
  if (!in) return std::unexpected(KeyError::unusable("cms build: " + ssl_error()));
  // CMS_PARTIAL leaves the structure open so that recipients can be added before CMS_final
  // encrypts the content. CMS_BINARY keeps the message bytes as they are, without line-end
  // conversion.
  CMS_ContentInfo* cms = CMS_encrypt(nullptr, nullptr, EVP_aes_256_cbc(), CMS_BINARY | CMS_PARTIAL);
  if (!cms) return std::unexpected(KeyError::unusable("cms build: " + ssl_error()));
  for (const Cert& c : certs) {
    // ri belongs to cms and is not freed by itself. The certificate keeps its owner, as add1 takes
    // a reference of its own.
    CMS_RecipientInfo* ri = CMS_add1_recipient_cert(cms, c.get(), 0);
    if (!ri) {
      CMS_ContentInfo_free(cms);
      return std::unexpected(KeyError::unusable("cms recipient: " + ssl_error()));
    }
  }
  if (CMS_final(cms, in.get(), nullptr, CMS_BINARY) != 1) {
    CMS_ContentInfo_free(cms);
    return std::unexpected(KeyError::unusable("cms build: " + ssl_error()));
  }
  unsigned char* buf = nullptr;
  const int len = i2d_CMS_ContentInfo(cms, &buf);
  CMS_ContentInfo_free(cms);
  if (len <= 0) return std::unexpected(KeyError::unusable("cms encode: " + ssl_error()));
  std::string out(reinterpret_cast<char*>(buf), static_cast<std::size_t>(len));
  OPENSSL_free(buf);
  // The result is binary, not base64 text.
  return out;
}

bool enveloped_for(std::string_view der, const std::vector<Cert>& certs) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  // On success p stands just after the structure read, which the test for trailing bytes relies
  // on.
  CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size()));
  if (!cms) {
    // Input that is not CMS is an ordinary "no" here; its errors must not stay queued and turn up
    // in a later ssl_error.
    ERR_clear_error();
    return false;
  }
  bool found = false;
  // The whole input is the one structure: trailing bytes could carry anything.
  const bool whole = p == reinterpret_cast<const unsigned char*>(der.data()) + der.size();
  const int type = OBJ_obj2nid(CMS_get0_type(cms));
  if (whole && (type == NID_pkcs7_enveloped || type == NID_id_smime_ct_authEnvelopedData)) {
    STACK_OF(CMS_RecipientInfo)* ris = CMS_get0_RecipientInfos(cms);
    for (int i = 0; ris && i < sk_CMS_RecipientInfo_num(ris) && !found; ++i) {
      CMS_RecipientInfo* ri = sk_CMS_RecipientInfo_value(ris, i);
      // CMS_RecipientInfo_ktri_cert_cmp only works on key-transport entries, so other kinds are
      // skipped first.
      if (CMS_RecipientInfo_type(ri) != CMS_RECIPINFO_TRANS) continue;
      for (const Cert& c : certs)
        if (CMS_RecipientInfo_ktri_cert_cmp(ri, c.get()) == 0) found = true;
    }
  }
  CMS_ContentInfo_free(cms);
  ERR_clear_error();
  return found;
}

}  // namespace mirvak::p11::smime
