/*
 * Runs token verification, key selection, settings and SASL bearer parsing against inputs with
 * known outcomes. Tokens and their key set come from the shared minted() fixture, and verification
 * gets config() and the fixed time kNow, so a result does not shift with the clock. Refused tokens
 * are checked by their exact error, since a refusal for another reason would hide a check that no
 * longer runs.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdio>
#include <fstream>
#include <map>

#include "auth/oauth.hpp"
#include "auth/testing/jwt_mint.hpp"
#include "core/bytes.hpp"

namespace mirvak::auth {
namespace {

using core::env::Source;
using testing::kNow;
using testing::minted;
using testing::Minted;

OauthConfig config() {
  OauthConfig c;
  c.issuer = "https://id.example";
  c.audience = "mirvak";
  c.jwks_uri = "https://id.example/jwks";
  return c;
}

TEST(Jwt, VerificationOutcomes) {
  const Minted& m = minted();
  ASSERT_EQ(m.jwks.keys.size(), 5u);
  // nullopt means the token must be accepted. The neighbours exp_59 and exp_61, and nbf_60 and
  // nbf_61, have different outcomes, so together they pin where each time check flips.
  const std::map<std::string, std::optional<JwtError>> cases = {
      {"rs_ok", std::nullopt},
      {"es_ok", std::nullopt},
      {"padded", JwtError::BadSignature},  // "=" stays part of the signing input
      {"bad_sig", JwtError::BadSignature},
      {"tampered", JwtError::BadSignature},
      {"wrong_aud", JwtError::WrongAudience},
      {"aud_list", std::nullopt},
      {"no_aud", JwtError::WrongAudience},
      {"wrong_iss", JwtError::WrongIssuer},
      {"exp_59", std::nullopt},
      {"exp_61", JwtError::Expired},
      {"exp_float", JwtError::Expired},
      {"no_exp", JwtError::Expired},
      {"nbf_60", std::nullopt},
      {"nbf_61", JwtError::NotYetValid},
      {"unverified", JwtError::NoIdentity},
      {"verified_str", JwtError::NoIdentity},  // only the boolean true vouches
      {"no_verified", JwtError::NoIdentity},
      {"no_at", JwtError::NoIdentity},
      {"hs256", JwtError::BadAlgorithm},
      {"none", JwtError::BadAlgorithm},
      {"rs_on_ec", JwtError::BadAlgorithm},
      {"p384", JwtError::BadAlgorithm},
      {"small", JwtError::BadSignature},
      {"enc_kid", JwtError::UnknownKey},
      {"unknown_kid", JwtError::UnknownKey},
      {"two_parts", JwtError::Malformed},
      {"four_parts", JwtError::Malformed},
      {"plus", JwtError::Malformed},
      {"bad_header", JwtError::Malformed},
  };
  for (const auto& [name, want] : cases) {
    auto got = verify_jwt(m.tokens.at(name), m.jwks, config(), kNow);
    if (!want) {
      EXPECT_TRUE(got) << name << ": " << jwt_error_text(got.error());
    } else {
      ASSERT_FALSE(got) << name;
      EXPECT_EQ(jwt_error_text(got.error()), jwt_error_text(*want)) << name;
    }
  }
  auto ok = verify_jwt(m.tokens.at("rs_ok"), m.jwks, config(), kNow);
  EXPECT_EQ(ok->address, "alice@example.org");
  // The time reported is the token's, 30 seconds before kNow here, and not the time of
  // verification. no_times gives nullopt, so an unknown sign-in time stays distinct from an old
  // one.
  EXPECT_EQ(ok->auth_time, kNow - 30);
  EXPECT_EQ(verify_jwt(m.tokens.at("auth_time"), m.jwks, config(), kNow)->auth_time, kNow - 100);
  EXPECT_EQ(verify_jwt(m.tokens.at("no_times"), m.jwks, config(), kNow)->auth_time, std::nullopt);
  // With another address claim the operator vouches for it.
  OauthConfig upn = config();
  upn.address_claim = "upn";
  EXPECT_EQ(verify_jwt(m.tokens.at("upn"), m.jwks, upn, kNow)->address, "carol@example.org");
  EXPECT_EQ(verify_jwt(m.tokens.at("upn"), m.jwks, config(), kNow).error(), JwtError::NoIdentity);
}

TEST(Jwt, KeySelection) {
  auto set = [](std::string json) { return *Jwks::parse(json); };
  const Jwks one_sig_one_enc = set(R"({"keys":[{"kty":"RSA","use":"enc","kid":"a"},{"kty":"EC","kid":"b"}]})");
  // An empty kid matches only when one usable key remains: a is marked enc and drops out, leaving
  // b, whose missing use does not count against it.
  EXPECT_EQ((*select_key(one_sig_one_enc, ""))->kid, "b");
  const Jwks two_sig = set(R"({"keys":[{"kty":"RSA"},{"kty":"EC"}]})");
  // Two candidates and no kid is an error; the first key is not picked by position.
  EXPECT_EQ(select_key(two_sig, "").error(), JwtError::UnknownKey);
  EXPECT_EQ(select_key(one_sig_one_enc, "a").error(), JwtError::UnknownKey);
  // A missing keys member reads as an empty set, whereas one key without kty, in the next check,
  // rejects the whole set.
  EXPECT_TRUE(Jwks::parse("{}")->keys.empty());
  EXPECT_FALSE(Jwks::parse(R"({"keys":[{"kid":"x"}]})"));
  EXPECT_FALSE(Jwks::parse(R"({"keys":[{"kty":"EC","kty":"RSA"}]})"));
  EXPECT_FALSE(Jwks::parse(R"({"keys":[],"keys":[]})"));
  Jwk short_x{.kty = "EC", .kid = "", .n = "", .e = "", .crv = "P-256",
              .x = core::base64_encode(std::string(31, 'a'), core::Base64::Url, core::Padding::Without),
              .y = core::base64_encode(std::string(32, 'a'), core::Base64::Url, core::Padding::Without),
              .use = ""};
  // The signature has the 64 bytes of an ES256 r and s pair, so the 31-byte x causes the refusal.
  // A wrong coordinate length is UnknownKey; the right length with a bad point, below, is
  // BadSignature.
  EXPECT_EQ(verify_es256(short_x, "in", std::string(64, 'x')).error(), JwtError::UnknownKey);
  short_x.x = short_x.y;  // 32 bytes, but not a point of the curve
  EXPECT_EQ(verify_es256(short_x, "in", std::string(64, 'x')).error(), JwtError::BadSignature);
}

TEST(Jwt, Settings) {
  // The star unwraps the expected, so the check is on the inner optional: no settings at all is a
  // valid result, not an error.
  EXPECT_FALSE(*OauthConfig::from_env(Source{}));
  EXPECT_EQ(OauthConfig::from_env(Source{{"MIRVAK_OAUTH_ISSUER", "x"}}).error(),
            "missing MIRVAK_OAUTH_AUDIENCE, MIRVAK_OAUTH_JWKS_URI");
  EXPECT_EQ(OauthConfig::from_env(Source{{"MIRVAK_OAUTH_AUDIENCE", "x"}, {"MIRVAK_OAUTH_ISSUER", "  "}}).error(),
            "missing MIRVAK_OAUTH_ISSUER, MIRVAK_OAUTH_JWKS_URI");
  // Zero and text fall back to 300 without failing the whole configuration; blanks and a plus sign
  // are accepted, so " +45 " gives 45.
  for (const auto& [age, want] : std::vector<std::pair<std::string, std::uint64_t>>{
           {"0", 300}, {"ten", 300}, {" +45 ", 45}}) {
    auto c = OauthConfig::from_env(Source{{"MIRVAK_OAUTH_ISSUER", " https://id "},
                                          {"MIRVAK_OAUTH_AUDIENCE", "a"},
                                          {"MIRVAK_OAUTH_JWKS_URI", "https://id/jwks"},
                                          {"MIRVAK_OAUTH_REAUTH_MAX_AGE_SECS", age}});
    ASSERT_TRUE(c && *c);
    EXPECT_EQ((*c)->reauth_max_age_secs, want) << age;
    EXPECT_EQ((*c)->issuer, "https://id");
    EXPECT_EQ((*c)->address_claim, "email");
  }
}

std::string b64(std::string_view s) { return core::base64_encode(s); }

TEST(Sasl, BearerResponses) {
  const SaslBearer alice{"alice@example.org", "tok"};
  struct Case {
    std::string mech;
    std::string response;
    std::optional<SaslBearer> want;
  };
  // The literals are split after \x01 because a hex escape takes every hex digit that follows:
  // \x01auth would begin with the single byte 0x1a. Mechanism names match in any case, but the
  // XOAUTH2 scheme must be spelled Bearer. In the second OAUTHBEARER case the a= field, alice,
  // wins over bob in the opening header.
  const Case cases[] = {
      {"XOAUTH2", b64("user=alice@example.org\x01" "auth=Bearer tok\x01\x01"), alice},
      {"xoauth2", b64("user= Alice@Example.ORG \x01" "auth=Bearer  tok \x01\x01"), alice},
      {"XoAuth2", " " + b64("user=alice@example.org\x01" "auth=Bearer tok") + " ", alice},
      {"XOAUTH2", b64("user=alice@example.org\x01" "auth=bearer tok\x01\x01"), std::nullopt},
      {"XOAUTH2", b64("user=\x01" "auth=Bearer tok"), std::nullopt},
      {"OAUTH", b64("user=alice@example.org\x01" "auth=Bearer tok"), std::nullopt},
      {"OAUTHBEARER", b64("n,a=alice@example.org,\x01host=x\x01port=1\x01" "auth=Bearer tok\x01\x01"), alice},
      {"oauthbearer", b64("n,a=bob@example.org,\x01" "a=alice@example.org\x01" "auth=Bearer tok\x01\x01"), alice},
      {"OAUTHBEARER", b64("n,,\x01" "auth=Bearer tok\x01\x01"), std::nullopt},
      {"XOAUTH2", "dXNlcj1h", std::nullopt},  // "user=a" without a token
      {"XOAUTH2", b64("user=a\x01" "auth=Bearer t").substr(0, 10) + "-_", std::nullopt},
      {"XOAUTH2", "", std::nullopt},
      {"XOAUTH2", b64("\x01\x01\x01"), std::nullopt},
      {"XOAUTH2", b64("user=\xff@x\x01" "auth=Bearer t"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_sasl_bearer(c.mech, c.response), c.want) << c.mech << " " << c.response;
  // Standard base64 with its padding required.
  std::string unpadded = b64("user=a@b\x01" "auth=Bearer t");
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
  // The 22 bytes encode to 32 characters with two "=", so 30 remain and 30 % 4 is 2. A text whose
  // length is a multiple of 3 would have no padding to lose and prove nothing.
  ASSERT_NE(unpadded.size() % 4, 0u);
  EXPECT_FALSE(parse_sasl_bearer("XOAUTH2", unpadded));
}

}  // namespace
}  // namespace mirvak::auth
