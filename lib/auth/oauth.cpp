/*
 * Turns a bearer login into a verified mail address. The SASL parsers split a client's response
 * into user name and token; verify_jwt then checks that token against a key set from Jwks::parse
 * and the settings from OauthConfig::from_env. Within it the token is taken apart, a key is
 * selected, the signature is checked, and the claims are judged after that. Failures come back as
 * values, and the functions keep no state between calls. The user name from SASL is not compared
 * with the token's address here, so that is left to the caller.
 */
#include "auth/oauth.hpp"

#include "core/text.hpp"

#include <boost/json.hpp>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <memory>

#include "core/bytes.hpp"
#include "core/json.hpp"
#include "core/unicode.hpp"

namespace mirvak::auth {

namespace {

// A variable holding nothing but white space counts as unset, so a blank line in an environment
// file does not half-enable OAuth.
std::optional<std::string> setting(const core::env::Source& env, std::string_view name) {
  auto v = core::env::get(env, name);
  if (!v) return std::nullopt;
  auto t = core::trim_white_space(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

// Has three outcomes: with none of the three required settings the result is an empty optional,
// meaning OAuth is off; with some of them it is an error that names the rest; with all three it is
// a configuration. Setting just the issuer gives "missing MIRVAK_OAUTH_AUDIENCE,
// MIRVAK_OAUTH_JWKS_URI".
std::expected<std::optional<OauthConfig>, std::string> OauthConfig::from_env(const core::env::Source& env) {
  auto issuer = setting(env, "MIRVAK_OAUTH_ISSUER");
  auto audience = setting(env, "MIRVAK_OAUTH_AUDIENCE");
  auto jwks = setting(env, "MIRVAK_OAUTH_JWKS_URI");
  if (!issuer && !audience && !jwks) return std::optional<OauthConfig>{};
  if (!issuer || !audience || !jwks) {
    std::string missing;
    auto add = [&](bool set, std::string_view name) {
      if (set) return;
      if (!missing.empty()) missing += ", ";
      missing += name;
    };
    add(issuer.has_value(), "MIRVAK_OAUTH_ISSUER");
    add(audience.has_value(), "MIRVAK_OAUTH_AUDIENCE");
    add(jwks.has_value(), "MIRVAK_OAUTH_JWKS_URI");
    return std::unexpected("missing " + missing);
  }
  OauthConfig c;
  c.issuer = *issuer;
  c.audience = *audience;
  c.jwks_uri = *jwks;
  c.address_claim = setting(env, "MIRVAK_OAUTH_ADDRESS_CLAIM").value_or("email");
  // A value that does not parse, or is 0, leaves the default of the struct in place and is not
  // reported as an error. The same holds for the freshness below.
  if (auto age = setting(env, "MIRVAK_OAUTH_REAUTH_MAX_AGE_SECS")) {
    auto v = core::env::parse_unsigned(*age, 64, true);
    if (v && *v != 0) c.reauth_max_age_secs = *v;
  }
  if (auto fresh = setting(env, "MIRVAK_OAUTH_JWKS_FRESH_SECS")) {
    auto v = core::env::parse_unsigned(*fresh, 64, true);
    if (v && *v != 0) c.jwks_fresh_secs = *v;
  }
  return std::optional<OauthConfig>(std::move(c));
}

std::expected<std::optional<OauthConfig>, std::string> OauthConfig::from_process_env() {
  return from_env(core::env::Source::process());
}

// An object without "keys" gives an empty set, but one malformed entry rejects the whole document.
// Whether a key's type and numbers can be used is not judged here; that waits until a token
// selects the key.
std::optional<Jwks> Jwks::parse(std::string_view json) {
  auto doc = core::parse_json_strict(json);
  if (!doc || !doc->is_object()) return std::nullopt;
  Jwks out;
  const auto& root = doc->as_object();
  auto it = root.find("keys");
  if (it == root.end()) return out;
  if (!it->value().is_array()) return std::nullopt;
  for (const auto& k : it->value().as_array()) {
    if (!k.is_object()) return std::nullopt;
    Jwk key;
    bool has_kty = false;
    for (const auto& member : k.as_object()) {
      std::string* field = nullptr;
      const auto name = member.key();
      if (name == "kty") field = &key.kty, has_kty = true;
      else if (name == "kid") field = &key.kid;
      else if (name == "n") field = &key.n;
      else if (name == "e") field = &key.e;
      else if (name == "crv") field = &key.crv;
      else if (name == "x") field = &key.x;
      else if (name == "y") field = &key.y;
      else if (name == "use") field = &key.use;
      // Members that are not used may have any JSON type, such as the array in "key_ops"; the
      // string check below applies to the known ones.
      if (field == nullptr) continue;
      if (!member.value().is_string()) return std::nullopt;
      *field = std::string(member.value().as_string());
    }
    // An empty "kty" string passes here, and verify_jwt later refuses such a key because it
    // matches no algorithm.
    if (!has_kty) return std::nullopt;
    out.keys.push_back(std::move(key));
  }
  return out;
}

std::string_view jwt_error_text(JwtError e) {
  switch (e) {
    case JwtError::Malformed: return "malformed";
    case JwtError::UnknownKey: return "unknown key";
    case JwtError::BadAlgorithm: return "bad algorithm";
    case JwtError::BadSignature: return "bad signature";
    case JwtError::Expired: return "expired";
    case JwtError::NotYetValid: return "not yet valid";
    case JwtError::WrongIssuer: return "wrong issuer";
    case JwtError::WrongAudience: return "wrong audience";
    case JwtError::NoIdentity: return "no usable identity claim";
  }
  // Reached just for a value outside the enumerators. With no default label, a compiler can warn
  // when a new enumerator lacks its text.
  return "malformed";
}

// Trailing '=' is dropped first because the decoder is told to expect none, so "YQ==" and "YQ"
// both give "a".
std::optional<std::string> decode_b64url(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  return core::base64_decode(text, core::Base64::Url, core::Padding::Without);
}

// Returns a pointer into `keys`, so the set must outlive its use. With a key id, the first usable
// match is taken. Without one, the choice must be unambiguous: a single usable key is taken, while
// two give UnknownKey. A key marked for another use, such as "enc", is passed over in both cases.
std::expected<const Jwk*, JwtError> select_key(const Jwks& keys, std::string_view kid) {
  auto usable = [](const Jwk& k) { return k.use.empty() || k.use == "sig"; };
  if (!kid.empty()) {
    for (const auto& k : keys.keys)
      if (k.kid == kid && usable(k)) return &k;
    return std::unexpected(JwtError::UnknownKey);
  }
  const Jwk* chosen = nullptr;
  for (const auto& k : keys.keys) {
    if (!usable(k)) continue;
    if (chosen != nullptr) return std::unexpected(JwtError::UnknownKey);
    chosen = &k;
  }
  if (chosen == nullptr) return std::unexpected(JwtError::UnknownKey);
  return chosen;
}

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Builds a public key from the collected parameters and returns an empty pointer on failure. The
// builder still belongs to the caller. The values pushed into it must stay alive until this call,
// since OpenSSL reads them when the parameters are made.
Pkey from_params(const char* type, OSSL_PARAM_BLD* bld) {
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
  EVP_PKEY* pkey = nullptr;
  if (params != nullptr && ctx != nullptr && EVP_PKEY_fromdata_init(ctx) == 1)
    (void)EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  return Pkey(pkey);
}

bool verify_digest_sig(EVP_PKEY* key, std::string_view input, std::string_view der_sig) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // Compared with 1 because EVP_DigestVerify can also return a negative error, which would count
  // as true in a plain test.
  bool ok = md != nullptr && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(der_sig.data()), der_sig.size(),
                             reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(md);
  return ok;
}

}  // namespace

// Checks a signature over P-256 with SHA-256. A JWT carries it as two raw 32-byte numbers, r and
// then s, while OpenSSL expects a DER structure, so the signature is re-encoded before the check.
std::expected<void, JwtError> verify_es256(const Jwk& key, std::string_view input, std::string_view sig) {
  if (key.crv != "P-256") return std::unexpected(JwtError::BadAlgorithm);
  auto x = decode_b64url(key.x);
  auto y = decode_b64url(key.y);
  // Both coordinates must have their full 32 bytes, leading zeros included, because the point
  // below is put together by position.
  if (!x || !y || x->size() != 32 || y->size() != 32) return std::unexpected(JwtError::UnknownKey);
  if (sig.size() != 64) return std::unexpected(JwtError::BadSignature);
  // The byte 4 marks an uncompressed point, so the key is 1 + 32 + 32 = 65 bytes long.
  const std::string point = "\x04" + *x + *y;
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  Pkey pkey = from_params("EC", bld);
  OSSL_PARAM_BLD_free(bld);
  if (!pkey) return std::unexpected(JwtError::BadSignature);  // not a point of the curve
  // r || s -> DER ECDSA-Sig-Value
  ECDSA_SIG* es = ECDSA_SIG_new();
  BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()), 32, nullptr);
  BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()) + 32, 32, nullptr);
  // From here the signature object owns r and s, and ECDSA_SIG_free releases them; freeing them
  // here as well would be a double free.
  ECDSA_SIG_set0(es, r, s);
  // Starts as null so that i2d_ECDSA_SIG allocates the buffer itself, which is why OPENSSL_free is
  // needed below.
  unsigned char* der = nullptr;
  const int der_len = i2d_ECDSA_SIG(es, &der);
  ECDSA_SIG_free(es);
  if (der_len <= 0) return std::unexpected(JwtError::BadSignature);
  const bool ok = verify_digest_sig(pkey.get(), input, std::string_view(reinterpret_cast<char*>(der), der_len));
  OPENSSL_free(der);
  if (!ok) return std::unexpected(JwtError::BadSignature);
  return {};
}

