/*
 * Checks the DNSSEC code from single octets up to complete answers. The Wire tests pin encodings
 * and their refusals, and the Signing tests compare keys and signatures with OpenSSL, which acts
 * as the independent judge through verify() and openssl_pkcs8(). sample() builds one small zone
 * whose names each stand for a case, such as a delegation with or without DS, glue and an empty
 * non-terminal. The zone and NSEC3 tests sign that zone and count on its exact contents. The last
 * two tests answer the same questions by a scan and through prebuilt indexes, and demand equal
 * results.
 */
#include "dns/dnssec.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <thread>

#include "dns/nsec3.hpp"
#include "dns/wire.hpp"

namespace mirvak::dns {
namespace {

using namespace std::string_literals;

// Verifies an RRSIG made here against the raw P-256 public key (x||y).
bool verify(const std::string& pub, const std::string& input, const std::string& sig) {
  // OpenSSL expects an uncompressed point, which is the octet 0x04 followed by x and y, so the 64
  // raw octets become 65.
  const std::string point = "\x04"s + pub;
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(pctx);
  EVP_PKEY_fromdata(pctx, &key, EVP_PKEY_PUBLIC_KEY, params);
  ECDSA_SIG* es = ECDSA_SIG_new();
  // The signature is raw r||s, 32 octets each, so `sig` must hold at least 64 octets.
  // ECDSA_SIG_set0 takes over both numbers, which is why only `es` is freed below.
  ECDSA_SIG_set0(es, BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()), 32, nullptr),
                 BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()) + 32, 32, nullptr));
  unsigned char* der = nullptr;
  // EVP_DigestVerify wants the DER form of an ECDSA signature, not the raw 64 octets. With `der`
  // null on entry, the encoder allocates the buffer and the caller frees it.
  const int dlen = i2d_ECDSA_SIG(es, &der);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // The result is kept in a variable instead of being returned here, because the objects above are
  // plain C handles that have to be released first.
  const bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                  EVP_DigestVerify(md, der, static_cast<std::size_t>(dlen),
                                   reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(md);
  OPENSSL_free(der);
  ECDSA_SIG_free(es);
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(pctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  return ok;
}

// Pins the octets that get hashed and signed. Signatures made elsewhere stop matching if one of
// these forms changes, so a failure here is a change of format and not of style.
TEST(Wire, CanonicalForms) {
  // The lookup is case-sensitive and knows a fixed set of types. Mixed case misses, and so do real
  // types that are not in the set, here NSEC and PTR.
  EXPECT_FALSE(dnssec::rtype_code("a"));
  EXPECT_FALSE(dnssec::rtype_code("Aaaa"));
  EXPECT_FALSE(dnssec::rtype_code("NSEC"));
  EXPECT_FALSE(dnssec::rtype_code("PTR"));
  EXPECT_EQ(*dnssec::rtype_code("CAA"), 257);
  EXPECT_EQ(dnssec::name_wire(Name{""}), "\0"s);
  // The literal is split because a hex escape takes in as many hex digits as follow: "\x02ab"
  // would be read as one escape. The octets are 2, a, b, 1, c and the closing 0.
  EXPECT_EQ(dnssec::name_wire(Name{"ab.c"}), "\x02" "ab\x01" "c\0"s);
  // An empty label in the middle is written as a zero length octet and is not refused.
  EXPECT_EQ(dnssec::name_wire(Name{"a..b"}), "\x01" "a\0\x01" "b\0"s);
  // An escaped dot belongs to its label, so "first.last" is one label of 10 octets and not two
  // labels.
  EXPECT_EQ(dnssec::name_wire(Name{"first\\.last.ex"}), "\x0a" "first.last\x02" "ex\0"s);
  EXPECT_EQ(*dnssec::rdata_wire(Rdata::Txt{""}), "\0"s);  // one empty character-string
  // A character-string holds at most 255 octets, so 300 become 255 + 45 with a length octet before
  // each part: 302 in total. The second length octet is at index 256, after the first one and its
  // 255 octets.
  const auto txt = *dnssec::rdata_wire(Rdata::Txt{std::string(300, 'x')});
  EXPECT_EQ(txt.size(), 302u);
  EXPECT_EQ(static_cast<unsigned char>(txt[0]), 255);
  EXPECT_EQ(static_cast<unsigned char>(txt[256]), 45);
  // The types are given out of order to show that the bitmap comes out sorted by type number.
  const auto bitmap = *dnssec::rdata_wire(Rdata::Nsec3{1, 0, 0, "", std::string(20, 'h'), {"CAA", "A"}});
  // The fixed part is 1 + 1 + 2 octets, then a zero salt length, a hash length and 20 hash octets:
  // 26. Next come two windows: A is type 1, which is bit 0x40 in window 0, and CAA is 257 = 256 +
  // 1, the same bit in window 1.
  EXPECT_EQ(bitmap.substr(26), "\x00\x01\x40\x01\x01\x40"s);
  // Without types no window is written at all: 6 fixed octets and the one-octet hash give 7.
  EXPECT_EQ(dnssec::rdata_wire(Rdata::Nsec3{1, 0, 0, "", "h", {}})->size(), 7u);
  const auto bad_type = dnssec::rdata_wire(Rdata::Nsec3{1, 0, 0, "", "h", {"NSEC"}});
  ASSERT_FALSE(bad_type);
  EXPECT_EQ(bad_type.error().message(), "cannot canonicalise NSEC records for signing");
  // The error detail names the type that could not be encoded. For an RRSIG that is the covered
  // type, for a CAA with too long a tag the record's own type.
  EXPECT_EQ(dnssec::rdata_wire(Rdata::Rrsig{"PTR", 13, 1, 1, 1, 1, 1, Name{}, ""}).error().detail, "PTR");
  EXPECT_EQ(dnssec::rdata_wire(Rdata::Caa{0, std::string(256, 't'), ""}).error().detail, "CAA");
  // The tag's length is stored in one octet, so 255 is the longest that fits and 256 is refused
  // above.
  EXPECT_TRUE(dnssec::rdata_wire(Rdata::Caa{0, std::string(255, 't'), ""}));
  // The key tag sums 16-bit words, high octet first. A lone last octet counts as the high half, so
  // 01 gives 256, while 01 02 gives 256 + 2.
  EXPECT_EQ(dnssec::key_tag("\x01"), 256);
  EXPECT_EQ(dnssec::key_tag("\x01\x02"), 258);
  EXPECT_EQ(dnssec::key_tag(""), 0);
  // A DS can be made from a DNSKEY only. Another record type is refused, with its name as the
  // detail.
  EXPECT_EQ(dnssec::ds_for(Name{"z"}, Rdata::A{}).error().detail, "A");
}

// Runs append_dnssec_rdata against rdata_wire, so that the two encoders cannot drift apart. The
// cases include a bitmap over two windows, a salt that is not empty and an empty type list.
TEST(Wire, DnssecDataAppendedInPlace) {
  // The answer path's in-place forms are the canonical ones.
  const std::vector<Rdata> cases = {
      Rdata::Rrsig{"MX", 13, 2, 300, 1700000000, 1690000000, 4711, Name{"ex.org"}, std::string(64, 's')},
      Rdata::Dnskey{257, 3, 13, std::string(64, 'k')},
      Rdata::Ds{4711, 13, 2, std::string(32, 'd')},
      Rdata::Nsec3{1, 0, 0, "", std::string(20, 'h'), {"A", "NS", "SOA", "MX", "TXT", "RRSIG", "DNSKEY", "NSEC3PARAM",
                                                        "CAA", "TLSA", "SRV", "AAAA"}},
      Rdata::Nsec3{1, 1, 5, "ab", std::string(20, 'h'), {}},
      Rdata::Nsec3Param{1, 0, 0, ""},
  };
  for (const auto& r : cases) {
    // The buffer starts with one octet so that an encoder which overwrites instead of appending
    // would fail.
    std::string out = "x";
    ASSERT_TRUE(dnssec::append_dnssec_rdata(out, r)) << r.rtype();
    EXPECT_EQ(out, "x" + dnssec::rdata_wire(r).value()) << r.rtype();
  }
  std::string other;
  // False covers two situations: a record type outside the DNSSEC ones, and a DNSSEC record that
  // cannot be encoded because its bitmap names an unknown type.
  EXPECT_FALSE(dnssec::append_dnssec_rdata(other, Rdata::Txt{"t"}));
  EXPECT_FALSE(dnssec::append_dnssec_rdata(other, Rdata::Nsec3{1, 0, 0, "", "h", {"NOPE"}}));
}

TEST(Signing, KeysTagsAndDs) {
  auto g = RingSigner::generate();
  ASSERT_TRUE(g) << g.error().message();
  // The public key is x||y without the leading 0x04, the form a DNSKEY carries.
  EXPECT_EQ(g->signer->public_key().size(), 64u);
  auto again = RingSigner::from_pkcs8(g->pkcs8);
  ASSERT_TRUE(again);
  // Only the private key document is passed on, so equal public keys show that it is enough to
  // restore the signer.
  EXPECT_EQ(again.value()->public_key(), g->signer->public_key());
  EXPECT_FALSE(RingSigner::from_pkcs8("nonsense"));
  // 257 is the zone key flag 256 plus the secure entry point flag 1.
  const Rdata key = dnssec::dnskey(257, *g->signer);
  auto ds = dnssec::ds_for(Name{"ex.org"}, key);
  ASSERT_TRUE(ds);
  const auto* d = ds->get<Rdata::Ds>();
  // Digest type 2 is SHA-256, hence 32 octets. Algorithm 13 is ECDSA P-256 with SHA-256.
  EXPECT_EQ(d->digest_type, 2);
  EXPECT_EQ(d->digest.size(), 32u);
  EXPECT_EQ(d->algorithm, 13);
  // The flags are part of the data the tag is computed over, so tag_of needs the same 257 as the
  // record. With 256 the same key has another tag.
  EXPECT_EQ(d->key_tag, *dnssec::tag_of(*g->signer, 257));
}

// The document OpenSSL's own encoder writes for a key, and the key its own
// decoder reads from a document.
std::string openssl_pkcs8(EVP_PKEY* key) {
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
  unsigned char* der = nullptr;
  // With `der` null the encoder allocates the buffer itself. A negative result means failure and
  // must not be cast to a size, which the check on `n` below prevents.
  const int n = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
  PKCS8_PRIV_KEY_INFO_free(info);
  std::string out(reinterpret_cast<const char*>(der), n > 0 ? static_cast<std::size_t>(n) : 0);
  OPENSSL_free(der);
  return out;
}

// Compares key documents in both directions. Equality is checked octet for octet, so a different
// but valid encoding of the same key would fail too.
TEST(Signing, KeyDocumentsAreThoseOfOpenSsl) {
  // Each round uses new random keys, so the fixed-width fields are tried with many values and not
  // with a single lucky one.
  for (int round = 0; round < 20; ++round) {
    // Ours read back by OpenSSL's decoder and written again by its encoder.
    auto g = RingSigner::generate();
    ASSERT_TRUE(g) << g.error().message();
    // The decoder moves the pointer it is given past the data it has read, so it gets a local
    // copy.
    const auto* p = reinterpret_cast<const unsigned char*>(g->pkcs8.data());
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(g->pkcs8.size()));
    ASSERT_TRUE(info);
    EVP_PKEY* decoded = EVP_PKCS82PKEY(info);
    PKCS8_PRIV_KEY_INFO_free(info);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(openssl_pkcs8(decoded), g->pkcs8);
    EVP_PKEY_free(decoded);

    // OpenSSL's document opened by ours: the same public key, and its
    // signatures verify under OpenSSL's key.
    EVP_PKEY* theirs = EVP_EC_gen("P-256");
    ASSERT_TRUE(theirs);
    auto opened = RingSigner::from_pkcs8(openssl_pkcs8(theirs));
    ASSERT_TRUE(opened) << opened.error().message();
    unsigned char* pub = nullptr;
    const std::size_t n = EVP_PKEY_get1_encoded_public_key(theirs, &pub);
    // OpenSSL's encoded point begins with the 0x04 marker. Skipping it leaves the 64 octets that
    // public_key() returns.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(pub) + 1, n - 1), (*opened)->public_key());
    OPENSSL_free(pub);
    // sign() returns raw r||s, which has to be turned into DER before OpenSSL can check it, as in
    // verify().
    const std::string sig = (*opened)->sign("message").value();
    ECDSA_SIG* es = ECDSA_SIG_new();
    ECDSA_SIG_set0(es, BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()), 32, nullptr),
                   BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()) + 32, 32, nullptr));
    unsigned char* der = nullptr;
    const int len = i2d_ECDSA_SIG(es, &der);
    ECDSA_SIG_free(es);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EXPECT_EQ(EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, theirs), 1);
    EXPECT_EQ(EVP_DigestVerify(ctx, der, static_cast<std::size_t>(len), reinterpret_cast<const unsigned char*>("message"), 7),
              1);
    EVP_MD_CTX_free(ctx);
    OPENSSL_free(der);
    EVP_PKEY_free(theirs);
  }

  // A document of that layout whose public point is another key's, or off
  // the curve, does not open.
  auto a = RingSigner::generate().value(), b = RingSigner::generate().value();
  std::string mixed = a.pkcs8;
  // The public point is the last 64 octets of the document. Swapping in the point of `b` leaves a
  // document that is well formed but whose private key does not produce its public one.
  mixed.replace(mixed.size() - 64, 64, b.pkcs8.substr(b.pkcs8.size() - 64));
  EXPECT_FALSE(RingSigner::from_pkcs8(mixed));
  std::string off = a.pkcs8;
  // Flips the lowest bit of y. For a given x only two values of y lie on the curve, so the altered
  // point is off it.
  off.back() = static_cast<char>(off.back() ^ 1);
  EXPECT_FALSE(RingSigner::from_pkcs8(off));
}

