/*
 * Mints the test keys and tokens by running an embedded Python script, then turns the JSON it
 * prints into a parsed key set, the same set as text, and a map from case name to token. The work
 * happens at the first call of minted(), and later calls share that result. Keys are random, so
 * signatures differ from one process to the next, while the claim times hang on the script's fixed
 * NOW. That value has to equal kNow in the header, and tokens have to be judged at that time, not
 * by the clock.
 */
#include "auth/testing/jwt_mint.hpp"

#include "net/testing/temp_dir.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

namespace mirvak::auth::testing {

namespace {

// Keys and tokens minted by python3-jwt / python3-cryptography.
const char* kMint = R"PY(
import json, jwt, base64
from jwt.algorithms import RSAAlgorithm, ECAlgorithm
from cryptography.hazmat.primitives.asymmetric import rsa, ec
NOW = 1700000000
rsa_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
other_rsa = rsa.generate_private_key(public_exponent=65537, key_size=2048)
small_rsa = rsa.generate_private_key(public_exponent=65537, key_size=1024)
ec_key = ec.generate_private_key(ec.SECP256R1())
ec384 = ec.generate_private_key(ec.SECP384R1())
def b64(b): return base64.urlsafe_b64encode(b).rstrip(b"=").decode()
def jwk(alg, key, kid, use=None):
    d = json.loads(alg.to_jwk(key.public_key()))
    if d["kty"] == "EC":
        # Coordinates are always the curve's full length; python3-jwt 2.6
        # drops their leading zero bytes (about one key in 128).
        nums, size = key.public_key().public_numbers(), (key.curve.key_size + 7) // 8
        d["x"], d["y"] = b64(nums.x.to_bytes(size, "big")), b64(nums.y.to_bytes(size, "big"))
    d["kid"] = kid
    if use: d["use"] = use
    return d
keys = [jwk(RSAAlgorithm, rsa_key, "rsa1", "sig"), jwk(ECAlgorithm, ec_key, "ec1"),
        jwk(RSAAlgorithm, other_rsa, "enc1", "enc"), jwk(RSAAlgorithm, small_rsa, "small"),
        jwk(ECAlgorithm, ec384, "ec384")]
base = {"iss": "https://id.example", "aud": "mirvak", "exp": NOW + 600, "iat": NOW - 30,
        "email": " Alice@Example.ORG ", "email_verified": True}
def tok(claims=None, key=rsa_key, alg="RS256", kid="rsa1", drop=()):
    c = dict(base); c.update(claims or {})
    for d in drop: c.pop(d, None)
    h = {"kid": kid} if kid is not None else {}
    return jwt.encode(c, key, algorithm=alg, headers=h)
def raw(header, claims):
    return b64(json.dumps(header).encode()) + "." + b64(json.dumps(claims).encode()) + "." + b64(b"x" * 64)
ok = tok()
h, p, s = ok.split(".")
tokens = {
  "rs_ok": ok,
  "bob": tok({"email": "Bob@example.org"}),
  "es_ok": tok(key=ec_key, alg="ES256", kid="ec1"),
  "padded": h + "==." + p + "." + s,
  "bad_sig": tok(key=other_rsa, kid="rsa1"),
  "tampered": h + "." + b64(json.dumps(dict(base, email="mallory@example.org")).encode()) + "." + s,
  "wrong_aud": tok({"aud": "other"}),
  "aud_list": tok({"aud": ["a", "mirvak"]}),
  "no_aud": tok(drop=("aud",)),
  "wrong_iss": tok({"iss": "https://evil.example"}),
  "exp_59": tok({"exp": NOW - 59}),
  "exp_61": tok({"exp": NOW - 61}),
  "exp_float": tok({"exp": 1.7e9 + 1000}),
  "no_exp": tok(drop=("exp",)),
  "nbf_60": tok({"nbf": NOW + 60}),
  "nbf_61": tok({"nbf": NOW + 61}),
  "unverified": tok({"email_verified": False}),
  "verified_str": tok({"email_verified": "true"}),
  "no_verified": tok(drop=("email_verified",)),
  "upn": tok({"upn": "Carol@Example.org"}, drop=("email_verified",)),
  "no_at": tok({"email": "alice"}),
  "auth_time": tok({"auth_time": NOW - 100}),
  "no_times": tok(drop=("iat",)),
  "hs256": jwt.encode(base, "secret", algorithm="HS256", headers={"kid": "rsa1"}),
  "none": raw({"alg": "none", "kid": "rsa1"}, base),
  "rs_on_ec": raw({"alg": "RS256", "kid": "ec1"}, base),
  "p384": tok(key=ec384, alg="ES384", kid="ec384"),
  "small": tok(key=small_rsa, kid="small"),
  "enc_kid": tok(key=other_rsa, kid="enc1"),
  "unknown_kid": tok(kid="nope"),
  "two_parts": h + "." + p,
  "four_parts": ok + ".x",
  "plus": ok.replace("-", "+").replace("_", "/") if ("-" in ok or "_" in ok) else h + "+." + p + "." + s,
  "bad_header": b64(b"not json") + "." + p + "." + s,
}
print(json.dumps({"keys": keys, "tokens": tokens}))
)PY";


}  // namespace

// The static is filled by a lambda run once, even when several threads call first, and the
// reference stays good until the process ends. If the lambda throws, nothing is kept and the next
// call mints again.
const Minted& minted() {
  static const Minted m = [] {
    Minted out;
    // Lives until the lambda returns, so the script is still there while Python runs.
    const net::testing::TempDir dir("jwt-mint");
    const std::string path = dir.sub("mint_jwt.py");
    // The stream is a temporary, closed at the end of this statement; the script is therefore
    // flushed to disk before the interpreter opens it.
    std::ofstream(path) << kMint;
    std::string text;
    // Only standard output goes through the pipe. A Python traceback goes to the test's own error
    // output, where it can be read.
    FILE* p = ::popen(("/usr/bin/python3 " + path).c_str(), "r");
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    // Called after the pipe was read to its end, so the script is not cut off while printing. Zero
    // means a normal exit with status 0. EXPECT is used because ASSERT cannot stand in a lambda
    // that returns a value; after a failure, parsing incomplete output throws.
    EXPECT_EQ(::pclose(p), 0) << "python3-jwt did not mint the test tokens";
    auto doc = boost::json::parse(text).as_object();
    // Wraps the key array again as {"keys": [...]}, the form of a JSON Web Key Set. The parsed set
    // is made from this very text, so the two cannot differ.
    out.keys_json = boost::json::serialize(boost::json::object{{"keys", doc["keys"]}});
    out.jwks = *Jwks::parse(out.keys_json);
    for (const auto& [k, v] : doc["tokens"].as_object()) out.tokens[k] = std::string(v.as_string());
    return out;
  }();
  return m;
}


}  // namespace mirvak::auth::testing
