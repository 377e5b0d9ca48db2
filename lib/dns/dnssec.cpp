/*
 * Turns DNS names and record data into wire octets and signs zones over those octets with P-256
 * keys. The `sign_zone_with` function drives the work: it copies the zone, publishes the keys,
 * adds the NSEC3 chain, then makes a signature per record set and appends them all at the end.
 * Each set passes through `sign_rrset_with_tag`, which builds an RRSIG without a signature, has
 * `signing_buffer` serialise it with the sorted records, and hands the result to a `ZoneSigner`.
 * `RingSigner` implements that signer on OpenSSL, keeping its key and one reusable signing context
 * in a shared `Impl` guarded by a mutex. The type table backs both the mnemonic lookups and the
 * type bitmaps, so a type absent from it cannot be signed. Failures travel upwards as `SignError`
 * values and abandon the whole operation.
 */
#include "dns/dnssec.hpp"

#include "dns/answer.hpp"
#include "dns/wire.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <cctype>

#include "core/crypto.hpp"
#include "dns/nsec3.hpp"

namespace mirvak::dns {

std::string SignError::message() const {
  switch (kind) {
    case Kind::Sign: return "signing failed: " + detail;
    case Kind::Canonicalise: return "cannot canonicalise " + detail + " records for signing";
    case Kind::Wildcard: return "wildcard owner " + detail + " is not supported";
  }
  // Reached only if `kind` holds a value outside the enumeration; the bare detail is still
  // returned then.
  return detail;
}

namespace {

// The detail is placed in the middle of the message, before the words "records for signing", so
// callers usually pass a type mnemonic such as "CAA".
SignError canon(std::string d) { return SignError{SignError::Kind::Canonicalise, std::move(d)}; }

using core::openssl_error;

// Shifting instead of copying memory gives network byte order on any host: 300 becomes the octets
// 0x01 0x2C.
void be16(std::string& o, std::uint16_t v) {
  o += static_cast<char>(v >> 8);
  o += static_cast<char>(v & 0xFF);
}
void be32(std::string& o, std::uint32_t v) {
  be16(o, static_cast<std::uint16_t>(v >> 16));
  be16(o, static_cast<std::uint16_t>(v & 0xFFFF));
}

struct TypeEntry {
  std::string_view name;
  std::uint16_t code;
};
// Searched in both directions by `rtype_code` and `rtype_name`. A new type needs an entry here as
// well as a branch in `rdata_wire`; without the entry, covering it with an RRSIG or listing it in
// an NSEC3 bitmap fails.
constexpr TypeEntry kTypes[] = {{"A", 1},      {"NS", 2},     {"CNAME", 5},  {"SOA", 6},   {"MX", 15},
                                {"TXT", 16},   {"AAAA", 28},  {"SRV", 33},   {"DS", 43},   {"RRSIG", 46},
                                {"DNSKEY", 48}, {"NSEC3", 50}, {"NSEC3PARAM", 51}, {"TLSA", 52}, {"CAA", 257}};

}  // namespace

// Owns both OpenSSL objects. The mutex member makes the struct non-copyable, so the pointers
// cannot be freed twice through a copy.
struct RingSigner::Impl {
  EVP_PKEY* key = nullptr;
  // The signing context, prepared by the first signature and used by every
  // later one under `mu` (preparing one costs a fifth of a signature; the
  // signatures of one zone come from one thread, so `mu` is not contended).
  std::mutex mu;
  EVP_PKEY_CTX* ctx = nullptr;
  // Both free functions accept null, so a signer that has never signed, and thus has no context,
  // is released the same way.
  ~Impl() {
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
  }
};

namespace {

// The PKCS#8 document of a P-256 key in the one layout OpenSSL writes (and
// RingSigner::generate writes): the algorithm identifier id-ecPublicKey with
// the curve prime256v1, then the RFC 5915 ECPrivateKey without parameters,
// holding the 32-octet private scalar and the uncompressed public point.
constexpr unsigned char kP256Head[] = {0x30, 0x81, 0x87, 0x02, 0x01, 0x00, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86,
                                       0x48, 0xce, 0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d,
                                       0x03, 0x01, 0x07, 0x04, 0x6d, 0x30, 0x6b, 0x02, 0x01, 0x01, 0x04, 0x20};
constexpr unsigned char kP256Mid[] = {0xa1, 0x44, 0x03, 0x42, 0x00};
// The parts add up to 36 + 32 + 5 + 65 octets. The scalar therefore starts at offset 36, the
// middle part at 68 and the public point at 73; reading and writing both rely on these offsets.
constexpr std::size_t kP256Size = sizeof kP256Head + 32 + sizeof kP256Mid + 65;
// Stops the build if an edit to either table shifts the offsets.
static_assert(kP256Size == 138);

// Compares the fixed octets only; the scalar and the point's coordinates are left for
// `p256_from_fields` to check. A false result is not an error, since `from_pkcs8` then takes the
// general decoder.
bool has_p256_layout(std::string_view der) {
  // Must come first: the comparisons below read at fixed offsets up to 73 and rely on the exact
  // length.
  if (der.size() != kP256Size) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return std::equal(std::begin(kP256Head), std::end(kP256Head), p) &&
         std::equal(std::begin(kP256Mid), std::end(kP256Mid), p + sizeof kP256Head + 32) &&
         p[sizeof kP256Head + 32 + sizeof kP256Mid] == 0x04;
}

// The key of a document in that layout, made from its two fields directly:
// OpenSSL's general decoder (EVP_PKCS82PKEY) costs far more than the key
// itself. The public point must lie on the curve and belong to the scalar.
EVP_PKEY* p256_from_fields(const unsigned char* scalar, const unsigned char* point) {
  // All handles start as null and are released together at the end, so a failure at any step needs
  // no cleanup path of its own. The result stays null unless every step succeeds.
  EVP_PKEY* key = nullptr;
  BIGNUM* d = BN_secure_new();
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* ctx = nullptr;
  EVP_PKEY_CTX* check = nullptr;
  // The builder refers to `d` and to the point's octets until `OSSL_PARAM_BLD_to_param` copies
  // them, so neither may be freed or changed before that call. The `&&` chain stops at the first
  // failure and leaves `params` null.
  const bool built = d && bld && BN_bin2bn(scalar, 32, d) &&
                     OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) == 1 &&
                     OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, d) == 1 &&
                     OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point, 65) == 1 &&
                     (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr;
  if (built && (ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr)) != nullptr &&
      EVP_PKEY_fromdata_init(ctx) == 1 && EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_KEYPAIR, params) == 1) {
    // Building the key from data does not prove that its two halves match. The pairwise check
    // derives the public point from the scalar again, and a mismatch discards the key, which the
    // caller sees as null.
    check = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    if (!check || EVP_PKEY_pairwise_check(check) != 1) {
      EVP_PKEY_free(key);
      key = nullptr;
    }
  }
  EVP_PKEY_CTX_free(check);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);  // clears the secure part holding the scalar
  OSSL_PARAM_BLD_free(bld);
  BN_clear_free(d);
  return key;
}

}  // namespace