TEST(Signing, OneSignerSignsFromSeveralThreadsAtOnce) {
  auto g = RingSigner::generate().value();
  // The outer vector gets its full size before the threads start and each thread appends to its
  // own element, so the signer is the only thing they share.
  std::vector<std::vector<std::string>> sigs(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < sigs.size(); ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) sigs[t].push_back(g.signer->sign("message " + std::to_string(i)).value());
    });
  // The results are read only after the join, since the lists have no lock of their own.
  for (auto& t : threads) t.join();
  for (const auto& list : sigs) {
    ASSERT_EQ(list.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(verify(g.signer->public_key(), "message " + std::to_string(i), list[i]));
  }
  EXPECT_NE(sigs[0][0], sigs[1][0]);  // a fresh nonce each time
}

// The zone the later tests count on. It holds the apex, a host, an unsigned delegation with glue
// (sub), a delegation with DS (sec) and a service name that makes _tcp an empty non-terminal.
// Adding or removing a name changes the expected numbers of signatures and NSEC3 records.
Zone sample() {
  Zone z{Name{"ex.org"}, {}};
  // The TTL 7200 and the minimum 600 differ from each other and from the other TTLs, so a test can
  // tell which of them a generated record took over.
  z.push(Name{"ex.org"}, 7200, Rdata::Soa{Name{"ns1.ex.org"}, Name{"h.ex.org"}, 1, 2, 3, 4, 600});
  z.push(Name{"ex.org"}, 3600, Rdata::Ns{Name{"ns1.ex.org"}});
  z.push(Name{"ns1.ex.org"}, 3600, Rdata::A{*Ipv4::parse("192.0.2.1")});
  z.push(Name{"sub.ex.org"}, 3600, Rdata::Ns{Name{"ns.sub.ex.org"}});
  z.push(Name{"ns.sub.ex.org"}, 3600, Rdata::A{*Ipv4::parse("192.0.2.2")});
  z.push(Name{"sec.ex.org"}, 3600, Rdata::Ns{Name{"ns.other"}});
  z.push(Name{"sec.ex.org"}, 3600, Rdata::Ds{1, 13, 2, std::string(32, 'd')});
  z.push(Name{"_imaps._tcp.ex.org"}, 3600, Rdata::Srv{0, 1, 993, Name{"m.ex.org"}});
  return z;
}