// Checks a PKCS #1 v1.5 signature with SHA-256, the default RSA padding of EVP_DigestVerify. The
// signature goes to OpenSSL as it came, with no re-encoding as for ES256.
std::expected<void, JwtError> verify_rs256(const Jwk& key, std::string_view input, std::string_view sig) {
  auto n = decode_b64url(key.n);
  auto e = decode_b64url(key.e);
  if (!n || !e) return std::unexpected(JwtError::UnknownKey);
  BIGNUM* bn_n = BN_bin2bn(reinterpret_cast<const unsigned char*>(n->data()), static_cast<int>(n->size()), nullptr);
  BIGNUM* bn_e = BN_bin2bn(reinterpret_cast<const unsigned char*>(e->data()), static_cast<int>(e->size()), nullptr);
  const int bits = BN_num_bits(bn_n);
  Pkey pkey;
  // A modulus outside 2048 to 8192 bits, or a zero exponent, leaves pkey empty and ends as
  // BadSignature: a 1024-bit key is refused whatever the signature. The upper bound also limits
  // the work one check can cost.
  if (bits >= 2048 && bits <= 8192 && !BN_is_zero(bn_e)) {
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn_n);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, bn_e);
    pkey = from_params("RSA", bld);
    OSSL_PARAM_BLD_free(bld);
  }
  // Freed after from_params, since the builder refers to these numbers until then.
  BN_free(bn_n);
  BN_free(bn_e);
  if (!pkey || !verify_digest_sig(pkey.get(), input, sig)) return std::unexpected(JwtError::BadSignature);
  return {};
}