// Both decoding routes end in the same curve and point checks, so a key in another PKCS#8 layout
// is accepted as long as it is P-256.
std::expected<std::shared_ptr<RingSigner>, SignError> RingSigner::from_pkcs8(std::string_view pkcs8) {
  EVP_PKEY* key = nullptr;
  if (has_p256_layout(pkcs8)) {
    const auto* p = reinterpret_cast<const unsigned char*>(pkcs8.data());
    key = p256_from_fields(p + sizeof kP256Head, p + sizeof kP256Head + 32 + sizeof kP256Mid);
    // A document in the known layout whose fields are refused is final; it is not tried again with
    // the general decoder.
    if (!key) return std::unexpected(SignError{SignError::Kind::Sign, openssl_error("key rejected")});
  } else {
    // The d2i function advances the pointer it is given, hence a local copy.
    const auto* p = reinterpret_cast<const unsigned char*>(pkcs8.data());
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(pkcs8.size()));
    if (!info) return std::unexpected(SignError{SignError::Kind::Sign, openssl_error("not a PKCS#8 document")});
    key = EVP_PKCS82PKEY(info);
    // Released before the result is tested so that both outcomes free it.
    PKCS8_PRIV_KEY_INFO_free(info);
    if (!key) return std::unexpected(SignError{SignError::Kind::Sign, openssl_error("key rejected")});
  }
  // Ownership moves into `impl` before the remaining checks, so each early return below frees the
  // key through the destructor.
  auto impl = std::make_shared<Impl>();
  impl->key = key;
  char group[64] = {0};
  std::size_t glen = 0;
  // The base type is tested first, so the curve name is asked for only when the key is an
  // elliptic-curve key.
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC ||
      EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &glen) != 1 ||
      std::string_view(group) != "prime256v1")
    return std::unexpected(SignError{SignError::Kind::Sign, "not an ECDSA P-256 key"});
  unsigned char* pub = nullptr;
  const std::size_t n = EVP_PKEY_get1_encoded_public_key(key, &pub);
  std::string point(reinterpret_cast<const char*>(pub), n);
  OPENSSL_free(pub);
  // The uncompressed form is a marker octet 4 followed by x and y, 65 octets in all. `substr(1)`
  // below drops the marker, because the DNSKEY record carries just the 64 coordinate octets.
  if (point.size() != 65 || point[0] != 4)
    return std::unexpected(SignError{SignError::Kind::Sign,
                                     "unexpected public key shape (" + std::to_string(point.size()) + " bytes)"});
  return std::make_shared<RingSigner>(std::move(impl), point.substr(1));
}

