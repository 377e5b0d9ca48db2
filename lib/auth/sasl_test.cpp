#include "auth/sasl.hpp"

#include "core/bytes.hpp"

#include <gtest/gtest.h>

namespace mirvak::auth {
namespace {

TEST(SaslPlain, Decoding) {
  auto plain = [](std::string raw) { return decode_auth_plain(core::base64_encode(raw)); };
  auto r = plain(std::string("admin\0alice@example.org\0pw", 26));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, "alice@example.org");
  EXPECT_EQ(r->second, "pw");
  r = plain(std::string("\0\0", 2));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, "");
  EXPECT_FALSE(plain("no nul"));
  EXPECT_FALSE(plain(std::string("a\0b", 3)));
  EXPECT_FALSE(plain(std::string("a\0b\0c\0d", 7)));
  EXPECT_FALSE(plain(std::string("\0\xff\0pw", 5)));
  EXPECT_FALSE(decode_auth_plain("!!!!"));
}

}  // namespace
}  // namespace mirvak::auth