namespace {

// A numeric claim counts only as a JSON integer from 0 to 2^64-1.
std::optional<std::uint64_t> uint_claim(const boost::json::object& claims, std::string_view name) {
  auto it = claims.find(name);
  if (it == claims.end()) return std::nullopt;
  const auto& v = it->value();
  // Boost.JSON stores an integer that fits a signed 64-bit value as int64 and a larger one as
  // uint64, so both kinds are looked at: 5 arrives as int64, 2^63 as uint64.
  if (v.is_uint64()) return v.as_uint64();
  if (v.is_int64() && v.as_int64() >= 0) return static_cast<std::uint64_t>(v.as_int64());
  return std::nullopt;
}

// Stays at the maximum instead of wrapping, so an expiry of 2^64-1 plus the leeway does not turn
// into a time long past.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// The claim may be one string or an array of them, and one exact match is enough. Array elements
// that are not strings are skipped.
bool audience_matches(const boost::json::object& claims, std::string_view audience) {
  auto it = claims.find("aud");
  if (it == claims.end()) return false;
  const auto& v = it->value();
  if (v.is_string()) return v.as_string() == audience;
  if (v.is_array())
    for (const auto& a : v.as_array())
      if (a.is_string() && a.as_string() == audience) return true;
  return false;
}

}  // namespace

