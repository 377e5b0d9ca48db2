// The ACME client's pure parts: URL splitting, the account key and its JWS,
// the signing request and the placeholder, the readers of the CA's answers,
// and the GoDaddy zone-relative names.
#include "acme/csr.hpp"
#include "acme/dns.hpp"
#include "acme/http.hpp"
#include "acme/jose.hpp"
#include "acme/session.hpp"

#include "core/bytes.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace mirvak::acme {
namespace {

// Swaps the two base64url characters for their standard ones and pads to a multiple of four, so 43
// characters gain one "=".
std::string b64u_decode(std::string s) {
  for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (s.size() % 4) s += '=';
  // A failed decode becomes text that matches none of the expected values, so the caller's
  // comparison fails instead of this helper.
  return core::base64_decode(s).value_or("<bad>");
}

TEST(SplitHttps, Table) {
  struct Case {
    std::string url;
    bool ok;
    std::string host;
    unsigned port;
    std::string path;
  };
  // The accepted rows fix the defaults (port 443, path "/"), a "+" before the port digits, and
  // that query and fragment stay in the path. The refused rows cover a scheme that is not
  // lower-case "https", a port with no digits, 65536 as one past the largest port, and an empty
  // host.
  const Case cases[] = {
      {"https://ca.example", true, "ca.example", 443, "/"},
      {"https://ca.example:8443/acme/dir?x=1#f", true, "ca.example", 8443, "/acme/dir?x=1#f"},
      {"https://ca.example:+443/", true, "ca.example", 443, "/"},
      {"http://ca.example/", false, "", 0, ""},
      {"HTTPS://ca.example/", false, "", 0, ""},
      {"https://ca.example:/", false, "", 0, ""},
      {"https://ca.example:+/", false, "", 0, ""},
      {"https://ca.example:65536/", false, "", 0, ""},
      {"https://:443/", false, "", 0, ""},
      {"https:///dir", false, "", 0, ""},
  };
  for (const auto& c : cases) {
    auto s = split_https(c.url);
    // Stops the test on a mismatch, because the checks below read the parsed value.
    ASSERT_EQ(s.has_value(), c.ok) << c.url;
    if (!c.ok) continue;
    EXPECT_EQ(s->host, c.host) << c.url;
    EXPECT_EQ(s->port, c.port) << c.url;
    EXPECT_EQ(s->path, c.path) << c.url;
  }
}

// Takes a key through its whole life: generate, reload from the PKCS#8 bytes, sign, then verify
// with OpenSSL directly, so the client's signing code is not checked against itself.
TEST(AccountKey, GeneratedKeyReloadsAndSignsVerifiableJws) {
  auto made = AccountKey::generate();
  ASSERT_TRUE(made) << made.error();
  // These names refer into the result, so it has to stay alive for the rest of the test.
  auto& [key, der] = *made;
  auto again = AccountKey::from_pkcs8(der);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->thumbprint(), key.thumbprint());
  // Two 32-byte coordinates take 43 base64url characters each, and the member names, punctuation
  // and fixed values take 40: 86 + 40 = 126. A coordinate that lost a leading zero byte would make
  // the text shorter.
  EXPECT_EQ(key.jwk_json().size(), 126u);
  // A 32-byte digest is 256 bits, which at 6 bits a character needs 43 characters without padding.
  EXPECT_EQ(key.thumbprint().size(), 43u);
  EXPECT_EQ(key.jwk_json().find(' '), std::string::npos);