// Returns the live signer together with a document that `from_pkcs8` reads through its fast route.
// That document holds the private scalar unencrypted, so the caller must treat it as a secret.
std::expected<RingSigner::Generated, SignError> RingSigner::generate() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) return std::unexpected(SignError{SignError::Kind::Sign, openssl_error("key generation failed")});
  // The signer keeps the generated key itself: reading it back from its
  // PKCS#8 document would cost a decoder pass per key. The document is
  // written in OpenSSL's own layout for the key without its encoder, which
  // costs more than the key.
  auto impl = std::make_shared<Impl>();
  impl->key = key;
  unsigned char* pub = nullptr;
  const std::size_t n = EVP_PKEY_get1_encoded_public_key(key, &pub);
  std::string point(reinterpret_cast<const char*>(pub), n);
  OPENSSL_free(pub);
  if (point.size() != 65 || point[0] != 4)
    return std::unexpected(SignError{SignError::Kind::Sign, "unexpected public key shape"});
  BIGNUM* d = nullptr;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &d) != 1 || !d)
    return std::unexpected(SignError{SignError::Kind::Sign, openssl_error("private key unreadable")});
  // Allocated at full size up front because the parts are written at fixed offsets, not appended.
  std::string pkcs8(kP256Size, '\0');
  auto* out = reinterpret_cast<unsigned char*>(pkcs8.data());
  std::copy(std::begin(kP256Head), std::end(kP256Head), out);
  // Padding keeps the field at 32 octets even when the scalar has leading zeros; an unpadded write
  // would come out short and break the layout. The call returns -1 if the number does not fit.
  const int written = BN_bn2binpad(d, out + sizeof kP256Head, 32);
  BN_clear_free(d);
  if (written != 32) {
    // Wipes the buffer before it is freed, since this path gives up a document meant to hold key
    // material.
    OPENSSL_cleanse(pkcs8.data(), pkcs8.size());
    return std::unexpected(SignError{SignError::Kind::Sign, "private key out of range"});
  }
  std::copy(std::begin(kP256Mid), std::end(kP256Mid), out + sizeof kP256Head + 32);
  std::copy(point.begin(), point.end(), pkcs8.begin() + static_cast<std::ptrdiff_t>(sizeof kP256Head + 32 + sizeof kP256Mid));
  return Generated{std::make_shared<RingSigner>(std::move(impl), point.substr(1)), std::move(pkcs8)};
}

// Hashes outside the lock, signs under it, then rewrites OpenSSL's DER signature as the fixed
// 64-octet r||s form that DNSSEC uses.
std::expected<std::string, SignError> RingSigner::sign(std::string_view message) const {
  // ECDSA with SHA-256 over the message: the signature of its digest (the
  // digest fetched once: a fetch per call costs as much as the hashing).
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  unsigned char digest[32];
  unsigned int digest_len = 0;
  if (!sha256 || EVP_Digest(message.data(), message.size(), digest, &digest_len, sha256, nullptr) != 1 ||
      digest_len != sizeof digest)
    return std::unexpected(SignError{SignError::Kind::Sign, openssl_error("digest failed")});
  // A DER signature for P-256 takes at most 72 octets and its length varies with r and s. `len`
  // passes the capacity in and brings the actual length back, which the parser below needs.
  std::string der(80, '\0');
  std::size_t len = der.size();
  {
    // Covers both the lazy creation and the use of the context, because an OpenSSL context must
    // not be used by two threads at once.
    std::lock_guard lock(impl_->mu);
    if (!impl_->ctx) {
      EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, impl_->key, nullptr);
      if (!ctx || EVP_PKEY_sign_init(ctx) != 1) {
        EVP_PKEY_CTX_free(ctx);
        return std::unexpected(SignError{SignError::Kind::Sign, openssl_error("signing failed")});
      }
      // Stored only once initialisation has succeeded, so a failed attempt leaves the pointer null
      // and the next call tries again.
      impl_->ctx = ctx;
    }
    if (EVP_PKEY_sign(impl_->ctx, reinterpret_cast<unsigned char*>(der.data()), &len,
                      digest, sizeof digest) != 1)
      return std::unexpected(SignError{SignError::Kind::Sign, openssl_error("signing failed")});
  }
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len));
  if (!sig) return std::unexpected(SignError{SignError::Kind::Sign, openssl_error("bad signature encoding")});
  std::string out(64, '\0');
  // DER drops leading zeros, so each number is padded on the left to 32 octets. Without that, a
  // short r would shift s away from offset 32.
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char*>(out.data()), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char*>(out.data()) + 32, 32);
  ECDSA_SIG_free(sig);
  return out;
}

