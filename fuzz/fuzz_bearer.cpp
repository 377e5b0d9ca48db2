// Bearer-token inputs (auth/oauth.hpp): SASL XOAUTH2 and
// OAUTHBEARER responses, key sets, and tokens.
//
// Properties: a parsed SASL response has a non-empty user and token without
// surrounding white space; a token made of arbitrary bytes never verifies
// against a key set, and verifying never crashes whatever the key set holds.
#include "auth/oauth.hpp"
#include "core/bytes.hpp"
#include "core/unicode.hpp"
#include "fuzz_check.hpp"

using namespace mirvak;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = fuzz::as_text(data, size);

  const std::string encoded = core::base64_encode(in);
  for (std::string_view mech : {"XOAUTH2", "OAUTHBEARER"}) {
    for (const auto& response : {std::string(in), encoded}) {
      if (auto p = auth::parse_sasl_bearer(mech, response)) {
        FUZZ_CHECK(!p->user.empty() && !p->token.empty());
        FUZZ_CHECK(core::trim_white_space(p->token) == p->token);
      }
    }
  }

  auth::OauthConfig config;
  config.issuer = "https://id.example";
  config.audience = "mirvak";
  static const auth::Jwks keys = *auth::Jwks::parse(
      R"({"keys":[{"kty":"EC","crv":"P-256","kid":"e","x":"f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU",)"
      R"("y":"x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0"},{"kty":"RSA","kid":"r","n":"sXch","e":"AQAB"}]})");
  FUZZ_CHECK(!auth::verify_jwt(in, keys, config, 1700000000).has_value());
  if (auto set = auth::Jwks::parse(in)) (void)auth::verify_jwt("e30.e30.", *set, config, 0);
  return 0;
}