  // The first pass signs with the embedded public key and no payload, the second with an account
  // URL and a JSON payload.
  for (const bool with_kid : {false, true}) {
    std::optional<std::string_view> kid;
    if (with_kid) kid = "https://ca.example/acct/1";
    std::optional<std::string_view> payload;
    if (with_kid) payload = R"({"a":1})";
    // The double quote in the URL shows that the header is escaped as JSON; pasted in raw, it
    // would break the parse of the header below.
    auto jws = key.jws("https://ca.example/new\"order", "nonce-1", payload, kid);
    ASSERT_TRUE(jws);
    auto v = boost::json::parse(*jws).as_object();
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(jws->rfind("{\"payload\":", 0), 0u);
    const std::string protected_b64(v["protected"].as_string());
    const std::string payload_b64(v["payload"].as_string());
    const std::string header = b64u_decode(protected_b64);
    auto h = boost::json::parse(header).as_object();
    // Boost.JSON keeps members in the order they were parsed, so this list shows the order in the
    // signed text as well as the names.
    std::vector<std::string> names;
    for (auto& m : h) names.emplace_back(m.key());
    if (with_kid) {
      EXPECT_EQ(names, (std::vector<std::string>{"alg", "kid", "nonce", "url"}));
      EXPECT_EQ(b64u_decode(payload_b64), R"({"a":1})");
    } else {
      EXPECT_EQ(names, (std::vector<std::string>{"alg", "jwk", "nonce", "url"}));
      EXPECT_EQ(boost::json::serialize(h["jwk"]), key.jwk_json());
      EXPECT_EQ(payload_b64, "");  // POST-as-GET
    }
    EXPECT_EQ(h["url"].as_string(), "https://ca.example/new\"order");
    // The signature verifies with the public key of the JWK.
    const std::string sig = b64u_decode(std::string(v["signature"].as_string()));
    // An ES256 signature in a JWS is r and s side by side, 32 bytes each, with no DER around them.
    ASSERT_EQ(sig.size(), 64u);
    ECDSA_SIG* es = ECDSA_SIG_new();
    // EVP_DigestVerify expects the DER form, so the two halves are repacked. On success
    // ECDSA_SIG_set0 takes ownership of both numbers, and ECDSA_SIG_free releases them.
    ECDSA_SIG_set0(es, BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()), 32, nullptr),
                   BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()) + 32, 32, nullptr));
    unsigned char* dsig = nullptr;
    const int dlen = i2d_ECDSA_SIG(es, &dsig);
    ECDSA_SIG_free(es);
    // d2i functions advance the pointer they are given, so a separate one is passed and the key
    // bytes stay as they were.
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    EVP_PKEY* pk = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size()));
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // The signature covers the encoded texts and the dot, not the decoded JSON. With no payload
    // the input still ends in the dot.
    const std::string input = protected_b64 + "." + payload_b64;
    EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, pk);
    EXPECT_EQ(EVP_DigestVerify(md, dsig, static_cast<std::size_t>(dlen),
                               reinterpret_cast<const unsigned char*>(input.data()), input.size()),
              1);
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(pk);
    OPENSSL_free(dsig);
  }
  // The length is again that of an unpadded base64url SHA-256 digest, and the character check
  // rules out the standard alphabet and padding.
  const std::string txt = key.dns01_txt("tok-en_1");
  EXPECT_EQ(txt.size(), 43u);
  EXPECT_EQ(txt.find_first_of("=+/"), std::string::npos);
}

TEST(AccountKey, RefusesOtherKeys) {
  // Takes ownership of the key: it is freed here, so callers can pass a freshly generated one
  // straight in.
  auto der_of = [](EVP_PKEY* k, bool pkcs8) {
    unsigned char* out = nullptr;
    int n = 0;
    if (pkcs8) {
      PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(k);
      n = i2d_PKCS8_PRIV_KEY_INFO(info, &out);
      PKCS8_PRIV_KEY_INFO_free(info);
    } else {
      n = i2d_PrivateKey(k, &out);  // SEC1 for EC keys
    }
    std::string s(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
    OPENSSL_free(out);
    EVP_PKEY_free(k);
    return s;
  };
  // Each key is wrong in one respect: the first has the right container but another curve, the
  // second the right curve but a bare SEC1 container.
  const std::string p384 = der_of(EVP_EC_gen("P-384"), true);
  const std::string sec1 = der_of(EVP_EC_gen("P-256"), false);
  // Unreadable bytes and an empty string get the same error text as the well-formed but unsuitable
  // keys.
  for (const std::string& der : {p384, sec1, std::string("garbage"), std::string()}) {
    auto k = AccountKey::from_pkcs8(der);
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error(), "load account key (bad PKCS#8)");
  }
}

TEST(Csr, PemWrapLines) {
  // An empty body adds no blank line between the two markers.
  EXPECT_EQ(csr::pem_wrap("X", ""), "-----BEGIN X-----\n-----END X-----\n");
  const std::string w48 = csr::pem_wrap("X", std::string(48, 'a'));
  // 48 bytes encode to exactly 64 characters, one full line plus its newline: 65. The BEGIN line
  // is 18 bytes and the END line two fewer, so the total is 18 + 16 + 65 = 99. An extra empty line
  // after the full one would show here.
  EXPECT_EQ(w48.size(), std::string("-----BEGIN X-----\n").size() * 2 - 2 + 65);
  const std::string w49 = csr::pem_wrap("X", std::string(49, 'a'));
  // The 49th byte spills over to a line of its own, where a single "a" encodes as "YQ==".
  EXPECT_NE(w49.find("\nYQ==\n"), std::string::npos);
}

// What the tests compare of a signing request, copied out so that no OpenSSL object outlives the
// parse.
struct ParsedReq {
  std::string subject;
  std::vector<std::string> sans;
  std::string pubkey_der;
};