namespace dnssec {

// Takes three octets at a time as a 24-bit number and emits four 6-bit digits: "Man" gives "TWFu".
std::string b64(std::string_view bytes) {
  static constexpr char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += a[v >> 18];
    out += a[(v >> 12) & 63];
    out += a[(v >> 6) & 63];
    out += a[v & 63];
  }
  // One leftover octet gives two digits and two "=", two give three digits and one "=". For "M"
  // the value is 0x4D0000, whose top digits are 19 and 16, so the result is "TQ==".
  if (const std::size_t rest = bytes.size() - i; rest) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += a[v >> 18];
    out += a[(v >> 12) & 63];
    out += rest == 2 ? a[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Collects 6 bits per character and emits an octet whenever 8 are ready. For "TQ==" the digits 19
// and 16 make 1232 in 12 bits; shifting right by 4 gives 77, "M", and the last 4 bits are dropped.
std::optional<std::string> b64_decode(std::string_view text) {
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '=') continue;
    unsigned v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else return std::nullopt;
    // Older bits run off the top of the unsigned accumulator without harm, as at most 12 bits are
    // still pending at any time.
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

// The match is exact and case-sensitive, so "mx" is not found.
std::optional<std::uint16_t> rtype_code(std::string_view m) {
  for (const auto& t : kTypes)
    if (t.name == m) return t.code;
  return std::nullopt;
}

// The view refers to a string literal in the table and stays valid for the life of the program.
std::string_view rtype_name(std::uint16_t code) {
  for (const auto& t : kTypes)
    if (t.code == code) return t.name;
  return {};
}

std::string name_wire(const Name& name) {
  std::string out;
  append_name_wire(out, name);
  return out;
}

void append_name_wire(std::string& out, const Name& name) {
  // Empty text stands for the root, which is a single zero octet. Falling through would write an
  // empty label and then the terminator, two zeros in place of one.
  if (name.text.empty()) {
    out += '\0';
    return;
  }
  // Labels end at every dot not escaped by a backslash; \DDD and \X stand
  // for one octet (a mailbox name such as first\.last in SOA rname keeps its
  // dot inside the label, as on the wire).
  std::string label;
  const std::string& t = name.text;
  // Cutting the label here keeps the length octet and the data in step; values above 63 in that
  // octet do not denote a plain label on the wire.
  const auto flush = [&] {
    const std::size_t n = std::min<std::size_t>(label.size(), 63);
    out += static_cast<char>(n);
    out.append(label, 0, n);
    label.clear();
  };
  for (std::size_t i = 0; i < t.size(); ++i) {
    // A backslash as the very last character has nothing to escape and is kept as an ordinary
    // octet by the final branch.
    if (t[i] == '\\' && i + 1 < t.size()) {
      // The three-digit form is tried first: `\046` adds octet 46, a dot that stays inside the
      // label. With fewer than three digits following, only the next character is taken literally.
      if (i + 3 < t.size() && std::isdigit(static_cast<unsigned char>(t[i + 1])) &&
          std::isdigit(static_cast<unsigned char>(t[i + 2])) && std::isdigit(static_cast<unsigned char>(t[i + 3]))) {
        label += static_cast<char>(((t[i + 1] - '0') * 100 + (t[i + 2] - '0') * 10 + (t[i + 3] - '0')) & 0xFF);
        i += 3;
      } else {
        label += t[++i];
      }
    } else if (t[i] == '.') {
      flush();
    } else {
      label += t[i];
    }
  }
  // The last label has no dot after it, so it is written here: "a.bc" becomes 1 a 2 b c 0.
  flush();
  out += '\0';
}

namespace {

// Splits each type code into a window (high octet) and a bit within it (low octet). A and MX,
// codes 1 and 15, share window 0 and give 00 02 40 01; CAA, 257, gives 01 01 40. Repeated types
// set the same bit again, and an empty list gives an empty string.
std::expected<std::string, SignError> type_bitmaps(const std::vector<std::string>& types) {
  struct Window {
    std::array<std::uint8_t, 32> map{};
    int highest = -1;
  };
  std::map<unsigned, Window> windows;  // in ascending window order
  for (const auto& t : types) {
    const auto code = rtype_code(t);
    if (!code) return std::unexpected(canon(t));
    Window& w = windows[*code >> 8];
    const unsigned octet = (*code & 255) >> 3;
    // Bit 0 is the most significant bit of its octet, hence the right shift from 0x80.
    w.map[octet] |= static_cast<std::uint8_t>(0x80 >> (*code & 7));
    w.highest = std::max(w.highest, static_cast<int>(octet));
  }
  std::string out;
  for (const auto& [number, w] : windows) {
    out += static_cast<char>(number);
    // Trailing zero octets are left out, so the length is the highest used octet plus one.
    out += static_cast<char>(w.highest + 1);
    for (int i = 0; i <= w.highest; ++i) out += static_cast<char>(w.map[i]);
  }
  return out;
}

// The length prefix is a single octet, so longer input is cut to 255 to keep the prefix and the
// data consistent.
void short_field(std::string& o, std::string_view bytes) {
  const std::size_t n = std::min<std::size_t>(bytes.size(), 255);
  o += static_cast<char>(n);
  o.append(bytes.substr(0, n));
}

// The type bitmaps appended, as type_bitmaps writes them, without a map:
// the windows in a small array (a type list spans one or two of them).
bool append_type_bitmaps(std::string& out, const std::vector<std::string>& types) {
  struct Window {
    unsigned number = 0;
    std::array<std::uint8_t, 32> map{};
    int highest = -1;
  };
  // The first `used` entries stay sorted by window number, which the output loop relies on for
  // ascending order.
  std::array<Window, 8> windows;
  std::size_t used = 0;
  for (const auto& t : types) {
    const auto code = rtype_code(t);
    if (!code) return false;
    const unsigned number = *code >> 8;
    std::size_t at = 0;
    while (at < used && windows[at].number < number) ++at;
    if (at == used || windows[at].number != number) {
      // No room for another window: the whole list is handed to the map version. Nothing has been
      // appended to `out` by this point, so the result is not doubled.
      if (used == windows.size()) {
        auto maps = type_bitmaps(types);
        if (!maps) return false;
        out += *maps;
        return true;
      }
      // Moves the later windows up by one, from the end backwards so that none is overwritten
      // before it has been copied.
      for (std::size_t k = used; k > at; --k) windows[k] = windows[k - 1];
      windows[at] = Window{number, {}, -1};
      ++used;
    }
    Window& w = windows[at];
    const unsigned octet = (*code & 255) >> 3;
    w.map[octet] |= static_cast<std::uint8_t>(0x80 >> (*code & 7));
    w.highest = std::max(w.highest, static_cast<int>(octet));
  }
  for (std::size_t k = 0; k < used; ++k) {
    out += static_cast<char>(windows[k].number);
    out += static_cast<char>(windows[k].highest + 1);
    out.append(reinterpret_cast<const char*>(windows[k].map.data()), static_cast<std::size_t>(windows[k].highest + 1));
  }
  return true;
}

}  // namespace

// Field order must stay in step with the matching branches of `rdata_wire`. An RRSIG with an
// unknown covered type is refused before anything is written, whereas an NSEC3 with an unknown
// type has already appended its leading fields when false comes back.
bool append_dnssec_rdata(std::string& o, const Rdata& rdata) {
  using R = Rdata;
  if (auto* v = rdata.get<R::Rrsig>()) {
    const auto code = rtype_code(v->type_covered);
    if (!code) return false;
    be16(o, *code);
    o += static_cast<char>(v->algorithm), o += static_cast<char>(v->labels);
    be32(o, v->original_ttl), be32(o, v->expiration), be32(o, v->inception);
    be16(o, v->key_tag);
    append_name_wire(o, v->signer);
    o += v->signature;
    return true;
  }
  if (auto* v = rdata.get<R::Dnskey>()) {
    be16(o, v->flags);
    o += static_cast<char>(v->protocol), o += static_cast<char>(v->algorithm);
    o += v->public_key;
    return true;
  }
  if (auto* v = rdata.get<R::Ds>()) {
    be16(o, v->key_tag);
    o += static_cast<char>(v->algorithm), o += static_cast<char>(v->digest_type);
    o += v->digest;
    return true;
  }
  if (auto* v = rdata.get<R::Nsec3>()) {
    o += static_cast<char>(v->hash_algorithm), o += static_cast<char>(v->flags);
    be16(o, v->iterations);
    short_field(o, v->salt);
    short_field(o, v->next_hashed);
    return append_type_bitmaps(o, v->types);
  }
  if (auto* v = rdata.get<R::Nsec3Param>()) {
    o += static_cast<char>(v->hash_algorithm), o += static_cast<char>(v->flags);
    be16(o, v->iterations);
    short_field(o, v->salt);
    return true;
  }
  return false;
}

// Tries one record kind after another. A new kind needs a branch of its own, because data that
// matches none leaves the result empty instead of giving an error.
std::expected<std::string, SignError> rdata_wire(const Rdata& rdata) {
  std::string o;
  using R = Rdata;
  if (auto* v = rdata.get<R::A>()) {
    o.append(reinterpret_cast<const char*>(v->address.octets.data()), 4);
  } else if (auto* v = rdata.get<R::Aaaa>()) {
    o.append(reinterpret_cast<const char*>(v->address.octets.data()), 16);
  } else if (auto* v = rdata.get<R::Mx>()) {
    be16(o, v->preference);
    o += name_wire(v->exchange);
  } else if (auto* v = rdata.get<R::Txt>()) {
    wire::append_character_strings(o, v->text);  // as on the wire
  } else if (auto* v = rdata.get<R::Cname>()) {
    o = name_wire(v->target);
  } else if (auto* v = rdata.get<R::Ns>()) {
    o = name_wire(v->target);
  } else if (auto* v = rdata.get<R::Soa>()) {
    o = name_wire(v->mname) + name_wire(v->rname);
    be32(o, v->serial), be32(o, v->refresh), be32(o, v->retry), be32(o, v->expire), be32(o, v->minimum);
  } else if (auto* v = rdata.get<R::Srv>()) {
    be16(o, v->priority), be16(o, v->weight), be16(o, v->port);
    o += name_wire(v->target);
  } else if (auto* v = rdata.get<R::Tlsa>()) {
    o += static_cast<char>(v->usage), o += static_cast<char>(v->selector), o += static_cast<char>(v->matching);
    o += v->data;
  } else if (auto* v = rdata.get<R::Dnskey>()) {
    be16(o, v->flags);
    o += static_cast<char>(v->protocol), o += static_cast<char>(v->algorithm);
    o += v->public_key;
  } else if (auto* v = rdata.get<R::Rrsig>()) {
    const auto code = rtype_code(v->type_covered);
    if (!code) return std::unexpected(canon(v->type_covered));
    be16(o, *code);
    o += static_cast<char>(v->algorithm), o += static_cast<char>(v->labels);
    be32(o, v->original_ttl), be32(o, v->expiration), be32(o, v->inception);
    be16(o, v->key_tag);
    o += name_wire(v->signer);
    // The signature comes last, so an RRSIG whose signature is still empty serialises to exactly
    // the prefix that `signing_buffer` needs.
    o += v->signature;
  } else if (auto* v = rdata.get<R::Caa>()) {
    // An overlong tag is refused, not cut, since its length has to fit the one octet written
    // below.
    if (v->tag.size() > 255) return std::unexpected(canon("CAA"));
    o += static_cast<char>(v->flags);
    o += static_cast<char>(v->tag.size());
    o += v->tag;
    o += v->value;
  } else if (auto* v = rdata.get<R::Ds>()) {
    be16(o, v->key_tag);
    o += static_cast<char>(v->algorithm), o += static_cast<char>(v->digest_type);
    o += v->digest;
  } else if (auto* v = rdata.get<R::Nsec3>()) {
    o += static_cast<char>(v->hash_algorithm), o += static_cast<char>(v->flags);
    be16(o, v->iterations);
    short_field(o, v->salt);
    short_field(o, v->next_hashed);
    auto maps = type_bitmaps(v->types);
    if (!maps) return std::unexpected(maps.error());
    o += *maps;
  } else if (auto* v = rdata.get<R::Nsec3Param>()) {
    o += static_cast<char>(v->hash_algorithm), o += static_cast<char>(v->flags);
    be16(o, v->iterations);
    short_field(o, v->salt);
  }
  return o;
}

Rdata dnskey(std::uint16_t flags, const ZoneSigner& signer) {
  return Rdata::Dnskey{flags, 3, signer.algorithm(), signer.public_key()};
}

// Adds the octets as big-endian 16-bit words and folds the carry back in once. Octets 01 01 03 0D
// give 0x0101 + 0x030D = 0x040E, tag 1038. With an odd length the last octet counts as a high
// half.
std::uint16_t key_tag(std::string_view d) {
  std::uint32_t acc = 0;
  for (std::size_t i = 0; i < d.size(); ++i) {
    const auto b = static_cast<unsigned char>(d[i]);
    acc += (i & 1) ? b : static_cast<std::uint32_t>(b) << 8;
  }
  return static_cast<std::uint16_t>((acc + (acc >> 16)) & 0xFFFF);
}

// The flags are part of the summed data, so the same key has a different tag as 257 than as 256;
// pass the flags it is published with.
std::expected<std::uint16_t, SignError> tag_of(const ZoneSigner& signer, std::uint16_t flags) {
  auto w = rdata_wire(dnskey(flags, signer));
  if (!w) return std::unexpected(w.error());
  return key_tag(*w);
}

// The digest covers the owner name followed by the key's record data, so the same key under
// another owner yields a different DS.
std::expected<Rdata, SignError> ds_for(const Name& owner, const Rdata& key) {
  const auto* k = key.get<Rdata::Dnskey>();
  if (!k) return std::unexpected(canon(std::string(key.rtype())));
  auto w = rdata_wire(key);
  if (!w) return std::unexpected(w.error());
  return Rdata::Ds{key_tag(*w), k->algorithm, 2, core::sha256(name_wire(owner) + *w)};
}

// The covered type in the RRSIG supplies the type code for every record, so `records` must all be
// of that type. The owner, type, class and TTL are repeated before each one.
std::expected<std::string, SignError> signing_buffer(const Rdata& rrsig, const Name& owner, std::uint32_t ttl,
                                                     const std::vector<Rdata>& records) {
  const auto* sig = rrsig.get<Rdata::Rrsig>();
  if (!sig) return std::unexpected(canon(std::string(rrsig.rtype())));
  const auto code = rtype_code(sig->type_covered);
  if (!code) return std::unexpected(canon(sig->type_covered));
  auto head = rdata_wire(rrsig);
  if (!head) return std::unexpected(head.error());
  std::string out = std::move(*head);
  const std::string owner_wire = name_wire(owner);
  std::vector<std::string> wires;
  wires.reserve(records.size());
  for (const auto& r : records) {
    auto w = rdata_wire(r);
    if (!w) return std::unexpected(w.error());
    wires.push_back(std::move(*w));
  }
  // Verifiers rebuild this input in canonical order, so the order of `records` must not affect it.
  // Octets are compared as unsigned: with a signed `char`, 0x80 would sort before 0x7F and the
  // signature would not verify.
  std::stable_sort(wires.begin(), wires.end(), [](const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    });
  });
  for (const auto& w : wires) {
    out += owner_wire;
    be16(out, *code);
    be16(out, 1);
    be32(out, ttl);
    be16(out, static_cast<std::uint16_t>(std::min<std::size_t>(w.size(), 65535)));
    out += w;
  }
  return out;
}