TEST(Signing, ZoneSignatures) {
  auto ksk = RingSigner::generate(), zsk = RingSigner::generate();
  ASSERT_TRUE(ksk && zsk);
  const Zone z = sample();
  // The first key signs the DNSKEY set and the second signs the rest. The empty list is the place
  // for further records to publish at the apex.
  auto signed_zone = sign_zone_with(z, *ksk->signer, *zsk->signer, {}, 100, 200);
  ASSERT_TRUE(signed_zone) << signed_zone.error().message();
  // The tags are computed with different flags, 257 and 256, matching the DNSKEY records the
  // signer publishes for the two roles.
  const auto ksk_tag = *dnssec::tag_of(*ksk->signer, 257), zsk_tag = *dnssec::tag_of(*zsk->signer, 256);
  int dnskeys = 0, sigs = 0;
  bool child_ns_signed = false, glue_signed = false, child_ds_signed = false;
  const auto sets = signed_zone->rrsets();
  for (const auto& r : signed_zone->records) {
    if (auto* k = r.rdata.get<Rdata::Dnskey>()) {
      ++dnskeys;
      // The DNSKEY set takes the TTL of the SOA, which is 7200 in the sample.
      EXPECT_EQ(r.ttl, 7200u);
      (void)k;
    }
    if (auto* s = r.rdata.get<Rdata::Rrsig>()) {
      ++sigs;
      EXPECT_EQ(s->key_tag, s->type_covered == "DNSKEY" ? ksk_tag : zsk_tag);
      if (r.name.text == "sub.ex.org" && s->type_covered == "NS") child_ns_signed = true;
      if (r.name.text == "ns.sub.ex.org") glue_signed = true;
      if (r.name.text == "sec.ex.org" && s->type_covered == "DS") child_ds_signed = true;
      if (r.name.text == "_imaps._tcp.ex.org") {
        // The label count leaves out the root: _imaps, _tcp, ex and org make 4.
        EXPECT_EQ(s->labels, 4);
      }
      // Each signature verifies over its RRset with the key of its tag.
      for (const auto& set : sets) {
        // A signature belongs to the set with its own owner name and the type it covers. Other
        // sets are passed over.
        if (set.name != r.name || set.rtype != s->type_covered) continue;
        Rdata head = *s;
        // The signed data begins with the RRSIG's own fields without the signature, so the check
        // works on a copy with that field emptied.
        std::get<Rdata::Rrsig>(head.value).signature.clear();
        auto input = dnssec::signing_buffer(head, set.name, set.ttl, set.rdata);
        ASSERT_TRUE(input);
        const auto& pub = s->type_covered == "DNSKEY" ? ksk->signer->public_key() : zsk->signer->public_key();
        EXPECT_TRUE(verify(pub, *input, s->signature)) << r.name.text << " " << s->type_covered;
      }
    }
  }
  EXPECT_EQ(dnskeys, 2);
  EXPECT_FALSE(child_ns_signed);
  EXPECT_FALSE(glue_signed);  // below the cut: the child's data (RFC 4035 section 2.2)
  EXPECT_TRUE(child_ds_signed);
  std::size_t unsigned_sets = 0;
  // Counts the sets that are not signatures themselves, as an RRSIG set is not signed in turn.
  for (const auto& set : sets) unsigned_sets += set.rtype != "RRSIG";
  EXPECT_EQ(static_cast<std::size_t>(sigs), unsigned_sets - 3);  // two delegation NS sets and the glue go unsigned

  // One key for both roles: one DNSKEY, every signature with its tag.
  auto one = sign_zone_with(z, *ksk->signer, *ksk->signer, {}, 100, 200);
  ASSERT_TRUE(one);
  int keys = 0;
  for (const auto& r : one->records) {
    if (r.rdata.get<Rdata::Dnskey>()) ++keys;
    if (auto* s = r.rdata.get<Rdata::Rrsig>()) {
      EXPECT_EQ(s->key_tag, ksk_tag);
    }
  }
  EXPECT_EQ(keys, 1);

  // Refusals.
  Zone presigned = *one;
  auto twice = sign_zone_with(presigned, *ksk->signer, *zsk->signer, {}, 1, 2);
  // The zone just signed holds DNSKEY records already. Signing it again has to be refused, or it
  // would end up with two generations of keys and signatures.
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "cannot canonicalise DNSKEY already present; sign the unsigned zone records for signing");
  Zone apex_ds = z;
  // A DS describes a child and lives in the parent zone, so one at the zone's own apex is an
  // error.
  apex_ds.push(Name{"ex.org"}, 1, Rdata::Ds{1, 1, 2, "x"});
  EXPECT_FALSE(sign_zone_with(apex_ds, *ksk->signer, *zsk->signer, {}, 1, 2));
  Zone wild = z;
  // The asterisk is allowed only as the leftmost label. Here it is in the middle, which has an
  // error kind of its own.
  wild.push(Name{"a.*.ex.org"}, 1, Rdata::Txt{"x"});
  EXPECT_EQ(sign_zone_with(wild, *ksk->signer, *zsk->signer, {}, 1, 2).error().kind, SignError::Kind::Wildcard);
  EXPECT_FALSE(sign_zone_with(z, *ksk->signer, *zsk->signer, {Rdata::A{}}, 1, 2));
  // Without a SOA there is no TTL to take over. Signing still succeeds and falls back to 3600 for
  // the DNSKEY and 300 for the NSEC3 records.
  Zone no_soa{Name{"n"}, {}};
  no_soa.push(Name{"n"}, 5, Rdata::Txt{"x"});
  auto ns = sign_zone_with(no_soa, *ksk->signer, *zsk->signer, {}, 1, 2);
  ASSERT_TRUE(ns);
  for (const auto& r : ns->records) {
    if (r.rdata.get<Rdata::Dnskey>()) {
      EXPECT_EQ(r.ttl, 3600u);
    }
    if (r.rdata.get<Rdata::Nsec3>()) {
      EXPECT_EQ(r.ttl, 300u);
    }
  }
}