// Reads a request with OpenSSL alone and checks its signature on the way, so each request passed
// through here is also shown to be signed by the key it carries.
ParsedReq parse_req(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size()));
  EXPECT_NE(req, nullptr);
  ParsedReq out;
  char buf[256];
  X509_NAME_oneline(X509_REQ_get_subject_name(req), buf, sizeof buf);
  out.subject = buf;
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
  for (int i = 0; i < sk_X509_EXTENSION_num(exts); ++i) {
    // The cast relies on the subject alternative name being the one kind of extension in these
    // requests. A null result skips the inner loop.
    auto* names = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(sk_X509_EXTENSION_value(exts, i)));
    for (int j = 0; names && j < sk_GENERAL_NAME_num(names); ++j) {
      auto* gn = sk_GENERAL_NAME_value(names, j);
      // ASN.1 strings carry their own length, so the name is copied by length and not up to a
      // terminator.
      out.sans.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.dNSName)),
                            ASN1_STRING_length(gn->d.dNSName));
    }
    GENERAL_NAMES_free(names);
  }
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  EVP_PKEY* pk = X509_REQ_get_pubkey(req);
  EXPECT_EQ(X509_REQ_verify(req, pk), 1);
  unsigned char* o = nullptr;
  // The encoded public key gives plain bytes, so two requests can be compared for the same key.
  int n = i2d_PUBKEY(pk, &o);
  out.pubkey_der.assign(reinterpret_cast<char*>(o), static_cast<std::size_t>(n));
  OPENSSL_free(o);
  EVP_PKEY_free(pk);
  X509_REQ_free(req);
  return out;
}

TEST(Csr, RequestCarriesNamesInOrderAndReusesTheKey) {
  // Unsorted and with a duplicate on purpose: the request must carry the list as given, neither
  // sorted nor reduced.
  const std::vector<std::string> names{"b.example", "a.example", "b.example"};
  auto fresh = csr::generate_with_key(names, std::nullopt);
  ASSERT_TRUE(fresh) << fresh.error();
  auto parsed = parse_req(fresh->der);
  EXPECT_EQ(parsed.subject, "");
  EXPECT_EQ(parsed.sans, names);
  // Without a key to reuse, each call has to make a new one.
  auto other = csr::generate_with_key(names, std::nullopt);
  EXPECT_NE(parse_req(other->der).pubkey_der, parsed.pubkey_der);

  // A certificate block first, then the key: the key is reused.
  auto placeholder = csr::self_signed({"x.example"});
  ASSERT_TRUE(placeholder);
  auto reused = csr::generate_with_key(names, placeholder->first + fresh->key_pem);
  ASSERT_TRUE(reused) << reused.error();
  EXPECT_EQ(parse_req(reused->der).pubkey_der, parsed.pubkey_der);
  // The reused key comes back as identical PEM text, so writing it out again changes nothing.
  EXPECT_EQ(reused->key_pem, fresh->key_pem);
  EXPECT_TRUE(csr::chain_matches_key(placeholder->first, placeholder->second));
  // The second check pairs a certificate with a valid but unrelated key, so a readable key alone
  // is not enough.
  EXPECT_FALSE(csr::chain_matches_key(placeholder->first, fresh->key_pem));
}

TEST(Csr, Refusals) {
  EVP_PKEY* ec = EVP_EC_gen("P-256");
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey_traditional(b, ec, nullptr, nullptr, 0, nullptr, nullptr);  // SEC1 for an EC key
  char* data = nullptr;
  // The pointer leads into the BIO's own memory, so the text is copied before the BIO is freed.
  const long n = BIO_get_mem_data(b, &data);
  const std::string sec1(data, static_cast<std::size_t>(n));
  BIO_free(b);
  EVP_PKEY_free(ec);
  auto placeholder = csr::self_signed({"x.example"});
  struct Case {
    std::vector<std::string> names;
    std::optional<std::string> key;
    std::string error_start;
  };
  // The first row also has an unusable key, which shows that the names are checked first. In the
  // last row the comma would start a second entry in the extension text, so one name would request
  // two.
  const Case cases[] = {
      {{}, std::string("junk"), "no dns names for CSR"},
      {{"a.example"}, placeholder->first, "reuse key: no private key in PEM"},
      {{"a.example"}, sec1, "reuse key: the key to reuse must be a PKCS#8"},
      {{"a.example,DNS:evil.example"}, std::nullopt, "params: "},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> key;
    if (c.key) key = *c.key;
    auto r = csr::generate_with_key(c.names, key);
    ASSERT_FALSE(r);
    // Compares the start only, since some messages go on with details such as the refused name.
    EXPECT_EQ(r.error().rfind(c.error_start, 0), 0u) << r.error();
  }
  EXPECT_EQ(csr::self_signed({}).error(), "no dns names for self-signed cert");
}

