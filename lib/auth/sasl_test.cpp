/*
 * Feeds raw PLAIN messages, encoded by small lambdas, to the decoder and to the foreign-identity
 * check, covering wrong NUL counts, bad UTF-8 and text that is not base64.
 */
#include "auth/sasl.hpp"

#include "core/bytes.hpp"

#include <gtest/gtest.h>

namespace mirvak::auth {
namespace {

TEST(SaslPlain, Decoding) {
  auto plain = [](std::string raw) { return decode_auth_plain(core::base64_encode(raw)); };
  // The length is passed because the literal holds NULs: 5 + 1 + 17 + 1 + 2 = 26 bytes. The
  // leading admin does not appear in the result.
  auto r = plain(std::string("admin\0alice@example.org\0pw", 26));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, "alice@example.org");
  EXPECT_EQ(r->second, "pw");
  // An empty identity and password are still well formed, so a caller has to expect them.
  r = plain(std::string("\0\0", 2));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, "");
  EXPECT_FALSE(plain("no nul"));
  EXPECT_FALSE(plain(std::string("a\0b", 3)));
  EXPECT_FALSE(plain(std::string("a\0b\0c\0d", 7)));
  EXPECT_FALSE(plain(std::string("\0\xff\0pw", 5)));
  EXPECT_FALSE(decode_auth_plain("!!!!"));
}

TEST(SaslPlain, ForeignAuthorizationIdentity) {
  using namespace std::string_literals;
  auto foreign = [](std::string raw) { return plain_authzid_foreign(core::base64_encode(raw)); };
  const struct {
    std::string raw;
    bool foreign;
  } cases[] = {
      {"\0bob@t1.test\0pw"s, false},  // none asked for
      {"bob@t1.test\0bob@t1.test\0pw"s, false},  // itself
      {"Bob@T1.Test\0bob@t1.test\0pw"s, false},  // itself, other case
      {"alice@t2.test\0bob@t1.test\0pw"s, true},  // another account
      {"bob@t1.test \0bob@t1.test\0pw"s, true},  // not the same text
      {"\xff\0bob@t1.test\0pw"s, true},  // not UTF-8
      {"alice\0bob\0pw\0x"s, false},  // malformed: refused as such
  };
  for (const auto& c : cases) EXPECT_EQ(foreign(c.raw), c.foreign) << c.raw;
  EXPECT_FALSE(plain_authzid_foreign("!!!!"));
}

}  // namespace
}  // namespace mirvak::auth