TEST(Nsec3, HashesOfTheStandardsExamples) {
  // RFC 5155 appendix A: salt aabbccdd, 12 extra iterations.
  const std::string salt = "\xaa\xbb\xcc\xdd";
  // The hash is 20 octets long, which base32hex writes as 160 / 5 = 32 characters without padding.
  EXPECT_EQ(nsec3::base32hex(nsec3::hash_name(Name{"example"}, salt, 12)), "0p9mhaveqvm6t7vbl5lop2u3t2rp3tom");
  EXPECT_EQ(nsec3::base32hex(nsec3::hash_name(Name{"a.example"}, salt, 12)), "35mthgpgcu1qg68fab165klnsnk3dpvl");
}

TEST(Nsec3, ChainTypesAndLookups) {
  auto k = RingSigner::generate();
  // The records added at the apex give its bitmap types from both windows, AAAA included.
  Zone z = sample();
  z.push(Name{"ex.org"}, 3600, Rdata::Txt{"t"});
  z.push(Name{"ex.org"}, 3600, Rdata::Caa{0, "issue", "x"});
  z.push(Name{"ex.org"}, 3600, Rdata::Mx{10, Name{"m.ex.org"}});
  z.push(Name{"ex.org"}, 3600, Rdata::Aaaa{});
  auto s = sign_zone_with(z, *k->signer, *k->signer, {}, 1, 2);
  ASSERT_TRUE(s);
  std::map<std::string, std::vector<std::string>> types;
  std::size_t count = 0;
  for (const auto& r : s->records)
    if (auto* n = r.rdata.get<Rdata::Nsec3>()) {
      ++count;
      // The NSEC3 records use the SOA minimum, 600, which is lower than the SOA's own TTL of 7200.
      EXPECT_EQ(r.ttl, 600u);
      types[r.name.text] = n->types;
    }
  // Existing names: apex, ns1, sub, sec, _imaps._tcp and the empty non-terminal _tcp; the glue
  // ns.sub lies below the cut at sub and is not chained (RFC 5155 section 7.1).
  EXPECT_EQ(count, 6u);
  // The owner name of an NSEC3 is the hash in base32hex under the zone name. The lookup has to use
  // the chain's parameters, an empty salt and 0 extra iterations.
  EXPECT_EQ(types.count(nsec3::base32hex(nsec3::hash_name(Name{"ns.sub.ex.org"}, "", 0)) + ".ex.org"), 0u);
  const auto owner = [&](const char* n) { return nsec3::base32hex(nsec3::hash_name(Name{n}, "", 0)) + ".ex.org"; };
  // The types are in order of their numbers, from NS (2) to CAA (257), and include those that
  // signing itself added.
  EXPECT_EQ(types[owner("ex.org")], (std::vector<std::string>{"NS", "SOA", "MX", "TXT", "AAAA", "RRSIG", "DNSKEY",
                                                               "NSEC3PARAM", "CAA"}));
  // The NS set at a delegation is not signed, so without a DS the name has no RRSIG to list. At
  // sec the DS is signed, and RRSIG appears.
  EXPECT_EQ(types[owner("sub.ex.org")], (std::vector<std::string>{"NS"}));
  EXPECT_EQ(types[owner("sec.ex.org")], (std::vector<std::string>{"NS", "DS", "RRSIG"}));
  EXPECT_TRUE(types[owner("_tcp.ex.org")].empty());

  Zone apex_only{Name{"a"}, {}};
  // A zone with one name gives the smallest chain: the second record is the only NSEC3, and its
  // next hash is its own, closing the circle.
  apex_only.push(Name{"a"}, 1, Rdata::Soa{});
  const auto c = nsec3::chain(apex_only);
  ASSERT_EQ(c.size(), 2u);
  const auto& self = std::get<Rdata::Nsec3>(c[1].rdata.value);
  EXPECT_EQ(self.next_hashed, nsec3::hash_name(Name{"a"}, "", 0));
  // Such a record covers any hash but its own. An equal hash is a match and not a gap, so
  // covering() returns null for it.
  EXPECT_EQ(nsec3::covering(c, std::string(20, '\x01')), &c[1]);
  EXPECT_EQ(nsec3::covering(c, self.next_hashed), nullptr);
}