// The order matters: nothing in the claims is acted on before the signature has passed, so an
// error such as Expired or WrongIssuer is given for tokens signed by a known key. `now` is in
// seconds since the epoch, as the token's times are.
std::expected<VerifiedToken, JwtError> verify_jwt(std::string_view token, const Jwks& keys,
                                                  const OauthConfig& config, std::uint64_t now) {
  token = core::trim_white_space(token);
  const auto d1 = token.find('.');
  if (d1 == std::string_view::npos) return std::unexpected(JwtError::Malformed);
  const auto d2 = token.find('.', d1 + 1);
  // Exactly two dots are required, so the five-part encrypted form is refused as malformed.
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos)
    return std::unexpected(JwtError::Malformed);
  // The signature covers the encoded header and payload with the dot between them, exactly as
  // received; encoding the parsed JSON again could give other bytes.
  const std::string_view signing_input = token.substr(0, d2);
  auto header_bytes = decode_b64url(token.substr(0, d1));
  if (!header_bytes) return std::unexpected(JwtError::Malformed);
  auto header = core::parse_json_strict(*header_bytes);
  if (!header || !header->is_object()) return std::unexpected(JwtError::Malformed);
  // Both stay empty when the header lacks them: no "kid" lets select_key look for a single usable
  // key, and no "alg" ends as BadAlgorithm.
  std::string alg, kid;
  for (const auto& m : header->as_object()) {
    if (m.key() != "alg" && m.key() != "kid") continue;
    if (!m.value().is_string()) return std::unexpected(JwtError::Malformed);
    (m.key() == "alg" ? alg : kid) = std::string(m.value().as_string());
  }
  auto payload_bytes = decode_b64url(token.substr(d1 + 1, d2 - d1 - 1));
  if (!payload_bytes) return std::unexpected(JwtError::Malformed);
  auto payload = core::parse_json_strict(*payload_bytes);
  if (!payload) return std::unexpected(JwtError::Malformed);
  auto sig = decode_b64url(token.substr(d2 + 1));
  if (!sig) return std::unexpected(JwtError::Malformed);

  auto key = select_key(keys, kid);
  if (!key) return std::unexpected(key.error());
  const Jwk& k = **key;
  // The key's type and the token's algorithm must agree, since the header is the sender's own
  // claim. "none" and "HS256" match neither pair, so a token can neither go unsigned nor have a
  // public key used as an HMAC secret.
  if (k.kty == "EC" && alg == "ES256") {
    auto ok = verify_es256(k, signing_input, *sig);
    if (!ok) return std::unexpected(ok.error());
  } else if (k.kty == "RSA" && alg == "RS256") {
    auto ok = verify_rs256(k, signing_input, *sig);
    if (!ok) return std::unexpected(ok.error());
  } else {
    return std::unexpected(JwtError::BadAlgorithm);
  }

  // A payload that is valid JSON but no object is treated as having no claims, so it fails the
  // issuer or audience check. The empty object is static because `claims` refers to it.
  static const boost::json::object kEmpty;
  const boost::json::object& claims = payload->is_object() ? payload->as_object() : kEmpty;
  std::string_view iss;
  if (auto it = claims.find("iss"); it != claims.end() && it->value().is_string()) iss = it->value().as_string();
  if (iss != config.issuer) return std::unexpected(JwtError::WrongIssuer);
  if (!audience_matches(claims, config.audience)) return std::unexpected(JwtError::WrongAudience);
  auto exp = uint_claim(claims, "exp");
  // Sixty seconds of leeway allow for clocks that differ: with an expiry of 1000 the token passes
  // at 1060 and is refused at 1061. A token without a usable expiry is refused too.
  if (!exp || now > sat_add(*exp, 60)) return std::unexpected(JwtError::Expired);
  if (auto nbf = uint_claim(claims, "nbf"); nbf && sat_add(now, 60) < *nbf)
    return std::unexpected(JwtError::NotYetValid);
  // A mail address names an account only when the provider vouches for it:
  // with the "email" claim, "email_verified" must be the boolean true. An
  // operator who names another claim vouches for that claim's values.
  if (auto it = claims.find("email_verified"); it != claims.end() && it->value().is_bool() && !it->value().as_bool())
    return std::unexpected(JwtError::NoIdentity);
  // The test before this one refuses an explicit false for whichever claim is configured; here a
  // missing or non-boolean value is refused as well.
  if (config.address_claim == "email") {
    auto it = claims.find("email_verified");
    if (it == claims.end() || !it->value().is_bool() || !it->value().as_bool())
      return std::unexpected(JwtError::NoIdentity);
  }
  auto addr = claims.find(config.address_claim);
  if (addr == claims.end() || !addr->value().is_string()) return std::unexpected(JwtError::NoIdentity);
  VerifiedToken out;
  out.address = core::to_lower_full(core::trim_white_space(std::string_view(addr->value().as_string())));
  if (out.address.find('@') == std::string::npos) return std::unexpected(JwtError::NoIdentity);
  out.auth_time = uint_claim(claims, "auth_time");
  // Without a login time the time of issue stands in for it. With neither claim the field stays
  // empty, and the caller has to handle that.
  if (!out.auth_time) out.auth_time = uint_claim(claims, "iat");
  return out;
}

