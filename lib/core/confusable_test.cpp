#include "core/confusable.hpp"

#include <gtest/gtest.h>

namespace mirvak::core {
namespace {

TEST(Confusable, DefaultIgnorable) {
  for (char32_t c : {U'\u00AD', U'\u200B', U'\u200D', U'\u2060', U'\uFEFF', U'\uFE0F', U'\U000E0001'})
    EXPECT_TRUE(is_default_ignorable(c)) << static_cast<unsigned>(c);
  for (char32_t c : {U'a', U'.', U'\u00E9', U'\u0430', U' ', char32_t{0x110000}})
    EXPECT_FALSE(is_default_ignorable(c)) << static_cast<unsigned>(c);
}

TEST(Confusable, LookalikesShareASkeleton) {
  const auto alice = confusable_skeleton("alice");
  ASSERT_TRUE(alice);
  EXPECT_EQ(confusable_skeleton("\xD0\xB0lice"), alice);  // Cyrillic a
  EXPECT_EQ(confusable_skeleton("al\xD1\x96" "ce"), alice);  // Cyrillic i
  EXPECT_NE(confusable_skeleton("alicia"), alice);
  EXPECT_NE(confusable_skeleton("j\xC3\xB6rg"), confusable_skeleton("jorg"));  // o with diaeresis is its own
  EXPECT_EQ(confusable_skeleton(""), std::string());
  EXPECT_FALSE(confusable_skeleton("\xff"));
}

}  // namespace
}  // namespace mirvak::core