// Takes the key tag from the caller, so that it is worked out once per key and not once per record
// set.
std::expected<Rdata, SignError> sign_rrset_with_tag(const Rrset& rrset, const Name& signer_name,
                                                    const ZoneSigner& signer, std::uint16_t tag,
                                                    std::uint32_t inception, std::uint32_t expiration) {
  const std::uint8_t algorithm = signer.algorithm();
  std::size_t labels = 0;
  std::size_t start = 0;
  const std::string& t = rrset.name.text;
  while (start <= t.size()) {
    std::size_t dot = t.find('.', start);
    if (dot == std::string::npos) dot = t.size();
    const std::string_view label = std::string_view(t).substr(start, dot - start);
    if (label == "*") return std::unexpected(SignError{SignError::Kind::Wildcard, t});
    if (!label.empty()) ++labels;
    start = dot + 1;
  }
  if (labels > 255) return std::unexpected(canon("owner with >255 labels"));
  // The signature is left empty because the RRSIG's own fields are part of what gets signed; it is
  // filled in once the signer has returned.
  Rdata::Rrsig sig{rrset.rtype, algorithm, static_cast<std::uint8_t>(labels), rrset.ttl, expiration, inception, tag,
                   signer_name, {}};
  auto input = signing_buffer(sig, rrset.name, rrset.ttl, rrset.rdata);
  if (!input) return std::unexpected(input.error());
  auto s = signer.sign(*input);
  if (!s) return std::unexpected(s.error());
  sig.signature = std::move(*s);
  return sig;
}

}  // namespace dnssec

