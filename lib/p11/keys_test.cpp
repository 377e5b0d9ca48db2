#include "p11/keys.hpp"

#include <gtest/gtest.h>

#include "p11/policy.hpp"
#include "p11/smime.hpp"

namespace mirvak::p11 {
namespace {

UserKey user_key(std::string fp, Format f = Format::OpenPgp, bool active = true) {
  return UserKey{.fingerprint = std::move(fp), .armored = "text", .added_ms = 5, .active = active, .format = f,
                 .label = std::nullopt, .not_after_ms = std::nullopt};
}

TEST(KeyRingRecord, WritesEveryMemberAndReadsLeniently) {
  AccountKeys ring{true, {user_key("AB")}};
  EXPECT_EQ(ring.to_json(),
            R"({"opted_in":true,"keys":[{"fingerprint":"AB","armored":"text","added_ms":5,"active":true,)"
            R"("format":"openpgp","label":null,"not_after_ms":null}]})");
  EXPECT_EQ(AccountKeys::from_json(ring.to_json()), ring);
  // Absent format reads as OpenPGP; the array form; unknown members ignored.
  auto r = AccountKeys::from_json(
      R"({"opted_in":false,"keys":[["CD","t",1,false,"openpgp",null,null],{"fingerprint":"E","armored":"t","added_ms":1,"active":false}]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->keys[1].format, Format::OpenPgp);
  EXPECT_FALSE(r->keys[0].active);
  EXPECT_TRUE(AccountKeys::from_json(R"([true,[]])"));
  EXPECT_TRUE(AccountKeys::from_json(R"({"opted_in":false,"keys":[],"extra":1})"));
  for (const char* bad : {"not json", R"({"keys":[]})", R"({"opted_in":true,"opted_in":true,"keys":[]})",
                          R"({"opted_in":true,"keys":[{"fingerprint":"A","armored":"t","added_ms":1,"active":true,"format":"pgp"}]})",
                          R"({"opted_in":true,"keys":[{"fingerprint":"A","armored":"t","added_ms":1.5,"active":true}]})"})
    EXPECT_FALSE(AccountKeys::from_json(bad)) << bad;
}

TEST(KeyRingRules, AddUpdatesRetiredEntriesInPlaceAndKeepsLimits) {
  AccountKeys ring;
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(add_to(ring, user_key("K" + std::to_string(i))));
  // Eight active: even one of the eight is refused.
  EXPECT_EQ(add_to(ring, user_key("K0")).error().kind(), KeyError::Kind::TooMany);
  EXPECT_TRUE(remove_from(ring, "k3"));  // other letter case
  EXPECT_FALSE(remove_from(ring, "K3"));  // only a retired key has it now
  UserKey again = user_key("K3");
  again.added_ms = 99;
  again.label = "new";
  auto added = add_to(ring, again);
  ASSERT_TRUE(added);
  EXPECT_EQ(ring.keys.size(), 8u);
  EXPECT_EQ(ring.keys[3].added_ms, 5);  // first added_ms and place kept
  EXPECT_EQ(ring.keys[3].label, "new");
  EXPECT_TRUE(ring.keys[3].active);

  AccountKeys mixed{false, {user_key("P1"), user_key("S0", Format::Smime, false)}};
  auto refused = add_to(mixed, user_key("S1", Format::Smime));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "this account already uses OpenPGP key for encryption, and one message can only be stored in one "
            "envelope. Retire the OpenPGP key(s) on file before adding S/MIME certificate.");
  remove_from(mixed, "P1");
  EXPECT_TRUE(add_to(mixed, user_key("S1", Format::Smime)));  // retired keys of the other format do not count
}

TEST(Recipients, NeedOneFormatAndOneKey) {
  EXPECT_EQ(Recipients::from_active({}).error().to_string(), "key cannot be used for encryption: no active keys");
  EXPECT_EQ(Recipients::from_active({user_key("A"), user_key("B", Format::Smime)}).error().kind(),
            KeyError::Kind::MixedFormats);
  auto r = Recipients::from_active({user_key("A", Format::Smime), user_key("B", Format::Smime)});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->format, Format::Smime);
}

TEST(KeyError, DisplayTexts) {
  EXPECT_EQ(KeyError::no_usable_key().to_string(),
            "upload a usable public key before enabling encryption: with it enabled and no                  key, "
            "incoming mail is refused rather than stored unprotected");
  EXPECT_EQ(KeyError::store(store::StoreError::fdb("down")).to_string(), "store: fdb: down");
  EXPECT_EQ(KeyError::domain_policy("a.example", "fdb: x").to_string(), "domain policy unavailable for a.example: fdb: x");
  EXPECT_TRUE(KeyError::domain_policy("a", "b").is_store());
  EXPECT_EQ(KeyError::too_large().to_string(), "key is too large");
}

TEST(Validate, RefusesPrivateMaterialAndUnknownTextsBeforeParsing) {
  EXPECT_EQ(validate(std::string(kMaxKeyText + 1, 'A')).error().kind(), KeyError::Kind::TooLarge);
  for (const char* label : {"RSA PRIVATE KEY", "ec private key", "ENCRYPTED PRIVATE KEY", "OpenSSH Private Key",
                            "PGP PRIVATE KEY BLOCK"}) {
    const std::string text = std::string("-----BEGIN ") + label + "-----\nAAAA\n-----END " + label + "-----\n";
    EXPECT_EQ(validate(text).error().kind(), KeyError::Kind::PrivateKey) << label;
  }
  // A PKCS #12 bundle pasted as base64 with line breaks.
  EXPECT_EQ(validate("MIIBKoZI\nhvcNAQwBAQ==\n").error().kind(), KeyError::Kind::PrivateKey);
  EXPECT_TRUE(smime::looks_like_pkcs12("KoZIhvcNAQw="));
  EXPECT_FALSE(smime::looks_like_pkcs12("KoZIhvcNAQw"));  // padding required
  auto unknown = validate("aGVsbG8gd29ybGQ=");
  EXPECT_EQ(unknown.error().to_string(),
            "not a public credential this server accepts (an armoured OpenPGP public key, or a PEM X.509 "
            "certificate): expected an armoured OpenPGP public key or a PEM certificate");
  EXPECT_EQ(validate("-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nbroken\n-----END PGP PUBLIC KEY BLOCK-----\n")
                .error()
                .kind(),
            KeyError::Kind::Invalid);
  EXPECT_EQ(validate("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n").error().kind(),
            KeyError::Kind::Invalid);
}

TEST(Validate, RefusedTextsLeaveStandardErrorAlone) {
  // Texts that are no OpenPGP data never reach the OpenPGP reader, which
  // would print a line of its own for each.
  for (const std::string text : {"garbage key text", "\x01\x02", "aGVsbG8gd29ybGQ=", "",
                                 "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"}) {
    testing::internal::CaptureStderr();
    EXPECT_FALSE(validate(text));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << text;
  }
}

TEST(Policy, DomainAndSource) {
  struct Case {
    const char *tenant, *account;
    std::optional<std::string> domain;
  };
  for (const Case& c : {Case{"t", "a@B.Example", "b.example"}, Case{"t", "x@y@Z.org", "z.org"},
                        Case{"Tenant.Example", "bare", "tenant.example"}, Case{"t", "ends@", "t"},
                        Case{"", "bare", std::nullopt}, Case{"t", "a@ÄB", "Äb"}})
    EXPECT_EQ(domain_of(c.tenant, c.account), c.domain) << c.account;
  EXPECT_EQ(source_of(false, false), RequiredBy::None);
  EXPECT_EQ(source_of(false, true), RequiredBy::Account);
  EXPECT_EQ(source_of(true, false), RequiredBy::Domain);
  EXPECT_EQ(source_of(true, true), RequiredBy::DomainAndAccount);
  EXPECT_EQ(required_by_word(RequiredBy::DomainAndAccount), "domain+account");
}

}  // namespace
}  // namespace mirvak::p11
