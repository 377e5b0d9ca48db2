/*
 * Tests the MIME wrappers, the reading of a message's protection from its Content-Type, and the
 * decision about a copy. No real key or ciphertext is used: the wrappers accept any payload, and
 * the decision test relies on a key and a message that do not decode.
 */
#include "p11/mime.hpp"

#include <gtest/gtest.h>

#include "p11/p11.hpp"
#include "p11/protection.hpp"

namespace mirvak::p11 {
namespace {

using protection::Protection;

TEST(PreservedHeaders, DropsTheMimeFieldsAndTheirContinuations) {
  // Covers a kept continuation (Subject), a dropped one (charset), a name in capitals and a line
  // with no colon, which is kept.
  const std::string plain =
      "From: a@x\r\nTo: b@y\r\nSubject: one\r\n two\r\nMIME-Version: 1.0\r\nCONTENT-TYPE: text/plain;\r\n"
      " charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\nno colon here\r\n\r\nbody\r\n";
  EXPECT_EQ(mime::preserved_headers(plain), "From: a@x\r\nTo: b@y\r\nSubject: one\r\n two\r\nno colon here\r\n");
  // LF-only messages come out with CR LF; no blank line, nothing kept.
  EXPECT_EQ(mime::preserved_headers("From: a\nMime-Version: 1.0\n\nbody"), "From: a\r\n");
  // The last field's line end is not a blank line, so no header section is found.
  EXPECT_EQ(mime::preserved_headers("From: a\r\nSubject: b\r\n"), "");
}

TEST(Wrap, SmimeLinesAndPgpMimeArmourEnding) {
  // 48 octets are 16 groups of 3, each giving 4 characters, so the base64 fills one line with no
  // padding and no empty line may follow.
  const std::string der(48, '\x01');  // 64 base64 characters exactly
  const std::string s = mime::wrap_smime("Subject: s\r\n\r\nb", der);
  EXPECT_TRUE(s.starts_with("Subject: s\r\nMIME-Version: 1.0\r\nContent-Type: application/pkcs7-mime; "
                            "smime-type=enveloped-data;\r\n name=\"smime.p7m\"\r\n"));
  EXPECT_TRUE(s.ends_with("\r\n\r\nAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEB\r\n")) << s;

  // One armour lacks a final line end and the other ends in a bare LF.
  for (const std::string armour : {"-----BEGIN PGP MESSAGE-----\r\n...\r\n-----END PGP MESSAGE-----",
                                   "-----BEGIN PGP MESSAGE-----\n...\n-----END PGP MESSAGE-----\n"}) {
    const std::string m = mime::wrap_pgp_mime("Subject: s\r\n\r\nb", armour);
    const auto end = m.find("-----END PGP MESSAGE-----");
    // 25 is the length of the END line, so this is what follows the armour.
    const std::string after = m.substr(end + 25);
    EXPECT_TRUE(after.starts_with(armour.ends_with('\n') ? "\n--=-=mirvak-p11-" : "\r\n--=-=mirvak-p11-")) << after;
    EXPECT_TRUE(m.ends_with("=-=--\r\n"));
    // What the wrapper writes must read back as encrypted by its sender.
    EXPECT_EQ(protection::sender_protection(protection::top_content_type(m)), Protection::Encrypted);
  }
}

TEST(Protection, ContentTypeClaims) {
  struct Case {
    const char* header;
    Protection want;
  };
  // The later cases fix the parsing rules: the first of two Content-Type fields counts, a
  // parameter after a CR LF fold is seen, and one after a bare LF fold is not.
  for (const Case& c : {
           Case{"Content-Type: Multipart/Encrypted; protocol=\"application/pgp-encrypted\"", Protection::Encrypted},
           Case{"Content-Type: application/pkcs7-mime; smime-type=\"enveloped-data\"; name=x.p7m", Protection::Encrypted},
           Case{"Content-Type: application/x-pkcs7-mime; smime-type=authenveloped-data", Protection::Encrypted},
           Case{"Content-Type: application/pkcs7-mime; smime-type=signed-data", Protection::Signed},
           Case{"Content-Type: application/pkcs7-mime", Protection::Signed},
           Case{"Content-Type: multipart/signed; protocol=x", Protection::Signed},
           Case{"Content-Type: text/plain", Protection::Unprotected},
           Case{"Subject: none", Protection::Unprotected},
           Case{"Content-Type: text/plain\r\nContent-Type: multipart/encrypted", Protection::Unprotected},
           Case{"Content-Type: application/pkcs7-mime;\r\n smime-type=enveloped-data", Protection::Encrypted},
           Case{"Content-Type: application/pkcs7-mime;\n smime-type=enveloped-data", Protection::Signed},
       }) {
    const std::string msg = std::string(c.header) + "\r\n\r\nbody";
    // Streaming the header names the case that failed.
    EXPECT_EQ(protection::sender_protection(protection::top_content_type(msg)), c.want) << c.header;
  }
}

TEST(Decide, ClaimsOfEncryptionAreCheckedAgainstTheKeys) {
  // The armoured text is no key, so no key id can come from it to match a message.
  Recipients r{{UserKey{.fingerprint = "F", .armored = "not a key", .added_ms = 0, .active = true, .format = Format::OpenPgp, .label = std::nullopt, .not_after_ms = std::nullopt}}, Format::OpenPgp};
  const std::string claimed =
      "Content-Type: multipart/encrypted; protocol=\"application/pgp-encrypted\"; boundary=b\r\n\r\n--b\r\n"
      "Content-Type: application/pgp-encrypted\r\n\r\nVersion: 1\r\n--b\r\nContent-Type: application/octet-stream\r\n"
      "\r\n-----BEGIN PGP MESSAGE-----\r\n\r\nplain words\r\n-----END PGP MESSAGE-----\r\n--b--\r\n";
  EXPECT_EQ(decide(false, r, claimed), CopyDecision::StorePlain);
  EXPECT_EQ(decide(true, r, claimed), CopyDecision::Encrypt);  // a label is not ciphertext
  // Missing recipients are refused before the message is looked at, whatever it claims.
  EXPECT_EQ(decide(true, std::nullopt, claimed), CopyDecision::Refuse);
  EXPECT_EQ(decide(true, r, "Subject: x\r\n\r\nbody"), CopyDecision::Encrypt);
  // Checks directly the half of the test on which decide() turned above.
  EXPECT_FALSE(protection::encrypted_for(claimed, r));
}

}  // namespace
}  // namespace mirvak::p11