// ---------------------------------------------------------------------------
// SASL

namespace {

// An empty user name or token counts as missing, so a parser's result has both parts filled.
std::optional<SaslBearer> pair_of(std::optional<std::string> user, std::optional<std::string> token) {
  if (!user || !token || user->empty() || token->empty()) return std::nullopt;
  return SaslBearer{std::move(*user), std::move(*token)};
}

constexpr std::string_view kAuth = "auth=Bearer ";

}  // namespace

std::optional<SaslBearer> parse_xoauth2(std::string_view bytes) {
  if (!core::is_valid_utf8(bytes)) return std::nullopt;
  std::optional<std::string> user, token;
  for (auto piece : core::split(bytes, '\x01')) {
    if (piece.starts_with("user="))
      user = core::to_lower_full(core::trim_white_space(piece.substr(5)));
    else if (piece.starts_with(kAuth))
      token = std::string(core::trim_white_space(piece.substr(kAuth.size())));
  }
  return pair_of(std::move(user), std::move(token));
}

std::optional<SaslBearer> parse_oauthbearer(std::string_view bytes) {
  if (!core::is_valid_utf8(bytes)) return std::nullopt;
  std::optional<std::string> user, token;
  for (auto piece : core::split(bytes, '\x01')) {
    if (piece.starts_with(kAuth)) {
      token = std::string(core::trim_white_space(piece.substr(kAuth.size())));
      // Skips the comma split, so that text inside the token piece is not taken for a user name.
      continue;
    }
    for (auto part : core::split(piece, ','))
      if (part.starts_with("a=")) user = core::to_lower_full(core::trim_white_space(part.substr(2)));
  }
  return pair_of(std::move(user), std::move(token));
}

// The response is in standard padded base64, unlike the parts of the token inside it. The
// mechanism name is matched without regard to ASCII case, and an unknown one gives no result, as
// undecodable input does.
std::optional<SaslBearer> parse_sasl_bearer(std::string_view mechanism, std::string_view response) {
  auto decoded = core::base64_decode(core::trim_white_space(response), core::Base64::Standard, core::Padding::With);
  if (!decoded) return std::nullopt;
  std::string mech(mechanism);
  for (auto& c : mech)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (mech == "xoauth2") return parse_xoauth2(*decoded);
  if (mech == "oauthbearer") return parse_oauthbearer(*decoded);
  return std::nullopt;
}

}  // namespace mirvak::auth