TEST(Replies, DirectoryOrderAndAuthorizationReaders) {
  struct Case {
    std::string body;
    std::string error;  // empty: accepted
  };
  // The first row lacks newNonce and has a bad newAccount, and newNonce is the one reported. An
  // empty URL is accepted, and an array reads as an object without members.
  const Case directories[] = {
      {R"({"newAccount":1})", "protocol: directory missing newNonce"},
      {R"({"newNonce":"n","newOrder":"o"})", "protocol: directory missing newAccount"},
      {R"({"newNonce":"n","newAccount":"a","newOrder":""})", ""},
      {R"([1,2])", "protocol: directory missing newNonce"},
      {R"({"newNonce":)", "json: "},
  };
  for (const auto& c : directories) {
    auto d = parse_directory(c.body);
    if (c.error.empty())
      EXPECT_TRUE(d) << c.body;
    else
      EXPECT_EQ(d.error().to_string().rfind(c.error, 0), 0u) << c.body << " -> " << d.error().to_string();
  }
  // Entries that are not strings are dropped. A list with none left is a different error from a
  // list that is absent.
  const Case orders[] = {
      {R"({"authorizations":["https://a/1",2,null],"finalize":"https://f"})", ""},
      {R"({"authorizations":[1,2],"finalize":"https://f"})", "protocol: order had no authorizations"},
      {R"({"finalize":"https://f"})", "protocol: order missing authorizations"},
      {R"({"authorizations":["x"]})", "protocol: order missing finalize"},
  };
  for (const auto& c : orders) {
    auto o = parse_order(c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(o) << c.body;
      EXPECT_EQ(o->authorizations, std::vector<std::string>{"https://a/1"});
    } else {
      EXPECT_EQ(o.error().to_string(), c.error) << c.body;
    }
  }
  // A valid authorization needs no other member. Otherwise the identifier is looked for before the
  // challenges, then a dns-01 challenge with both token and url.
  const Case authz[] = {
      {R"({"status":"valid"})", ""},
      {R"({"status":"pending","challenges":[]})", "protocol: authorization missing identifier"},
      {R"({"identifier":{"value":"a"}})", "protocol: authorization missing challenges"},
      {R"({"identifier":{"value":"a"},"challenges":[{"type":"http-01"},{"type":"tls-alpn-01"}]})",
       "protocol: no dns-01 challenge offered"},
      {R"({"identifier":{"value":"a"},"challenges":[{"type":"dns-01","url":"u"}]})",
       "protocol: dns-01 challenge missing token"},
      {R"({"identifier":{"value":"a"},"challenges":[{"type":"dns-01","token":"t"}]})",
       "protocol: dns-01 challenge missing url"},
  };
  for (const auto& c : authz) {
    auto a = parse_authorization(c.body);
    if (c.error.empty())
      EXPECT_TRUE(a && a->valid) << c.body;
    else
      EXPECT_EQ(a.error().to_string(), c.error) << c.body;
  }
  // The first dns-01 challenge is taken even when its status is invalid, and the identifier keeps
  // its letter case.
  auto first = parse_authorization(
      R"({"identifier":{"value":"A.example"},"challenges":[{"type":"dns-01","status":"invalid","token":"t1","url":"u1"},{"type":"dns-01","token":"t2","url":"u2"}]})");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->identifier, "A.example");
  EXPECT_EQ(first->token, "t1");
  EXPECT_EQ(first->challenge_url, "u1");
}

TEST(AcmeError, DisplayTexts) {
  EXPECT_EQ(AcmeError::from_http(HttpError::ResponseTooLarge).to_string(), "http: response too large");
  EXPECT_EQ(AcmeError::ca(503, "down").to_string(), "ca error 503: down");
  EXPECT_EQ(AcmeError::timeout("authorization").to_string(), "timeout waiting for authorization");
  EXPECT_EQ(AcmeError::dns("x").to_string(), "dns: x");
  EXPECT_EQ(AcmeError::crypto("x").to_string(), "crypto: x");
}

// The zone is cut off only at a label boundary, so "badexample.com" is outside "example.com". One
// trailing dot is tolerated, the zone itself becomes "@", and the comparison is case-sensitive.
TEST(GoDaddy, RelativeNames) {
  GoDaddyDns gd("example.com", "k", "s");
  EXPECT_EQ(gd.relative("_acme-challenge.mail.example.com.").value(), "_acme-challenge.mail");
  EXPECT_EQ(gd.relative("example.com").value(), "@");
  EXPECT_EQ(gd.relative("badexample.com").error(), "badexample.com is not within zone example.com");
  EXPECT_EQ(gd.relative("_acme-challenge.Example.COM").error(),
            "_acme-challenge.Example.COM is not within zone example.com");
  EXPECT_EQ(gd.auth(), "sso-key k:s");
}

}  // namespace
}  // namespace mirvak::acme