TEST(Nsec3, DenialProofs) {
  auto k = RingSigner::generate();
  auto s = *sign_zone_with(sample(), *k->signer, *k->signer, {}, 1, 2);
  // Lists the owners of the NSEC3 records in the authority section in order of appearance, which
  // the test on the first proof depends on.
  const auto proofs = [](const Answer& a) {
    std::vector<std::string> out;
    for (const auto& e : a.authority)
      if (e.rdata.get<Rdata::Nsec3>()) out.push_back(e.name.text);
    return out;
  };
  // Name error two labels below an existing name: closest encloser, next closer, wildcard (deduplicated).
  const Name q{"a.b.ns1.ex.org"};
  const Answer nx = nsec3::augment(s, q, answer::resolve(s, q, "A"));
  EXPECT_EQ(nx.rcode, 3);
  const auto p = proofs(nx);
  // Next closer name and wildcard can fall into the same gap, and one record then proves both.
  // Hence two or three records, with the closest encloser's first.
  EXPECT_GE(p.size(), 2u);
  EXPECT_LE(p.size(), 3u);
  EXPECT_EQ(p[0], nsec3::base32hex(nsec3::hash_name(Name{"ns1.ex.org"}, "", 0)) + ".ex.org");
  // No data: the matching record of the name.
  const Answer nodata = nsec3::augment(s, Name{"ns1.ex.org"}, answer::resolve(s, Name{"ns1.ex.org"}, "MX"));
  EXPECT_EQ(proofs(nodata).size(), 1u);
  // Referrals: without DS the delegation's NSEC3; with DS none.
  EXPECT_EQ(proofs(nsec3::augment(s, Name{"x.sub.ex.org"}, answer::resolve(s, Name{"x.sub.ex.org"}, "A"))).size(), 1u);
  EXPECT_TRUE(proofs(nsec3::augment(s, Name{"x.sec.ex.org"}, answer::resolve(s, Name{"x.sec.ex.org"}, "A"))).empty());
  // Positive answers get their signatures only.
  const Answer pos = nsec3::augment(s, Name{"ns1.ex.org"}, answer::resolve(s, Name{"ns1.ex.org"}, "A"));
  // The A record and then its signature: the section comes first, its signatures follow.
  ASSERT_EQ(pos.answer.size(), 2u);
  EXPECT_EQ(pos.answer[1].rdata.rtype(), "RRSIG");
  EXPECT_TRUE(proofs(pos).empty());

  // Through the zone's index every answer comes out the same as the long way.
  const auto index = nsec3::ProofIndex::of(s);
  const auto owners = answer::ZoneIndex::of(s);
  // The six names are those of the chain test, since the zone is the same sample.
  EXPECT_EQ(index.nsec3.size(), 6u);
  // Compares names and record data in order, and the response code. The order counts because the
  // sections are flattened to lists and not to sets.
  const auto same = [](const Answer& a, const Answer& b) {
    const auto flat = [](const std::vector<Entry>& v) {
      std::vector<std::string> out;
      for (const auto& e : v) out.push_back(e.name.text + " " + e.rdata.presentation());
      return out;
    };
    return flat(a.answer) == flat(b.answer) && flat(a.authority) == flat(b.authority) && a.rcode == b.rcode;
  };
  // Each set of a section is followed, after the whole section, by its own
  // signatures in the order the sets first appear, each signature once: an ANY
  // answer (which holds its signatures already) gains none, a referral with DS
  // gains the DS signature alone.
  const auto types_of = [](const std::vector<Entry>& v) {
    std::vector<std::string> out;
    for (const auto& e : v) {
      const auto* sig = e.rdata.get<Rdata::Rrsig>();
      out.push_back(std::string(e.rdata.rtype()) + (sig ? "/" + sig->type_covered : ""));
    }
    return out;
  };
  const Answer any_plain = answer::resolve(s, Name{"ex.org"}, "ANY");
  const Answer any = nsec3::augment(s, Name{"ex.org"}, any_plain, index, owners);
  EXPECT_EQ(types_of(any.answer), types_of(any_plain.answer));
  Answer two;  // two sets of two owners, the first repeated after the second
  for (const auto& r : s.records)
    if ((r.name == Name{"ex.org"} && r.rdata.get<Rdata::Ns>()) || (r.name == Name{"ns1.ex.org"} && r.rdata.get<Rdata::A>()))
      two.answer.push_back(Entry{r.name, r.ttl, r.rdata});
  // Repeating the first record shows that a set met twice still gets its signature once.
  two.answer.push_back(two.answer.front());
  two.authoritative = true;
  EXPECT_EQ(types_of(nsec3::augment(s, Name{"ex.org"}, two, index, owners).answer),
            (std::vector<std::string>{"NS", "A", "NS", "RRSIG/NS", "RRSIG/A"}));
  const Answer referral = nsec3::augment(s, Name{"x.sec.ex.org"}, answer::resolve(s, Name{"x.sec.ex.org"}, "A"), index, owners);
  EXPECT_EQ(types_of(referral.authority), (std::vector<std::string>{"NS", "DS", "RRSIG/DS"}));
  // The names cover the apex, a host, both delegations from above and at the cut, the empty
  // non-terminal, and missing names at several depths.
  for (const char* name : {"ex.org", "a.b.ns1.ex.org", "ns1.ex.org", "x.sub.ex.org", "x.sec.ex.org", "sec.ex.org",
                           "nope.ex.org", "zz.ex.org", "0.ex.org", "_tcp.ex.org", "x._tcp.ex.org", "_imaps._tcp.ex.org"})
    for (const char* type : {"A", "MX", "SOA", "DS", "NS", "ANY", "RRSIG", "SRV"}) {
      const Name q{name};
      const Answer plain = answer::resolve(s, q, type);
      EXPECT_TRUE(same(nsec3::augment(s, q, plain), nsec3::augment(s, q, plain, index, owners))) << name << " " << type;
    }
}