// The order of steps matters: keys first, then the chain, then the signatures, so that each later
// step covers what the earlier ones added.
std::expected<Zone, SignError> sign_zone_with(const Zone& zone, const ZoneSigner& ksk, const ZoneSigner& zsk,
                                              const std::vector<Rdata>& further, std::uint32_t inception,
                                              std::uint32_t expiration) {
  for (const auto& d : further)
    if (!d.get<Rdata::Dnskey>())
      return std::unexpected(canon(std::string(d.rtype()) + " is not a DNSKEY and cannot be published as one"));
  for (const auto& r : zone.records) {
    const std::string_view t = r.rdata.rtype();
    // A DS is refused only at the zone's own name; DS records at delegations belong to this zone
    // and are signed like other data.
    if ((t == "DS" && r.name == zone.origin) || t == "DNSKEY" || t == "RRSIG" || t == "NSEC3" || t == "NSEC3PARAM")
      return std::unexpected(canon(std::string(t) + " already present; sign the unsigned zone"));
  }
  // The key records take the TTL of the first SOA found; 3600 applies when the zone has none.
  std::uint32_t key_ttl = 3600;
  for (const auto& r : zone.records)
    if (r.rdata.get<Rdata::Soa>()) {
      key_ttl = r.ttl;
      break;
    }
  // When both roles use the same key, it is published once, with flags 257, and all signatures
  // carry that record's tag.
  const bool one_key = ksk.public_key() == zsk.public_key() && ksk.algorithm() == zsk.algorithm();
  Zone out = zone;
  out.push(zone.origin, key_ttl, dnssec::dnskey(257, ksk));
  if (!one_key) out.push(zone.origin, key_ttl, dnssec::dnskey(256, zsk));
  for (const auto& d : further) out.push(zone.origin, key_ttl, d);
  // Must run after the DNSKEY records are in `out`, so that the chain is built with them present,
  // and before the signing loop, so that its own records are signed too.
  for (auto& r : nsec3::chain(out)) out.records.push_back(std::move(r));
  auto ksk_tag = dnssec::tag_of(ksk, 257);
  if (!ksk_tag) return std::unexpected(ksk_tag.error());
  std::uint16_t zsk_tag = *ksk_tag;
  if (!one_key) {
    auto t = dnssec::tag_of(zsk, 256);
    if (!t) return std::unexpected(t.error());
    zsk_tag = *t;
  }
  // Held apart until the loop is done, so that `out` is not altered while its sets are being
  // walked and no signature is itself signed.
  std::vector<Record> sigs;
  // Data on the child's side of a delegation is not this zone's: unsigned.
  const std::vector<Name> cuts = answer::delegation_cuts(zone);
  for (const auto& set : out.rrsets()) {
    // NS sets below the origin mark delegations and stay unsigned; the set at the origin is
    // signed.
    if (set.rtype == "NS" && set.name != zone.origin) continue;
    if (answer::occluded(cuts, set.name, set.rtype)) continue;
    // The DNSKEY set is signed with the key-signing key, all other sets with the zone-signing key.
    // The tag must follow the same choice, since it tells verifiers which key to try.
    const bool is_key = set.rtype == "DNSKEY";
    auto sig = dnssec::sign_rrset_with_tag(set, zone.origin, is_key ? ksk : zsk, is_key ? *ksk_tag : zsk_tag,
                                           inception, expiration);
    // One failing set abandons the whole result, so a partly signed zone is not returned.
    if (!sig) return std::unexpected(sig.error());
    sigs.push_back(Record{set.name, set.ttl, std::move(*sig)});
  }
  for (auto& s : sigs) out.records.push_back(std::move(s));
  return out;
}

}  // namespace mirvak::dns