// The server writes answers from the zone's records encoded once
// (wire::ZoneWire) and refers to them by position; both must give the octets
// of the entries written one by one, proofs and signatures included, and of
// records that cannot be written (which both leave out).
TEST(Nsec3, AnswersFromTheEncodedZoneAreTheSameOctets) {
  auto k = RingSigner::generate();
  Zone s = *sign_zone_with(sample(), *k->signer, *k->signer, {}, 1, 2);
  // The records from here on are added after signing and have no signatures. The indexes and the
  // encoded zone refer to records by position, so they are built after the last push.
  s.push(Name{"ex.org"}, 300, Rdata::Txt{std::string(300, 't')});
  s.push(Name{"ex.org"}, 300, Rdata::Txt{""});
  s.push(Name{"ex.org"}, 300, Rdata::Caa{0, "issue", "ca.example"});
  // The covered type has no number, so this record cannot be put on the wire, while the zone
  // itself can hold it.
  s.push(Name{"ex.org"}, 300, Rdata::Rrsig{"NOSUCHTYPE", 13, 2, 300, 2, 1, 7, Name{"ex.org"}, "sig"});
  s.push(Name{"ex.org"}, 300, Rdata::Mx{10, Name{std::string(70, 'x') + ".ex.org"}});  // a label too long
  // An owner label of 64 octets is one over the limit of 63, so here the name fails and not the
  // data.
  s.push(Name{std::string(64, 'y') + ".ex.org"}, 300, Rdata::A{*Ipv4::parse("192.0.2.9")});
  s.push(Name{"ex.org"}, 300, Rdata::Tlsa{3, 1, 1, std::string(32, 'h')});
  s.push(Name{"www.ex.org"}, 300, Rdata::Cname{Name{"ns1.ex.org"}});
  const auto index = nsec3::ProofIndex::of(s);
  const auto owners = answer::ZoneIndex::of(s);
  const auto encoded = wire::ZoneWire::of(s);
  // Records that cannot be written still take a slot, as otherwise the later positions would point
  // to the wrong record.
  ASSERT_EQ(encoded.records.size(), s.records.size());
  wire::Request req;
  req.id = 7;
  // The length is given explicitly because the name ends in a zero octet, at which a plain C
  // string would stop: 1 + 2 + 1 + 3 + 1 = 8.
  req.questions.push_back(wire::Question{std::string("\2ex\3org\0", 8), Name{"ex.org"}, 1, 1});
  int written = 0;
  for (const char* name : {"ex.org", "a.b.ns1.ex.org", "ns1.ex.org", "x.sub.ex.org", "x.sec.ex.org", "sec.ex.org",
                           "nope.ex.org", "www.ex.org", "_imaps._tcp.ex.org", "_tcp.ex.org", "elsewhere.org"})
    for (const char* type : {"A", "MX", "SOA", "DS", "NS", "ANY", "RRSIG", "SRV", "TXT", "CAA", "TLSA", "NSEC3PARAM"})
      for (bool proofs : {false, true}) {
        const Name q{name};
        // The short way works on positions in the zone's record list, which entries() turns back
        // into records for the comparison.
        AnswerRefs refs = answer::resolve_refs(s, owners, q, type);
        if (proofs) refs = nsec3::augment(s, q, std::move(refs), index, owners);
        // The long way: the record list scanned, the signatures looked for in it.
        const Answer plain = answer::resolve(s, q, type);
        const Answer entries = proofs ? nsec3::augment(s, q, plain) : plain;
        const Answer from_refs = answer::entries(s, refs);
        wire::Response by_entry(req), by_ref(req);
        // Section 0 is the answer and 1 the authority. Both responses are filled in the same
        // order, since name compression depends on what was written before.
        for (const auto& e : entries.answer) by_entry.add(0, e.name, e.ttl, e.rdata);
        for (const auto& e : entries.authority) by_entry.add(1, e.name, e.ttl, e.rdata);
        // add() returns whether the record was written, so the sum counts the records that really
        // reached a message.
        for (std::uint32_t i : refs.answer) written += by_ref.add(0, s, encoded, i);
        for (std::uint32_t i : refs.authority) written += by_ref.add(1, s, encoded, i);
        EXPECT_EQ(from_refs.answer.size(), entries.answer.size()) << name << " " << type;
        EXPECT_EQ(from_refs.authority.size(), entries.authority.size()) << name << " " << type;
        EXPECT_EQ(from_refs.rcode, entries.rcode) << name << " " << type;
        EXPECT_EQ(from_refs.authoritative, entries.authoritative) << name << " " << type;
        EXPECT_EQ(by_ref.finish(), by_entry.finish()) << name << " " << type << " " << proofs;
      }
  // Guards against a test that passes because both ways wrote nothing.
  EXPECT_GT(written, 100);
  // Each record alone, from an empty message (no name to point back to).
  for (std::uint32_t i = 0; i < s.records.size(); ++i) {
    wire::Response by_entry(req), by_ref(req);
    const bool a = by_entry.add(0, s.records[i].name, s.records[i].ttl, s.records[i].rdata);
    // Both ways have to agree on whether a record can be written, not only on the octets.
    EXPECT_EQ(by_ref.add(0, s, encoded, i), a) << s.records[i].rdata.presentation();
    EXPECT_EQ(by_ref.finish(), by_entry.finish()) << s.records[i].rdata.presentation();
  }
}

}  // namespace
}  // namespace mirvak::dns
